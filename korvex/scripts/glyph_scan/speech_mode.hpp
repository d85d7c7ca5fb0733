#pragma once
// The helper's speech mode: one recording in, one JSON line out, exit 0.
// Music, recordings over four hours and under half a second are refused;
// otherwise each locale with a model here hears a sample, the most confident
// one wins, and a long recording is heard whole once more in the winner.
//
// The rules live here, header-only and free of the decoders, so the tests can
// drive them with a fake transcriber; speech_mode.cpp supplies FFmpeg and
// pocketsphinx.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace glyph_scan::speech {

// The earlier locale wins a tie.
inline constexpr std::string_view locales[] = {"zh-CN", "en-US"};
inline constexpr double longest_seconds = 14'400;
inline constexpr double shortest_seconds = 0.5;
inline constexpr double sample_seconds = 30;
// Longer than this, each locale hears only the sample.
inline constexpr double sampled_above_seconds = 1.5 * sample_seconds;
// The bridge stops a hearing at 1,800 s; the helper gives up a minute sooner,
// with an answer that tells the engine not to try the recording again.
inline constexpr double hearing_budget_seconds = 1'740;
inline constexpr std::string_view out_of_time = "longer than can be heard in 30 minutes";
// What the transcriber is given: 16 kHz mono 16-bit.
inline constexpr int sample_rate = 16'000;
// Where Debian's pocketsphinx models live, one folder per lower-case locale.
inline constexpr std::string_view model_root = "/usr/share/pocketsphinx/model";

struct Transcript {
    std::string said;
    double confidence = 0;
};

// Why a run ends without a transcript: a failure it describes, or hearing
// that cannot end within the budget.
struct Stop {
    std::string description;
    bool out_of_time = false;
    bool operator==(const Stop&) const = default;
};

// No value inside: the locale has no model here and is skipped.
using Heard = std::expected<std::optional<Transcript>, Stop>;

// How far a pass has come, in seconds: of the whole run so far, of this
// pass, of sound heard in it and of sound left.
struct Progress {
    double elapsed = 0;
    double pass_elapsed = 0;
    double heard = 0;
    double left = 0;
};

// Whether hearing on at this pass's pace would end past the budget. The pace
// is judged once a minute of sound is heard, so that loading a model is not
// taken for it.
inline bool outruns(const Progress& progress, double budget = hearing_budget_seconds) {
    if (progress.elapsed >= budget) return true;
    if (progress.heard < 60) return false;
    return progress.elapsed + progress.left * (progress.pass_elapsed / progress.heard) > budget;
}

struct Transcriber {
    virtual ~Transcriber() = default;
    virtual Heard transcribe(std::string_view locale, std::span<const std::int16_t> samples) = 0;
};

struct Chosen {
    std::string locale;
    Transcript transcript;
};

// Picks the locale and answers its transcript; `seconds` is the recording's
// own duration, which decides whether the locales hear only a sample.
inline std::expected<Chosen, Stop> choose_and_transcribe(Transcriber& transcriber,
                                                                std::span<const std::int16_t> samples,
                                                                double seconds) {
    const bool sampled = seconds > sampled_above_seconds;
    const auto heard = sampled ? samples.first(std::min(samples.size(), static_cast<std::size_t>(sample_seconds * sample_rate)))
                               : samples;
    std::optional<Chosen> best;
    for (const std::string_view locale : locales) {
        auto result = transcriber.transcribe(locale, heard);
        if (!result) return std::unexpected(std::move(result.error()));
        if (!*result) continue;
        if (!best || (*result)->confidence > best->transcript.confidence) {
            best = Chosen{std::string(locale), std::move(**result)};
        }
    }
    if (!best) return std::unexpected(Stop{"no speech model is installed for any locale"});
    if (!sampled) return std::move(*best);
    auto whole = transcriber.transcribe(best->locale, samples);
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (!*whole) return std::unexpected(Stop{"the speech model for " + best->locale + " went missing"});
    return Chosen{best->locale, std::move(**whole)};
}

// Halves away from zero, as std::round does.
inline double rounded(double value, double scale) { return std::round(value * scale) / scale; }

// nlohmann::json keeps object keys sorted; "{}" if the text cannot be written
// (a "said" that is not UTF-8, say).
inline std::string one_line(const nlohmann::json& answer) {
    try {
        return answer.dump() + "\n";
    } catch (const std::exception&) {
        return "{}\n";
    }
}

inline std::string music_answer() { return one_line({{"music", true}}); }

inline std::string too_long_answer(double seconds) {
    return one_line({{"seconds", seconds}, {"skipped", "longer than four hours"}});
}

inline std::string too_short_answer(double seconds) {
    return one_line({{"seconds", seconds}, {"skipped", "no sound to hear"}});
}

inline std::string failure_answer(std::string_view description) {
    return one_line({{"skipped", std::string(description)}});
}

// Final, as too long is: the engine does not try it again.
inline std::string out_of_time_answer(double seconds) {
    return one_line({{"seconds", seconds}, {"skipped", std::string(out_of_time)}});
}

inline std::string stopped_answer(const Stop& stop, double seconds) {
    return stop.out_of_time ? out_of_time_answer(seconds) : failure_answer(stop.description);
}

inline std::string trimmed(std::string_view text) {
    constexpr std::string_view blank = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blank) - first + 1));
}

inline std::string transcript_answer(const Chosen& chosen, double seconds) {
    return one_line({{"confidence", rounded(chosen.transcript.confidence, 1000)},
                     {"locale", chosen.locale},
                     {"said", trimmed(chosen.transcript.said)},
                     {"seconds", rounded(seconds, 10)}});
}

// Runs the whole mode on the file at `path` and writes the answer line to
// standard output; answers the exit status, which is always 0.
int run_speech_mode(const char* path);

}  // namespace glyph_scan::speech
