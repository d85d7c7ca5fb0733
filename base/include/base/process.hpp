#pragma once
// Child processes without a shell. Every child starts with posix_spawn (safe
// beside other threads) as the leader of a process group of its own, so a
// kill reaches whatever it started too. Only stdin/stdout/stderr reach it.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace base::process {

struct Command {
    std::filesystem::path program{};          // absolute path; a relative one is refused (invalid_input)
    std::vector<std::string> args{};          // argv[1..]; argv[0] is the program path
    std::optional<std::vector<std::string>> env{};  // "KEY=value" entries; nullopt inherits ours
    std::optional<std::filesystem::path> working_dir{};
    std::string stdin_data{};                 // written to the child's stdin, then stdin is closed
    std::optional<std::chrono::milliseconds> time_limit{};  // then the whole group is killed
    // Bytes of stdout + stderr together; past it the group is killed and run fails.
    // Meant for outside programs reading hostile files.
    std::optional<std::size_t> max_output_bytes{};
};

struct Output {
    int exit_code = -1;      // -1 when killed by a signal
    int term_signal = 0;
    bool timed_out = false;
    std::string stdout_data{};
    std::string stderr_data{};
    bool success() const;    // exited 0, not timed out
};

// Runs to completion, feeding stdin and collecting stdout/stderr at the same
// time so neither side can block the other. SIGPIPE is blocked in the calling
// thread while it runs (a child that stops reading early is no error); the
// process-wide disposition is left alone.
Result<Output> run(const Command& command);

// Starts a program in a session of its own, with our environment and standard
// streams, and lets it go: it is not waited for and outlives this process.
// Unless the caller reaps it, its exit leaves a zombie until we end.
Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// spawn_detached whose exit is collected by a watcher of this process, so a
// program handed an address (xdg-open, a browser) leaves no zombie however
// often it is started. Still running when we end, it outlives us.
Result<pid_t> spawn_reaped(const std::filesystem::path& program, const std::vector<std::string>& args);

// Blocks SIGPIPE in this thread while alive, so writing to a child that
// stopped reading fails with EPIPE instead of killing us. A SIGPIPE raised
// meanwhile is taken off the queue before the old mask comes back; the
// process-wide disposition is left alone.
class SigpipeBlock {
public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t sigpipe_;
    sigset_t previous_;
    bool was_pending_ = false;
};

struct SpawnOptions {
    std::filesystem::path program{};  // absolute, as in Command
    std::vector<std::string> args{};
    std::optional<std::vector<std::string>> env{};
    std::optional<std::filesystem::path> working_dir{};
    // Its stderr goes to /dev/null (stderr_fd() is -1): nobody has to drain it.
    bool discard_stderr = false;
    // Its stderr is ours (stderr_fd() is -1), so its reports land beside our
    // log; takes precedence over discard_stderr.
    bool inherit_stderr = false;
};

struct ExitStatus {
    int exit_code = -1;    // -1 when killed by a signal
    int term_signal = 0;
    bool success() const { return exit_code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// A long-lived child with its three standard streams as pipes. Writing to
// stdin_fd() after the child closed its end raises SIGPIPE: block or ignore it
// in the writing thread. Dropping a Child that has not been reaped kills its
// group and reaps it, so no zombie is left.
class Child {
public:
    static Result<Child> spawn(const SpawnOptions& options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    int stdin_fd() const { return stdin_.get(); }   // -1 once closed
    int stdout_fd() const { return stdout_.get(); }
    int stderr_fd() const { return stderr_.get(); }
    void close_stdin() { stdin_.reset(); }
    pid_t pid() const { return pid_; }

    // Signals every process in the child's group. Does nothing once the child
    // is reaped: its pid, and so the group id, may then belong to someone else.
    void kill_group(int sig = SIGKILL) const;
    // True while any process of the group is alive (an unreaped leader counts).
    bool group_alive() const;
    Result<ExitStatus> wait();
    std::optional<ExitStatus> try_wait();

private:
    Child() = default;
    void terminate();

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;  // set once reaped
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

}  // namespace base::process
