#include "velk_terminal/core/crash_hook.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <span>
#include <utility>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "velk_terminal/core/paths.hpp"

namespace velk_terminal::crash_hook {
namespace {

constexpr std::string_view log_target = "velk_terminal::crash_hook";
constexpr std::string_view version = VELK_TERMINAL_VERSION;
constexpr std::string_view no_message = "(no message)";
constexpr std::string_view unnamed = "(unnamed)";
// Neither an exception nor a signal carries its source line; the backtrace shows where.
constexpr std::string_view unknown_where = "(unknown)";
// A message long enough to crowd the backtrace out of the report is cut.
constexpr std::size_t max_what = 8 * 1024;
constexpr int max_frames = 128;

// Text laid out in a buffer it does not own, without allocating, so the
// signal handlers use it too. Text that does not fit is cut on a character
// boundary, and invalid UTF-8 becomes U+FFFD: a report that is not UTF-8
// could never be listed.
class TextSpan {
public:
    explicit TextSpan(std::span<char> buffer) noexcept : buffer_(buffer) {}

    void append(std::string_view text) noexcept {
        static constexpr std::string_view replacement = "\xEF\xBF\xBD";
        for (std::size_t i = 0; i < text.size();) {
            const auto step = base::next_utf8(text, i);
            if (!put(step.valid ? text.substr(i, step.length) : replacement)) return;
            i += step.length;
        }
    }

    // Zero-padded to `width` digits.
    template <class Integer>
    void append_number(Integer value, int base = 10, std::size_t width = 1) noexcept {
        std::array<char, 24> digits{};
        const auto end = std::to_chars(digits.begin(), digits.end(), value, base).ptr;
        const std::string_view text(digits.begin(), end);
        for (auto n = text.size(); n < width; ++n) put("0");
        put(text);
    }

    std::span<char> text() const noexcept { return buffer_.first(size_); }
    std::string_view view() const noexcept { return {buffer_.data(), size_}; }

private:
    bool put(std::string_view bytes) noexcept {
        if (bytes.size() > buffer_.size() - size_) return false;
        std::memcpy(buffer_.data() + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
        return true;
    }

    std::span<char> buffer_;
    std::size_t size_ = 0;
};

// A text in static storage, read by the handlers without allocating.
template <std::size_t N>
struct FixedText {
    std::array<char, N> bytes{};
    std::size_t size = 0;

    // All or nothing, NUL-terminated: a cut path or home folder would be wrong.
    bool assign(std::string_view text) noexcept {
        size = 0;
        if (text.size() >= N) return false;
        std::memcpy(bytes.data(), text.data(), text.size());
        bytes[text.size()] = '\0';
        size = text.size();
        return true;
    }
    std::string_view view() const noexcept { return {bytes.data(), size}; }
    const char* c_str() const noexcept { return bytes.data(); }
};

struct FatalSignal {
    int number;
    std::string_view name;
    std::string_view meaning;
};

constexpr std::array fatal_signals{
    FatalSignal{SIGSEGV, "SIGSEGV", "segmentation fault"},
    FatalSignal{SIGBUS, "SIGBUS", "bus error"},
    FatalSignal{SIGFPE, "SIGFPE", "arithmetic fault"},
    FatalSignal{SIGILL, "SIGILL", "illegal instruction"},
    FatalSignal{SIGABRT, "SIGABRT", "aborted"},
};

// Everything the handlers need, fixed at install and only read afterwards,
// plus the buffers of the one thread that writes a report.
struct HookState {
    std::atomic<bool> installed{false};
    FixedText<PATH_MAX> system;
    FixedText<PATH_MAX> logs;
    FixedText<PATH_MAX> home;
    FixedText<16> process_name;
    std::terminate_handler previous_terminate = nullptr;
    std::array<struct sigaction, fatal_signals.size()> previous_actions{};
    int trace_fd = -1;

    // The thread whose report is being written, and whether it is done.
    std::atomic<pid_t> reporter{0};
    std::atomic<bool> reported{false};
    std::array<char, 64 * 1024> report{};
    std::array<char, 32 * 1024> trace{};
    std::array<char, PATH_MAX> folder{};
    // The installing thread's signal stack: a stack overflow leaves no room on its own.
    alignas(16) std::array<char, 128 * 1024> spare_stack{};
};

constinit HookState hook;

struct Instant {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;  // [0, 1e9)

    std::int64_t millis() const noexcept { return seconds * 1000 + nanos / 1'000'000; }
};

void append_time(TextSpan& out, Instant at) noexcept {
    using namespace std::chrono;
    const sys_seconds whole{seconds{at.seconds}};
    const auto day = floor<days>(whole);
    const year_month_day date{day};
    const hh_mm_ss clock{whole - day};
    out.append_number(static_cast<int>(date.year()), 10, 4);
    out.append("-");
    out.append_number(static_cast<unsigned>(date.month()), 10, 2);
    out.append("-");
    out.append_number(static_cast<unsigned>(date.day()), 10, 2);
    out.append("T");
    out.append_number(clock.hours().count(), 10, 2);
    out.append(":");
    out.append_number(clock.minutes().count(), 10, 2);
    out.append(":");
    out.append_number(clock.seconds().count(), 10, 2);
    if (at.nanos != 0) {
        auto fraction = at.nanos;
        std::size_t digits = 9;
        while (digits > 3 && fraction % 1000 == 0) {
            fraction /= 1000;
            digits -= 3;
        }
        out.append(".");
        out.append_number(fraction, 10, digits);
    }
    out.append("+00:00");
}

void lay_out(TextSpan& out, const ReportFields& fields) noexcept {
    out.append("Velk Terminal stopped unexpectedly.\n");
    const std::pair<std::string_view, std::string_view> lines[] = {
        {"version: ", fields.version}, {"system: ", fields.system}, {"time: ", fields.time},
        {"thread: ", fields.thread},   {"what: ", fields.what},     {"where: ", fields.where},
    };
    for (const auto& [label, value] : lines) {
        out.append(label);
        out.append(value);
        out.append("\n");
    }
    out.append("\n");
    out.append(fields.backtrace);
    out.append("\n");
}

// Writes every occurrence of `home` in `text` as "~", in place (the result is
// never longer); answers the new length.
std::size_t tilde_home(std::span<char> text, std::string_view home) noexcept {
    if (home.size() < 2) return text.size();
    const std::string_view all(text.data(), text.size());
    std::size_t read = 0;
    std::size_t write = 0;
    while (read < all.size()) {
        const auto found = std::min(all.find(home, read), all.size());
        std::memmove(text.data() + write, text.data() + read, found - read);
        write += found - read;
        read = found;
        if (found == all.size()) break;
        text[write++] = '~';
        read += home.size();
    }
    return write;
}

// Linux names every thread: one nobody named carries its creator's name,
// which in this process is the program's own. The main thread is "main".
void append_thread_name(TextSpan& out) noexcept {
    std::array<char, 17> name{};
    if (::prctl(PR_GET_NAME, name.data()) != 0) name[0] = '\0';
    const std::string_view given(name.data());
    if (given.empty()) {
        out.append(unnamed);
    } else if (given != hook.process_name.view()) {
        out.append(given);
    } else {
        out.append(::syscall(SYS_gettid) == ::getpid() ? "main" : unnamed);
    }
}

void describe_signal(TextSpan& out, int number, const siginfo_t* info) noexcept {
    const auto* known = std::ranges::find(fatal_signals, number, &FatalSignal::number);
    if (known == fatal_signals.end()) return;
    out.append(known->name);
    out.append(" (");
    out.append(known->meaning);
    out.append(")");
    // A fault names the address it touched; a signal some process sent has none.
    if (info != nullptr && info->si_code > 0) {
        out.append(" at 0x");
        out.append_number(reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
    }
}

// The current thread's backtrace in glibc's printed form. The symbols go
// through a memory file made at install, because backtrace_symbols_fd writes
// only to a descriptor and the home folder still has to be replaced.
std::string_view capture_backtrace() noexcept {
    const int fd = hook.trace_fd;
    if (fd < 0) return {};
    std::array<void*, max_frames> frames{};
    const int count = ::backtrace(frames.data(), max_frames);
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return {};
    ::backtrace_symbols_fd(frames.data(), count, fd);
    if (::lseek(fd, 0, SEEK_SET) != 0) return {};
    std::size_t size = 0;
    while (size < hook.trace.size()) {
        const ssize_t got = ::read(fd, hook.trace.data() + size, hook.trace.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size += static_cast<std::size_t>(got);
    }
    std::string_view text(hook.trace.data(), size);
    while (text.ends_with('\n')) text.remove_suffix(1);
    return text;
}

// Creates the logs folder and its missing parents; whether it worked shows
// when the folder is opened.
void make_logs_folder() noexcept {
    const auto logs = hook.logs.view();
    auto& path = hook.folder;
    std::memcpy(path.data(), logs.data(), logs.size() + 1);
    for (std::size_t i = 1; i <= logs.size(); ++i) {
        if (i < logs.size() && path[i] != '/') continue;
        path[i] = '\0';
        ::mkdir(path.data(), 0700);
        if (i < logs.size()) path[i] = '/';
    }
}

// "{prefix}{ms}{suffix}" with its terminating NUL.
void report_name(TextSpan& out, std::string_view prefix, std::int64_t at_ms, std::string_view suffix) noexcept {
    out.append(prefix);
    out.append_number(at_ms);
    out.append(suffix);
    out.append(std::string_view("", 1));
}

// Written under a temporary name and renamed, so the listing never sees half
// a report. Not synced: the page cache outlives the dying process.
void save_report(std::string_view text, std::int64_t at_ms) noexcept {
    if (hook.logs.size == 0) return;
    make_logs_folder();
    const base::UniqueFd folder(::open(hook.logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return;
    std::array<char, 64> temp_buffer{};
    std::array<char, 64> name_buffer{};
    TextSpan temp(temp_buffer);
    TextSpan name(name_buffer);
    report_name(temp, ".crash_", at_ms, ".part");
    report_name(name, report_prefix, at_ms, report_suffix);
    base::UniqueFd file(
        ::openat(folder.get(), temp.view().data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return;
    const bool written = base::write_all(file.get(), text);
    file.reset();
    if (!written || ::renameat(folder.get(), temp.view().data(), folder.get(), name.view().data()) != 0) {
        ::unlinkat(folder.get(), temp.view().data(), 0);
    }
}

void write_report(std::string_view what) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const Instant at{now.tv_sec, now.tv_nsec};
    std::array<char, 48> time_buffer{};
    TextSpan time(time_buffer);
    append_time(time, at);
    std::array<char, 48> thread_buffer{};
    TextSpan thread(thread_buffer);
    append_thread_name(thread);

    TextSpan out(hook.report);
    lay_out(out, ReportFields{.version = version,
                              .system = hook.system.view(),
                              .time = time.view(),
                              .thread = thread.view(),
                              .what = what.substr(0, max_what),
                              .where = unknown_where,
                              .backtrace = capture_backtrace()});
    const auto size = tilde_home(out.text(), hook.home.view());
    save_report(std::string_view(hook.report.data(), size), at.millis());
}

// A fatal failure ends the process, so one report is written: the first
// thread to fail writes it; a thread failing at the same time waits for the
// end; the thread that wrote one (a terminate that then aborts) writes no second.
void report_fatal(std::string_view what) noexcept {
    const auto me = static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t holder = 0;
    if (hook.reporter.compare_exchange_strong(holder, me)) {
        write_report(what);
        hook.reported.store(true);
        return;
    }
    if (holder == me) return;
    // Only a bound: the process dies once that report is written.
    const timespec pause{0, 10'000'000};
    for (int i = 0; i < 300 && !hook.reported.load(); ++i) ::nanosleep(&pause, nullptr);
}

// Hands the signal to what was installed before, or the default action, so
// the process still dies by it. A fault comes back by itself when the
// instruction runs again; a signal that was sent is sent again.
void pass_on(int number, const siginfo_t* info) noexcept {
    const auto* known = std::ranges::find(fatal_signals, number, &FatalSignal::number);
    struct sigaction previous = hook.previous_actions[static_cast<std::size_t>(known - fatal_signals.begin())];
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
    ::sigaction(number, &previous, nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(number);
}

void on_fatal_signal(int number, siginfo_t* info, void* /*context*/) noexcept {
    const int saved_errno = errno;
    std::array<char, 96> what_buffer{};
    TextSpan what(what_buffer);
    describe_signal(what, number, info);
    report_fatal(what.view());
    pass_on(number, info);
    errno = saved_errno;
}

// The text an exception carries, viewed inside the object `failure` keeps alive.
std::string_view message_of(const std::exception_ptr& failure) noexcept {
    if (!failure) return no_message;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (const char* text) {
        if (text != nullptr) return text;
    } catch (const std::string& text) {
        return text;
    } catch (...) {}
    return no_message;
}

[[noreturn]] void on_terminate() noexcept {
    const auto failure = std::current_exception();
    report_fatal(message_of(failure));
    // The previous handler prints the failure and aborts; the abort writes no second report.
    if (hook.previous_terminate != nullptr) hook.previous_terminate();
    std::abort();
}

std::string process_name() {
    auto comm = base::read_file("/proc/self/comm", 64);
    if (!comm) return {};
    while (comm->ends_with('\n')) comm->pop_back();
    return std::move(*comm);
}

void prepare_backtraces() {
    hook.trace_fd = ::memfd_create("velk-crash-trace", MFD_CLOEXEC);
    if (hook.trace_fd < 0) {
        base::log::warn(log_target, "crash reports will have no backtrace: {}", std::strerror(errno));
    }
    // The first backtrace loads the unwinder, which must not happen in a signal handler.
    std::array<void*, 1> frame{};
    ::backtrace(frame.data(), 1);
}

void give_spare_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    stack_t spare{};
    spare.ss_sp = hook.spare_stack.data();
    spare.ss_size = hook.spare_stack.size();
    if (::sigaltstack(&spare, nullptr) != 0) {
        base::log::warn(log_target, "no spare signal stack: {}", std::strerror(errno));
    }
}

void install_signal_handlers() {
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        // Not reset on entry: that is process-wide, and a second thread failing
        // meanwhile would end the process before the report is written. A fault
        // inside the handler still ends it, as its signal is blocked there.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigaction(fatal_signals[i].number, &action, &hook.previous_actions[i]);
    }
}

std::string os_release_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        auto line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!line.starts_with(key) || !line.substr(key.size()).starts_with('=')) continue;
        line.remove_prefix(key.size() + 1);
        while (line.ends_with('\r') || line.ends_with(' ') || line.ends_with('\t')) line.remove_suffix(1);
        // Shell quoting: double or single quotes, backslash escapes outside single ones.
        std::string value;
        char quote = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '\\' && quote != '\'' && i + 1 < line.size()) {
                value += line[++i];
            } else if ((c == '"' || c == '\'') && (quote == 0 || quote == c)) {
                quote = quote == 0 ? c : 0;
            } else {
                value += c;
            }
        }
        return base::to_valid_utf8(value);
    }
    return {};
}

std::string read_os_release() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (auto text = base::read_file(path, 64 * 1024)) return std::move(*text);
    }
    return {};
}

}  // namespace

void install() {
    if (hook.installed.exchange(true)) return;
    hook.system.assign(system());
    const auto logs = paths::data_root() / "logs";
    if (!hook.logs.assign(logs.native())) base::log::warn(log_target, "crash reports cannot be kept: path too long");
    const auto home = paths::home();
    hook.home.assign(home ? base::to_valid_utf8(home->native()) : std::string());
    hook.process_name.assign(process_name());
    prepare_backtraces();
    give_spare_stack();
    hook.previous_terminate = std::set_terminate(on_terminate);
    install_signal_handlers();
}

std::string report_text(const ReportFields& fields, std::string_view home) {
    // Room for the fixed words, and for every byte growing to U+FFFD's three.
    std::size_t room = 128;
    for (const auto field :
         {fields.version, fields.system, fields.time, fields.thread, fields.what, fields.where, fields.backtrace}) {
        room += field.size();
    }
    std::string text(room * 3, '\0');
    TextSpan out(text);
    lay_out(out, fields);
    text.resize(tilde_home(out.text(), home));
    return text;
}

std::string report_time(base::SystemTime time) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(time);
    const Instant at{whole.time_since_epoch().count(),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(time - whole).count()};
    std::array<char, 48> buffer{};
    TextSpan out(buffer);
    append_time(out, at);
    return std::string(out.view());
}

std::string system_line(std::string_view os_release, std::string_view kernel_release, std::string_view arch) {
    auto name = os_release_value(os_release, "PRETTY_NAME");
    if (name.empty()) name = "Linux";
    if (kernel_release.empty()) return fmt::format("{} ({})", name, arch);
    return fmt::format("{} {} ({})", name, kernel_release, arch);
}

const std::string& system() {
    static const std::string line = [] {
        utsname names{};
        if (::uname(&names) != 0) return system_line(read_os_release(), "", "unknown");
        return system_line(read_os_release(), names.release, names.machine);
    }();
    return line;
}

}  // namespace velk_terminal::crash_hook
