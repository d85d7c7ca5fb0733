#include "korvex/ocr/speech.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "korvex/ocr/helper.hpp"
#include "velk_text/chars.hpp"

namespace korvex::speech {
namespace {

constexpr const char* log_target = "korvex::speech";
// A transcript of four hours of talk fits easily.
constexpr std::size_t max_answer_bytes = std::size_t{16} << 20;

thread_local bool hearing_now = false;

std::mutex outcomes_mutex;
std::map<std::filesystem::path, bool> outcomes;  // path to "final", under outcomes_mutex

void record(const std::filesystem::path& path, bool final) {
    const std::lock_guard lock(outcomes_mutex);
    outcomes[path] = final;
}

bool is_final(const std::optional<Heard>& heard) {
    if (!heard) return false;
    const auto* skipped = std::get_if<Skipped>(&*heard);
    return !skipped || skipped->reason.starts_with("longer than") || skipped->reason.starts_with("no sound");
}

std::optional<Heard> heard_of(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto said = object.find("said");
    const auto locale = object.find("locale");
    const auto confidence = object.find("confidence");
    const auto seconds = object.find("seconds");
    if (said != object.end() && said->is_string() && locale != object.end() && locale->is_string() &&
        confidence != object.end() && confidence->is_number() && seconds != object.end() && seconds->is_number()) {
        return Said{said->get<std::string>(), locale->get<std::string>(), confidence->get<double>(),
                    seconds->get<double>()};
    }
    if (const auto music = object.find("music"); music != object.end() && music->is_boolean()) return Music{};
    if (const auto skipped = object.find("skipped"); skipped != object.end() && skipped->is_string())
        return Skipped{skipped->get<std::string>()};
    return std::nullopt;
}

}  // namespace

std::optional<Heard> parse_heard(std::string_view output) {
    std::size_t end = output.size();
    while (true) {
        const std::size_t start = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
        const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
        std::string_view line = output.substr(from, end - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto parsed = base::parse_json(velk_text::trim_space(line)); parsed) {
            if (auto heard = heard_of(*parsed)) return heard;
        }
        if (start == std::string_view::npos) return std::nullopt;
        end = start;
    }
}

std::optional<Heard> hear_with(const Bridge& bridge, const std::filesystem::path& recording) {
    std::optional<Heard> heard;
    if (bridge.program) {
        // The runner drains the output while it waits, so a long transcript
        // never stalls the helper against a full pipe.
        auto output = base::process::run({.program = *bridge.program,
                                          .args = {"--speech", recording.string()},
                                          .time_limit = bridge.time_limit,
                                          .max_output_bytes = max_answer_bytes});
        if (output && output->timed_out) {
            base::log::warn(log_target, "speech: {} took longer than {}s; tried again another day", recording.string(),
                            std::chrono::duration_cast<std::chrono::seconds>(bridge.time_limit).count());
        } else if (output) {
            heard = parse_heard(base::to_valid_utf8(output->stdout_data));
        }
    }
    record(recording, is_final(heard));
    return heard;
}

std::optional<Heard> hear(const std::filesystem::path& recording) {
    return hear_with({ocr::macos_vision_binary_path()}, recording);
}

bool settled(const std::filesystem::path& recording) {
    const std::lock_guard lock(outcomes_mutex);
    const auto found = outcomes.find(recording);
    if (found == outcomes.end()) return true;
    const bool final = found->second;
    outcomes.erase(found);
    return final;
}

bool can_hear() {
    static const bool can = [] {
        std::error_code error;
        return ocr::macos_vision_binary_path().has_value() && std::filesystem::is_directory(english_model, error);
    }();
    return can;
}

bool hearing() { return hearing_now; }

HearingScope::HearingScope(bool on) : previous_(hearing_now) { hearing_now = on; }

HearingScope::~HearingScope() { hearing_now = previous_; }

}  // namespace korvex::speech
