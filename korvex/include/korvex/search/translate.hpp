#pragma once
// A question written in Chinese is searched in English too. The translation
// comes from the recognition helper in its --translate mode, kept running as
// one child between questions; answers are cached, and a question never waits
// longer than its budget: a slow or missing translation means the question
// is searched in its own language only.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace korvex::search::translate {

using Deadline = std::chrono::steady_clock::time_point;

// ("zh-Hans", "en") for a question with Chinese ideographs and no kana or
// Hangul; none otherwise.
std::optional<std::pair<std::string, std::string>> direction(std::string_view question);
// False when the translation's letters and digits, lower-cased, are none or
// the question's own.
bool worth_searching(std::string_view question, std::string_view translation);
// The "text" of one answer line, trimmed; none for anything else.
std::optional<std::string> read_answer(std::string_view line);
// The question trimmed, with tabs and line breaks made spaces: what is
// written, queued and cached.
std::string question_line(std::string_view question);

// One running helper: requests written, answers read line by line.
class Helper {
public:
    static base::Result<Helper> start(const std::filesystem::path& program);

    // The whole request line, or false (the helper is then unusable).
    bool write_request(std::string_view from, std::string_view to, const std::string& line, Deadline deadline);
    enum class Read { line, timeout, ended };
    // The next answer line into `line`.
    Read read_line(std::string& line, Deadline deadline);

    std::deque<std::string>& queue() { return queue_; }

private:
    explicit Helper(base::process::Child child) : child_(std::move(child)) {}

    base::process::Child child_;
    std::deque<std::string> queue_;
    std::string buffer_;
};

class Translator {
public:
    using Locate = std::function<std::optional<std::filesystem::path>()>;

    // `locate` finds the helper program; `clock` measures idleness.
    explicit Translator(Locate locate = {}, const base::Clock& clock = base::system_clock());

    // The question in the other language, when there is one worth searching
    // and it arrives within the budget.
    std::optional<std::string> other(std::string_view question, std::chrono::milliseconds budget);
    // Ends the helper when nobody asked for it in the last 600 seconds.
    void rest_if_idle();

    bool helper_running();

private:
    std::optional<std::string> ask(Helper& helper, const std::string& line, Deadline deadline);
    void remember(const std::string& line, std::optional<std::string> answer);

    Locate locate_;
    const base::Clock& clock_;
    std::timed_mutex lock_;
    std::optional<Helper> helper_;
    std::optional<base::Clock::time_point> last_asked_;
    std::unordered_map<std::string, std::optional<std::string>> cache_;
};

}  // namespace korvex::search::translate
