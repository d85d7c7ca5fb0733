// velk_chat_export_place and velk_chat_export on the router, signed in to the
// stand-in: the proposed name, the answer's keys, the steps the page hears,
// and a second export to the same path refused without leaving anything.

#include "velk_terminal/commands/velk_chat/export.hpp"

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_link.hpp"
#include "base/fs.hpp"
#include "command_harness.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace chat = velk_terminal::commands::velk_chat;
using ::testing::HasSubstr;
using velk_testing::ok;

// Environment, temp folders and command router are members, built in declaration order before
// SetUp runs, so HOME, the config variable and TZ are in place before a command can resolve a
// path. Tests then drive the router through harness_. What the commands emit is flattened into
// events_ as the event name, a space and the JSON text, which lets a test compare the order and
// the payload in one step.
class ExportCommands : public ::testing::Test {
protected:
    // The user-dirs file and the Downloads folder are written before the commands are registered,
    // and sign-in comes first because the registration takes link_.held(). The downloads callback
    // looks the folder up again on each call, so a test may change the disk or has_downloads_
    // afterwards and see the effect.
    void SetUp() override {
        ::tzset();
        fs::create_directories(home_ / ".config");
        fs::create_directories(downloads_);
        ok(base::write_file_atomic(home_ / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"));
        link_.sign_in(harness_);
        ASSERT_TRUE(chat::register_export_commands(
            harness_.router, {.held = link_.held(),
                              .downloads = [this]() -> std::optional<fs::path> {
                                  if (!has_downloads_) return std::nullopt;
                                  return velk_terminal::paths::downloads_dir();
                              },
                              .emit =
                                  [this](std::string_view event, const nlohmann::ordered_json& payload) {
                                      events_.push_back(std::string(event) + " " + payload.dump());
                                  }}));
    }
    void TearDown() override { ::tzset(); }

    // Sorted because directory iteration has no defined order. The folder must exist: this
    // iterator form throws when it does not.
    std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    velk_testing::TempFiles temp_;
    fs::path home_ = temp_.temp.path() / "home";
    fs::path downloads_ = home_ / "Downloads";
    velk_testing::ScopedEnv home_env_{"HOME", home_.string()};
    velk_testing::ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
    // POSIX zone strings count westwards, so "UTC-8" is eight hours ahead of UTC: 20:00 UTC is
    // already 04:00 the next day here.
    velk_testing::ScopedEnv zone_{"TZ", "UTC-8"};
    velk_testing::AccountLink link_{temp_.temp.path()};
    velk_testing::CommandHarness harness_;
    bool has_downloads_ = true;
    std::vector<std::string> events_;
};

TEST_F(ExportCommands, ThePlaceIsAFreeNameInDownloadsAndAskingMakesNothing) {
    const auto first = harness_.value("velk_chat_export_place").get<std::string>();
    const auto again = harness_.value("velk_chat_export_place").get<std::string>();
    // Equal because the first question created no file that would take the name.
    EXPECT_EQ(first, again);
    EXPECT_EQ(fs::path(first).parent_path(), downloads_);
    EXPECT_TRUE(fs::path(first).filename().string().starts_with("velk-export-"));
    EXPECT_TRUE(names_in(downloads_).empty());
    // With a file now at the proposed path, the next proposal has to move on, putting " (2)" in
    // front of the extension.
    ok(base::write_file_atomic(first, "taken", 0644));
    EXPECT_TRUE(harness_.value("velk_chat_export_place").get<std::string>().ends_with(" (2).zip"));
    has_downloads_ = false;
    EXPECT_EQ(harness_.error("velk_chat_export_place"), "This computer has no Downloads folder.");
}

TEST_F(ExportCommands, WithoutAUserDirsFileTheDownloadsFolderInHomeIsTaken) {
    fs::remove(home_ / ".config" / "user-dirs.dirs");
    EXPECT_EQ(fs::path(harness_.value("velk_chat_export_place").get<std::string>()).parent_path(), downloads_);
    // fs::remove deletes a directory only when it is empty, which holds here because asking for a
    // place wrote nothing into it. has_downloads_ stays true, so this refusal comes from the
    // folder being gone and not from the switch.
    fs::remove(downloads_);
    EXPECT_EQ(harness_.error("velk_chat_export_place"), "This computer has no Downloads folder.");
}

TEST_F(ExportCommands, AnExportAnswersWhatItWroteAndASecondOneToThePathIsRefused) {
    // Given without an extension on purpose: the answer must name "chats.zip", the file really
    // written.
    const fs::path chosen = downloads_ / "chats";
    const auto done = harness_.value("velk_chat_export", {{"to", chosen.string()}});
    const fs::path written = downloads_ / "chats.zip";
    std::vector<std::string> keys;
    for (const auto& [key, value] : done.items()) keys.push_back(key);
    // ordered_json keeps insertion order, so this pins the order of the keys as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "bytes", "chats", "messages", "media", "media_missing"}));
    EXPECT_EQ(done["path"], written.string());
    EXPECT_EQ(done["bytes"], fs::file_size(written));
    EXPECT_EQ(done["chats"], 1) << "the account's own chat";
    EXPECT_EQ(events_, (std::vector<std::string>{R"(velk-chat-export {"stage":"chat","done":1,"of":1})",
                                                 R"(velk-chat-export {"stage":"zipping","done":0,"of":0})"}));
    // Nothing but the archive may remain, so a working file left in the folder would fail here.
    EXPECT_EQ(names_in(downloads_), (std::vector<std::string>{"chats.zip"}));

    const auto before = fs::file_size(written);
    events_.clear();
    // The full name with .zip is passed this time, and the refusal quotes it unchanged, so the
    // extension is not added twice.
    EXPECT_EQ(harness_.error("velk_chat_export", {{"to", written.string()}}),
              written.string() + " is already there; save it somewhere else");
    EXPECT_TRUE(events_.empty()) << "refused before anything was fetched";
    EXPECT_EQ(fs::file_size(written), before);
    EXPECT_EQ(names_in(downloads_), (std::vector<std::string>{"chats.zip"}));
}

TEST_F(ExportCommands, AnExportNeedsItsPath) { EXPECT_THAT(harness_.error("velk_chat_export"), HasSubstr("to")); }

}  // namespace
