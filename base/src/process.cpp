/*
 * Starts child processes with posix_spawn and, in run, exchanges data with one until it ends or
 * breaks a limit. Options are checked, pipes and spawn attributes are built, and the parent's pipe
 * ends move into a Child, which kills and reaps a process still unreaped when it is destroyed. run
 * drives one poll loop over the pipes and a pidfd, kills the process group when a limit passes,
 * and then reaps the leader. Programs meant to run on by themselves go through spawn_detached;
 * spawn_reaped adds a thread that collects their exit.
 */
#include "base/process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

extern char** environ;

namespace base::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_chunk = 64 * 1024;
// After a kill, how long to keep reading while something outside the group
// (or a member turned zombie that nobody reaps) still holds our pipes.
constexpr std::chrono::milliseconds drain_grace{1000};

// The code is a parameter because the posix_spawn family returns its error number instead of
// setting errno.
Error os_error(std::string_view what, int err) {
    return Error{ErrorKind::io, fmt::format("{}: {}", what, std::strerror(err)), err};
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// O_CLOEXEC keeps both ends out of programs that other threads start meanwhile. The dup2 actions
// in prepare give the child copies at 0, 1 and 2 without that flag.
Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error("create pipe", errno));
    return Pipe{UniqueFd{fds[0]}, UniqueFd{fds[1]}};
}

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks extern "C" for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A C string ends at its first NUL, so an argument holding one would reach the child cut short; it
// is refused here, before a pipe is made. The absolute path rules out dependence on the current
// directory, which working_dir may change.
Result<> check(const SpawnOptions& options) {
    const auto program = options.program.string();
    if (!options.program.is_absolute())
        return fail(ErrorKind::invalid_input, fmt::format("program path is not absolute: {}", program));
    if (has_nul(program) || std::ranges::any_of(options.args, has_nul))
        return fail(ErrorKind::invalid_input, fmt::format("argument of {} holds a NUL byte", program));
    if (!options.env) return {};
    for (const auto& entry : *options.env) {
        const auto equals = entry.find('=');
        // "A=" and "A=b=c" pass, since the first '=' ends the key; "A" and "=x" are refused.
        if (has_nul(entry) || equals == std::string::npos || equals == 0)
            return fail(ErrorKind::invalid_input, fmt::format("environment entry is not KEY=value: {}", entry));
    }
    return {};
}

// argv/envp views over strings that outlive the spawn call.
std::vector<char*> c_strings(const std::vector<std::string>& strings, const std::string* first = nullptr) {
    std::vector<char*> pointers;
    // Two places beyond the strings: the optional first entry, used for argv[0], and the null
    // pointer that ends the list.
    pointers.reserve(strings.size() + 2);
    if (first) pointers.push_back(const_cast<char*>(first->c_str()));
    for (const auto& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Ties the action list to a scope, so the early returns in spawn release it. Copying is off
// because two owners would destroy the same list.
class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Standard error goes to its pipe, stays ours, or goes to /dev/null.
int stderr_action(SpawnActions& actions, const std::optional<Pipe>& err, bool inherit) {
    if (err) return ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
    if (inherit) return 0;
    return ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
}

// Wires the pipes to 0/1/2 and closes everything above, so not even a
// descriptor some library opened without close-on-exec reaches the child. The
// child leads a group of its own, with a clean signal mask and default
// dispositions (a SIGPIPE we ignore is not ignored by it). Answers 0 or errno.
int prepare(SpawnActions& actions, SpawnAttributes& attributes, const Pipe& in, const Pipe& out,
            const std::optional<Pipe>& err, bool inherit_stderr,
            const std::optional<std::filesystem::path>& working_dir) {
    sigset_t no_signals;
    sigset_t all_signals;
    ::sigemptyset(&no_signals);
    ::sigfillset(&all_signals);
    // The attributes set below take effect only through these flags. Process group 0 means the
    // child's own pid becomes the group id, which is why kill_group can address -pid_.
    const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // The child performs the file actions in the order they were added, so the pipe ends must be
    // copied onto 0 to 2 before everything from 3 up, the originals included, is closed. The whole
    // list is evaluated before the loop looks at the first code.
    for (const int rc :
         {::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO),
          ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO),
          stderr_action(actions, err, inherit_stderr),
          ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
          working_dir ? ::posix_spawn_file_actions_addchdir_np(actions.get(), working_dir->c_str()) : 0,
          ::posix_spawnattr_setflags(attributes.get(), flags), ::posix_spawnattr_setpgroup(attributes.get(), 0),
          ::posix_spawnattr_setsigmask(attributes.get(), &no_signals),
          ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals)}) {
        if (rc != 0) return rc;
    }
    return 0;
}

// An exit with code 3 gives {3, 0} and a death by SIGKILL gives {-1, 9}, so a nonzero term_signal
// marks the second case.
ExitStatus decode(int raw) {
    if (WIFSIGNALED(raw)) return ExitStatus{-1, WTERMSIG(raw)};
    return ExitStatus{WEXITSTATUS(raw), 0};
}

// Adds the flag to those already set. A negative descriptor stands for a stream that is not there
// and is skipped.
void set_nonblocking(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

enum class Outcome { exited, timed_out, output_too_large };

// Feeds stdin and collects stdout/stderr of one child with a single poll loop.
class Exchange {
public:
    Exchange(Child& child, const Command& command, int exit_fd, Output& output)
        : child_(child), command_(command), exit_fd_(exit_fd), output_(output) {
        // The clock starts here, after the child was spawned; without a time limit deadline_ stays
        // empty.
        if (command.time_limit) deadline_ = Clock::now() + *command.time_limit;
        // With nothing to send, closing now lets a child that reads its standard input see the end
        // at once.
        if (command.stdin_data.empty()) child.close_stdin();
        // POLLOUT promises room for some bytes, not for the whole input. A blocking write could
        // stall here while the child itself waits for us to empty its output pipe, and neither
        // would move again.
        for (const int fd : {child.stdin_fd(), child.stdout_fd(), child.stderr_fd()}) set_nonblocking(fd);
    }

    // Runs until the child exited and both outputs ended, or a limit passed.
    Result<Outcome> pump() {
        bool exited = false;
        for (;;) {
            // poll ignores negative descriptors, so a finished stream becomes -1 in its place and
            // the indices 0 to 3 keep their meaning.
            std::array<pollfd, 4> fds{{{child_.stdin_fd(), POLLOUT, 0},
                                       {stdout_open_ ? child_.stdout_fd() : -1, POLLIN, 0},
                                       {stderr_open_ ? child_.stderr_fd() : -1, POLLIN, 0},
                                       {exited ? -1 : exit_fd_, POLLIN, 0}}};
            // The exit alone is not enough: output may still sit in the pipes, or a process the
            // child started may hold them open. In that last case the loop goes on until the pipes
            // close or a limit passes.
            if (exited && !stdout_open_ && !stderr_open_) return Outcome::exited;
            const auto timeout = poll_timeout();
            if (!timeout) return Outcome::timed_out;
            if (::poll(fds.data(), fds.size(), *timeout) < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error("poll child pipes", errno));
            }
            // Nonzero is tested rather than the requested bit because poll also reports POLLHUP
            // and POLLERR unasked; the read or write that follows then finds out that the stream
            // ended.
            if (fds[0].revents != 0) feed_stdin();
            if (fds[1].revents != 0) stdout_open_ = collect(child_.stdout_fd(), output_.stdout_data);
            if (fds[2].revents != 0) stderr_open_ = collect(child_.stderr_fd(), output_.stderr_data);
            if (fds[3].revents != 0) exited = true;
            // Checked after both reads, so the collected output can pass the limit by at most one
            // chunk from each stream.
            if (over_output_limit()) return Outcome::output_too_large;
        }
    }

    // After the group was killed and the leader reaped: keep what is still in
    // the pipes, stopping once the group is gone or the grace runs out.
    void drain() {
        const auto give_up = Clock::now() + drain_grace;
        for (;;) {
            // Asked before the reads, so that once the group is seen gone one more read follows
            // and picks up what its members wrote last.
            const bool group_gone = !child_.group_alive();
            if (stdout_open_) stdout_open_ = collect(child_.stdout_fd(), output_.stdout_data);
            if (stderr_open_) stderr_open_ = collect(child_.stderr_fd(), output_.stderr_data);
            if (group_gone || (!stdout_open_ && !stderr_open_) || Clock::now() >= give_up) return;
            // The group can vanish without an event on either pipe, hence the short 10 ms wait
            // before asking again.
            std::array<pollfd, 2> fds{{{stdout_open_ ? child_.stdout_fd() : -1, POLLIN, 0},
                                       {stderr_open_ ? child_.stderr_fd() : -1, POLLIN, 0}}};
            ::poll(fds.data(), fds.size(), 10);
        }
    }

private:
    // Milliseconds poll may wait (-1: forever); nullopt once the deadline passed.
    std::optional<int> poll_timeout() const {
        if (!deadline_) return -1;
        // Rounded up, so 0.3 ms left becomes a wait of 1 ms. Rounding down would give 0 and report
        // the timeout early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        // poll takes an int. A longer wait is cut to INT_MAX, and the loop works out the remainder
        // on its next pass.
        return static_cast<int>(std::min<long long>(left, INT_MAX));
    }

    void feed_stdin() {
        // A write may take just part of the rest, so written_ marks where the next one starts.
        // With 100 bytes to send and 60 taken, the next call offers the last 40.
        const std::string_view rest = std::string_view(command_.stdin_data).substr(written_);
        const ssize_t n = ::write(child_.stdin_fd(), rest.data(), rest.size());
        if (n >= 0) {
            written_ += static_cast<std::size_t>(n);
            // Closing our end is how the child learns that its input is complete.
            if (written_ == command_.stdin_data.size()) child_.close_stdin();
        } else if (errno != EAGAIN && errno != EINTR) {
            // EPIPE: the child stopped reading, which is its own business.
            child_.close_stdin();
        }
    }

    // Reads one chunk; false once the stream ended.
    static bool collect(int fd, std::string& sink) {
        std::array<char, read_chunk> buffer;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            sink.append(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        // EAGAIN and EINTR mean nothing to read yet, so the stream stays open. A read of 0 is the
        // end, and other errors are treated as the end too.
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }

    bool over_output_limit() const {
        // The limit covers both streams together and is itself allowed: with 100, 60 + 40 bytes
        // pass and 60 + 41 do not.
        return command_.max_output_bytes &&
               output_.stdout_data.size() + output_.stderr_data.size() > *command_.max_output_bytes;
    }

    Child& child_;
    const Command& command_;
    const int exit_fd_;
    Output& output_;
    std::optional<Clock::time_point> deadline_;
    std::size_t written_ = 0;
    bool stdout_open_ = true;
    bool stderr_open_ = true;
};

}  // namespace

// A leader can exit with 0 while another process holds its pipes past the deadline; that run still
// does not count as a success.
bool Output::success() const { return exit_code == 0 && !timed_out; }

// Failures up to the spawn itself need no cleanup by hand: the pipes, actions and attributes are
// released by their owners on return.
Result<Child> Child::spawn(const SpawnOptions& options) {
    if (auto valid = check(options); !valid) return base::failed(valid);
    auto in = make_pipe();
    if (!in) return base::failed(in);
    auto out = make_pipe();
    if (!out) return base::failed(out);
    // Stays empty when standard error is discarded or inherited, and stderr_action then chooses
    // between those two.
    std::optional<Pipe> err;
    if (!options.discard_stderr && !options.inherit_stderr) {
        auto made = make_pipe();
        if (!made) return base::failed(made);
        err = std::move(*made);
    }

    const auto program = options.program.string();
    SpawnActions actions;
    SpawnAttributes attributes;
    if (const int rc = prepare(actions, attributes, *in, *out, err, options.inherit_stderr, options.working_dir);
        rc != 0)
        return std::unexpected(os_error(fmt::format("prepare to start {}", program), rc));

    const auto argv = c_strings(options.args, &program);
    // No env means the child gets this process's environment; an env that is present but empty
    // gives it an empty one.
    const auto envp = options.env ? c_strings(*options.env) : std::vector<char*>{};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                                 options.env ? envp.data() : environ);
    if (rc != 0) return std::unexpected(errno_error("start", program, rc));

    // Only our ends move into the Child. The child's ends close with in, out and err on return;
    // were out->write kept open here, reading the child's output would never reach its end.
    Child child;
    child.pid_ = pid;
    child.stdin_ = std::move(in->write);
    child.stdout_ = std::move(out->read);
    if (err) child.stderr_ = std::move(err->read);
    return child;
}

// exchange leaves the source with pid -1 and no status, so its destructor neither kills nor waits
// for a process it gave away.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held so far must be killed and reaped before pid_ is overwritten, or nothing
        // would be left to reap it by.
        terminate();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

Child::~Child() { terminate(); }

// Does nothing for a moved-from object or a child already reaped. Otherwise SIGKILL goes to the
// whole group first, which keeps the blocking wait short.
void Child::terminate() {
    if (pid_ < 0 || status_) return;
    kill_group(SIGKILL);
    (void)wait();
}

void Child::kill_group(int sig) const {
    // Once the child is reaped its pid may belong to someone else, so no signal is sent after
    // status_ is set.
    if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

// Signal 0 checks for existence without delivering anything. EPERM also proves that the group
// exists, though we may not signal it.
bool Child::group_alive() const { return pid_ > 0 && (::kill(-pid_, 0) == 0 || errno == EPERM); }

Result<ExitStatus> Child::wait() {
    // A pid can be reaped once; later calls answer from the stored status.
    if (status_) return *status_;
    if (pid_ < 0) return fail(ErrorKind::invalid_input, "wait: no child to wait for");
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0) {
        if (errno != EINTR) return std::unexpected(os_error(fmt::format("wait for child {}", pid_), errno));
    }
    status_ = decode(raw);
    return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
    if (status_ || pid_ < 0) return status_;
    int raw = 0;
    // WNOHANG answers 0 while the child runs, which leaves status_ empty and the answer nullopt.
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = decode(raw);
    return status_;
}

Result<Output> run(const Command& command) {
    auto child = Child::spawn({command.program, command.args, command.env, command.working_dir});
    if (!child) return base::failed(child);
    // Readable once the child exits; the leader stays unreaped until the end
    // so its group id cannot be recycled under a later kill.
    const UniqueFd exit_fd{open_pidfd(child->pid())};
    // Returning early here or below destroys the Child, which kills the group and reaps the
    // leader.
    if (!exit_fd) return std::unexpected(os_error("watch child", errno));

    // Must be in force before pump writes: a child that closed its standard input would otherwise
    // raise SIGPIPE here instead of a plain EPIPE.
    const SigpipeBlock sigpipe_block;
    Output output;
    Exchange exchange{*child, command, exit_fd.get(), output};
    const auto outcome = exchange.pump();
    if (!outcome) return base::failed(outcome);
    // The kill has to come before wait, because kill_group does nothing once the status is known.
    if (*outcome != Outcome::exited) child->kill_group(SIGKILL);
    const auto status = child->wait();
    if (!status) return base::failed(status);

    if (*outcome == Outcome::output_too_large)
        return fail(ErrorKind::invalid_input, fmt::format("{} wrote more than {} bytes of output",
                                                          command.program.string(), *command.max_output_bytes));
    if (*outcome == Outcome::timed_out) {
        // What a timed-out child wrote is kept and handed back with timed_out set, whereas output
        // past the size limit is an error and is dropped.
        exchange.drain();
        output.timed_out = true;
    }
    output.exit_code = status->exit_code;
    output.term_signal = status->term_signal;
    return output;
}

// No Child is made, so the caller gets a bare pid and the duty to reap it. Without file actions
// the program shares our standard streams, environment and working directory.
Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    if (!program.is_absolute()) {
        return fail(ErrorKind::invalid_input,
                    fmt::format("{}: the program must be an absolute path", program.string()));
    }
    const std::string path = program.string();
    // A session of its own, default signal handling and nothing blocked: the
    // new process must not inherit what this one set up for its threads.
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    for (const int rc : {::posix_spawnattr_setsigmask(attributes.get(), &none),
                         ::posix_spawnattr_setsigdefault(attributes.get(), &all),
                         ::posix_spawnattr_setflags(
                             attributes.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)}) {
        if (rc != 0) return std::unexpected(errno_error("prepare the start of", path, rc));
    }
    const auto argv = c_strings(args, &path);
    pid_t pid = -1;
    if (const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, attributes.get(), argv.data(), environ); rc != 0) {
        return std::unexpected(errno_error("start", path, rc));
    }
    return pid;
}

namespace {

// Collects the exit of each program started through spawn_reaped. One may
// run for hours: each watch waits on the child's pidfd or its own stop, and
// the watches are stopped and joined when this process ends.
class Reaper {
public:
    void watch(pid_t child) {
        std::lock_guard lock(mutex_);
        // Removing a finished watch joins its thread. done is set as that thread's last step and
        // the thread takes no lock, so joining under mutex_ is brief and cannot deadlock.
        std::erase_if(watches_, [](const Watch& watch) { return watch.done->load(); });
        auto done = std::make_shared<std::atomic<bool>>(false);
        watches_.push_back({done, std::jthread([child, done](std::stop_token stop) {
                                wait_for_exit(child, stop);
                                done->store(true);
                            })});
    }

private:
    struct Watch {
        // Shared with the thread, because the Watch itself may move when the vector grows or is
        // compacted.
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };

    static void wait_for_exit(pid_t child, const std::stop_token& stop) {
        const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
        const UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
        if (!exited || !wake) return;
        // Declared after wake and so destroyed before it: the callback cannot write to a closed
        // descriptor. If the stop came earlier, the callback runs right here and poll returns at
        // once.
        const std::stop_callback on_stop(stop, [&wake] { (void)::eventfd_write(wake.get(), 1); });
        std::array<pollfd, 2> ends{{{exited.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}}};
        while (::poll(ends.data(), ends.size(), -1) < 0 && errno == EINTR) {}
        // On a stop without an exit the child is left running and unreaped. Its status is
        // discarded in either case.
        if ((ends[0].revents & POLLIN) != 0) ::waitpid(child, nullptr, 0);
    }

    std::mutex mutex_;
    std::vector<Watch> watches_;
};

}  // namespace

Result<pid_t> spawn_reaped(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // Created on first use and destroyed at process exit, where destroying the jthreads requests
    // their stop and joins them.
    static Reaper reaper;
    auto pid = spawn_detached(program, args);
    // From here the watch may reap the child at any time, so callers must not wait for the pid
    // themselves, and it may be reused once the program has ended.
    if (pid) reaper.watch(*pid);
    return pid;
}

// The mask belongs to the calling thread, so the object must be destroyed on the thread that made
// it.
SigpipeBlock::SigpipeBlock() {
    ::sigemptyset(&sigpipe_);
    ::sigaddset(&sigpipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
    sigset_t pending;
    ::sigpending(&pending);
    // Remembers a SIGPIPE that was waiting before our writes; the destructor then leaves the
    // signal pending for whoever it was meant for.
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
    if (!was_pending_) {
        const timespec no_wait{};
        // With a zero timeout this takes a pending SIGPIPE without waiting. It has to happen
        // before the old mask returns, or the signal would be delivered at that moment.
        while (::sigtimedwait(&sigpipe_, nullptr, &no_wait) == SIGPIPE) {}
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace base::process
