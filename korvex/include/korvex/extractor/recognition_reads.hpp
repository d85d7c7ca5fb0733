#pragma once
// What text recognition asks of the reader processes: a PDF's own text page
// by page, the scans hidden under invisible text layers, rendered pages, the
// recognised text of pictures and pages, and the scans inside an archive, for
// a PDF on disk or one inside an archive. Each answer is checked against its
// facts before it is believed; an answer that does not match is the reader's
// failure.
//
// Recognition runs in the reader that decoded or rendered the pixels, so
// they never reach the application: the reader's engines are those of
// ocr::engine::OcrEngine, made on its first picture, the models loaded then.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/extractor/pdf.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "korvex/ocr/engine.hpp"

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

// Where a reader finds the engines for one request: the helper as found now,
// and the PP-OCR model folder when its files are there.
struct Engines {
    std::optional<std::filesystem::path> helper;
    std::optional<std::filesystem::path> models;
};

// A picture on disk read by a reader with both engines, as
// OcrEngine::ocr_image_path_attributed reads it, its error kept whole.
base::Result<ocr::engine::Attributed> recognise_picture(ReaderPool& pool, const std::filesystem::path& picture,
                                                        const Engines& engines);

// How one document's pages are spread over the readers: up to `at_once`
// pages asked at once, each on a thread of `workers` (none: one page at a
// time on the caller's thread), and no page asked once `stop` is requested.
struct Spread {
    base::TaskPool* workers = nullptr;
    std::size_t at_once = 1;
    std::stop_token stop = {};
};

// The listed pages in the order listed (or 1, 2, ... when none are listed),
// at most `limit` of them, rendered as pdf::rasterize_blocking renders them
// and read with both engines in the reader, one page an answer; `each` has
// every rendered page's lines or its error in order, however many were asked
// at once. Pages that fail to render are left out. Answers how many pages
// were read: 0 at once for an empty list or a limit of 0. Fails when the
// document cannot be rendered at all (not a PDF, the member missing, not one
// of the wanted pages rendered), when a reader fails partway, and (cancelled)
// on a stop, after `each` has seen the pages before.
base::Result<std::uint32_t> recognise_pages(
    ReaderPool& pool, const PdfSource& source, const std::optional<std::vector<std::uint32_t>>& pages,
    std::uint32_t limit, const Engines& engines,
    const std::function<void(std::uint32_t, base::Result<ocr::engine::Attributed>)>& each, const Spread& spread = {});

// A recognition reader may take this long: the helper's limit and a minute.
inline constexpr std::chrono::milliseconds recognition_time_limit =
    ocr::engine::helper_time_limit + std::chrono::seconds(60);

// The reader side of the two above, for the reader table.
base::Result<reader_pool::Reading> recognise_picture_here(const reader_pool::ReadRequest& request);
base::Result<reader_pool::Reading> recognise_pages_here(const reader_pool::ReadRequest& request);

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
