/*
 * Drives the data source, open and reveal commands through a command router and checks their
 * answers, the saved settings and what the launcher was asked. The fixture keeps its state in a
 * private temporary folder and registers the commands with a recording launcher and an event sink
 * that only collects. A test arranges files or settings, calls a command by name through the
 * harness, then compares the answer with the settings file or the recorded calls. One test runs a
 * real scanner and waits for file ids on a channel between steps. Folder comparison and file URIs
 * are checked as plain functions.
 */
#include "velk_terminal/commands/files/data_sources.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "command_harness.hpp"
#include "korvex/db/archive_members.hpp"
#include "korvex/db/database.hpp"
#include "korvex/scanner/service.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace files = velk_terminal::commands::files;
namespace fs = std::filesystem;
using korvex::scanner::config::DirectorySource;
using korvex::scanner::config::ScanDirectory;
using korvex::scanner::config::ScannerConfig;
using nlohmann::json;
using nlohmann::ordered_json;
using velk_testing::ok;
using namespace std::chrono_literals;

// Parents are made first because an ofstream does not create directories. An existing file is
// truncated, and the temporary stream closes at the end of its statement, so the text can be read
// back as soon as this returns.
void write(const fs::path& path, std::string_view text = "words") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Gives the whole file byte for byte; a file that cannot be opened gives an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Records what it was asked to open or reveal and answers as told.
class RecordingLauncher final : public velk_terminal::file_launcher::Launcher {
public:
    base::Result<base::process::ExitStatus> open(const std::string& uri) override {
        asked.push_back("open " + uri);
        return answer;
    }
    base::Result<base::process::ExitStatus> reveal(const fs::path& item) override {
        asked.push_back("reveal " + item.string());
        return answer;
    }

    // Holds one entry per call, in call order. Nothing here empties it, so a test with several
    // cases clears it between them.
    std::vector<std::string> asked;
    // Both calls return a copy of this until a test replaces it; at first a launch ends with exit
    // code 0.
    base::Result<base::process::ExitStatus> answer = base::process::ExitStatus{.exit_code = 0};
};

// Members are initialised in declaration order: root_ needs temp_, the paths need root_, and app_
// needs database_. All of them exist before the constructor body hands them to the commands.
// harness_ is declared last and so destroyed first, before emitted_, which the emit callback
// reaches through this.
class DataSources : public ::testing::Test {
protected:
    DataSources() {
        ok(files::data_sources::register_data_source_commands(
            harness_.router,
            files::data_sources::Services{.app = app_,
                                          .config_path = config_path_,
                                          .mail_dir = root_ / "mail",
                                          .opened_dir = root_ / "opened",
                                          .launcher = launcher_,
                                          .emit = [this](std::string_view event, const ordered_json& payload) {
                                              emitted_.emplace_back(std::string(event), payload);
                                              return base::Result<void>{};
                                          }}));
        // Only the folder is made, not the settings file, so a test starts with no saved roots
        // unless it calls save.
        fs::create_directories(folder_);
    }

    // Starts from a default config, so an earlier list is replaced as a whole and not added to.
    void save(std::vector<ScanDirectory> roots) {
        ScannerConfig config;
        config.scan_directories = std::move(roots);
        ok(config.save(config_path_));
    }
    // Loads from disk on each call, so a check sees what a command really saved.
    std::vector<ScanDirectory> roots() { return ok(ScannerConfig::load(config_path_)).scan_directories; }

    base::PrivateTempDir temp_ = ok(base::PrivateTempDir::create());
    // Canonical because the tests compare whole path strings. If the temporary path held a
    // symlink, the resolved URI handed to the launcher would not match one built from folder_.
    fs::path root_ = fs::canonical(temp_.path());
    fs::path db_path_ = root_ / "korvex.db";
    fs::path config_path_ = korvex::scanner::config::config_path_for(db_path_);
    fs::path folder_ = root_ / "Documents";
    velk_terminal::db::AppDatabase database_{root_ / "velk.db"};
    std::shared_ptr<velk_terminal::AppState> app_ = ok(velk_terminal::AppState::create(database_));
    std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
    std::vector<std::pair<std::string, ordered_json>> emitted_;
    velk_testing::CommandHarness harness_;
};

// The comparison works on the text of the paths; the test creates none of them. "/a/c/../b" stays
// different from "/a/b", since c may be a symlink whose parent lies elsewhere, and a leading dot
// counts, so "./a" is not "a".
TEST(SameFolder, SeparatorsAndInnerDotsDoNotMatterButCaseAndParentsDo) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases{
        {"/a/b", "/a/b/", true},      {"/a/b", "/a//b", true},   {"/a/./b", "/a/b", true}, {"/a/b", "/a/B", false},
        {"/a/c/../b", "/a/b", false}, {"/a/b", "/a/b/c", false}, {"./a", "a", false},
    };
    for (const auto& [a, b, same] : cases) EXPECT_EQ(files::same_folder(a, b), same) << a << " vs " << b;
}

TEST_F(DataSources, AFolderIsAddedOnceListedAndRemoved) {
    EXPECT_EQ(harness_.value("get_data_sources"), ordered_json::array());
    EXPECT_EQ(harness_.value("add_data_source", {{"path", folder_.string()}}), nullptr);
    EXPECT_EQ(harness_.value("get_data_sources"),
              ordered_json::parse(R"([{"path":")" + folder_.string() + R"(","source":"user-added","enabled":true}])"));
    const auto saved = ok(ScannerConfig::load(config_path_));
    // 21600 seconds is six hours: a config saved for the sake of one folder must still load with
    // this interval.
    EXPECT_EQ(saved.validation_interval_secs, 21600);

    // The trailing slash makes this the same folder, so the add succeeds but the list stays at one
    // root.
    EXPECT_EQ(harness_.value("add_data_source", {{"path", folder_.string() + "/"}}), nullptr);
    EXPECT_EQ(roots().size(), 1u);
    EXPECT_EQ(harness_.value("remove_data_source", {{"path", folder_.string() + "//"}}), nullptr);
    EXPECT_TRUE(roots().empty());
    // Removing a folder that is not listed is a success with nothing to do, not an error.
    EXPECT_EQ(harness_.value("remove_data_source", {{"path", "/not/listed"}}), nullptr);
}

TEST_F(DataSources, AListedFolderKeepsItsFlagsAndEveryEqualRootIsRemoved) {
    save({{folder_, false, DirectorySource::auto_discovered}, {"/other", true, DirectorySource::system}});
    // The "/." spelling equals the listed root, so adding it must neither append a second entry
    // nor turn the disabled, discovered one into an enabled, user-added one.
    EXPECT_EQ(harness_.value("add_data_source", {{"path", folder_.string() + "/."}}), nullptr);
    EXPECT_EQ(roots().front(), (ScanDirectory{folder_, false, DirectorySource::auto_discovered}));

    // The first and third entries differ only by a trailing slash. One removal has to take both,
    // or the folder would still be listed through the other spelling.
    save({{folder_, true, DirectorySource::system},
          {"/other", true, DirectorySource::user_added},
          {folder_.string() + "/", true, DirectorySource::auto_discovered}});
    EXPECT_EQ(harness_.value("remove_data_source", {{"path", folder_.string()}}), nullptr);
    EXPECT_EQ(roots(), (std::vector<ScanDirectory>{{"/other", true, DirectorySource::user_added}}));
}

TEST_F(DataSources, MissingOrRelativePathsAreNotAdded) {
    for (const std::string& path : {(root_ / "gone").string(), std::string("Documents"), std::string("-rf")}) {
        EXPECT_EQ(harness_.error("add_data_source", {{"path", path}}), "Directory does not exist") << path;
    }
    // Refusal has to come before any save: a failed add may not leave a settings file behind.
    EXPECT_FALSE(fs::exists(config_path_));
}

// A settings file that cannot be read must never be replaced by the
// defaults: that would drop every folder the person chose.
TEST_F(DataSources, AnUnreadableSettingsFileKeepsItsRootsAndSaysWhy) {
    struct Case {
        std::string what;
        std::function<void()> spoil;
        std::string error_start;
    };
    const std::vector<Case> cases{
        {"half written", [&] { write(config_path_, R"({"scan_directories": [{"path": "/kept")"); },
         "Failed to parse config: "},
        {"not a file", [&] { fs::create_directories(config_path_); }, "Failed to read config file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case leaves a file or a directory at this path, and remove_all clears
        // either.
        fs::remove_all(config_path_);
        c.spoil();
        // Stays empty in the directory case, where there are no bytes to compare and the check
        // below is skipped.
        const std::string before = fs::is_regular_file(config_path_) ? read(config_path_) : "";
        for (const auto& [command, args] :
             std::vector<std::pair<std::string, json>>{{"add_data_source", {{"path", folder_.string()}}},
                                                       {"remove_data_source", {{"path", "/kept"}}},
                                                       {"get_data_sources", json::object()}}) {
            EXPECT_TRUE(harness_.error(command, args).find(c.error_start) != std::string::npos) << command;
        }
        // Runs after all three commands, so a rewrite by any of them shows up as changed bytes.
        if (fs::is_regular_file(config_path_)) {
            EXPECT_EQ(read(config_path_), before);
        }
    }
}

TEST_F(DataSources, ARunningScannerIsToldAndAnEndedOneIsNamed) {
    write(folder_ / "notes.txt");
    auto events = base::broadcast<korvex::scanner::service::ScannerEvent>(64);
    // Subscribed before the scanner starts, so that its first event cannot be missed.
    auto seen = events.subscribe();
    // The other sources of files are switched off because the waits below take any id: one from an
    // unrelated folder would end a wait too early.
    ScannerConfig quiet;
    quiet.rate_limit_files_per_sec = 0;
    quiet.read_volumes = false;
    quiet.read_home = false;
    quiet.enable_auto_discovery = false;
    auto [ids, written] = base::unbounded_channel<std::string>();
    korvex::scanner::service::ScannerOptions options;
    options.config = quiet;
    options.db_path = db_path_;
    options.events = events;
    options.orchestrator = ids;
    options.volumes = korvex::places::Volumes({root_ / "media"}, root_ / "no-table");
    app_->scanner.set(std::make_shared<korvex::scanner::service::ScannerHandle>(
        korvex::scanner::service::start_scanner_configured(std::move(options))));
    // Any event will do as a sign that the scanner is running. Without one in ten seconds the test
    // stops here, as the later steps would mean nothing.
    ASSERT_TRUE(seen.recv_until(base::system_clock(), base::system_clock().now() + 10s));

    const fs::path kept = root_ / "Kept";
    write(kept / "old.txt");
    // Each folder holds one file, and its id is taken off the channel before the next step. An id
    // left over here would satisfy the last wait before new.txt had been catalogued.
    for (const auto& folder : {folder_, kept}) {
        EXPECT_EQ(harness_.value("add_data_source", {{"path", folder.string()}}), nullptr);
        EXPECT_TRUE(written.recv_until(base::system_clock(), base::system_clock().now() + 10s)) << folder;
    }

    // After removal a new file in the folder is not catalogued, while one in
    // a folder still listed, written after it, is.
    EXPECT_EQ(harness_.value("remove_data_source", {{"path", folder_.string()}}), nullptr);
    // The scanner drops the root on its own thread; give it that moment.
    std::this_thread::sleep_for(1s);
    write(folder_ / "after removal.txt");
    write(kept / "new.txt");
    EXPECT_TRUE(written.recv_until(base::system_clock(), base::system_clock().now() + 10s));
    auto catalogue = ok(korvex::db::open_sync(db_path_));
    // COUNT(*) gives a row even when nothing matches, so value() has a number to return and an
    // absent path counts as 0.
    const auto count_of = [&](const fs::path& path) {
        return ok(catalogue.query_row<std::int64_t>("SELECT COUNT(*) FROM files WHERE path = ?1", path.string()))
            .value();
    };
    EXPECT_EQ(count_of(kept / "new.txt"), 1);
    EXPECT_EQ(count_of(folder_ / "after removal.txt"), 0);

    // Settings that do not parse end the scanner for good.
    korvex::scanner::service::ScannerOptions broken;
    broken.db_path = root_ / "broken" / "korvex.db";
    fs::create_directories(broken.db_path->parent_path());
    std::ofstream(korvex::scanner::config::config_path_for(*broken.db_path)) << "{ not json";
    app_->scanner.set(std::make_shared<korvex::scanner::service::ScannerHandle>(
        korvex::scanner::service::start_scanner_configured(std::move(broken))));
    std::string error;
    // The scanner ends on its own time, so a call may still succeed at first. Up to 100 tries with
    // 20 ms between them allow about two seconds, and the first error ends the loop.
    for (int i = 0; i < 100 && error.empty(); ++i, std::this_thread::sleep_for(20ms)) {
        auto answer = harness_.call("add_data_source", {{"path", folder_.string()}});
        if (!answer) error = answer.error();
    }
    EXPECT_EQ(error, "file service unavailable: scanner reactor is gone: channel closed");
}

TEST_F(DataSources, OpeningHandsTheDesktopACanonicalFileUri) {
    write(folder_ / "a note.txt");
    write(folder_ / "run.sh");
    // The executable bit is what makes run.sh a file to reveal. app.desktop gets no such bit and
    // is revealed all the same, because launching either would run a program.
    fs::permissions(folder_ / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    write(folder_ / "app.desktop");
    struct Case {
        std::string path;
        std::optional<std::string> error;
        std::vector<std::string> asked;
    };
    const std::string uri_folder = "file://" + folder_.string();
    const std::vector<Case> cases{
        {(folder_ / "../Documents/./a note.txt").string(), {}, {"open " + uri_folder + "/a%20note.txt"}},
        {(folder_ / "gone.txt").string(), "File does not exist", {}},
        {"photos-library://ABC-123/IMG_1.HEIC", "File does not exist", {}},
        {"-a note.txt", "File does not exist", {}},
        {(folder_ / "run.sh").string(), {}, {"reveal " + (folder_ / "run.sh").string()}},
        {(folder_ / "app.desktop").string(), {}, {"reveal " + (folder_ / "app.desktop").string()}},
    };
    for (const auto& c : cases) {
        launcher_->asked.clear();
        const auto answer = harness_.call("open_file_path", {{"path", c.path}});
        // On refusal the error text must match and asked must be empty: the launcher is not
        // reached for a path that does not exist.
        EXPECT_EQ(answer ? std::optional<std::string>() : answer.error(), c.error) << c.path;
        EXPECT_EQ(launcher_->asked, c.asked) << c.path;
    }
}

// A launcher that cannot start and one that starts but ends badly are worded differently. Exit
// code 4 becomes "exit status: 4", while a process ended by signal 9 has no exit code of its own
// and is described by the signal.
TEST_F(DataSources, LauncherFailuresHaveTheirOwnTexts) {
    write(folder_ / "a.txt");
    const json args{{"path", (folder_ / "a.txt").string()}};
    launcher_->answer = base::fail(base::ErrorKind::io, "No such file or directory");
    EXPECT_EQ(harness_.error("open_file_path", args), "Failed to open file: No such file or directory");
    EXPECT_EQ(harness_.error("show_in_finder", args),
              "Failed to reveal in the file manager: No such file or directory");
    launcher_->answer = base::process::ExitStatus{.exit_code = 4};
    EXPECT_EQ(harness_.error("open_file_path", args), "open exited with status exit status: 4");
    launcher_->answer = base::process::ExitStatus{.exit_code = -1, .term_signal = 9};
    EXPECT_EQ(harness_.error("show_in_finder", args), "the file manager exited with status signal: 9");
}

// A stored message lies three levels below the mail folder: address, folder, file. Then the path
// goes out as an event and the launcher stays unused.
TEST_F(DataSources, AStoredMailMessageOpensInTheMailView) {
    const fs::path message = root_ / "mail/a@x.org/INBOX/1.eml";
    write(message);
    write(root_ / "mail/a@x.org/2.eml");
    EXPECT_EQ(harness_.value("open_file_path", {{"path", message.string()}}), nullptr);
    EXPECT_TRUE(launcher_->asked.empty());
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(emitted_[0].first, "mail_message_opened");
    EXPECT_EQ(emitted_[0].second.dump(), R"({"address":"a@x.org","path":")" + message.string() + R"("})");

    EXPECT_EQ(harness_.value("open_file_path", {{"path", (root_ / "mail/a@x.org/2.eml").string()}}), nullptr);
    EXPECT_EQ(launcher_->asked.size(), 1u) << "two levels below the mail folder is an ordinary file";
}

TEST_F(DataSources, AnArchiveMemberOpensItsCopyAndRevealsItsArchive) {
    write(folder_ / "inside.txt", "member words");
    const fs::path archive = folder_ / "pack.zip";
    // The -C option stores the member as plain "inside.txt" with no folder in front, which is the
    // name the address below uses; -a picks the archive format from the .zip suffix.
    const auto packed = ok(base::process::run(
        {.program = "/usr/bin/bsdtar", .args = {"-a", "-cf", archive.string(), "-C", folder_.string(), "inside.txt"}}));
    ASSERT_TRUE(packed.success()) << packed.stderr_data;
    const std::string address = korvex::db::archive_members::address(archive, "inside.txt");

    EXPECT_EQ(harness_.value("open_file_path", {{"path", address}}), nullptr);
    ASSERT_EQ(launcher_->asked.size(), 1u);
    // inside.txt also lies in folder_, so the prefix is what proves that the extracted copy was
    // opened. What comes between prefix and file name is left open.
    EXPECT_TRUE(launcher_->asked[0].starts_with("open file://" + (root_ / "opened").string())) << launcher_->asked[0];
    EXPECT_TRUE(launcher_->asked[0].ends_with("/inside.txt"));

    EXPECT_EQ(harness_.value("show_in_finder", {{"path", address}}), nullptr);
    EXPECT_EQ(launcher_->asked.back(), "reveal " + archive.string());
    EXPECT_EQ(harness_.error("show_in_finder", {{"path", (folder_ / "gone").string()}}), "File does not exist");
}

// A bare # or ? would start a fragment or a query and cut the path short, and a bare % would read
// as an escape. Encoding goes byte by byte, so the two UTF-8 bytes C3 A9 become %C3%A9, while
// slashes stay as they are.
TEST(FileUri, BytesThatCouldMisleadAreEncoded) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/home/a/notes.txt", "file:///home/a/notes.txt"},
        {"/home/a/50% off #1?.txt", "file:///home/a/50%25%20off%20%231%3F.txt"},
        {"/tmp/r\xC3\xA9sum\xC3\xA9.pdf", "file:///tmp/r%C3%A9sum%C3%A9.pdf"},
        {"/tmp/a\nb", "file:///tmp/a%0Ab"},
    };
    for (const auto& [path, uri] : cases) EXPECT_EQ(velk_terminal::file_launcher::file_uri(path), uri);
}

}  // namespace
