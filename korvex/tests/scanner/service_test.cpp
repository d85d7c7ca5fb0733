/*
 * Runs the whole scanner service against a temporary tree and database and watches it from
 * outside. A test builds options from the fixture, starts the service and keeps the handle, whose
 * destruction stops it. What the service did is read from its events, from the file ids it sends,
 * from the rows in the database and, where nothing else shows it, from its log. Tests of retries
 * and volume checks put the service on a manual clock, while the waits of the tests themselves run
 * on real time.
 */
#include "korvex/scanner/service.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/file_store.hpp"
#include "korvex/scanner/never_read.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::scanner::config::DirectorySource;
using korvex::scanner::config::ScannerConfig;
using korvex::scanner::service::Complete;
using korvex::scanner::service::Error;
using korvex::scanner::service::Progress;
using korvex::scanner::service::ScannerEvent;
using korvex::scanner::service::ScannerHandle;
using korvex::scanner::service::ScannerOptions;
using velk_testing::ok;
using namespace std::chrono_literals;

// The stream is a temporary, closed at the end of its statement, so the text is on disk when this
// returns.
void write(const fs::path& path, std::string_view text = "words") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class ScannerServiceTest : public ::testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    fs::path db_path = temp.path() / "korvex.db";
    // Made canonical because rows are looked up by their exact path text, which would differ if
    // the temporary folder were reached through a link.
    fs::path tree = fs::canonical(temp.path()) / "tree";
    base::BroadcastSender<ScannerEvent> events = base::broadcast<ScannerEvent>(64);
    // Subscribed before any service starts, so that its first event cannot be missed. It also
    // keeps the events of an earlier start in the same test.
    base::BroadcastReceiver<ScannerEvent> seen = events.subscribe();
    // The service gets a copy of the sender and puts the ids of catalogued files on it; the tests
    // count them at the receiver.
    std::pair<base::Sender<std::string>, base::Receiver<std::string>> ids = base::unbounded_channel<std::string>();

    ScannerOptions options(std::optional<ScannerConfig> config) {
        ScannerOptions out;
        out.config = std::move(config);
        out.db_path = db_path;
        out.orchestrator = ids.first;
        out.events = events;
        // The mount table named here does not exist, so the mounts of the machine running the
        // tests play no part.
        out.volumes = korvex::places::Volumes({temp.path() / "media"}, temp.path() / "no-table");
        return out;
    }
    // Leaves tree as the only source of files: no volumes, no home folder, no discovery and no
    // pacing. Tests switch on just the part they are about.
    ScannerConfig quiet_config() {
        ScannerConfig config;
        config.rate_limit_files_per_sec = 0;
        config.read_volumes = false;
        config.read_home = false;
        config.enable_auto_discovery = false;
        config.scan_directories = {{tree, true, DirectorySource::user_added}};
        return config;
    }
    // Gives nothing when the wait runs out. It waits on the system clock even if the service runs
    // on a manual one.
    std::optional<ScannerEvent> next_event(std::chrono::milliseconds wait = 10s) {
        auto event = seen.recv_until(base::system_clock(), base::system_clock().now() + wait);
        if (!event) return std::nullopt;
        return *event;
    }
    // Counts ids up to the number wanted, with one deadline for all of them. It stops at that
    // number, so it does not show that no more came; for that, ask again with a short wait, as the
    // first test does.
    std::size_t ids_within(std::size_t wanted, std::chrono::milliseconds wait = 10s) {
        std::size_t got = 0;
        const auto deadline = base::system_clock().now() + wait;
        while (got < wanted && ids.second.recv_until(base::system_clock(), deadline)) ++got;
        return got;
    }
};

TEST_F(ScannerServiceTest, CataloguesTheRootsSaysCompleteThenReportsProgressAndFollowsChanges) {
    for (const char* name : {"a.txt", "b/c.md", "b/d.pdf"}) write(tree / name);
    // Four files are written but three ids are expected: what lies under node_modules is skipped.
    write(tree / "node_modules" / "x" / "skip.txt");
    auto handle = korvex::scanner::service::start_scanner_configured(options(quiet_config()));

    EXPECT_EQ(next_event(), ScannerEvent(Complete{})) << "no progress comes before Complete";
    EXPECT_EQ(ids_within(3), 3u);
    const auto progress = next_event(2s);
    ASSERT_TRUE(progress && std::holds_alternative<Progress>(*progress));

    write(tree / "b" / "new.txt");
    EXPECT_EQ(ids_within(1), 1u) << "the watcher brought the new file";
    // One new file gives one id, however many change notices its creation and writing caused.
    EXPECT_EQ(ids_within(1, 300ms), 0u);
}

TEST_F(ScannerServiceTest, AnAddedFolderIsSavedWatchedAndWalkedAndAnExistingRootOnlyWalked) {
    // The root is left empty, so each id must come from the added folder.
    fs::create_directories(tree);
    const fs::path added = fs::canonical(temp.path()) / "added";
    write(added / "one.txt");
    write(added / "two.txt");
    auto handle = korvex::scanner::service::start_scanner_configured(options(quiet_config()));
    ASSERT_EQ(next_event(), ScannerEvent(Complete{}));

    ok(handle.add_directory(added));
    EXPECT_EQ(ids_within(2), 2u);
    // The saved settings hold the added folder alone: the root passed in through the options is
    // not written to them.
    const auto saved = ok(ScannerConfig::load(korvex::scanner::config::config_path_for(db_path)));
    ASSERT_EQ(saved.scan_directories.size(), 1u);
    EXPECT_EQ(saved.scan_directories[0].path, added);

    // Adding the same folder again succeeds and leaves one entry in the settings, not two.
    ok(handle.add_directory(added));
    write(added / "three.txt");
    EXPECT_EQ(ids_within(1), 1u);
    EXPECT_EQ(ok(ScannerConfig::load(korvex::scanner::config::config_path_for(db_path))).scan_directories.size(), 1u);
}

TEST_F(ScannerServiceTest, TheFoldersAreWalkedOnTheBlockingPoolTheServiceIsGiven) {
    write(tree / "a.txt");
    auto start = options(quiet_config());
    // Its threads stay, so the count shows the walk ran on it.
    const auto blocking = std::make_shared<base::BlockingPool>(4, std::chrono::hours(1));
    start.blocking = blocking;
    auto handle = korvex::scanner::service::start_scanner_configured(std::move(start));
    ASSERT_EQ(next_event(), ScannerEvent(Complete{}));
    EXPECT_GE(blocking->thread_count(), 1u);
}

TEST_F(ScannerServiceTest, SettingsThatDoNotParseStopTheServiceWhichSaysWhyOnceAndRefusesCommands) {
    // With no config in the options, the service reads its settings from this path next to the
    // database.
    std::ofstream(korvex::scanner::config::config_path_for(db_path)) << "{ not json";
    auto handle = korvex::scanner::service::start_scanner_configured(options(std::nullopt));
    const auto event = next_event();
    ASSERT_TRUE(event && std::holds_alternative<Error>(*event));
    EXPECT_TRUE(std::get<Error>(*event).message.starts_with("Failed to parse config: ")) << std::get<Error>(*event).message;
    // The failure is told once as an event; after that it stays readable through start_failure.
    EXPECT_EQ(next_event(300ms), std::nullopt);
    EXPECT_EQ(handle.start_failure(), std::get<Error>(*event).message);

    base::Result<void> refused;
    // The service may still take a command for a moment after its error event, so the call is
    // repeated for about 2 seconds until it is refused. A new Result<void> counts as success,
    // which lets the loop begin.
    for (int i = 0; i < 100 && refused; ++i, std::this_thread::sleep_for(20ms)) refused = handle.add_directory(tree);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "scanner reactor is gone: channel closed");
}

// The database may be out of reach for a moment (another service's lock, a
// folder not there yet): the scanner says why, shows it, and starts once it can.
TEST_F(ScannerServiceTest, AStartThatFailsOnTheDatabaseIsTriedAgainAndShownUntilItHolds) {
    write(tree / "a.txt");
    const fs::path in_the_way = temp.path() / "later";
    // A plain file stands where the database's folder should be, so opening the database fails
    // until the file is replaced by a folder below.
    write(in_the_way);
    db_path = in_the_way / "korvex.db";
    base::ManualClock clock;
    auto start = options(quiet_config());
    // On this clock the wait before the next try ends only when the test moves it, so the failed
    // state holds while it is looked at.
    start.clock = &clock;
    auto handle = korvex::scanner::service::start_scanner_configured(std::move(start));

    const auto event = next_event();
    ASSERT_TRUE(event && std::holds_alternative<Error>(*event));
    EXPECT_TRUE(std::get<Error>(*event).message.starts_with("Failed to open DB: ")) << std::get<Error>(*event).message;
    EXPECT_EQ(handle.start_failure(), std::get<Error>(*event).message);
    ok(handle.add_directory(tree));  // kept for when the service runs

    fs::remove(in_the_way);
    fs::create_directories(in_the_way);
    // Other waits share the clock, so it is moved until the next try has run.
    std::optional<ScannerEvent> after;
    // Each turn moves the clock by the first retry delay and then gives the service 100 ms of real
    // time to try and report. After 100 turns without an event the test fails instead of hanging.
    for (int i = 0; i < 100 && !after; ++i) {
        clock.advance(korvex::stage::first_retry);
        after = next_event(100ms);
    }
    EXPECT_EQ(after, ScannerEvent(Complete{}));
    EXPECT_EQ(handle.start_failure(), std::nullopt);
    EXPECT_EQ(ids_within(1), 1u);
}

// A log that tests can wait on: the service's lines show what its loop did.
class LogLines {
public:
    // Replaces the log of the whole process, so it must exist before the service starts. The sink
    // is ready by then: its initialiser runs before this body.
    LogLines() { base::log::init("info", sink_); }
    // Puts back the log set up from the environment, so that later tests do not write into this
    // sink.
    ~LogLines() { base::log::init_from_env(); }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    // Polls for about 5 seconds, and each time searches all lines kept so far. A line logged
    // before the call counts too, so the text must be one that only the awaited step writes.
    bool wait_for(std::string_view text) {
        for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms)) {
            for (const auto& line : sink_->last_formatted()) {
                if (line.find(text) != std::string::npos) return true;
            }
        }
        return false;
    }

private:
    // The ring keeps the last 4096 lines; older ones drop out and can no longer be found.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
};

// Opens a connection of its own, so it can be called while the service runs. The path must match
// the stored text exactly.
std::size_t rows_at(const fs::path& db_path, const fs::path& path) {
    auto db = ok(korvex::db::open_sync(db_path));
    return static_cast<std::size_t>(
        ok(db.query_row<std::int64_t>("SELECT count(*) FROM files WHERE path = ?1", path.string())).value());
}

// A start after a stop finds each file rewritten or added meanwhile, and
// sends nothing for the files left alone, a link among them.
TEST_F(ScannerServiceTest, AStartFindsWhatWasRewrittenOrAddedWhileStopped) {
    write(tree / "kept.txt", "kept");
    write(tree / "rewritten.txt", "before");
    write(tree / "deep" / "er" / "kept.md", "kept too");
    fs::create_symlink(tree / "kept.txt", tree / "link.txt");
    {
        // The inner scope ends the handle and with it the first run, so the changes below are made
        // while nothing watches. Its four ids are the three files and the link, which counts as an
        // entry of its own.
        auto handle = korvex::scanner::service::start_scanner_configured(options(quiet_config()));
        ASSERT_EQ(next_event(), ScannerEvent(Complete{}));
        ASSERT_EQ(ids_within(4), 4u);
    }
    // The first run's last figures may still wait here; the second's come next.
    while (next_event(0ms)) {
    }
    // The new text is 17 bytes long and the old one 6, so the size changes too. The end of the
    // test expects 17 in the row, which shows that the row itself was updated.
    write(tree / "rewritten.txt", "after, and longer");
    write(tree / "deep" / "added.txt", "new");
    auto handle = korvex::scanner::service::start_scanner_configured(options(quiet_config()));
    EXPECT_EQ(next_event(), ScannerEvent(Complete{}));
    // Collects until 2 seconds pass without an id, so ids sent for untouched files would end up
    // here and break the comparison.
    std::vector<std::string> sent;
    while (auto id = ids.second.recv_until(base::system_clock(), base::system_clock().now() + 2s)) sent.push_back(*id);
    auto db = ok(korvex::db::open_sync(db_path));
    std::vector<std::string> expected;
    for (const auto& name : {"rewritten.txt", "deep/added.txt"})
        expected.push_back(ok(db.query_row<std::string>("SELECT id FROM files WHERE path = ?1", (tree / name).string()))
                               .value_or("(no row)"));
    // The order in which files are catalogued is not fixed, so both lists are sorted before they
    // are compared.
    std::ranges::sort(sent);
    std::ranges::sort(expected);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT size_bytes FROM files WHERE path = ?1",
                                            (tree / "rewritten.txt").string())),
              17);
}

TEST_F(ScannerServiceTest, StartForgetsRowsTheRulesNowExclude) {
    korvex_testing::EngineRows rows;
    // Points the fixture at the database that already has rows; it must be set before options()
    // copies the path.
    db_path = rows.db_path;
    write(tree / "kept.txt");
    rows.file((tree / "kept.txt").string());
    rows.file((tree / "setup.exe").string());
    auto handle = korvex::scanner::service::start_scanner_configured(options(quiet_config()));
    ASSERT_EQ(next_event(), ScannerEvent(Complete{}));
    EXPECT_EQ(rows_at(db_path, tree / "setup.exe"), 0u);
    EXPECT_EQ(rows_at(db_path, tree / "kept.txt"), 1u);
}

// A start after one with the same path rules and no never-read place looks
// again only at what lies on disk; a change of rules or a place held still
// forgets by the rules. Each row is added between the two starts, as if the
// first start's filter had let it through, its file on disk.
TEST_F(ScannerServiceTest, AnUnchangedStartForgetsByWhatLiesOnDiskAndAChangedOneByTheRulesToo) {
    // A case names the row put in between the two starts, what else changes meanwhile, and whether
    // the second start must drop the row.
    struct Case {
        const char* name;
        fs::path row;
        bool rules_changed;
        bool place_held;
        bool forgotten;
    };
    const fs::path held = tree / "held";
    const fs::path organised = tree / "organised";
    // The first two cases share a row that the rules exclude. With the stored digest unchanged it
    // stays, because its file is on disk; with another digest the rules are applied to it again
    // and it goes.
    const std::vector<Case> cases{
        {"rules as at the last pass", tree / "setup.exe", false, false, false},
        {"rules changed since", tree / "setup.exe", true, false, true},
        {"a never-read place held", held / "notes.txt", false, true, true},
        {"a folder the organiser marked since", organised / "a.txt", false, false, true},
    };
    write(tree / "kept.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvex_testing::EngineRows rows;
        db_path = rows.db_path;
        // Each start listens afresh: the start before may have sent progress
        // after its Complete, which is not this start's.
        const auto start = [&] {
            auto heard = events.subscribe();
            auto handle = korvex::scanner::service::start_scanner_configured(options(quiet_config()));
            const auto event = heard.recv_until(base::system_clock(), base::system_clock().now() + 10s);
            ASSERT_TRUE(event.has_value());
            ASSERT_EQ(ScannerEvent(*event), ScannerEvent(Complete{}));
        };
        // The case before may have left this folder with files in it, and the first start must not
        // see them.
        fs::remove_all(organised);
        start();
        // The first start has stored a digest of its forgetting rules. The second compares against
        // it, and the last check of the case uses it as well.
        const auto digest = ok(korvex::db::file_store::FileStore(rows.db).forgetting_rules());
        ASSERT_TRUE(digest.has_value());
        // The row is filed under the current device, as one catalogued by this machine would be.
        const auto device = ok(rows.db.query_row<std::string>("SELECT id FROM devices WHERE is_current = 1"));
        write(c.row);
        rows.file(c.row.string(), 100, 1000, device);
        // Any other digest stands for changed rules. The second start stores its own again, so the
        // check at the end expects the first start's value here too. The doubled quote is SQL's
        // way of writing one.
        if (c.rules_changed) ok(rows.db.execute("UPDATE forgetting_rules SET digest = 'an older build''s rules'"));
        // Set only now, so that the first start runs without a held place and leaves a digest.
        if (c.place_held) korvex::scanner::never_read::set({held});
        write(organised / ".velk-library");
        // Only the case whose row lies in this folder keeps the marker; for the others the folder
        // is left there without it.
        if (c.row.parent_path() != organised) fs::remove(organised / ".velk-library");
        start();
        // The places are shared by the whole process, so they are emptied before the next case
        // makes its first start.
        korvex::scanner::never_read::set({});
        EXPECT_EQ(rows_at(db_path, c.row), c.forgotten ? 0u : 1u);
        EXPECT_EQ(rows_at(db_path, tree / "kept.txt"), 1u);
        // A start under a held place leaves no digest, so the next start matches every path again.
        EXPECT_EQ(ok(korvex::db::file_store::FileStore(rows.db).forgetting_rules()),
                  c.place_held ? std::nullopt : digest);
    }
}

TEST_F(ScannerServiceTest, VolumesAreReadWhenMountedAndKeptWhenUnmounted) {
    const fs::path media = fs::canonical(temp.path()) / "media" / "ann";
    const fs::path disk = media / "Disk";
    write(disk / "trip.txt");
    write(disk / "photos" / "list.md");
    const fs::path table = temp.path() / "mountinfo";
    // Writes the table aside and renames it over the old one, so the service reads either the old
    // table or the new, never half of one. Nothing is really mounted: the disk folder stays where
    // it is, and only its line in the table comes and goes.
    const auto mount = [&](bool mounted) {
        std::ofstream(temp.path() / "mountinfo.new")
            << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
            << (mounted ? "50 22 8:9 / " + disk.string() + " rw - ext4 /dev/sdz rw\n" : "");
        fs::rename(temp.path() / "mountinfo.new", table);
    };
    mount(true);
    LogLines log;
    base::ManualClock clock;
    auto config = quiet_config();
    // With no roots left, ids can come only from the volume.
    config.scan_directories.clear();
    config.read_volumes = true;
    auto start = options(config);
    start.volumes = korvex::places::Volumes({media}, table);
    // The checks after the first come only when the test moves this clock by one period.
    start.clock = &clock;
    auto handle = korvex::scanner::service::start_scanner_configured(std::move(start));

    EXPECT_EQ(next_event(), ScannerEvent(Complete{}));
    EXPECT_EQ(ids_within(2), 2u) << "the first check comes at once";

    mount(false);
    clock.advance(korvex::scanner::service::volume_period);
    // Waiting for the line makes sure that the check has run before the rows are looked at. The
    // path is formatted with {:?} because the log writes it quoted and escaped.
    ASSERT_TRUE(log.wait_for("Volume unmounted, its files kept: " + fmt::format("{:?}", disk.string())));
    EXPECT_EQ(rows_at(db_path, disk / "trip.txt"), 1u);

    // Written while the table does not list the volume, so its id is due only after the next mount
    // and check.
    write(disk / "later.txt");
    mount(true);
    clock.advance(korvex::scanner::service::volume_period);
    EXPECT_EQ(ids_within(1), 1u) << "mounted again, the volume is read again";
}

TEST_F(ScannerServiceTest, TheRestOfTheHomeFolderIsReadOnceWithoutRootsOrClones) {
    const fs::path home = fs::canonical(temp.path()) / "home";
    write(home / "Documents" / "a.txt");
    write(home / "notes.txt");
    write(home / "clone" / "code.txt");
    // The .git folder is what makes this a clone; without it code.txt would be read like
    // notes.txt.
    fs::create_directories(home / "clone" / ".git");
    LogLines log;
    auto config = quiet_config();
    // Documents is a root inside the home folder, so its file comes from the walk of the roots and
    // must not be read a second time with the rest.
    config.scan_directories = {{home / "Documents", true, DirectorySource::user_added}};
    config.read_home = true;
    auto start = options(config);
    start.home = home;
    auto handle = korvex::scanner::service::start_scanner_configured(std::move(start));

    EXPECT_EQ(ids_within(2), 2u);
    // One file, since the rest of the home folder leaves out both Documents and the clone: a.txt
    // and notes.txt make the two ids above, and only notes.txt counts here.
    ASSERT_TRUE(log.wait_for("Read the rest of " + fmt::format("{:?}", home.string()) + ": 1 files"));
    EXPECT_EQ(rows_at(db_path, home / "notes.txt"), 1u);
    EXPECT_EQ(rows_at(db_path, home / "clone" / "code.txt"), 0u);
}

TEST_F(ScannerServiceTest, DroppingTheLastHandleShutsTheServiceDownInOrder) {
    write(tree / "a.txt");
    LogLines log;
    {
        auto handle = korvex::scanner::service::start_scanner_configured(options(quiet_config()));
        // A second handle on the same service; the shutdown begins when the last of the two is
        // gone.
        const ScannerHandle copy = handle;
        ASSERT_EQ(next_event(), ScannerEvent(Complete{}));
        ASSERT_EQ(ids_within(1), 1u);
    }
    // Taken straight after the scope without waiting, so the whole shutdown must be over when the
    // last handle's destructor returns.
    const auto lines = log.lines();
    std::size_t at = 0;
    for (const std::string step : {"Shutting down Scanner service", "Stopping file watcher", "Validator shutting down",
                                   "Cataloger shutting down", "Cataloger finished: 1 indexed, 0 validated",
                                   "Scanner service shut down successfully"}) {
        // Each search begins at the line found for the step before, so the steps must appear in
        // this order, though other lines may stand between them.
        const auto found = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
                                        [&](const std::string& line) { return line.find(step) != std::string::npos; });
        ASSERT_NE(found, lines.end()) << step;
        at = static_cast<std::size_t>(found - lines.begin());
    }
}

}  // namespace
