#pragma once
// Text recognition of one file from the queue: the picture itself, the pages
// of a PDF that lack usable text (at most 200), or the scans inside an
// archive (200 pages among them, smallest scan first). Pictures are decoded,
// pages rendered, both recognised, and PDFs and archives opened by reader
// processes, a page a request (several at once, as the tools' spread says);
// only their lines come back. The result is stored as the file's text (or
// added to the text its reader found) with its lines as blocks, their mean
// confidence and the engine that read the first page. A page that fails is
// logged and skipped; the file fails as a whole only where said below.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "korvex/db/content_store.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "korvex/extractor/recognition_reads.hpp"
#include "korvex/ocr/engine.hpp"

namespace korvex::recognition {

inline constexpr std::uint32_t page_cap = 200;

struct Target {
    std::string file_id;
    std::filesystem::path path;   // on disk
    std::string extension;        // lower-case
    bool has_other_text = false;  // a reader other than recognition gave it text
};

// What reading a file needs; all borrowed for the call.
struct Tools {
    // Where the readers find the engines, asked again for every picture.
    std::function<extractor::recognition_reads::Engines()> engines;
    extractor::reader_pool::ReaderPool* readers = nullptr;
    const db::content_store::ContentStore* content = nullptr;
    // The catalogued member's file id, if it is catalogued on this device.
    std::function<base::Result<std::optional<std::string>>(const std::filesystem::path& archive,
                                                           std::string_view member)>
        member_id;
    std::string backend_label;  // stored as the engine when no page was read
    // How a document's pages are spread over the readers.
    extractor::recognition_reads::Spread spread = {};
};

// Fails on the engine's error for a picture, a PDF none of whose pages render
// and that hides no scan, an archive that cannot be read, a failed member
// lookup, and any store failure; the service then records the attempt. A
// stop fails it as cancelled, with nothing of the file stored but the
// archive members already read whole.
base::Result<void> recognize(const Tools& tools, const Target& target);

// The lines of a file's pictures as they are stored: blocks of the non-blank
// lines ({"confidence" to three decimals when there is one, "page" for PDF
// pages, "text" trimmed}) and the mean of the blocks' confidences.
class Blocks {
public:
    void add(const std::vector<ocr::engine::OcrLine>& lines, std::optional<std::uint32_t> page);
    // None when no line had text.
    std::optional<std::string> json() const;
    std::optional<float> mean_confidence() const;

private:
    std::vector<std::string> blocks_;  // each one object, already written
    double confidence_sum_ = 0;
    std::size_t confident_ = 0;
};

// The texts of the lines joined with "\n", trimmed.
std::string text_of(const std::vector<ocr::engine::OcrLine>& lines);

// Marks the file as read by recognition with `engine`, its text kept: what
// leaves it out of the queue until it changes.
base::Result<void> record_attempt(const db::content_store::ContentStore& content, const std::string& file_id,
                                  const std::string& engine);

// An archive's scans by the size of their copies, smallest first; a copy of
// unknown size goes last, and equal sizes keep their order.
std::vector<extractor::recognition_reads::ArchiveScan> smallest_first(
    std::vector<extractor::recognition_reads::ArchiveScan> scans);

}  // namespace korvex::recognition
