#include "velk_terminal/commands/crash.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "account_link.hpp"
#include "base/fs.hpp"
#include "command_harness.hpp"
#include "morva/standin/store.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace crash = velk_terminal::commands::crash;
namespace fs = std::filesystem;
using velk_testing::names_in;
using velk_testing::ok;

// --- names -----------------------------------------------------------------

TEST(CrashNames, OnlyAWaitingReportsNameGivesItsNumber) {
    // The number may carry one sign and leading zeros, so `crash_007.txt` gives 7, and both ends
    // of the 64-bit range fit. One past the upper end, 9223372036854775808, gives nothing instead
    // of wrapping or clamping.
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

// --- the listing and the move ---------------------------------------------

class CrashListing : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    // The temporary folder itself, so files made with `write` are the ones `crash::waiting` sees.
    fs::path logs = temp.path();

    void report(std::int64_t at) const { write(fmt::format("crash_{}.txt", at), fmt::format("report {}\n", at)); }

    // Keeps the listing's order, so comparing the bare numbers also checks that the newest comes
    // first.
    std::vector<std::int64_t> listed() const {
        std::vector<std::int64_t> numbers;
        for (const auto& waiting : crash::waiting(logs)) numbers.push_back(waiting.at_ms);
        return numbers;
    }
};

TEST_F(CrashListing, OnlyReadableWaitingReportsAreListedNewestFirst) {
    // Eight names in this test have the form of a waiting report (50 down to 44, and -1). That is
    // below the listing's cap of ten, so a report absent from the result was dropped for its kind,
    // size or contents.
    write("crash_45.txt", "forty-five\n");
    write("crash_+44.txt", "forty-four\n");
    write("crash_-1.txt", "before 1970\n");
    for (const auto* other : {"notes.txt", "crash_42.aside.txt", "crash_42.sent.txt", "crash_x.txt", ".crash_46.part"})
        write(other, "not listed");
    fs::create_directory(logs / "crash_50.txt");
    const auto outside = write("outside.log", "a file elsewhere");
    // The link's target is an ordinary readable text file, so only its being a link can keep it
    // out.
    fs::create_symlink(outside, logs / "crash_49.txt");
    // One byte over 1 MiB, 1,048,577 in all: the report is left out whole rather than listed cut
    // short.
    write("crash_48.txt", std::string((1 << 20) + 1, 'x'));
    ASSERT_EQ(mkfifo((logs / "crash_47.txt").c_str(), 0600), 0);  // would block a plain open
    // The byte 0xFF never occurs in UTF-8. Report text ends up in a JSON answer, and
    // nlohmann::json throws by default when it dumps invalid UTF-8.
    write("crash_46.txt", "not \xff UTF-8");

    // The name is kept as it stands on disk, `crash_+44.txt`, beside the parsed 44. `mark` and
    // `send_report` take that name, and one rebuilt from the number would miss the file.
    EXPECT_EQ(crash::waiting(logs), (std::vector<crash::Waiting>{{"crash_45.txt", 45, "forty-five\n"},
                                                                 {"crash_+44.txt", 44, "forty-four\n"},
                                                                 {"crash_-1.txt", -1, "before 1970\n"}}));
}

TEST_F(CrashListing, TheTenNewestNamesAreTakenBeforeAnyIsRead) {
    // Eleven reports against a cap of ten, so number 1 is left out at first.
    for (std::int64_t at = 1; at <= 11; ++at) report(at);
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));

    ok(crash::mark(logs, "crash_5.txt", "aside"));
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{11, 10, 9, 8, 7, 6, 4, 3, 2, 1})) << "the 11th moves up";

    // 0xC3 opens a two-byte character that 0x28 cannot continue. The ten newest names are now 12
    // to 6 and 4 to 2; 12 fails when it is read, so nine remain and 1 drops out again.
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
        // A fresh folder for each case, as a successful move changes the names the next case would
        // start from.
        const velk_testing::TempFiles folder;
        const auto& path = folder.temp.path();
        // Each file holds its own name as text, so reading the renamed file shows which one was
        // moved.
        for (const auto* name : {"crash_+5.txt", "crash_-0.txt", "crash_7.sent.txt"}) folder.write(name, name);
        const auto before = names_in(path);
        const auto moved = crash::mark(path, c.file, c.word);
        if (c.error) {
            ASSERT_FALSE(moved) << c.file;
            EXPECT_EQ(moved.error().message, *c.error) << c.file;
            EXPECT_EQ(names_in(path), before) << c.file << ": nothing is touched";
        } else {
            ASSERT_TRUE(moved) << c.file << ": " << moved.error().message;
            // The new name is built from the parsed number, not from the old spelling:
            // `crash_+5.txt` becomes `crash_5.aside.txt`, and `crash_-0.txt` becomes
            // `crash_0.sent.txt`.
            const auto renamed = fmt::format("crash_{}.{}.txt", *crash::waiting_at(c.file), c.word);
            EXPECT_EQ(ok(base::read_file(path / renamed, 64)), c.file) << renamed;
            EXPECT_FALSE(fs::exists(path / c.file));
        }
    }
}

// --- the commands -----------------------------------------------------------

class CrashCommands : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        // The sender records a report before it may refuse it, so `sent` counts attempts and not
        // successes. It reads `refusal` at each call, which lets a test change the answer after
        // the commands are registered.
        ok(crash::register_crash_commands(harness.router, {.send = [this](std::string report) -> std::expected<void, std::string> {
                                              sent.push_back(std::move(report));
                                              if (refusal) return std::unexpected(*refusal);
                                              return {};
                                          }}));
    }

    std::vector<std::string> sent;
    std::optional<std::string> refusal;

    // Members are built in this order: `temp` comes from a base class and exists already, and the
    // variable is set before the harness is made and the commands are registered. `logs` has to
    // spell the same folder that the commands derive from the variable.
    velk_testing::ScopedEnv data{"XDG_DATA_HOME", (temp.path() / "data").string()};
    fs::path logs = temp.path() / "data" / "Velk" / "logs";
    velk_testing::CommandHarness harness;
};

TEST_F(CrashCommands, ReportsAreListedAndSetAsideByName) {
    EXPECT_EQ(harness.value("crash_reports"), nlohmann::ordered_json::array()) << "no logs folder yet";

    fs::create_directories(logs);
    std::ofstream(logs / "crash_41.txt") << "older\n";
    std::ofstream(logs / "crash_42.txt") << "newer\n";
    // Compared as dumped text, so the order of the keys is checked along with the values.
    EXPECT_EQ(harness.value("crash_reports").dump(), R"([{"file":"crash_42.txt","at_ms":42,"text":"newer\n"},)"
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
        {"crash_report_send", {{"file", "../x.txt"}}, "not a crash report"},
        {"crash_report_send", {{"file", "crash_7.sent.txt"}}, "not a crash report"},
    };
    for (const auto& [command, args, error] : cases) {
        EXPECT_EQ(harness.error(std::string(command), args), error) << command << " " << args.dump();
    }
    // Only a part of this message is compared: the system's reason has to be in it, whatever
    // stands around it.
    const auto missing = harness.error("crash_report_send", {{"file", "crash_8.txt"}});
    EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
    // None of the three failed sends reached the sender, so the name is checked and the file read
    // before anything is handed over.
    EXPECT_TRUE(sent.empty());
    const auto wrong_type = harness.error("crash_report_aside", {{"file", 5}});
    EXPECT_TRUE(wrong_type.starts_with("invalid args `file` for command `crash_report_aside`")) << wrong_type;
}

// A report is cut to what the service takes, on a character boundary, and is
// marked sent only once the service said ok.
TEST_F(CrashCommands, SendingCutsTheReportAndMarksItOnlyWhenTheServiceTookIt) {
    fs::create_directories(logs);
    // A three-byte character over bytes 30,719 to 30,721 (from 1) is left out whole.
    const std::string text = std::string(30'718, 'a') + "\xE2\x82\xAC" + std::string(9'279, 'b');
    // `size()` counts bytes: 30,718 + 3 + 9,279 = 40,000, well over the limit.
    ASSERT_EQ(text.size(), 40'000u);
    std::ofstream(logs / "crash_42.txt") << text;

    refusal = "sign in first";
    EXPECT_EQ(harness.error("crash_report_send", {{"file", "crash_42.txt"}}), "sign in first");
    EXPECT_TRUE(fs::exists(logs / "crash_42.txt")) << "a refused report waits to be sent again";

    refusal.reset();
    EXPECT_EQ(harness.value("crash_report_send", {{"file", "crash_42.txt"}}), nullptr);
    // Two, because the refused attempt was recorded as well; `sent[1]` is the one that succeeded.
    // Its 30,718 bytes show that the cut moved back to the start of the three-byte character
    // instead of splitting it.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], std::string(30'718, 'a'));
    EXPECT_TRUE(fs::exists(logs / "crash_42.sent.txt"));
    EXPECT_EQ(harness.value("crash_reports"), nlohmann::ordered_json::array());
}

// Over the real account link to the stand-in: a signed-out send waits, a
// signed-in one is kept by the service with this build's name and version.
class CrashSending : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    velk_testing::AccountLink account_{temp.path()};
    velk_testing::CommandHarness harness_;
};

TEST_F(CrashSending, TheServiceKeepsWhatWasSent) {
    const fs::path logs = temp.path() / "logs";
    fs::create_directories(logs);
    std::ofstream(logs / "crash_5.txt") << "thread main panicked at ~/src/x.cpp\n";
    // Made once while signed out and used again after the sign-in, so it has to follow the
    // account's present state and not the state at its creation.
    const auto send = crash::over_account(account_.held());

    const auto signed_out = crash::send_report(logs, "crash_5.txt", send);
    ASSERT_FALSE(signed_out);
    EXPECT_TRUE(fs::exists(logs / "crash_5.txt"));

    account_.sign_in(harness_);
    ok(crash::send_report(logs, "crash_5.txt", send));
    EXPECT_TRUE(fs::exists(logs / "crash_5.sent.txt"));
    const auto account_id = ok(account_.holder()->held())->principal_id;
    auto standin = ok(morva::standin::Store::open(temp.path() / "standin.db"));
    // Looked up under the id of the signed-in account. A single row means that the signed-out
    // attempt left nothing behind here.
    const auto kept = ok(standin.crash_reports(account_id));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].app, "velk-terminal");
    EXPECT_EQ(kept[0].version, VELK_TERMINAL_VERSION);
    // The value depends on the machine running the test, so only its presence is checked.
    EXPECT_FALSE(kept[0].os.empty());
    EXPECT_EQ(kept[0].report, "thread main panicked at ~/src/x.cpp\n");
}

}  // namespace
