#include "velk_terminal/commands/crash.hpp"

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
#include "command_harness.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace crash = velk_terminal::commands::crash;
namespace fs = std::filesystem;
using velk_testing::ok;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// --- names, texts and the system line --------------------------------------

TEST(CrashNames, OnlyAWaitingReportsNameGivesItsNumber) {
    const struct {
        std::string_view name;
        std::optional<std::int64_t> at;
    } cases[] = {
        {"crash_42.txt", 42},
        {"crash_+5.txt", 5},
        {"crash_-5.txt", -5},
        {"crash_007.txt", 7},
        {"crash_9223372036854775807.txt", INT64_MAX},
        {"crash_-9223372036854775808.txt", INT64_MIN},
        {"crash_9223372036854775808.txt", std::nullopt},
        {"crash_99999999999999999999.txt", std::nullopt},
        {"crash_.txt", std::nullopt},
        {"crash_+.txt", std::nullopt},
        {"crash_-.txt", std::nullopt},
        {"crash_+-5.txt", std::nullopt},
        {"crash_--5.txt", std::nullopt},
        {"crash_ 5.txt", std::nullopt},
        {"crash_5 .txt", std::nullopt},
        {"crash_0x10.txt", std::nullopt},
        {"crash_\xd9\xa3.txt", std::nullopt},  // an Arabic-Indic digit
        {"crash_12.aside.txt", std::nullopt},
        {"crash_12.sent.txt", std::nullopt},
        {"crash_12.TXT", std::nullopt},
        {"Crash_12.txt", std::nullopt},
        {"crash_12.txt.part", std::nullopt},
        {".crash_12.part", std::nullopt},
        {"crash_x.txt", std::nullopt},
        {"crash_txt", std::nullopt},
        {"../crash_1.txt", std::nullopt},
        {"crash_1/../x.txt", std::nullopt},
        {"notes.txt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, at] : cases) EXPECT_EQ(crash::waiting_at(name), at) << name;
}

TEST(CrashReportText, LinesComeInTheirOrderWithTheBacktraceAfterABlankLine) {
    const auto text = crash::report_text(
        {.version = "0.1.0",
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
        const auto text = crash::report_text({.version = "0.1.0",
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
        EXPECT_EQ(text.substr(text.find("\n\n") + 2), std::string(c.expected_backtrace) + "\n") << c.home;
        EXPECT_EQ(lines[6], c.home.size() >= 2 ? "where: ~/src/x.cpp:3" : "where: " + where);
        EXPECT_TRUE(base::is_valid_utf8(text));
    }
}

TEST(CrashReportText, TimeIsUtcWithAFractionOfThreeSixOrNineDigits) {
    using std::chrono::nanoseconds;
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
        EXPECT_EQ(crash::report_time(time), text);
        EXPECT_EQ(ok(base::parse_rfc3339(crash::report_time(time))), time) << text;
    }
}

TEST(CrashSystem, TheLineNamesTheDistributionTheKernelAndTheArchitecture) {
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
        EXPECT_EQ(crash::system_line(os_release, kernel, "x86_64"), line) << os_release;
    }
}

TEST(CrashSystem, ThisMachinesLineIsComputedOnceAndEndsWithItsArchitecture) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_TRUE(crash::system().ends_with(fmt::format(" {} ({})", names.release, names.machine))) << crash::system();
    EXPECT_EQ(&crash::system(), &crash::system());
}

// --- the listing and the move ---------------------------------------------

class CrashListing : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    fs::path logs = temp.path();

    void report(std::int64_t at) const { write(fmt::format("crash_{}.txt", at), fmt::format("report {}\n", at)); }

    std::vector<std::int64_t> listed() const {
        std::vector<std::int64_t> numbers;
        for (const auto& waiting : crash::waiting(logs)) numbers.push_back(waiting.at_ms);
        return numbers;
    }
};

TEST_F(CrashListing, OnlyReadableWaitingReportsAreListedNewestFirst) {
    write("crash_45.txt", "forty-five\n");
    write("crash_+44.txt", "forty-four\n");
    write("crash_-1.txt", "before 1970\n");
    for (const auto* other : {"notes.txt", "crash_42.aside.txt", "crash_42.sent.txt", "crash_x.txt", ".crash_46.part"})
        write(other, "not listed");
    fs::create_directory(logs / "crash_50.txt");
    const auto outside = write("outside.log", "a file elsewhere");
    fs::create_symlink(outside, logs / "crash_49.txt");
    write("crash_48.txt", std::string((1 << 20) + 1, 'x'));
    ASSERT_EQ(mkfifo((logs / "crash_47.txt").c_str(), 0600), 0);  // would block a plain open
    write("crash_46.txt", "not \xff UTF-8");

    EXPECT_EQ(crash::waiting(logs), (std::vector<crash::Waiting>{{"crash_45.txt", 45, "forty-five\n"},
                                                                 {"crash_+44.txt", 44, "forty-four\n"},
                                                                 {"crash_-1.txt", -1, "before 1970\n"}}));
}

TEST_F(CrashListing, TheTenNewestNamesAreTakenBeforeAnyIsRead) {
    for (std::int64_t at = 1; at <= 11; ++at) report(at);
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));

    ok(crash::mark(logs, "crash_5.txt", "aside"));
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{11, 10, 9, 8, 7, 6, 4, 3, 2, 1})) << "the 11th moves up";

    write("crash_12.txt", "\xc3\x28");
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{11, 10, 9, 8, 7, 6, 4, 3, 2}))
        << "an unreadable report keeps its place and makes no room";
}

TEST_F(CrashListing, AMissingFolderListsNothing) {
    logs /= "missing";
    EXPECT_TRUE(crash::waiting(logs).empty());
}

TEST_F(CrashListing, MarkMovesAWaitingReportAndRefusesEverythingElse) {
    const struct {
        std::string_view file;
        std::string_view word;
        std::optional<std::string_view> error;  // none: moved
    } cases[] = {
        {"crash_+5.txt", "aside", std::nullopt},
        {"crash_-0.txt", "sent", std::nullopt},
        {"crash_7.sent.txt", "aside", "not a crash report"},
        {"../x.txt", "aside", "not a crash report"},
        {"crash_9.txt", "aside", "No such file or directory"},
    };
    for (const auto& c : cases) {
        const velk_testing::TempFiles folder;
        const auto& path = folder.temp.path();
        for (const auto* name : {"crash_+5.txt", "crash_-0.txt", "crash_7.sent.txt"}) folder.write(name, name);
        const auto before = names_in(path);
        const auto moved = crash::mark(path, c.file, c.word);
        if (c.error) {
            ASSERT_FALSE(moved) << c.file;
            EXPECT_EQ(moved.error().message, *c.error) << c.file;
            EXPECT_EQ(names_in(path), before) << c.file << ": nothing is touched";
        } else {
            ASSERT_TRUE(moved) << c.file << ": " << moved.error().message;
            const auto renamed = fmt::format("crash_{}.{}.txt", *crash::waiting_at(c.file), c.word);
            EXPECT_EQ(ok(base::read_file(path / renamed, 64)), c.file) << renamed;
            EXPECT_FALSE(fs::exists(path / c.file));
        }
    }
}

// --- the commands -----------------------------------------------------------

class CrashCommands : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override { ok(crash::register_crash_commands(harness.router)); }

    velk_testing::ScopedEnv data{"XDG_DATA_HOME", (temp.path() / "data").string()};
    fs::path logs = temp.path() / "data" / "Velk" / "logs";
    velk_testing::CommandHarness harness;
};

TEST_F(CrashCommands, ReportsAreListedAndSetAsideByName) {
    EXPECT_EQ(harness.value("crash_reports"), nlohmann::ordered_json::array()) << "no logs folder yet";

    fs::create_directories(logs);
    std::ofstream(logs / "crash_41.txt") << "older\n";
    std::ofstream(logs / "crash_42.txt") << "newer\n";
    EXPECT_EQ(harness.value("crash_reports").dump(),
              R"([{"file":"crash_42.txt","at_ms":42,"text":"newer\n"},)"
              R"({"file":"crash_41.txt","at_ms":41,"text":"older\n"}])");

    EXPECT_EQ(harness.value("crash_report_aside", {{"file", "crash_42.txt"}}), nullptr);
    EXPECT_TRUE(fs::exists(logs / "crash_42.aside.txt"));
    EXPECT_EQ(harness.value("crash_reports").size(), 1u);
}

TEST_F(CrashCommands, BadArgumentsAndSendingAreAnswered) {
    const struct {
        std::string_view command;
        nlohmann::json args;
        std::string error;
    } cases[] = {
        {"crash_report_aside", nlohmann::json::object(),
         "invalid args `file` for command `crash_report_aside`: command crash_report_aside missing required key file"},
        {"crash_report_aside", {{"file", "crash_7.sent.txt"}}, "not a crash report"},
        {"crash_report_aside", {{"file", "crash_8.txt"}}, "No such file or directory"},
        {"crash_report_send", {{"file", "crash_8.txt"}}, velk_terminal::router::not_built_text("crash_report_send")},
    };
    for (const auto& [command, args, error] : cases) {
        EXPECT_EQ(harness.error(std::string(command), args), error) << command << " " << args.dump();
    }
    const auto wrong_type = harness.error("crash_report_aside", {{"file", 5}});
    EXPECT_TRUE(wrong_type.starts_with("invalid args `file` for command `crash_report_aside`")) << wrong_type;
}

// --- the hook, in a child that fails for real ------------------------------

class CrashHook : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    const fs::path child = VELK_CRASH_CHILD;
    // The child's home is its own folder, so its backtrace names a file under home.
    const std::string home = child.parent_path().string();
    const fs::path logs = temp.path() / "data" / "Velk" / "logs";

    base::process::Output fail_by(std::string_view route) const {
        const std::vector<std::string> env{"HOME=" + home, "XDG_DATA_HOME=" + (temp.path() / "data").string()};
        return ok(base::process::run(
            {.program = child, .args = {std::string(route)}, .env = env, .time_limit = std::chrono::seconds(30)}));
    }
};

TEST_F(CrashHook, EveryRouteLeavesOneReportAndStillDiesByItsSignal) {
    const struct {
        std::string_view route;
        int signal;
        std::string_view thread;
        std::string_view what;  // a regular expression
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
        fs::remove_all(logs);
        const auto output = fail_by(r.route);
        EXPECT_EQ(output.term_signal, r.signal);
        EXPECT_TRUE(std::regex_search(output.stderr_data, std::regex(std::string(r.printed)))) << output.stderr_data;

        const auto reports = crash::waiting(logs);
        ASSERT_EQ(names_in(logs).size(), 1u) << "one report, no leftovers";
        ASSERT_EQ(reports.size(), 1u);
        struct stat info {};
        ASSERT_EQ(stat((logs / reports[0].file).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        const auto& text = reports[0].text;
        const auto lines = lines_of(text);
        ASSERT_GE(lines.size(), 9u) << text;
        EXPECT_EQ(lines[0], "Velk Terminal stopped unexpectedly.");
        EXPECT_EQ(lines[1], "version: " VELK_TERMINAL_VERSION);
        EXPECT_EQ(lines[2], "system: " + crash::system());
        ASSERT_TRUE(lines[3].starts_with("time: "));
        EXPECT_EQ(base::to_unix_millis(ok(base::parse_rfc3339(lines[3].substr(6)))), reports[0].at_ms)
            << "the name and the time line tell the same instant";
        EXPECT_EQ(lines[4], "thread: " + std::string(r.thread));
        EXPECT_TRUE(std::regex_match(lines[5], std::regex("what: " + std::string(r.what)))) << lines[5];
        EXPECT_EQ(lines[6], "where: (unknown)");
        EXPECT_EQ(lines[7], "");
        EXPECT_NE(text.find("~/crash_child("), std::string::npos) << "the backtrace names the program under ~";
        EXPECT_EQ(text.find(home), std::string::npos) << "no home folder left";
        EXPECT_TRUE(text.ends_with(")\n") || text.ends_with("]\n")) << "one line break after the backtrace";
    }
}

TEST_F(CrashHook, ALogsFolderThatCannotBeMadeMeansNoReportAndTheSameDeath) {
    fs::create_directories(logs.parent_path());
    std::ofstream(logs) << "a file where the folder should be";
    const struct {
        std::string_view route;
        int signal;
        std::string_view printed;
    } routes[] = {{"segfault", SIGSEGV, ""}, {"exception", SIGABRT, "what():  disk gone at"}};
    for (const auto& [route, signal, printed] : routes) {
        const auto output = fail_by(route);
        EXPECT_EQ(output.term_signal, signal) << route;
        EXPECT_NE(output.stderr_data.find(printed), std::string::npos) << route << ": " << output.stderr_data;
        EXPECT_TRUE(fs::is_regular_file(logs)) << route;
        EXPECT_EQ(names_in(logs.parent_path()), std::vector<std::string>{"logs"}) << route;
    }
}

}  // namespace
