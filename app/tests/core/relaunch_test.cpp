/*
 * Checks how a running program is started again: its arguments are read back from a NUL-separated
 * command line, its path from the executable link, and a new process is launched from both. The
 * first two tests feed plain strings to the parsers, the third asks about the test process itself,
 * and the last two go through real launches.
 */
#include "velk_terminal/core/relaunch.hpp"

#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace relaunch = velk_terminal::relaunch;
using velk_testing::ok;

TEST(Relaunch, ArgumentsComeFromTheCommandLineWithoutTheProgram) {
    using Args = std::vector<std::string>;
    // The lengths are given because a std::string built from a literal alone stops at its first
    // NUL. The 11 bytes cover velk, two NULs, last and a NUL, so the second NUL ends an empty
    // argument that must be kept.
    const std::pair<std::string, Args> cases[] = {
        {std::string("/usr/bin/velk-terminal\0", 23), {}},
        {std::string("/usr/bin/velk-terminal\0--served\0port 8080\0", 42), {"--served", "port 8080"}},
        {std::string("velk\0\0last\0", 11), {"", "last"}},
        {std::string("velk\0unterminated", 17), {"unterminated"}},
        {"", {}},
    };
    for (const auto& [cmdline, args] : cases) EXPECT_EQ(relaunch::arguments_from_cmdline(cmdline), args);
}

TEST(Relaunch, AProgramReplacedWhileRunningIsStartedFromItsPath) {
    EXPECT_EQ(relaunch::executable_from_link("/opt/velk/velk-terminal"), "/opt/velk/velk-terminal");
    EXPECT_EQ(relaunch::executable_from_link("/opt/velk/velk-terminal (deleted)"), "/opt/velk/velk-terminal");
}

TEST(Relaunch, ThisInstanceIsTheRunningTestProgram) {
    const auto self = ok(relaunch::this_instance());
    EXPECT_TRUE(self.program.is_absolute());
    EXPECT_EQ(self.program.filename(), "velk_terminal_tests");
    auto argv = ::testing::internal::GetArgvs();
    argv.erase(argv.begin());
    EXPECT_EQ(self.args, argv);
}

TEST(Relaunch, TheNewInstanceGetsTheArgumentsAndASessionOfItsOwn) {
    const auto temp = ok(base::PrivateTempDir::create());
    const auto out = temp.path() / "out";
    const std::string script = "printf '%s|%s' \"$1\" \"$(ps -o sid= -p $$)\" > \"$2\"";
    // With sh -c the word after the script becomes $0, so "two words" is $1 and the output path
    // $2. The pid handed back is the shell's own, the same number as $$, and waitpid can reap it.
    const pid_t pid = ok(relaunch::start_detached({"/bin/sh", {"-c", script, "sh", "two words", out.string()}}));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string written = ok(base::read_file(out, 256));
    const auto bar = written.find('|');
    ASSERT_NE(bar, std::string::npos) << written;
    EXPECT_EQ(written.substr(0, bar), "two words");
    EXPECT_EQ(std::stoi(written.substr(bar + 1)), pid);  // it leads a new session
    EXPECT_NE(::getsid(0), pid);
}

TEST(Relaunch, AProgramThatCannotStartIsAnErrorNotAnExit) {
    const relaunch::Launch cases[] = {
        {"/nonexistent/velk-terminal", {}},
        {"relative/velk-terminal", {}},
        {"/proc/self", {}},
    };
    for (const auto& launch : cases) EXPECT_FALSE(relaunch::start_detached(launch)) << launch.program;
}

}  // namespace
