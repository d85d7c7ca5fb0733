/*
 * Tests starting programs as child processes through run(), Child and the spawn functions. run()
 * feeds stdin while it collects both outputs, and returns them with the way the child ended, or an
 * error when the child cannot start or writes too much. Child leaves the pipes, the signals and
 * the waiting to its caller. The children are small system programs and shell scripts, and the
 * tests ask the system about their pids to see whether they were killed and reaped.
 */
#include "base/process.hpp"

#include "base/fs.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using base::ErrorKind;
using base::process::Child;
using base::process::Command;
using base::process::run;
using namespace std::chrono_literals;

constexpr std::size_t ten_mb = 10 * 1024 * 1024;

// The script goes to the shell as a single argument. The path is absolute because run() refuses
// any other.
Command shell(std::string script) { return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// Bytes that are not all alike, so a dropped or reordered chunk shows.
std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    // The values stay within 0 to 250, and the i / 4093 term shifts the pattern as it goes on.
    // Byte 0 is 0 and byte 4096 is (28672 + 1) % 251 = 59, so the first two 4096-byte blocks
    // already start differently.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4093) % 251);
    return data;
}

std::vector<pid_t> pids_in(const std::string& text) {
    std::vector<pid_t> pids;
    std::istringstream lines(text);
    for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
    return pids;
}

// A child that exits by itself has term_signal 0. One ended by a signal has exit_code -1 and the
// signal's number in term_signal.
struct ExitCase {
    const char* name;
    Command command;
    int exit_code;
    int term_signal;
};

TEST(ProcessRun, ReportsExitCodesAndSignals) {
    // `$$` is the shell's own pid, so in the two signal cases the shell kills itself.
    const std::vector<ExitCase> cases = {
        {"true", {.program = "/bin/true"}, 0, 0},
        {"false", {.program = "/bin/false"}, 1, 0},
        {"exit 3", shell("exit 3"), 3, 0},
        {"exit 255", shell("exit 255"), 255, 0},
        {"SIGTERM", shell("kill -TERM $$"), -1, SIGTERM},
        {"SIGKILL", shell("kill -KILL $$"), -1, SIGKILL},
        {"under a generous limit", [] { auto c = shell("exit 0"); c.time_limit = 60s; return c; }(), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = run(c.command);
        ASSERT_TRUE(output) << output.error().message;
        EXPECT_EQ(output->exit_code, c.exit_code);
        EXPECT_EQ(output->term_signal, c.term_signal);
        EXPECT_FALSE(output->timed_out);
        EXPECT_EQ(output->success(), c.exit_code == 0);
    }
}

TEST(ProcessRun, ArgumentsReachTheChildUnchanged) {
    const std::vector<std::string> args = {"two words", "it's \"quoted\"", "a;b && c | d", "$HOME `id`",
                                           "*", "", "back\\slash", "line\nbreak", "ünïcødé"};
    // printf uses its format again until the arguments run out, so each one comes back in its own
    // brackets and the empty one shows as []. No shell stands in between, so quotes, `$` and `*`
    // must arrive as they were written.
    Command command{.program = "/usr/bin/printf", .args = {"[%s]\\n"}};
    std::string expected;
    for (const auto& arg : args) {
        command.args.push_back(arg);
        expected += "[" + arg + "]\n";
    }
    const auto output = run(command);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_data, expected);
    EXPECT_EQ(output->stderr_data, "");
}

TEST(ProcessRun, PassesEnvironmentAndWorkingDirectory) {
    // A given environment replaces the parent's as a whole: just these three lines may come back.
    // An empty value, as in `C=`, is allowed.
    const auto given = run({.program = "/usr/bin/env", .env = std::vector<std::string>{"A=1", "B=two words", "C="}});
    ASSERT_TRUE(given) << given.error().message;
    EXPECT_EQ(given->stdout_data, "A=1\nB=two words\nC=\n");

    // Without `env` the child gets this process's environment. Only PATH is looked for, since the
    // rest depends on where the test runs.
    if (const char* path = std::getenv("PATH")) {
        const auto inherited = run({.program = "/usr/bin/env"});
        ASSERT_TRUE(inherited) << inherited.error().message;
        EXPECT_NE(inherited->stdout_data.find(std::string("PATH=") + path + "\n"), std::string::npos);
    }

    const auto dir = base::PrivateTempDir::create();
    ASSERT_TRUE(dir) << dir.error().message;
    // `-P` prints the path with its links resolved, so the expected path is made canonical too.
    const auto pwd = run({.program = "/bin/pwd", .args = {"-P"}, .working_dir = dir->path()});
    ASSERT_TRUE(pwd) << pwd.error().message;
    EXPECT_EQ(pwd->stdout_data, fs::canonical(dir->path()).string() + "\n");
}

struct RefusedCase {
    const char* name;
    Command command;
    ErrorKind kind;
    std::string message_part;
};

TEST(ProcessRun, RefusesOrFailsToStart) {
    const auto dir = base::PrivateTempDir::create();
    ASSERT_TRUE(dir) << dir.error().message;
    const auto not_executable = dir->path() / "script";
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    // Without an execute bit the kernel refuses to run the file, even for root.
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);

    // invalid_input marks a Command that is wrong in itself, while the other kinds carry the
    // system's own error text. A NUL is refused because arguments are passed on as C strings and
    // the child would see only "a". The explicit length 3 keeps that NUL in the std::string, which
    // would otherwise stop before it.
    const std::vector<RefusedCase> cases = {
        {"relative program", {.program = "bin/true"}, ErrorKind::invalid_input, "not absolute"},
        {"bare name", {.program = "true"}, ErrorKind::invalid_input, "not absolute"},
        {"missing program", {.program = "/no/such/program"}, ErrorKind::not_found, "No such file or directory"},
        {"not executable", {.program = not_executable}, ErrorKind::io, "Permission denied"},
        {"missing working dir", {.program = "/bin/true", .working_dir = dir->path() / "gone"},
         ErrorKind::not_found, "No such file or directory"},
        {"env entry without =", {.program = "/bin/true", .env = std::vector<std::string>{"JUSTKEY"}},
         ErrorKind::invalid_input, "KEY=value"},
        {"NUL in an argument", {.program = "/bin/echo", .args = {std::string("a\0b", 3)}},
         ErrorKind::invalid_input, "NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = run(c.command);
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().kind, c.kind);
        EXPECT_NE(output.error().message.find(c.message_part), std::string::npos) << output.error().message;
    }
}

struct StreamCase {
    const char* name;
    Command command;
    std::string expected_stdout;
    std::size_t expected_stderr_size;
};

// Each child would deadlock against a reader that fed stdin before reading.
TEST(ProcessRun, MovesLargeStreamsBothWaysAtOnce) {
    const std::string input = patterned(ten_mb);
    // 10485760 is ten_mb. `wc -c` counts what arrived on stdin, so its number shows that the input
    // got through whole, although the child first filled an output pipe that holds far less than
    // that.
    const std::vector<StreamCase> cases = {
        {"cat echoes while reading", {.program = "/bin/cat"}, input, 0},
        {"writes all before reading", shell("head -c 10485760 /dev/zero; wc -c"),
         std::string(ten_mb, '\0') + "10485760\n", 0},
        {"floods stderr while reading", shell("head -c 10485760 /dev/zero >&2; wc -c"), "10485760\n", ten_mb},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        c.command.stdin_data = input;
        c.command.time_limit = 60s;  // a deadlock fails the case instead of hanging the run
        const auto output = run(c.command);
        ASSERT_TRUE(output) << output.error().message;
        EXPECT_TRUE(output->success());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes long,
        // on a mismatch.
        EXPECT_TRUE(output->stdout_data == c.expected_stdout) << "stdout differs, size " << output->stdout_data.size();
        EXPECT_EQ(output->stderr_data.size(), c.expected_stderr_size);
    }
}

// With a null set, pthread_sigmask changes nothing and only reports the current mask. A SIGPIPE
// raised while blocked would show up in the pending set.
bool sigpipe_blocked_or_pending() {
    sigset_t mask;
    sigset_t pending;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    ::sigpending(&pending);
    return ::sigismember(&mask, SIGPIPE) == 1 || ::sigismember(&pending, SIGPIPE) == 1;
}

TEST(ProcessRun, ChildThatStopsReadingIsNoError) {
    ASSERT_FALSE(sigpipe_blocked_or_pending());
    // `head` stops after 10 bytes and the shell ends soon after, with most of the input still
    // unwritten. Writing to the pipe then fails, and run() must still report the child's own
    // result.
    Command command = shell("head -c 10 >/dev/null; echo done");
    command.stdin_data = patterned(ten_mb);
    const auto output = run(command);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_TRUE(output->success());
    EXPECT_EQ(output->stdout_data, "done\n");
    // The broken pipe left no trace on this thread.
    EXPECT_FALSE(sigpipe_blocked_or_pending());
}

// Makes this process the reaper of orphaned grandchildren, so the test can
// see how they died instead of leaving them to an init that may not reap.
class ProcessTimeLimit : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

    // Each pid is dead and reaped by now, or was killed and is reaped here.
    static void expect_all_killed(const std::vector<pid_t>& pids) {
        for (const pid_t pid : pids) {
            SCOPED_TRACE(pid);
            int status = 0;
            // waitpid succeeds for a child or an adopted orphan that has not been reaped yet. For
            // a pid that run() has already collected it fails, and only the checks below apply.
            if (::waitpid(pid, &status, 0) == pid) {
                ASSERT_TRUE(WIFSIGNALED(status));
                EXPECT_EQ(WTERMSIG(status), SIGKILL);
            }
            EXPECT_EQ(::kill(pid, 0), -1);
            EXPECT_EQ(errno, ESRCH);
        }
    }
};

TEST_F(ProcessTimeLimit, KillsTheWholeGroup) {
    // `exec` puts sleep in the shell's place under the same pid, so `$$` names the sleeping
    // leader, while `$!` names the background sleep in its group. In the third script both pipes
    // reach their end early while the shell still waits, so the end of the output must not be
    // taken for the end of the child.
    const std::vector<std::pair<const char*, std::string>> scripts = {
        {"sleeping leader", "echo $$; exec sleep 60"},
        {"grandchild", "sleep 60 & echo $!; exec sleep 60"},
        {"outputs closed, still running", "sleep 60 >/dev/null 2>&1 & echo $!; exec >&- 2>&-; wait"},
    };
    for (const auto& [name, script] : scripts) {
        SCOPED_TRACE(name);
        Command command = shell(script);
        command.time_limit = 300ms;
        const auto output = run(command);
        ASSERT_TRUE(output) << output.error().message;
        // The leader dies of SIGKILL like any signalled child. timed_out is what tells the time
        // limit from a kill by someone else.
        EXPECT_TRUE(output->timed_out);
        EXPECT_FALSE(output->success());
        EXPECT_EQ(output->exit_code, -1);
        EXPECT_EQ(output->term_signal, SIGKILL);
        const auto pids = pids_in(output->stdout_data);
        ASSERT_EQ(pids.size(), 1u) << output->stdout_data;
        expect_all_killed(pids);
    }
}

// The killed grandchild stays a zombie until this test reaps it, so the group
// looks alive while the escaped process holds stdout: only the grace ends it.
TEST_F(ProcessTimeLimit, EscapedHolderOfThePipeDoesNotHang) {
    // The first pid printed is the sleep that `setsid` moved into a session of its own, and the
    // second is one that stayed in the group. `setsid` does not fork here, because a background
    // process of this shell leads no group, so `$!` really is the escaped process.
    Command command = shell("setsid sleep 60 & echo $!; sleep 60 & echo $!; exec sleep 60");
    command.time_limit = 300ms;
    const auto output = run(command);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_TRUE(output->timed_out);
    const auto pids = pids_in(output->stdout_data);
    ASSERT_EQ(pids.size(), 2u) << output->stdout_data;
    ::kill(pids[0], SIGKILL);  // it left the group, so the time limit could not reach it
    expect_all_killed(pids);
}

TEST(ProcessRun, OutputCapKillsAndFails) {
    struct CapCase {
        const char* name;
        Command command;
        bool accepted;
    };
    // The cap counts both outputs together: 4096 bytes on stdout are accepted alone, but refused
    // once `echo x` adds to stderr. `yes` never ends by itself and no time limit is set, so only
    // the cap can stop it.
    const std::vector<CapCase> cases = {
        {"exactly the cap", shell("head -c 4096 /dev/zero"), true},
        {"one byte over, on stderr", shell("head -c 4096 /dev/zero; echo x >&2"), false},
        {"endless", {.program = "/usr/bin/yes"}, false},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        c.command.max_output_bytes = 4096;
        const auto output = run(c.command);
        ASSERT_EQ(output.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(output->stdout_data.size(), 4096u);
        } else {
            EXPECT_EQ(output.error().kind, ErrorKind::invalid_input);
            EXPECT_NE(output.error().message.find("more than 4096 bytes"), std::string::npos)
                << output.error().message;
        }
    }
}

TEST(ProcessRun, OnlyStandardStreamsReachTheChild) {
    // A descriptor opened without close-on-exec, as careless library code might.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    // `ls` lists its own descriptors, so one that leaked into the child would show as an extra
    // line.
    const auto output = run({.program = "/bin/ls", .args = {"/proc/self/fd"}});
    ::close(stray);
    ASSERT_TRUE(output) << output.error().message;
    // 3 is the directory ls itself opened to list.
    EXPECT_EQ(output->stdout_data, "0\n1\n2\n3\n");
}

TEST(ProcessRun, ConcurrentRunsKeepTheirOwnStreams) {
    // Sized before the threads start. Each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::string> results(8);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < results.size(); ++i) {
            threads.emplace_back([&results, i] {
                // A pipe end leaked into a sibling's cat would keep its stdin open forever.
                const auto output = run({.program = "/bin/cat",
                                         .stdin_data = patterned(100'000 + i),
                                         .time_limit = 60s});
                results[i] = output ? output->stdout_data : output.error().message;
            });
        }
    }
    // The inputs are 100000 to 100007 bytes long, so output that ended up with the wrong run shows
    // as a mismatch.
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_TRUE(results[i] == patterned(100'000 + i)) << i;
}

// Reads to the end of the stream, which comes only when the last holder of the write end has
// closed it. A read error ends the loop too and returns what was read so far.
std::string read_all(int fd) {
    std::string data;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, static_cast<std::size_t>(n));
    return data;
}

TEST(ProcessChild, TalksThroughItsPipes) {
    auto child = Child::spawn({.program = "/bin/sh", .args = {"-c", "cat; echo oops >&2"}});
    ASSERT_TRUE(child) << child.error().message;
    const std::string message = "hello child\n";
    // The message is far smaller than a pipe's buffer, so one write takes all of it without
    // waiting for the child.
    ASSERT_EQ(::write(child->stdin_fd(), message.data(), message.size()), static_cast<ssize_t>(message.size()));
    // `cat` goes on until its input ends, so without this close the reads below would wait
    // forever.
    child->close_stdin();
    EXPECT_EQ(child->stdin_fd(), -1);
    // Reading one stream to its end before the other works because the child writes so little to
    // stderr. A child that filled the stderr pipe first would block, and so would this read.
    EXPECT_EQ(read_all(child->stdout_fd()), message);
    EXPECT_EQ(read_all(child->stderr_fd()), "oops\n");
    const auto status = child->wait();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(status->success());
    // A process can be reaped only once, so this answer has to come from the status kept by
    // wait().
    EXPECT_EQ(child->try_wait(), *status);
}

TEST(ProcessChild, CanWriteToOurOwnStderr) {
    auto temp = base::PrivateTempDir::create();
    ASSERT_TRUE(temp) << temp.error().message;
    const auto captured = temp->path() / "stderr";
    const base::UniqueFd file{::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    const base::UniqueFd saved{::dup(STDERR_FILENO)};
    ASSERT_TRUE(file && saved);
    ::dup2(file.get(), STDERR_FILENO);
    auto child = Child::spawn({.program = "/bin/sh", .args = {"-c", "echo shared >&2"}, .inherit_stderr = true});
    // Nothing is asserted until stderr is put back, since a failing assertion would leave the test
    // with stderr still pointing at the file. A failed spawn is therefore only carried along here
    // and checked afterwards.
    const auto status = child ? child->wait() : base::Result<base::process::ExitStatus>{};
    ::dup2(saved.get(), STDERR_FILENO);
    ASSERT_TRUE(child) << child.error().message;
    // The child shares this process's stderr, so there is no pipe to read from and the descriptor
    // is -1.
    EXPECT_EQ(child->stderr_fd(), -1);
    ASSERT_TRUE(status && status->success());
    std::ifstream in(captured);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "shared\n");
}

TEST(ProcessChild, SignalsAndReapsItsGroup) {
    auto child = Child::spawn({.program = "/bin/sleep", .args = {"60"}});
    ASSERT_TRUE(child) << child.error().message;
    // The child leads a group of its own, so kill_group reaches the child and what it starts, but
    // not the test itself.
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    EXPECT_EQ(child->try_wait(), std::nullopt);
    EXPECT_TRUE(child->group_alive());
    child->kill_group(SIGTERM);
    const auto status = child->wait();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, (base::process::ExitStatus{-1, SIGTERM}));

    // Dropped while running: killed and reaped, no zombie left.
    pid_t dropped = 0;
    {
        auto running = Child::spawn({.program = "/bin/sleep", .args = {"60"}});
        ASSERT_TRUE(running) << running.error().message;
        // Copied out because the Child is gone by the time the pid is checked.
        dropped = running->pid();
        Child moved = std::move(*running);  // the moved-from shell must not kill or reap
    }
    // Checked once, without retrying: the destructor must have waited for the killed child and not
    // merely sent the signal.
    EXPECT_EQ(::kill(dropped, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A program started and let go is collected once it ends: a zombie still
// answers signal 0, a reaped process does not. The detached one shows the
// difference: it stays until its parent reaps it.
TEST(ProcessSpawn, AReapedProgramLeavesNoZombie) {
    // Polls because the program may still be running, or not yet collected, when spawn_reaped
    // returns. It gives up after 1000 tries of 10 ms, about ten seconds.
    const auto gone = [](pid_t pid) {
        for (int tries = 0; tries < 1000; ++tries) {
            if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    for (int round = 0; round < 3; ++round) {
        auto reaped = base::process::spawn_reaped("/bin/true", {});
        ASSERT_TRUE(reaped) << reaped.error().message;
        EXPECT_TRUE(gone(*reaped)) << "round " << round;
    }

    auto detached = base::process::spawn_detached("/bin/true", {});
    ASSERT_TRUE(detached);
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the zombie in place, so the check below can see it and
    // the waitpid after that can still collect it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*detached), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(::kill(*detached, 0), 0) << "ended but not reaped";
    EXPECT_EQ(::waitpid(*detached, nullptr, 0), *detached);

    // A program path that is not absolute is refused here too.
    EXPECT_FALSE(base::process::spawn_reaped("true", {}));
}

}  // namespace
