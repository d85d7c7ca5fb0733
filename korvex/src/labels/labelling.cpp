/*
 * Labels photos through an external helper program and records the results as tags. label_photos
 * takes batches from needing_labels, sends their paths through read_labels, and then stores each
 * answer with write_labels or notes the attempt with mark_tried. Those two marks in file_fields
 * take a photo out of the next batch, which is what brings the loop to an end. Both carry the
 * extractor value, so changing it makes photos due again. see asks about a single picture and
 * writes no labels to the database.
 */
#include "korvex/labels/labelling.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "korvex/db/database.hpp"
#include "korvex/labels/dictionary.hpp"
#include "korvex/ocr/engine.hpp"
#include "korvex/ocr/helper.hpp"
#include "velk_text/chars.hpp"

namespace korvex::labels {
namespace {

using base::sqlite::Connection;

constexpr const char* log_target = "korvex::labels";
// Far above what 64 answers take; a helper writing more is broken.
constexpr std::size_t max_helper_output = std::size_t{64} << 20;
// Applied after sorting by confidence, so the weakest labels are the ones cut.
constexpr std::size_t seen_at_most = 8;

// A finite decimal number and nothing else.
std::optional<float> confidence_of(std::string_view text) {
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be used up, so "0.9x" is refused rather than read as 0.9.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Reads "dog:0.9,cat:0.8" into two labels and drops faulty or weak pieces without losing the rest.
// Splitting at the last colon lets an id contain colons itself. Empty text gives an empty list,
// which still counts as an answer.
Labels labels_of(std::string_view rest) {
    Labels labels;
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t comma = std::min(rest.find(',', start), rest.size());
        const std::string_view piece = rest.substr(start, comma - start);
        start = comma + 1;
        const std::size_t colon = piece.rfind(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        const auto confidence = confidence_of(velk_text::trim_space(piece.substr(colon + 1)));
        // A not-a-number or infinite value fails the comparison like a low one.
        if (!confidence || !(*confidence >= confidence_floor)) continue;
        labels.emplace_back(velk_text::trim_space(piece.substr(0, colon)), *confidence);
    }
    return labels;
}

// Notes an attempt that brought no answer, so that needing_labels passes over the photo until
// retry_after_s has gone by. A later attempt overwrites the time.
base::Result<void> mark_tried(Connection& connection, std::string_view file_id, std::int64_t at) {
    auto written = connection.execute(
        "INSERT OR REPLACE INTO file_fields (file_id, key, value_num, extractor) VALUES (?1, 'labels_tried_at', ?2, "
        "?3)",
        file_id, double(at), extractor);
    if (!written) return base::failed(written);
    return {};
}

// Labellings whose tags went while newer system tags came are done again.
base::Result<void> repair_lost(Connection& connection) {
    // Changing the extractor on the labelled_at mark is enough to make needing_labels pick the
    // photo again. A photo without label tags is left alone unless a system tag newer than its
    // mark exists, since having no labels can be a proper result.
    auto repaired = connection.execute(
        "UPDATE file_fields SET extractor = 'vision_labels_lost' WHERE key = 'labelled_at' AND extractor = ?1 "
        "AND value_num < ?2 AND NOT EXISTS (SELECT 1 FROM file_tags ft JOIN tag_defs td ON td.id = ft.tag_id "
        "WHERE ft.file_id = file_fields.file_id AND td.family = 'label') AND EXISTS (SELECT 1 FROM file_tags ft "
        "WHERE ft.file_id = file_fields.file_id AND ft.source = 'system' AND ft.created_at > file_fields.value_num)",
        extractor, double(lost_before_s));
    if (!repaired) return base::failed(repaired);
    return {};
}

// The picture's file on this machine: a path is itself. There is no photo
// library here to export an address from.
std::optional<std::string> file_for(const std::string& path) {
    // Relative and empty paths give nothing; label_photos marks such photos as tried without
    // sending them to the helper.
    if (path.empty() || path.front() != '/') return std::nullopt;
    return path;
}

}  // namespace

HelperRun HelperRun::of_this_build() { return {ocr::macos_vision_binary_path()}; }

// A line is a path, a tab and the labels. "!" after the tab gives no entry, so the photo is marked
// as tried, while nothing after the tab gives an empty entry and the photo counts as labelled
// without labels. If a path comes twice, the later line wins.
Answers parse_label_lines(std::string_view output) {
    Answers answers;
    for (std::size_t start = 0; start < output.size();) {
        const std::size_t end = std::min(output.find('\n', start), output.size());
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        const std::string_view rest = line.substr(tab + 1);
        if (velk_text::trim_space(rest) == "!") continue;
        answers[std::string(line.substr(0, tab))] = labels_of(rest);
    }
    return answers;
}

// Gives answers by path; a path missing from the result had no usable answer. Having no helper, or
// no path to send, is an empty result and not an error.
base::Result<Answers> read_labels(const HelperRun& helper, std::span<const std::string> paths) {
    if (!helper.program) return Answers{};
    std::string input;
    for (const auto& path : paths) {
        // Newline ends a path in the input and tab ends it in the answer, so a path holding either
        // could not be matched up again.
        if (path.find_first_of("\n\t") != std::string::npos) continue;
        input += path;
        input += '\n';
    }
    if (input.empty()) return Answers{};
    // The exchange feeds the paths while it reads the answers, so neither
    // side waits on a full pipe.
    auto output = base::process::run({.program = *helper.program,
                                      .args = {"--labels"},
                                      .stdin_data = std::move(input),
                                      .time_limit = helper.time_limit,
                                      .max_output_bytes = max_helper_output});
    // Failing to run is an error, but running out of time is not: what was written by then is
    // still parsed.
    if (!output) return std::unexpected(std::move(output.error()).context("run the labelling helper"));
    if (output->timed_out)
        base::log::warn(log_target, "the labelling helper ran out of time; the answers it gave are kept");
    return parse_label_lines(base::to_valid_utf8(output->stdout_data));
}

// Gives up to count photos of the current device, latest indexed first. INDEXED BY makes SQLite
// refuse the statement if idx_files_type is gone, so that index cannot be dropped or renamed
// without changing this query. The count is capped at INT64_MAX because a larger one would turn
// negative, which SQLite takes as no limit.
base::Result<std::vector<std::pair<std::string, std::string>>> needing_labels(Connection& connection,
                                                                              std::size_t count) {
    // By the index of kinds: ordered by the time catalogued, the plan walked
    // every file of the device to find the few photos, at every start.
    auto rows = connection.query_all<std::string, std::string>(
        "SELECT f.id, f.path FROM files f INDEXED BY idx_files_type WHERE f.file_type = 'photo' "
        "AND f.device_id = (SELECT id FROM devices WHERE is_current = 1) "
        "AND NOT EXISTS (SELECT 1 FROM file_fields l WHERE l.file_id = f.id AND l.key = 'labelled_at' "
        "AND l.extractor = ?1) "
        "AND NOT EXISTS (SELECT 1 FROM file_fields t WHERE t.file_id = f.id AND t.key = 'labels_tried_at' "
        "AND t.extractor = ?1 AND t.value_num > ?2) "
        "ORDER BY f.indexed_at DESC LIMIT ?3",
        extractor, double(base::nonnegative_unix_seconds() - retry_after_s),
        static_cast<std::int64_t>(std::min<std::size_t>(count, INT64_MAX)));
    if (!rows) return base::failed(rows);
    std::vector<std::pair<std::string, std::string>> photos;
    photos.reserve(rows->size());
    for (auto& [id, path] : *rows) photos.emplace_back(std::move(id), std::move(path));
    return photos;
}

// Tags and the labelled_at mark are committed together, so a photo is not marked without its tags.
// Only label tags from 'system' are cleared; those from another source stay. An empty list clears
// the old tags and still sets the mark.
base::Result<void> write_labels(Connection& connection, std::string_view file_id, const Labels& labels,
                                std::int64_t now) {
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    auto cleared = connection.execute(
        "DELETE FROM file_tags WHERE file_id = ?1 AND source = 'system' "
        "AND tag_id IN (SELECT id FROM tag_defs WHERE family = 'label')",
        file_id);
    if (!cleared) return base::failed(cleared);
    for (const auto& [id, confidence] : labels) {
        auto tag = label_tag(connection, std::string(tag_prefix) + id, now);
        if (!tag) return base::failed(tag);
        auto tagged = connection.execute(
            "INSERT OR REPLACE INTO file_tags (file_id, tag_id, source, confidence, extractor, created_at) "
            "VALUES (?1, ?2, 'system', ?3, ?4, ?5)",
            file_id, *tag, confidence, extractor, now);
        if (!tagged) return base::failed(tagged);
    }
    auto marked = connection.execute(
        "INSERT OR REPLACE INTO file_fields (file_id, key, value_num, extractor) VALUES (?1, 'labelled_at', ?2, ?3)",
        file_id, double(now), extractor);
    if (!marked) return base::failed(marked);
    return transaction->commit();
}

base::Result<std::uint64_t> label_photos(const std::filesystem::path& db_path, std::size_t batch,
                                         std::optional<std::uint64_t> limit, const HelperRun& helper) {
    // Leaves before the database is opened, so a machine without the helper does not mark photos
    // as tried.
    if (!helper.program) return 0;
    auto connection = db::open_sync(db_path);
    if (!connection) return base::failed(connection);
    if (auto repaired = repair_lost(*connection); !repaired) return base::failed(repaired);
    // Comes after the repair, so a limit of 0 still runs repair_lost.
    if (limit && *limit == 0) return 0;
    std::uint64_t labelled = 0;
    while (true) {
        auto photos = needing_labels(*connection, batch);
        if (!photos) return base::failed(photos);
        if (photos->empty()) break;
        // Keeps one entry per photo, empty where there is no usable path, so that files[i] matches
        // photos[i] below; paths holds just those to send.
        std::vector<std::optional<std::string>> files;
        std::vector<std::string> paths;
        for (const auto& [id, path] : *photos) {
            files.push_back(file_for(base::to_valid_utf8(path)));
            if (files.back()) paths.push_back(*files.back());
        }
        auto answers = read_labels(helper, paths);
        // Nothing in this batch has been marked yet, so the same photos are still due at the next
        // run.
        if (!answers) return base::failed(answers);
        const std::int64_t now = base::nonnegative_unix_seconds();
        for (std::size_t i = 0; i < photos->size(); ++i) {
            const std::string& id = (*photos)[i].first;
            // A photo without a file takes the same way as one the helper did not answer: end()
            // leads to mark_tried.
            const auto answer = files[i] ? answers->find(*files[i]) : answers->end();
            if (answer != answers->end()) {
                if (auto written = write_labels(*connection, id, answer->second, now); !written)
                    return base::failed(written);
                ++labelled;
            } else if (auto tried = mark_tried(*connection, id, now); !tried) {
                return base::failed(tried);
            }
        }
        // Checked between batches, so the count can pass the limit: with batch 8 and limit 10, two
        // fully answered batches give 16. Photos merely tried do not count.
        if (limit && labelled >= *limit) break;
    }
    return labelled;
}

// An unanswered picture gives no labels but is no error, and its text is still read.
base::Result<Seen> see(const HelperRun& helper, const std::string& path) {
    auto answers = read_labels(helper, std::span(&path, 1));
    if (!answers) return base::failed(answers);
    Seen seen;
    if (const auto answer = answers->find(path); answer != answers->end()) {
        const auto& dictionary = DICTIONARY().labels;
        for (const auto& [id, confidence] : answer->second) {
            if (!(confidence >= confidence_floor)) continue;
            SeenLabel label{id, id, "", confidence};
            // A readable stand-by for ids without a dictionary name: "golden_retriever" becomes
            // "golden retriever". The first dictionary name replaces it where there is one, while
            // zh stays empty without one.
            std::ranges::replace(label.en, '_', ' ');
            if (const auto words = dictionary.find(id); words != dictionary.end()) {
                if (!words->second.en.empty()) label.en = words->second.en.front();
                if (!words->second.zh.empty()) label.zh = words->second.zh.front();
            }
            seen.labels.push_back(std::move(label));
        }
    }
    // strong_order ranks floats totally, so the comparison is a valid sorting order for whatever
    // values come in; equal confidences keep the helper's order.
    std::ranges::stable_sort(seen.labels, [](const SeenLabel& a, const SeenLabel& b) {
        return std::strong_order(a.confidence, b.confidence) > 0;
    });
    if (seen.labels.size() > seen_at_most) seen.labels.resize(seen_at_most);
    // Failing to read text leaves it empty and does not cost the caller the labels already found.
    seen.text = ocr::engine::vision_text(path, [&helper] { return helper.program; }).value_or("");
    return seen;
}

}  // namespace korvex::labels
