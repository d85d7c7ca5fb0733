#pragma once
// Labelling the person's photos: batches of photo paths go to the recognition
// helper (`glyph_scan_bin --labels`), and what it sees in each comes back as
// tags "label:" + identifier with their confidences.
//
// The exchange with the helper is the outside world's: paths are written to
// it while its answers are read (a long batch cannot block either side), a
// run has a time limit after which its process group is killed, and answers
// read by then are kept. A photo the helper gave nothing for is marked tried
// and asked again after a day.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::labels {

// (identifier, confidence) in the helper's order.
using Labels = std::vector<std::pair<std::string, float>>;
// The helper's answers by path, exactly as each path was written.
using Answers = std::map<std::string, Labels>;

inline constexpr float confidence_floor = 0.3f;
inline constexpr std::size_t batch_size = 64;
inline constexpr std::uint64_t pass_limit = 2000;
inline constexpr std::int64_t retry_after_s = 86'400;
// Labellings older than this that lost their tags to a newer system tag are
// taken as lost and done again.
inline constexpr std::int64_t lost_before_s = 1'792'937'585;

struct HelperRun {
    // The helper by absolute path; none means labelling cannot run here.
    std::optional<std::filesystem::path> program;
    // For one batch of 64 photos; past it the helper's group is killed.
    std::chrono::milliseconds time_limit = std::chrono::seconds(300);

    // The engine's helper (KORVEX_GLYPH_SCAN_BINARY or the one this build made).
    static HelperRun of_this_build();
};

// The labels of each answered path. Lines without a tab, "!" answers and
// pieces that are not "identifier:number" of at least 0.3 are passed over; a
// later line for a path replaces an earlier one. Never fails.
Answers parse_label_lines(std::string_view output);

// One helper run over the paths. No program gives an empty map. A path
// holding a line feed or a tab is never sent (the line protocol could not
// carry it) and so gets no answer. Fails when the helper cannot be started.
base::Result<Answers> read_labels(const HelperRun& helper, std::span<const std::string> paths);

// Up to `count` (file id, path) of this device's photos without a labelling
// and not tried within a day, newest first.
base::Result<std::vector<std::pair<std::string, std::string>>> needing_labels(base::sqlite::Connection& connection,
                                                                              std::size_t count);

// Replaces the photo's label tags (the person's tags and other families stay)
// and records when, in one immediate transaction.
base::Result<void> write_labels(base::sqlite::Connection& connection, std::string_view file_id, const Labels& labels,
                                std::int64_t now_s);

// The labelling pass over the engine database at `db_path`: batches of
// `batch` photos until none waits or `limit` photos were labelled. Answers how
// many were labelled; 0 without a helper. An error ends the pass, and what
// was written before it stays.
base::Result<std::uint64_t> label_photos(const std::filesystem::path& db_path, std::size_t batch,
                                         std::optional<std::uint64_t> limit,
                                         const HelperRun& helper = HelperRun::of_this_build());

// One label of a picture as the asking commands show it.
struct SeenLabel {
    std::string id;
    std::string en;
    std::string zh;  // empty when the dictionary has none
    float confidence = 0;
    bool operator==(const SeenLabel&) const = default;
};

struct Seen {
    std::vector<SeenLabel> labels;  // at most 8, most confident first
    std::string text;               // the picture's recognised text
};

// A picture's labels and the text the helper reads in it (empty when it
// cannot).
base::Result<Seen> see(const HelperRun& helper, const std::string& path);

}  // namespace korvex::labels
