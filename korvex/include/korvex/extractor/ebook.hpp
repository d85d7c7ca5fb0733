#pragma once
// E-books to plain text: EPUB books (one zip file, or a folder of the same
// files) in their spine's reading order, and Mobipocket books through libmobi.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "korvex/extractor/zip_entries.hpp"

namespace korvex::extractor::epub {

struct Package {
    std::map<std::string, std::string> manifest;  // item id -> href as written
    std::vector<std::string> spine;               // idrefs in reading order
    bool operator==(const Package&) const = default;
};

// The package file named by the first rootfile element; none when that
// element has no usable full-path or the XML breaks before it.
std::optional<std::string> rootfile_of(std::string_view container);

// Manifest items and spine entries wherever they stand; what came before an
// XML error is kept.
Package package_of(std::string_view package);

// The member name an item reference points at from the package folder:
// fragment cut, percent-escapes decoded, "." and ".." walked within the book.
std::string resolve(std::string_view package_folder, std::string_view reference);

// Markup to one line: tags dropped, each tag end a word break, white space collapsed.
std::string strip_html_tags(std::string_view markup);

// An opened book: its zip file, or the readable files of a book folder held
// in memory (together within the text limit, each within the member limit).
struct Book {
    std::variant<std::filesystem::path, std::map<std::string, std::string>> entries;
    zip::Limits limits;
};

base::Result<Book> open_book(const std::filesystem::path& path, const zip::Limits& limits = {});

// The member's text, invalid UTF-8 replaced; an error when it is missing,
// unreadable or larger than the book's cap.
base::Result<std::string> entry_text(const Book& book, std::string_view name);

// One line per readable spine chapter; chapters that are missing, damaged or
// over the member limit are skipped, and a text past the text limit fails.
base::Result<std::string> extract_epub_blocking(const std::filesystem::path& path, const zip::Limits& limits = {});

}  // namespace korvex::extractor::epub

namespace korvex::extractor::mobi {

// Books whose text would expand beyond this are refused rather than allocated.
inline constexpr std::size_t max_text_bytes = std::size_t{256} << 20;

// The whole book on one line: markup dropped without a break, white space collapsed.
base::Result<std::string> extract_mobi_blocking(const std::filesystem::path& path);

}  // namespace korvex::extractor::mobi
