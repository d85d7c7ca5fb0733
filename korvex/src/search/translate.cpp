/*
 * Translates a Chinese search question into English through a child process. A question passes the
 * language check and the cache, then goes to one long-lived helper as a tab-separated line, and
 * one JSON line is read back for each request. Answers are paired with questions by order alone,
 * through a queue that outlives a timed-out call. Cache, helper and queue are used under one timed
 * lock, and the deadline fixed on entry covers the wait for that lock as well as the pipe traffic.
 */
#include "korvex/search/translate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <unicode/uchar.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "korvex/ocr/helper.hpp"
#include "velk_text/chars.hpp"

namespace korvex::search::translate {

namespace {

constexpr std::string_view log_target = "korvex::search::translate";
constexpr std::size_t cache_limit = 512;
constexpr std::size_t read_chunk = 8'192;
// A helper that writes a line longer than this is not answering.
constexpr std::size_t max_line = 1 << 20;
constexpr auto idle_rest = std::chrono::seconds(600);

bool is_kana_or_hangul(char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF); }

bool is_han(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF); }

// Letters and digits, lower-cased.
std::u32string letters_and_digits(std::string_view text) {
    std::u32string out;
    for (const char32_t c : velk_text::to_chars(text)) {
        // u_isalpha accepts the letter categories, Han characters among them. The ALPHABETIC
        // property adds marks such as dependent vowel signs, which would otherwise drop out of a
        // word.
        if (!u_isalpha(static_cast<UChar32>(c)) && !u_isdigit(static_cast<UChar32>(c)) &&
            !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) {
            continue;
        }
        out += velk_text::lower(c);
    }
    return out;
}

// The result goes straight to poll, where a negative timeout means wait forever, so a deadline
// already past must become 0. The upper bound keeps the value within int and one wait within a
// minute.
int milliseconds_until(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace

// Kana or hangul rules a question out even beside Han characters, because Japanese mixes them:
// "天気の子" contains の and gives nothing, while "天气预报" gives zh-Hans to en. Text with none of these
// scripts gives nothing either.
std::optional<std::pair<std::string, std::string>> direction(std::string_view question) {
    const std::u32string chars = velk_text::to_chars(question);
    if (std::ranges::any_of(chars, is_kana_or_hangul)) return std::nullopt;
    if (std::ranges::any_of(chars, is_han)) return std::pair<std::string, std::string>("zh-Hans", "en");
    return std::nullopt;
}

// Compares only lower-cased letters and digits, so a translation that merely changes case, spacing
// or punctuation is rejected: "iPhone 15" and "iphone-15" both reduce to "iphone15".
bool worth_searching(std::string_view question, std::string_view translation) {
    const std::u32string translated = letters_and_digits(translation);
    return !translated.empty() && translated != letters_and_digits(question);
}

std::optional<std::string> read_answer(std::string_view line) {
    auto parsed = base::parse_json(velk_text::trim_space(line));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto text = parsed->find("text");
    if (text == parsed->end() || !text->is_string()) return std::nullopt;
    std::string trimmed = velk_text::trim_space(text->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// A tab separates the fields of a request and a newline ends it, so either one inside the question
// would break the framing. The result is also the key used in the queue and the cache.
std::string question_line(std::string_view question) {
    std::string line = velk_text::trim_space(question);
    std::ranges::replace_if(
        line, [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return line;
}

base::Result<Helper> Helper::start(const std::filesystem::path& program) {
    auto child = base::process::Child::spawn({.program = program, .args = {"--translate"}, .discard_stderr = true});
    if (!child) return base::failed(child);
    if (child->stdin_fd() < 0) return base::fail(base::ErrorKind::io, "no stdin");
    if (child->stdout_fd() < 0) return base::fail(base::ErrorKind::io, "no stdout");
    // Both pipe ends must be non-blocking, or a full or empty pipe could hold a caller past its
    // deadline; the waiting is left to poll. The existing flags are read first so that they
    // survive.
    for (const int fd : {child->stdin_fd(), child->stdout_fd()})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return Helper(std::move(*child));
}

// Loops because a pipe may accept only part of the request. After false, part of a line may
// already be in the pipe, so the caller has to discard the helper.
bool Helper::write_request(std::string_view from, std::string_view to, const std::string& line, Deadline deadline) {
    const std::string request = std::string(from) + "\t" + std::string(to) + "\t" + line + "\n";
    std::string_view rest = request;
    // Writing to a helper that has exited raises SIGPIPE, whose default action would end this
    // whole process; the failed write is handled through errno instead.
    const base::process::SigpipeBlock held;
    while (!rest.empty()) {
        const ssize_t n = ::write(child_.stdin_fd(), rest.data(), rest.size());
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd writable{child_.stdin_fd(), POLLOUT, 0};
        // A line cut off at the deadline would pair every later answer wrongly.
        if (::poll(&writable, 1, milliseconds_until(deadline)) <= 0) return false;
    }
    return true;
}

// The buffer is searched before any wait, so a line left over from an earlier read is returned
// even when the deadline has passed. On timeout a partial line stays in the buffer for the next
// call. After ended, the helper is of no further use.
Helper::Read Helper::read_line(std::string& line, Deadline deadline) {
    for (;;) {
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            line.assign(buffer_, 0, end);
            buffer_.erase(0, end + 1);
            return Read::line;
        }
        if (buffer_.size() > max_line) return Read::ended;
        pollfd readable{child_.stdout_fd(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, milliseconds_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Read::ended;
        if (ready == 0) return Read::timeout;
        char chunk[read_chunk];
        const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
        if (n == 0) return Read::ended;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Read::ended;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

Translator::Translator(Locate locate, const base::Clock& clock)
    : locate_(locate ? std::move(locate) : Locate(ocr::macos_vision_binary_path)), clock_(clock) {}

// An empty answer is stored too, so a question without a useful translation is not sent again. A
// full cache is emptied at once rather than entry by entry.
void Translator::remember(const std::string& line, std::optional<std::string> answer) {
    if (cache_.size() >= cache_limit) cache_.clear();
    cache_[line] = std::move(answer);
}

std::optional<std::string> Translator::other(std::string_view question, std::chrono::milliseconds budget) {
    const auto pair = direction(question);
    if (!pair) return std::nullopt;
    const std::string line = question_line(question);
    const Deadline deadline = std::chrono::steady_clock::now() + budget;

    std::unique_lock lock(lock_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return std::nullopt;
    if (const auto cached = cache_.find(line); cached != cache_.end()) return cached->second;

    // Reached only on a cache miss, so questions answered from the cache do not postpone the idle
    // rest.
    last_asked_ = clock_.now();
    if (!helper_) {
        const auto program = locate_();
        auto started = program ? Helper::start(*program)
                               : base::Result<Helper>(
                                     base::fail(base::ErrorKind::unavailable, "no recognition helper on this machine"));
        if (!started) {
            base::log::debug(log_target, "search: no other-language question ({})", started.error().message);
            return std::nullopt;
        }
        helper_.emplace(std::move(*started));
    }
    auto& queue = helper_->queue();
    // A question still queued from a call that timed out is not sent twice; this call just waits
    // for its answer. The queue grows only after a complete write, which keeps it in step with the
    // lines the helper has received.
    if (std::ranges::find(queue, line) == queue.end()) {
        if (!helper_->write_request(pair->first, pair->second, line, deadline)) {
            helper_.reset();
            return std::nullopt;
        }
        queue.push_back(line);
    }
    return ask(*helper_, line, deadline);
}

// Reads answers until the one for this question arrives, caching those for earlier questions on
// the way. If A timed out and B is asked next, the queue is A, B: the first line is stored for A
// and the second returned for B. The caller must hold the lock.
std::optional<std::string> Translator::ask(Helper& helper, const std::string& line, Deadline deadline) {
    std::string answer_line;
    for (;;) {
        switch (helper.read_line(answer_line, deadline)) {
            case Helper::Read::timeout: return std::nullopt;
            // The reset destroys the object that helper refers to, so nothing may touch it
            // afterwards. Its queue goes with it, while the cache stays.
            case Helper::Read::ended: helper_.reset(); return std::nullopt;
            case Helper::Read::line: break;
        }
        auto& queue = helper.queue();
        // A line that no question is waiting for is dropped, since it cannot be paired.
        if (queue.empty()) continue;
        const std::string asked = std::move(queue.front());
        queue.pop_front();
        auto answer = read_answer(answer_line);
        if (answer && !worth_searching(asked, *answer)) answer.reset();
        remember(asked, answer);
        if (asked == line) return answer;
    }
}

// Stops the helper once more than ten minutes have passed since the last uncached question; the
// next one starts a new process. It takes the same lock as a running question and so waits for
// that to finish.
void Translator::rest_if_idle() {
    std::scoped_lock lock(lock_);
    if (helper_ && last_asked_ && clock_.now() - *last_asked_ > idle_rest) helper_.reset();
}

bool Translator::helper_running() {
    std::scoped_lock lock(lock_);
    return helper_.has_value();
}

}  // namespace korvex::search::translate
