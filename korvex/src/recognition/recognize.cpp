/*
 * Reads the text in pictures, PDF pages and scans inside archives, and stores it through the
 * content store. recognize chooses the route by extension; the readers do the recognition, Blocks
 * collects the lines with their confidence, and Pages gathers the pages of one document. A result
 * goes in as the file's text when it has no other, and as a supplement when it does. When
 * rendering is stopped, the document at hand is not stored and the error goes back to the caller.
 */
#include "korvex/recognition/recognize.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/extractor/pdf.hpp"
#include "velk_text/chars.hpp"

namespace korvex::recognition {
namespace {

namespace fs = std::filesystem;
namespace readers = extractor::recognition_reads;
using db::content_store::RecognisedText;
using ocr::engine::Attributed;
using ocr::engine::OcrLine;

constexpr std::string_view log_target = "korvex::ocr::service";

bool is_archive(std::string_view extension) {
    return std::ranges::find(db::archive_members::archive_exts, extension) != db::archive_members::archive_exts.end();
}

std::string trimmed(std::string_view text) { return velk_text::trim_space(text); }

// "a\n\nb" from the non-empty parts.
std::string joined(std::string_view first, std::string_view second) {
    if (first.empty()) return std::string(second);
    if (second.empty()) return std::string(first);
    return fmt::format("{}\n\n{}", first, second);
}

// Recognised pages of one document, kept as they come.
struct Pages {
    // Keyed by page number, so the texts stay in page order even if pages arrive in another.
    std::map<std::uint32_t, std::string> texts;  // page -> recognised text, when not blank
    Blocks blocks;
    std::optional<std::string> engine;  // of the first page read

    // A blank page still names the engine but gets no entry in `texts`, which leaves room for its
    // hidden layer in merged().
    void add(std::uint32_t page, const Attributed& read) {
        if (!engine) engine = std::string(read.engine);
        blocks.add(read.lines, page);
        if (auto text = text_of(read.lines); !text.empty()) texts[page] = std::move(text);
    }

    // Each page's recognised text, a hidden page's own layer where nothing was
    // recognised, blank lines between pages.
    std::string merged(const std::map<std::uint32_t, std::string>& hidden) const {
        return trimmed(fmt::format("{}", fmt::join(extractor::pdf::with_hidden_pages(texts, hidden), "\n\n")));
    }
};

// The rendered pages of one document read in a reader, each as it comes;
// `warn` says what a failed page's warning names.
base::Result<std::uint32_t> read_pages(const Tools& tools, const readers::PdfSource& source,
                                       const std::optional<std::vector<std::uint32_t>>& wanted, std::uint32_t limit,
                                       Pages& pages,
                                       const std::function<void(std::uint32_t, const base::Error&)>& warn) {
    // A page that fails is only warned about and the others go on; an error returned from here
    // concerns the document as a whole.
    return readers::recognise_pages(
        *tools.readers, source, wanted, limit, tools.engines(),
        [&](std::uint32_t number, base::Result<Attributed> read) {
            if (!read) return warn(number, read.error());
            pages.add(number, *read);
        },
        tools.spread);
}

// A stop: what was read so far is not stored, so the file is read whole
// next time rather than kept as if done.
bool stopped(const base::Error& error) { return error.kind == base::ErrorKind::cancelled; }

// Blocks and confidence are left unset when there were no lines or none had a confidence.
RecognisedText record(std::string text, const std::string& engine, const Blocks& blocks) {
    return {std::move(text), engine, blocks.json(), blocks.mean_confidence()};
}

base::Result<void> recognize_picture(const Tools& tools, const Target& target) {
    auto read = readers::recognise_picture(*tools.readers, target.path, tools.engines());
    if (!read) return base::failed(read);
    Blocks blocks;
    blocks.add(read->lines, std::nullopt);
    const std::string text = text_of(read->lines);
    const std::string engine(read->engine);
    // A picture in which nothing was recognised is stored as well, with an empty text and its
    // engine.
    if (target.has_other_text) return tools.content->apply_ocr_supplement(target.file_id, record(text, engine, blocks));
    return tools.content->apply_ocr(target.file_id, record(text, engine, blocks));
}

// A PDF's pages without text (all of them when `existing` is none), merged
// with what its hidden scans' layers say, stored over or beside its text.
base::Result<void> recognize_pdf_pages(const Tools& tools, const Target& target,
                                       const std::optional<std::vector<std::uint32_t>>& wanted,
                                       const std::optional<std::string>& existing) {
    const readers::PdfSource source{target.path, std::nullopt};
    // Fetched before rendering, so the scanner's own text is at hand if the pages cannot be
    // rendered.
    const auto hidden = readers::hidden_scan_pages(*tools.readers, source);
    Pages pages;
    const auto rendered =
        read_pages(tools, source, wanted, page_cap, pages, [&](std::uint32_t page, const base::Error& e) {
            base::log::warn(log_target, "PDF {}: OCR failed for page {}: {}", target.path.string(), page, e.message);
        });
    if (!rendered) {
        // A rendering error ends the work only if it is a stop or there is no hidden text to fall
        // back on; otherwise the hidden text is stored alone.
        if (hidden.empty() || stopped(rendered.error())) return base::failed(rendered);
        base::log::warn(log_target, "PDF {}: pages not rendered ({}); the scanner's text kept", target.path.string(),
                        rendered.error().message);
    }
    const std::string recognised = pages.merged(hidden);
    // No page may have been read, and then the backend's label stands in for the engine.
    const std::string engine = pages.engine.value_or(tools.backend_label);
    if (!existing) return tools.content->apply_ocr(target.file_id, record(recognised, engine, pages.blocks));
    // The supplement carries the existing text with the recognised one after it: "a" and "b" are
    // stored as "a\n\nb". When nothing was recognised the text is passed empty, not as a copy of
    // the existing one.
    return tools.content->apply_ocr_supplement(
        target.file_id, record(recognised.empty() ? "" : joined(trimmed(*existing), recognised), engine, pages.blocks));
}

base::Result<void> recognize_pdf_with_text(const Tools& tools, const Target& target) {
    auto native = readers::pdf_native(*tools.readers, {target.path, std::nullopt});
    // If the PDF's own text cannot be read, or no page lacks text, nothing is rendered and just
    // the attempt is recorded.
    if (!native || native->pages_without_text().empty()) {
        return record_attempt(*tools.content, target.file_id, tools.backend_label);
    }
    return recognize_pdf_pages(tools, target, native->pages_without_text(), native->native_text());
}

base::Result<void> recognize_archive(const Tools& tools, const Target& target) {
    auto inside = readers::archive_scans(*tools.readers, target.path);
    if (!inside) return base::failed(inside);
    // One page budget is shared by all scans in the archive. Taking the smallest first lets many
    // short scans be read before a long one uses it up.
    std::uint32_t budget = page_cap;
    std::optional<std::string> engine;  // the first one seen in the archive
    const std::string archive = target.path.string();
    for (const auto& scan : smallest_first(std::move(inside->scans))) {
        auto id = tools.member_id(target.path, scan.member);
        if (!id) return base::failed(id);
        // A member without an id has no row to store text under.
        if (!*id) continue;
        const readers::PdfSource source{target.path, scan.member};
        const auto hidden = readers::hidden_scan_pages(*tools.readers, source);
        Pages pages;
        std::uint32_t rendered = 0;
        // Once the budget is spent nothing more is rendered, but members with hidden text are
        // still stored from that.
        if (budget > 0) {
            auto count =
                read_pages(tools, source, scan.pages, budget, pages, [&](std::uint32_t page, const base::Error& e) {
                    base::log::warn(log_target, "archive {}: OCR failed for {} page {}: {}", archive, scan.member, page,
                                    e.message);
                });
            if (count) {
                rendered = *count;
            } else if (stopped(count.error())) {
                // Members finished before the stop stay stored, while the archive itself gets no
                // attempt recorded.
                return base::failed(count);
            } else {
                base::log::warn(log_target, "archive {}: {} not rasterized: {}", archive, scan.member,
                                count.error().message);
            }
            // The min keeps the unsigned budget from wrapping below zero: with 10 left and 4
            // rendered, 6 remain.
            budget -= std::min(budget, rendered);
        }
        if (rendered == 0 && hidden.empty()) continue;
        // The first engine seen labels the later members and the archive's own record as well.
        if (!engine) engine = pages.engine;
        const std::string recognised = pages.merged(hidden);
        const std::string label = engine.value_or(tools.backend_label);
        const auto member = std::ranges::find(inside->members, scan.member, &db::archive_members::Member::name);
        // The member's text from the archive listing, empty when it is not listed; it decides
        // between storing over and storing beside.
        const std::string own = member == inside->members.end() ? "" : trimmed(member->text);
        const auto stored =
            own.empty() ? tools.content->apply_ocr(**id, record(recognised, label, pages.blocks))
                        : tools.content->apply_ocr_supplement(
                              **id, record(recognised.empty() ? "" : joined(own, recognised), label, pages.blocks));
        if (!stored) return stored;
    }
    // Reached only when no member ended the loop with an error, so an archive cut short is not
    // marked as attempted.
    return record_attempt(*tools.content, target.file_id, engine.value_or(tools.backend_label));
}

}  // namespace

// Each line becomes a JSON object, serialised at once, so json() has only to join them. Lines that
// are blank after trimming are left out, and so is their confidence.
void Blocks::add(const std::vector<OcrLine>& lines, std::optional<std::uint32_t> page) {
    for (const auto& line : lines) {
        std::string text = trimmed(line.text);
        if (text.empty()) continue;
        nlohmann::ordered_json block;
        if (line.confidence) {
            // Rounded to three decimals for the JSON, 0.98765 becoming 0.988; the sum for the mean
            // uses the unrounded value.
            block["confidence"] = std::round(static_cast<double>(*line.confidence) * 1000) / 1000;
            confidence_sum_ += *line.confidence;
            ++confident_;
        }
        if (page) block["page"] = *page;
        block["text"] = std::move(text);
        blocks_.push_back(block.dump());
    }
}

std::optional<std::string> Blocks::json() const {
    if (blocks_.empty()) return std::nullopt;
    return fmt::format("[{}]", fmt::join(blocks_, ","));
}

// Averages over lines, not pages, and skips lines without a confidence: 0.9, 0.7 and one without
// give 0.8. With none to count there is no mean, which also avoids dividing by zero.
std::optional<float> Blocks::mean_confidence() const {
    if (confident_ == 0) return std::nullopt;
    return static_cast<float>(confidence_sum_ / static_cast<double>(confident_));
}

// An empty supplement that names just the engine, for files where recognition added no text. The
// service also calls it after a lasting failure, so the file leaves the queue.
base::Result<void> record_attempt(const db::content_store::ContentStore& content, const std::string& file_id,
                                  const std::string& engine) {
    return content.apply_ocr_supplement(file_id, {"", engine, std::nullopt, std::nullopt});
}

// Only the ends of the joined text are trimmed, so "a", "" and "b" give "a\n\nb", while a page of
// blank lines gives an empty text.
std::string text_of(const std::vector<OcrLine>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i].text;
    }
    return trimmed(text);
}

// Sizes 5, unknown, 2 come out as 2, 5, unknown; scans that tie keep their order in the archive.
std::vector<readers::ArchiveScan> smallest_first(std::vector<readers::ArchiveScan> scans) {
    std::ranges::stable_sort(scans, [](const readers::ArchiveScan& a, const readers::ArchiveScan& b) {
        // Two unknown sizes must compare as equal, or the sort would lack the consistent ordering
        // it requires.
        if (!a.size || !b.size) return a.size.has_value() && !b.size.has_value();
        return *a.size < *b.size;
    });
    return scans;
}

// An extension that is neither an archive's nor "pdf" is read as a picture, so the caller must
// pass only files that can be recognised. A PDF without other text has all its pages read, one
// with text only the pages that lack it.
base::Result<void> recognize(const Tools& tools, const Target& target) {
    if (is_archive(target.extension)) return recognize_archive(tools, target);
    if (target.extension == "pdf") {
        return target.has_other_text ? recognize_pdf_with_text(tools, target)
                                     : recognize_pdf_pages(tools, target, std::nullopt, std::nullopt);
    }
    return recognize_picture(tools, target);
}

}  // namespace korvex::recognition
