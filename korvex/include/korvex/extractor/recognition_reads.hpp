#pragma once
// What text recognition asks of the reader processes: a PDF's own text page
// by page, the scans hidden under invisible text layers, rendered pages, and
// the scans inside an archive, for a PDF on disk or one inside an archive.
// Each answer is checked against its facts before it is believed; an answer
// that does not match is the reader's failure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/extractor/pdf.hpp"
#include "korvex/extractor/reader_pool.hpp"

namespace korvex::extractor::recognition_reads {

using reader_pool::ReaderPool;

// A PDF on disk, or the PDF inside the archive at `path` named `member`.
struct PdfSource {
    std::filesystem::path path;
    std::optional<std::string> member = std::nullopt;
};

// Each page's own text (none where it has no usable text), as the "pdf"
// reader decides for extraction. Fails as that reader does, or when the
// member is not in the archive.
base::Result<pdf::PdfNative> pdf_native(ReaderPool& pool, const PdfSource& source);

// Pages whose text layer lies over a scan, with that layer's text (see
// pdf::hidden_scan_pages); any failure answers an empty map.
std::map<std::uint32_t, std::string> hidden_scan_pages(ReaderPool& pool, const PdfSource& source);

// Renders the listed pages in the order listed (or 1, 2, ... when none are
// listed), at most `limit` of them, as pdf::rasterize_blocking does, and
// calls `each` with every page as it arrives. A reader renders as many as fit
// one answer and is asked again from where it stopped, so no more than one
// answer of pages is held at once. Pages that fail alone are left out.
// Answers how many pages were rendered: 0 at once for an empty list or a
// limit of 0. Fails when the document cannot be rendered at all (not a PDF,
// the member missing, not one of the wanted pages rendered), and when a
// reader fails partway, after `each` has seen the pages before.
base::Result<std::uint32_t> render_pages(ReaderPool& pool, const PdfSource& source,
                                         const std::optional<std::vector<std::uint32_t>>& pages, std::uint32_t limit,
                                         const std::function<void(pdf::PageImage)>& each);

// A PDF inside an archive that needs text recognition: the pages without text
// (none: all of them, its text could not be read) and the size in bytes of
// its extracted copy (none when it is not known).
struct ArchiveScan {
    std::string member;
    std::optional<std::vector<std::uint32_t>> pages;
    std::optional<std::uint64_t> size;
    bool operator==(const ArchiveScan&) const = default;
};

// An archive's members with their texts and the PDFs in it that need text
// recognition, as the "archive" reader finds them for extraction.
struct ArchiveScans {
    std::vector<db::archive_members::Member> members;
    std::vector<ArchiveScan> scans;
};
base::Result<ArchiveScans> archive_scans(ReaderPool& pool, const std::filesystem::path& archive);

}  // namespace korvex::extractor::recognition_reads
