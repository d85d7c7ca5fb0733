/*
 * Crash reports are checked in two ways. The functions that build the text, the time and the
 * system line are called directly with fixed input, where each rule can be seen in a table of
 * cases. The hook itself can only be seen at work in a process that dies, so a fixture runs a
 * small child program, names the way it should fail, and then reads the report it left. The
 * child's home and data folders are set through its environment, which keeps its reports inside
 * the test's temporary folder.
 */
#include "velk_terminal/core/crash_hook.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "velk_terminal/commands/crash.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace crash_hook = velk_terminal::crash_hook;
namespace crash = velk_terminal::commands::crash;
namespace fs = std::filesystem;
using velk_testing::names_in;
using velk_testing::ok;

// A line break at the end of the text adds no empty last line, but blank lines in between are
// kept, so the indices used below stay fixed: 5 is the what line, 6 the where line and 7 the blank
// one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
// --- the report's text and the system line ----------------------------------

TEST(CrashReportText, LinesComeInTheirOrderWithTheBacktraceAfterABlankLine) {
    const auto text = crash_hook::report_text({.version = "0.1.0",
                                               .system = "Debian GNU/Linux 12 (bookworm) 6.1.0 (x86_64)",
                                               .time = "2026-12-17T18:00:00.123+00:00",
                                               .thread = "velk-worker",
                                               .what = "index out of range",
                                               .where = "src/x.cpp:12",
                                               .backtrace = "frame one\nframe two"},
                                              "");
    EXPECT_EQ(text,
              "Velk Terminal stopped unexpectedly.\n"
              "version: 0.1.0\n"
              "system: Debian GNU/Linux 12 (bookworm) 6.1.0 (x86_64)\n"
              "time: 2026-12-17T18:00:00.123+00:00\n"
              "thread: velk-worker\n"
              "what: index out of range\n"
              "where: src/x.cpp:12\n"
              "\n"
              "frame one\nframe two\n");
}

TEST(CrashReportText, TheHomeFolderIsWrittenAsTildeWhereverItAppears) {
    // The home folder is replaced as plain text, not as a path, so /home/annex becomes ~ex. A home
    // shorter than two characters is left alone: with "/" as home, each slash in the report would
    // turn into a tilde.
    const struct {
        std::string_view home;
        std::string_view what;
        std::string_view backtrace;
        std::string_view expected_what;
        std::string_view expected_backtrace;
    } cases[] = {
        {"/home/ann", "cannot open /home/ann/notes.txt", "/home/ann/src/x(+0x1)\n/lib/libc.so.6(+0x2)",
         "cannot open ~/notes.txt", "~/src/x(+0x1)\n/lib/libc.so.6(+0x2)"},
        {"/home/ann", "/home/ann/home/ann", "", "~~", ""},
        {"/home/ann", "in /home/annex", "", "in ~ex", ""},
        {"/h", "/h/x and /h", "", "~/x and ~", ""},
        {"/", "/home/ann/x", "/lib/x", "/home/ann/x", "/lib/x"},
        {"", "/home/ann/x", "/lib/x", "/home/ann/x", "/lib/x"},
        // Not UTF-8: each bad sequence becomes U+FFFD, so the report stays listable.
        {"/home/ann", "bad \xff byte", "cut \xe2\x82", "bad \xef\xbf\xbd byte", "cut \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        const auto where = std::string(c.home) + "/src/x.cpp:3";
        const auto text = crash_hook::report_text({.version = "0.1.0",
                                                   .system = "Linux",
                                                   .time = "t",
                                                   .thread = "main",
                                                   .what = c.what,
                                                   .where = where,
                                                   .backtrace = c.backtrace},
                                                  c.home);
        const auto lines = lines_of(text);
        ASSERT_GE(lines.size(), 8u);
        EXPECT_EQ(lines[5], "what: " + std::string(c.expected_what)) << c.home << " " << c.what;
        // The first empty line ends the header, so what follows it is the backtrace. An empty
        // backtrace still leaves its line break.
        EXPECT_EQ(text.substr(text.find("\n\n") + 2), std::string(c.expected_backtrace) + "\n") << c.home;
        // The shortest home replaced is two characters long, such as /h.
        EXPECT_EQ(lines[6], c.home.size() >= 2 ? "where: ~/src/x.cpp:3" : "where: " + where);
        EXPECT_TRUE(base::is_valid_utf8(text));
    }
}

TEST(CrashReportText, TimeIsUtcWithAFractionOfThreeSixOrNineDigits) {
    using std::chrono::nanoseconds;
    // The fraction takes the shortest of the three widths that loses nothing, and none at all for
    // a whole second: 120 ms is written .120, and 100 ns needs all nine digits. One millisecond
    // before 1970 must round down to 23:59:59 and give .999, not a negative fraction.
    const struct {
        std::int64_t unix_nanos;
        std::string_view text;
    } cases[] = {
        {0, "1970-01-01T00:00:00+00:00"},
        {1'797'549'481'000'000'000, "2026-12-17T23:18:01+00:00"},
        {1'797'549'481'123'000'000, "2026-12-17T23:18:01.123+00:00"},
        {1'797'549'481'120'000'000, "2026-12-17T23:18:01.120+00:00"},
        {1'797'549'481'000'001'000, "2026-12-17T23:18:01.000001+00:00"},
        {1'797'549'481'401'994'779, "2026-12-17T23:18:01.401994779+00:00"},
        {1'797'549'481'000'000'100, "2026-12-17T23:18:01.000000100+00:00"},
        {1'709'208'000'000'000'000, "2024-02-29T12:00:00+00:00"},
        {-1'000'000, "1969-12-31T23:59:59.999+00:00"},
    };
    for (const auto& [unix_nanos, text] : cases) {
        const base::SystemTime time{nanoseconds(unix_nanos)};
        EXPECT_EQ(crash_hook::report_time(time), text);
        // Reading the text back must give the same nanosecond, so the shortened fraction loses
        // nothing.
        EXPECT_EQ(ok(base::parse_rfc3339(crash_hook::report_time(time))), time) << text;
    }
}

TEST(CrashSystem, TheLineNamesTheDistributionTheKernelAndTheArchitecture) {
    // The value may be in double quotes, in single quotes or bare with backslash escapes, and a
    // carriage return at the end is dropped. A missing, empty or commented-out name falls back to
    // Linux, a longer key that starts alike is not taken for it, and an empty kernel leaves no
    // double space.
    const struct {
        std::string_view os_release;
        std::string_view kernel;
        std::string_view line;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "6.1.0-18-amd64",
         "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64 (x86_64)"},
        {"PRETTY_NAME='Fedora Linux 40 (Workstation Edition)'\n", "6.8.5",
         "Fedora Linux 40 (Workstation Edition) 6.8.5 (x86_64)"},
        {"PRETTY_NAME=Arch\\ Linux\n", "6.9", "Arch Linux 6.9 (x86_64)"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "6.9", "Say \"hi\" 6.9 (x86_64)"},
        {"PRETTY_NAME=\"Alpine Linux v3.20\"\r\n", "6.6", "Alpine Linux v3.20 6.6 (x86_64)"},
        {"PRETTY_NAMES=\"no\"\nPRETTY_NAME=\"yes\"\n", "6.9", "yes 6.9 (x86_64)"},
        {"# PRETTY_NAME=\"commented\"\n", "6.9", "Linux 6.9 (x86_64)"},
        {"PRETTY_NAME=\"\"\n", "6.9", "Linux 6.9 (x86_64)"},
        {"", "6.9", "Linux 6.9 (x86_64)"},
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"", "", "Debian GNU/Linux 12 (bookworm) (x86_64)"},
    };
    for (const auto& [os_release, kernel, line] : cases) {
        EXPECT_EQ(crash_hook::system_line(os_release, kernel, "x86_64"), line) << os_release;
    }
}

TEST(CrashSystem, ThisMachinesLineIsComputedOnceAndEndsWithItsArchitecture) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_TRUE(crash_hook::system().ends_with(fmt::format(" {} ({})", names.release, names.machine)))
        << crash_hook::system();
    // Equal addresses show that both calls return a reference to one stored string.
    EXPECT_EQ(&crash_hook::system(), &crash_hook::system());
}

// --- the hook, in a child that fails for real ------------------------------

class CrashHook : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    // The members below build on each other in this order: home comes from the child's path, and
    // the logs folder from the fixture's temporary folder.
    const fs::path child = VELK_CRASH_CHILD;
    // The child's home is its own folder, so its backtrace names a file under home.
    const std::string home = child.parent_path().string();
    const fs::path logs = temp.path() / "data" / "Velk" / "logs";

    base::process::Output fail_by(std::string_view route) const {
        // XDG_DATA_HOME decides where the child writes, and must agree with the logs path above.
        const std::vector<std::string> env{"HOME=" + home, "XDG_DATA_HOME=" + (temp.path() / "data").string()};
        return ok(base::process::run(
            {.program = child, .args = {std::string(route)}, .env = env, .time_limit = std::chrono::seconds(30)}));
    }
};

TEST_F(CrashHook, EveryRouteLeavesOneReportAndStillDiesByItsSignal) {
    // The signal is what the child must die by after the report is written; an uncaught exception
    // ends in abort, so it gives SIGABRT. The thread is compared as it stands, while what and
    // printed are regular expressions, which is why their brackets are escaped. An empty printed
    // matches any output. A stack overflow leaves no room on the thread's own stack, so that route
    // also shows that the handler runs on another one.
    const struct {
        std::string_view route;
        int signal;
        std::string_view thread;
        std::string_view what;     // a regular expression
        std::string_view printed;  // what the previous handler still prints
    } routes[] = {
        {"exception", SIGABRT, "main", "disk gone at ~/notes", "what\\(\\):  disk gone at"},
        {"number", SIGABRT, "main", "\\(no message\\)", "instance of 'int'"},
        {"text", SIGABRT, "main", "fixed text", "instance of 'char const\\*'"},
        {"no-exception", SIGABRT, "main", "\\(no message\\)", "without an active exception"},
        {"segfault", SIGSEGV, "main", "SIGSEGV \\(segmentation fault\\) at 0x0", ""},
        {"abort", SIGABRT, "main", "SIGABRT \\(aborted\\)", ""},
        {"stack-overflow", SIGSEGV, "main", "SIGSEGV \\(segmentation fault\\) at 0x[0-9a-f]+", ""},
        {"named-thread-segfault", SIGSEGV, "velk-worker", "SIGSEGV \\(segmentation fault\\) at 0x0", ""},
        {"two-threads-segfault", SIGSEGV, "velk-worker", "SIGSEGV \\(segmentation fault\\) at 0x0", ""},
        {"unnamed-thread-exception", SIGABRT, "(unnamed)", "disk gone at ~/notes", "what\\(\\):  disk gone at"},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.route);
        // The count of files below covers the whole folder, so the report of the route before has
        // to go first.
        fs::remove_all(logs);
        const auto output = fail_by(r.route);
        EXPECT_EQ(output.term_signal, r.signal);
        EXPECT_TRUE(std::regex_search(output.stderr_data, std::regex(std::string(r.printed)))) << output.stderr_data;

        const auto reports = crash::waiting(logs);
        // Counts every name in the folder, so a temporary file left over from writing would show.
        // It also catches a second report, such as one for the abort that follows an uncaught
        // exception.
        ASSERT_EQ(names_in(logs).size(), 1u) << "one report, no leftovers";
        ASSERT_EQ(reports.size(), 1u);
        struct stat info {};
        ASSERT_EQ(stat((logs / reports[0].file).c_str(), &info), 0);
        // Only the owner may read the report.
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        const auto& text = reports[0].text;
        const auto lines = lines_of(text);
        // Eight lines of header, the blank one included, and at least one line of backtrace.
        ASSERT_GE(lines.size(), 9u) << text;
        EXPECT_EQ(lines[0], "Velk Terminal stopped unexpectedly.");
        EXPECT_EQ(lines[1], "version: " VELK_TERMINAL_VERSION);
        EXPECT_EQ(lines[2], "system: " + crash_hook::system());
        ASSERT_TRUE(lines[3].starts_with("time: "));
        // Six characters are the length of "time: ". The line may carry nanoseconds, so it is cut
        // to milliseconds before the comparison.
        EXPECT_EQ(base::to_unix_millis(ok(base::parse_rfc3339(lines[3].substr(6)))), reports[0].at_ms)
            << "the name and the time line tell the same instant";
        EXPECT_EQ(lines[4], "thread: " + std::string(r.thread));
        EXPECT_TRUE(std::regex_match(lines[5], std::regex("what: " + std::string(r.what)))) << lines[5];
        // None of these routes carries a source position.
        EXPECT_EQ(lines[6], "where: (unknown)");
        EXPECT_EQ(lines[7], "");
        EXPECT_NE(text.find("~/crash_child("), std::string::npos) << "the backtrace names the program under ~";
        EXPECT_EQ(text.find(home), std::string::npos) << "no home folder left";
        // A frame ends with a round or a square bracket, so a second line break at the end would
        // fail here.
        EXPECT_TRUE(text.ends_with(")\n") || text.ends_with("]\n")) << "one line break after the backtrace";
    }
}

TEST_F(CrashHook, ALogsFolderThatCannotBeMadeMeansNoReportAndTheSameDeath) {
    fs::create_directories(logs.parent_path());
    // The file takes the place of the logs folder, so the hook finds nowhere to write.
    std::ofstream(logs) << "a file where the folder should be";
    const struct {
        std::string_view route;
        int signal;
        std::string_view printed;
    } routes[] = {{"segfault", SIGSEGV, ""}, {"exception", SIGABRT, "what():  disk gone at"}};
    for (const auto& [route, signal, printed] : routes) {
        const auto output = fail_by(route);
        EXPECT_EQ(output.term_signal, signal) << route;
        // A plain search here, unlike the regular expressions above, so the brackets need no
        // escape; the empty text is found in any output.
        EXPECT_NE(output.stderr_data.find(printed), std::string::npos) << route << ": " << output.stderr_data;
        EXPECT_TRUE(fs::is_regular_file(logs)) << route;
        // Nothing may be written beside the blocked folder either.
        EXPECT_EQ(names_in(logs.parent_path()), std::vector<std::string>{"logs"}) << route;
    }
}

}  // namespace
