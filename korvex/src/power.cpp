/*
 * Decides whether heavy work may run now, and reads power settings through the pmset program.
 * may_work_hard asks the environment override first, then the given power source, or the Linux one
 * when none is given. pmset returns the program's output, or nothing when it is absent, cannot be
 * run or runs out of time. saving_power_in looks for a low power switch in such a settings text,
 * which its caller passes in.
 */
#include "korvex/power.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace korvex::power {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "korvex::power";
constexpr std::chrono::seconds pmset_time_limit{5};
constexpr std::size_t pmset_output_cap = 1024 * 1024;
constexpr std::string_view section_heading = "Currently in use:";
constexpr std::string_view blanks = " \t\r\v\f";

// Just the exact value "1" forces heavy work; "true" or "1 " do not.
bool work_hard_forced() {
    const char* value = std::getenv("KORVEX_WORK_HARD");
    return value != nullptr && std::string_view(value) == "1";
}

// The result points into `locations`, so that array must outlive it. Relative paths are passed
// over, which keeps the current directory from deciding what is run.
const fs::path* first_existing(std::span<const fs::path> locations) {
    for (const auto& location : locations) {
        std::error_code error;
        if (location.is_absolute() && fs::is_regular_file(location, error)) return &location;
    }
    return nullptr;
}

// The settings in effect; the system-wide ones listed before them do not count.
std::string_view settings_in_use(std::string_view text) {
    // Without the heading the whole text counts; with it, the text from there up to a second
    // heading, if one follows.
    const auto start = text.find(section_heading);
    if (start == std::string_view::npos) return text;
    text.remove_prefix(start + section_heading.size());
    return text.substr(0, text.find(section_heading));
}

// Lines may end in CR LF; dropping the CR first lets an empty CR LF line end
// the section as an empty LF line does.
std::string without_cr_before_lf(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        result.push_back(text[i]);
    }
    return result;
}

// " powermode  1" gives "powermode" and "1". Words the line lacks stay empty, so a blank line
// matches no setting.
std::array<std::string_view, 2> first_two_words(std::string_view line) {
    std::array<std::string_view, 2> words{};
    for (auto& word : words) {
        const auto start = line.find_first_not_of(blanks);
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find_first_of(blanks);
        word = line.substr(0, end);
        line.remove_prefix(word.size());
    }
    return words;
}

bool turns_low_power_on(std::string_view line) {
    const auto [name, value] = first_two_words(line);
    return value == "1" && (name == "lowpowermode" || name == "powermode");
}

}  // namespace

bool may_work_hard(const platform::power::PowerSource& source) {
    // Asked before the source, so the override also holds on battery.
    if (work_hard_forced()) return true;
    if (source.on_battery()) {
        base::log::debug(log_target, "heavy work waits: on battery");
        return false;
    }
    if (source.saving_power()) {
        base::log::debug(log_target, "heavy work waits: saving power");
        return false;
    }
    return true;
}

bool may_work_hard() {
    return may_work_hard(platform::power::LinuxPowerSource{});
}

std::optional<std::string> pmset(const std::vector<std::string>& args) {
    static const std::array<fs::path, 2> locations{"/usr/bin/pmset", "/usr/sbin/pmset"};
    return pmset(args, locations);
}

std::optional<std::string> pmset(const std::vector<std::string>& args, std::span<const fs::path> locations) {
    const fs::path* program = first_existing(locations);
    if (program == nullptr) return std::nullopt;
    const auto output = base::process::run(base::process::Command{
        .program = *program,
        .args = args,
        .time_limit = pmset_time_limit,
        .max_output_bytes = pmset_output_cap,
    });
    if (!output) {
        base::log::debug(log_target, "cannot run {}: {}", program->native(), output.error().message);
        return std::nullopt;
    }
    if (output->timed_out) {
        base::log::debug(log_target, "{} did not finish in time", program->native());
        return std::nullopt;
    }
    return base::to_valid_utf8(output->stdout_data);
}

bool saving_power_in(std::string_view settings) {
    // Kept in a named string because `kept` is a view into it. The CRs must go before the search
    // for "\n\n", which would miss "\r\n\r\n".
    const std::string section = without_cr_before_lf(settings_in_use(settings));
    const std::string_view kept = std::string_view(section).substr(0, section.find("\n\n"));
    // For "a\nb" the lines start at 0 and 2; then `start` becomes 4, past the size of 3, and the
    // loop ends. The min turns a missing newline into the end of the text, so an unterminated last
    // line is read too.
    for (std::size_t start = 0; start <= kept.size();) {
        const auto end = std::min(kept.find('\n', start), kept.size());
        if (turns_low_power_on(kept.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace korvex::power
