#pragma once
// PDF text page by page, the choice of which pages need text recognition,
// recognition of scans hidden under an invisible text layer, and page images
// for recognition. poppler reads text and renders; qpdf gives the object
// model the hidden-scan test walks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvex::extractor::pdf {

struct PdfPage {
    std::uint32_t number;             // 1-based
    std::optional<std::string> text;  // trimmed; none: left to text recognition
    bool operator==(const PdfPage&) const = default;
};

struct PdfNative {
    std::vector<PdfPage> pages;  // ascending page numbers

    // The present texts in page order, a blank line between pages.
    std::string native_text() const;
    std::vector<std::uint32_t> pages_without_text() const;
};

// Both readings of every page merged, a text failing pdf_text_is_usable kept
// where pdf_text_is_usable_on allows it, hidden scans made textless. Fails only
// when the document cannot be read at all (unreadable file, not a PDF,
// protected by a password).
base::Result<PdfNative> extract_pdf_native_blocking(const std::filesystem::path& path);

// Pages whose text is fit to stand for the page: at least 50 characters,
// mostly printable, mostly letters, digits and spaces, and some spaces. A run
// of one mark, as leaders in a table of contents, counts as one character.
bool pdf_text_is_usable(std::string_view text);

// What a page holds beside its text layer.
struct PageLook {
    bool picture;               // an image among its resources or inline: one it may draw
    bool fonts_map_to_unicode;  // every font's codes surely give the characters drawn
};

// The test for a text that failed pdf_text_is_usable, given its page. In fonts
// whose codes surely give the characters drawn, the shares of letters and
// spaces cannot mean garbled codes, so a mostly printable text will do
// (program source, markup). On a page that may draw no picture recognition
// could only read the glyphs again, so a short text stands there too.
bool pdf_text_is_usable_on(std::string_view text, const PageLook& look);

// Words of a single letter or digit: what text laid out letter by letter
// turns into.
std::size_t spaced_char_artifacts(std::string_view text);

// The text of one page from the two readings: the structure text unless it is
// nearly one long line and the rendered text keeps its characters in more lines.
std::optional<std::string> choose_page_text(const std::optional<std::string>& structure,
                                            const std::optional<std::string>& rendered);

// The structure reading decides which pages exist; the rendered reading
// stands in only when the structure reading failed.
base::Result<std::vector<PdfPage>> native_pages(base::Result<std::vector<PdfPage>> structure,
                                                std::optional<std::vector<PdfPage>> rendered);

// Pages of a document of at most 10 pages that draw a page-sized picture and
// only invisible text, mapped to that text layer (trimmed; empty when it
// cannot be read). Any failure gives an empty map.
std::map<std::uint32_t, std::string> hidden_scan_pages(const std::filesystem::path& path);

// Recognised texts, with a hidden page's own layer standing in where
// recognition found nothing; texts in page order.
std::vector<std::string> with_hidden_pages(const std::map<std::uint32_t, std::string>& recognised,
                                           const std::map<std::uint32_t, std::string>& hidden);

inline constexpr int raster_width = 1200;
// Taller renders are refused: a sliver-shaped page would need gigabytes.
inline constexpr int max_raster_height = 24 * raster_width;

struct PageImage {
    std::uint32_t page;
    int width;
    int height;
    std::vector<std::uint8_t> gray;  // 8-bit grey, rows top to bottom, no padding
};

// Whether pages can be rendered in this process.
bool pdfium_available();

// The listed pages (or pages 1, 2, ...) up to `limit`, each rendered 1200
// pixels wide; pages that fail are logged and left out.
base::Result<std::vector<PageImage>> rasterize_blocking(const std::filesystem::path& path,
                                                        const std::optional<std::vector<std::uint32_t>>& pages,
                                                        std::uint32_t limit);

struct RasterPass {
    std::uint32_t page_count = 0;  // of the document
    std::size_t handled = 0;       // of the pages to render: given to `each` and taken, or left out
};

// The pages rasterize_blocking renders, in its order, each handed to `each`
// as it is made and never kept, so that a caller can hold as few as it likes.
// `each` answers whether it took the page; the first page it refuses ends the
// pass and does not count as handled. `each` runs under the lock every use of
// poppler in this process takes, so it must not read PDFs itself.
base::Result<RasterPass> rasterize_each(const std::filesystem::path& path,
                                        const std::optional<std::vector<std::uint32_t>>& pages, std::uint32_t limit,
                                        const std::function<bool(PageImage)>& each);

}  // namespace korvex::extractor::pdf
