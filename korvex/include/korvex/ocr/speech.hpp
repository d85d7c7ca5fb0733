#pragma once
// What the readers use of speech recognition: whether this machine can
// transcribe, the task-scoped switch that allows it, and a transcript of one
// recording, heard by the recognition helper (`glyph_scan_bin --speech`) as
// a child with a time limit. Each hearing leaves an outcome for its path
// (final, or to be tried again another day) that settled() hands over once.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvex::speech {

struct Said {
    std::string text;
    std::string locale;
    double confidence = 0;  // 0 to 1
    double seconds = 0;
    bool operator==(const Said&) const = default;
};
struct Skipped {
    std::string reason;
    bool operator==(const Skipped&) const = default;
};
struct Music {
    bool operator==(const Music&) const = default;
};
using Heard = std::variant<Said, Skipped, Music>;

// A transcriber, injectable so that readers are tested with set answers.
using Hearer = std::function<std::optional<Heard>(const std::filesystem::path&)>;

// One helper run may take this long; then its group is killed.
inline constexpr std::chrono::seconds hear_time_limit{1800};
// The speech model the helper hears English with (Debian's pocketsphinx-en-us).
inline constexpr const char* english_model = "/usr/share/pocketsphinx/model/en-us/en-us";

// The helper is there and so is its English model; asked once per process.
bool can_hear();
// Nothing when there is no helper, it cannot start, outruns the limit or
// gives no answer line; blocks the calling thread meanwhile.
std::optional<Heard> hear(const std::filesystem::path& recording);
// Whether the last outcome recorded for the path is final (a transcript,
// music, too long, no sound), and forgets it; true without one.
bool settled(const std::filesystem::path& recording);

// The helper's answer: the last line of its output that reads as a Heard.
std::optional<Heard> parse_heard(std::string_view output);

// hear() with a helper and a limit of the caller's, for tests.
struct Bridge {
    std::optional<std::filesystem::path> program;
    std::chrono::milliseconds time_limit = hear_time_limit;
};
std::optional<Heard> hear_with(const Bridge& bridge, const std::filesystem::path& recording);

// The speech switch: on only inside a HearingScope that turned it on, on the
// thread that opened it.
bool hearing();

class HearingScope {
public:
    explicit HearingScope(bool on);
    ~HearingScope();
    HearingScope(const HearingScope&) = delete;
    HearingScope& operator=(const HearingScope&) = delete;

private:
    bool previous_;
};

}  // namespace korvex::speech
