/*
 * Tests how files on disk become rows of `files`, at three levels that share one temporary tree
 * and database. Single items go through process_work_item on the fixture's store, usually after
 * hashes_before_writing has read what changed. Whole batches go through process_batch, which
 * hashes, writes in one transaction and reports outcomes in item order. The Cataloger worker takes
 * items from a channel, forms batches and sends the written ids on. Time comes from the fixture's
 * `now` or a manual clock, and cost is measured in traced SQL statements and bytes written.
 */
#include "korvex/scanner/cataloger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sqlite3.h>

#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "git_repos.hpp"
#include "korvex/db/database.hpp"
#include "korvex/scanner/skipped.hpp"
#include "korvex/scanner/watched.hpp"
#include "korvex/search/store.hpp"
#include "velk_testing/engine_rows.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::scanner::cataloger::Cataloger;
using korvex::scanner::cataloger::Hashes;
using korvex::scanner::cataloger::ItemResult;
using korvex::scanner::cataloger::Options;
using korvex::scanner::cataloger::Surroundings;
using korvex::db::error_handling::ErrorKind;
using korvex::db::error_handling::ProcessingError;
using korvex::scanner::service::Metrics;
using korvex::db::file_store::FileStore;
using korvex::scanner::types::FileOperation;
using korvex::scanner::types::FileWorkItem;
using korvex_testing::ok;
namespace cataloger = korvex::scanner::cataloger;
namespace skipped = korvex::scanner::skipped;

// The fixture's starting clock, in Unix seconds. File times are set relative to it, so whether a
// file looks past or future does not depend on when the tests run.
constexpr std::int64_t fixed_now = 1'800'000'000;

// The name index's expression for the entries that may hold the term, as search looks it up.
std::string trigrams_of(const std::string& term) {
    // A span over the single term, so no copy is made. value() throws if the term yields no query,
    // which fails the test at once.
    return korvex::search::store::name_trigram_query(std::span(&term, 1)).value();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// bytes are on disk for the next call. Writing also moves the modified time to the real clock, so
// set_mtime has to come after it.
void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Nanoseconds are set to zero, so the time read back is exactly the whole second that the row
// stores. A failed ASSERT ends this helper and marks the test failed, but the caller goes on.
void set_mtime(const fs::path& path, std::int64_t unix_secs) {
    const timespec times[2] = {{unix_secs, 0}, {unix_secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The written id of an item that must have succeeded.
std::optional<std::string> done(const ItemResult& result) {
    // Thrown because an ASSERT cannot be used in a function that returns a value; the test
    // framework reports the exception as a failure. A success holding nullopt is passed through:
    // the item was handled but nothing was written that has an id to send.
    if (!result) throw std::runtime_error(result.error().message);
    return *result;
}

// EngineRows is a base and not a field, so its temp, db and db_path exist before the fields below
// are initialised from them. Its file() inserts a row; the fixture's own file() writes to disk and
// hides it.
class CatalogerTest : public ::testing::Test, protected korvex_testing::EngineRows {
protected:
    fs::path tree = temp.path() / "tree";
    // Both the surroundings and the store read this through `this` when they need the time, so
    // assigning to it moves the clock for both.
    std::int64_t now = fixed_now;
    // The media folder and the mount table are paths in the temporary folder, so the machine's own
    // mounts do not decide the outcome. A path under "media" counts as lying on a volume that may
    // be away.
    Surroundings surroundings{korvex::places::Volumes({temp.path() / "media"}, temp.path() / "no-mount-table"),
                              [this] { return now; }};
    // Serves the single-item tests on the fixture's connection. process_batch is given a path or a
    // connection of its own, and its commits are then read back through db.
    FileStore store{db, [this] { return now; }};

    // A file of the tree, last modified a day before "now".
    fs::path file(const std::string& name, std::string_view bytes = "some words") {
        const fs::path path = tree / name;
        write(path, bytes);
        set_mtime(path, fixed_now - 86'400);
        return path;
    }
    // Without hashes given, an item that needs one is hashed while it is being processed. Tests of
    // the two-step way pass the map from hashes_before_writing.
    ItemResult run(const FileWorkItem& item, const Hashes& hashes = {}) {
        return cataloger::process_work_item(store, item, hashes, surroundings);
    }
    ItemResult index(const fs::path& path) { return run({path, 0, FileOperation::index}); }
    ItemResult validate(const fs::path& path) { return run({path, 0, FileOperation::validate}); }

    // Tells three cases apart: "(no row)" when the path has none, nullopt when the column is null,
    // and otherwise the value as text, so numbers compare with std::to_string. The path is looked
    // up in its valid UTF-8 form.
    std::optional<std::string> column(std::string_view name, const fs::path& path) {
        auto row = ok(db.query_row<std::optional<std::string>>(
            "SELECT CAST(" + std::string(name) + " AS TEXT) FROM files WHERE path = ?1",
            base::to_valid_utf8(path.native())));
        if (!row) return std::string("(no row)");
        return *row;
    }
    bool has_row(const fs::path& path) { return column("id", path) != "(no row)"; }
};

// The name is stored as it is, the extension in lower case without its dot, and a leading dot
// makes the file hidden: "Report.PDF" gives "pdf" and 0, ".notes.txt" gives "txt" and 1.
TEST_F(CatalogerTest, IndexRecordsTheFileAsTheDiskShowsIt) {
    struct Case {
        std::string name;
        std::string filename;  // as stored
        std::string extension;
        std::string hidden;
    };
    const std::vector<Case> cases = {
        {"Report.PDF", "Report.PDF", "pdf", "0"},
        {".notes.txt", ".notes.txt", "txt", "1"},
        {"two\nlines.txt", "two\nlines.txt", "txt", "0"},
        {"caf\xef\xbf\xbd.txt", "caf\xef\xbf\xbd.txt", "txt", "0"},  // U+FFFD is a name like any other
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = file(c.name, "contents of " + c.name);
        const auto id = done(index(path));
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(column("id", path), *id);
        EXPECT_EQ(column("filename", path), c.filename);
        EXPECT_EQ(column("parent_dir", path), tree.string());
        EXPECT_EQ(column("file_extension", path).value_or(""), c.extension);
        EXPECT_EQ(column("is_hidden", path), c.hidden);
        EXPECT_EQ(column("size_bytes", path), std::to_string(fs::file_size(path)));
        // file() set this time a day before the clock, so it is stored unaltered; a time ahead of
        // the clock is treated differently.
        EXPECT_EQ(column("modified_at", path), std::to_string(fixed_now - 86'400));
        EXPECT_EQ(column("content_hash", path), base::blake3_hex("contents of " + c.name));
    }
}

// Links are built in the tree, one watched folder, and lead to a file in it,
// out of it, through a chain out of it, nowhere, or into a second watched
// folder. Every operation meets them, with a row from before (what an older
// version catalogued and read) and without.
TEST_F(CatalogerTest, ALinkIsCataloguedOnlyWhenItLeadsIntoAWatchedFolder) {
    const fs::path outside = temp.path() / "outside";
    const fs::path other_root = temp.path() / "other-root";
    write(outside / "shadow", "root:secret-hash:19000");
    write(other_root / "shared.txt", "shared words");
    const fs::path inside = file("real.txt", "real words");
    fs::create_symlink(inside, tree / "in.txt");
    fs::create_symlink(outside / "shadow", tree / "out.txt");
    fs::create_symlink(outside / "shadow", tree / "hop");
    fs::create_symlink(tree / "hop", tree / "chain.txt");
    fs::create_symlink(tree / "missing.txt", tree / "dangling.txt");
    fs::create_symlink(other_root / "shared.txt", tree / "other.txt");
    // A folder counts as watched for as long as its Hold lives, so both last to the end of the
    // test. "outside" has none, which is what makes links into it lead out.
    const korvex::scanner::watched::Hold watching_tree(tree);
    const korvex::scanner::watched::Hold watching_other(other_root);

    struct Case {
        std::string name;
        std::optional<std::string_view> reason;  // none: catalogued with its target's bytes
        std::string target_bytes;
    };
    const std::vector<Case> cases = {
        {"in.txt", std::nullopt, "real words"},
        {"other.txt", std::nullopt, "shared words"},
        {"out.txt", skipped::link_leads_outside, ""},
        {"chain.txt", skipped::link_leads_outside, ""},
        {"dangling.txt", skipped::link_leads_nowhere, ""},
    };
    // Three operations, with and without a row, over five links: thirty rounds, each checked
    // alike.
    for (const auto operation : {FileOperation::index, FileOperation::reindex, FileOperation::validate}) {
        for (const bool known : {false, true}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(fmt::format("{} {} {}", c.name, to_string(operation), known ? "with a row" : "new"));
                const fs::path link = tree / c.name;
                // Emptied each round; a row left by the round before would turn a "new" link into
                // a known one.
                ok(db.execute("DELETE FROM files"));
                if (known) EngineRows::file(link.string(), 5);
                const FileWorkItem item{link, 0, operation};
                const Hashes hashes = cataloger::hashes_before_writing(store, std::span(&item, 1), surroundings);
                const auto result = run(item, hashes);
                ASSERT_TRUE(result.has_value()) << result.error().message;
                if (c.reason) {
                    EXPECT_FALSE(hashes.contains(link)) << "never read, not even to be hashed";
                    EXPECT_FALSE(has_row(link));
                    // A link that is refused comes by six times in this test and must still be
                    // listed once, under its own reason.
                    EXPECT_EQ(std::ranges::count(skipped::list(), skipped::Skip{link, std::string(*c.reason)}), 1);
                } else if (operation != FileOperation::validate || known) {
                    // The hash is that of the target's bytes, though the row carries the link's
                    // path. Validating a link that has no row is the one combination not checked
                    // here.
                    EXPECT_EQ(column("content_hash", link), base::blake3_hex(c.target_bytes));
                }
            }
        }
    }
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM files WHERE content_hash = ?1",
                                            base::blake3_hex("root:secret-hash:19000"))),
              0);
}

// A name that is not UTF-8 has no text form of its own: shown with U+FFFD it
// would be the name of the file beside it, which must keep its own row.
TEST_F(CatalogerTest, ANameThatIsNotUtf8IsNeverCataloguedNorTakenForItsShownForm) {
    // The lone byte e9 is not valid UTF-8. Replaced by U+FFFD, written as the bytes ef bf bd, the
    // name becomes exactly that of the second file, so a lookup by shown form would hit the wrong
    // row.
    const fs::path invalid = file("caf\xe9.txt", "contents A");
    const fs::path replaced = file("caf\xef\xbf\xbd.txt", "contents B");
    const auto id = done(index(replaced));
    ASSERT_TRUE(id.has_value());
    for (const auto operation : {FileOperation::index, FileOperation::reindex, FileOperation::validate}) {
        SCOPED_TRACE(to_string(operation));
        const FileWorkItem item{invalid, 0, operation};
        const Hashes hashes = cataloger::hashes_before_writing(store, std::span(&item, 1), surroundings);
        EXPECT_TRUE(hashes.empty());
        // Skipping is a success without an id, not an error, so the item is not tried again.
        EXPECT_EQ(done(run(item, hashes)), std::nullopt);
        EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM files")), 1);
        EXPECT_EQ(column("id", replaced), id);
        EXPECT_EQ(column("content_hash", replaced), base::blake3_hex("contents B"));
    }
    EXPECT_EQ(std::ranges::count(skipped::list(), skipped::Skip{invalid, std::string(skipped::name_not_utf8)}), 1);
    fs::remove(invalid);
    // Validating a vanished file deletes its row. Here the path as text names the neighbour's row,
    // so acting on it would delete a file that is still there.
    EXPECT_EQ(done(validate(invalid)), std::nullopt);
    EXPECT_EQ(column("id", replaced), id) << "a gone file's shown form deletes nothing";
}

// An index of a file whose size and time match its row writes nothing and gives no id. After a
// rewrite the row is replaced under the same id, which other tables such as file_content use to
// refer to the file.
TEST_F(CatalogerTest, AnUnchangedFileIsNotWrittenAgainAndAChangedOneKeepsItsId) {
    const fs::path path = file("a.txt", "first");
    const auto id = done(index(path));
    EXPECT_EQ(done(index(path)), std::nullopt);

    write(path, "second, longer");
    set_mtime(path, fixed_now - 10);
    EXPECT_EQ(done(index(path)), id);
    EXPECT_EQ(column("content_hash", path), base::blake3_hex("second, longer"));
}

// A modified time ahead of the clock is stored as the clock's time. As long as it stays ahead, the
// difference between disk and row is not taken for a change; otherwise each pass would read the
// file again.
TEST_F(CatalogerTest, AFutureModifiedTimeIsRecordedAsNowAndReadOnceMoreWhenTheClockPassesIt) {
    const fs::path path = file("from-a-wrong-camera-clock.jpg");
    set_mtime(path, fixed_now + 1000);
    ASSERT_TRUE(done(index(path)).has_value());
    EXPECT_EQ(column("modified_at", path), std::to_string(fixed_now));

    now = fixed_now + 500;  // still ahead: the file cannot have been written since
    EXPECT_EQ(done(index(path)), std::nullopt);
    EXPECT_EQ(done(validate(path)), std::nullopt);
    EXPECT_EQ(column("modified_at", path), std::to_string(fixed_now));

    // The clock is now past the file's time, so the stored fixed_now and the true fixed_now + 1000
    // count as a difference. The file is written once more with its true time, and the pass after
    // that finds the two equal.
    now = fixed_now + 2000;
    EXPECT_TRUE(done(index(path)).has_value());
    EXPECT_EQ(column("modified_at", path), std::to_string(fixed_now + 1000));
    EXPECT_EQ(done(index(path)), std::nullopt);
}

TEST_F(CatalogerTest, ValidateDeletesOnlyWhatIsSurelyGone) {
    fs::create_directories(tree);
    // The link points to itself, so looking up anything beneath it fails with a loop error. That
    // does not show that the file is gone, so the row must stay and the item must fail.
    fs::create_directory_symlink(tree / "loop", tree / "loop");
    const fs::path loop = tree / "loop" / "in-a-loop.txt";
    const fs::path plain = file("plain.txt");
    const fs::path away = temp.path() / "media" / "usb" / "trip.jpg";
    write(away, "x");
    struct Case {
        std::string what;
        fs::path path;
        std::optional<ErrorKind> error;
        bool row_kept;
    };
    // A missing name and a path that runs through a plain file both prove that nothing is there,
    // so the row goes. A file missing from a volume that may be unplugged proves nothing: its row
    // stays, and that is no error.
    const std::vector<Case> cases = {
        {"vanished", tree / "gone.txt", std::nullopt, false},
        {"under a file", plain / "inner.txt", std::nullopt, false},
        {"link loop", loop, ErrorKind::unknown, true},
        {"volume away", away, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The row is inserted directly, since most of these paths could not be indexed from disk.
        EngineRows::file(base::to_valid_utf8(c.path.native()), 5);
        // The file goes but its folder stays, as a mount point does when nothing is mounted on it.
        if (c.what == "volume away") fs::remove(away);
        const auto result = validate(c.path);
        ASSERT_EQ(result.has_value(), !c.error) << (result ? "" : result.error().message);
        if (c.error) {
            EXPECT_EQ(result.error().kind, *c.error);
        } else {
            EXPECT_EQ(*result, std::nullopt);
        }
        EXPECT_EQ(has_row(c.path), c.row_kept);
    }
}

TEST_F(CatalogerTest, ValidateStampsAnUnchangedFileAndReindexesAMovedOne) {
    const fs::path still = file("still.txt", "same");
    const fs::path moved = file("moved.txt", "old");
    done(index(still));
    const auto id = done(index(moved));
    // Set far back, so that a stamp made by validate can be told from the one index left.
    ok(db.execute("UPDATE files SET last_scanned_at = 1"));
    write(moved, "new bytes");
    set_mtime(moved, fixed_now - 5);
    now = fixed_now + 60;

    // Validate on an unchanged file only renews last_scanned_at and gives no id. When size or time
    // differ from the row it does the work of an index, and gives the id the row already had.
    const std::vector<FileWorkItem> items = {{still, 0, FileOperation::validate}, {moved, 0, FileOperation::validate}};
    const Hashes hashes = cataloger::hashes_before_writing(store, items, surroundings);
    EXPECT_FALSE(hashes.contains(still));
    ASSERT_TRUE(hashes.contains(moved)) << "a moved file is hashed before the write lock";

    EXPECT_EQ(done(run(items[0], hashes)), std::nullopt);
    EXPECT_EQ(column("last_scanned_at", still), std::to_string(fixed_now + 60));
    EXPECT_EQ(done(run(items[1], hashes)), id);
    EXPECT_EQ(column("content_hash", moved), base::blake3_hex("new bytes"));
    // Neither on disk nor in the table: there is nothing to delete and nothing to report.
    EXPECT_EQ(done(validate(tree / "never-catalogued.txt")), std::nullopt);
}

// A reindex that finds the file gone fails and leaves the old row, with the hash of "v1", as it
// was. Removing rows is the part of validate, which first makes sure that the file is really gone.
TEST_F(CatalogerTest, AFileThatVanishesBetweenHashAndWriteFailsAsNotFoundAndKeepsItsRow) {
    const fs::path path = file("doomed.txt", "v1");
    done(index(path));
    write(path, "v2");
    set_mtime(path, fixed_now - 3);
    const FileWorkItem item{path, 0, FileOperation::reindex};
    const Hashes hashes = cataloger::hashes_before_writing(store, std::span(&item, 1), surroundings);
    ASSERT_TRUE(hashes.contains(path));
    fs::remove(path);

    const auto result = run(item, hashes);
    ASSERT_FALSE(result.has_value());
    // Permanent, because trying again would not bring the file back.
    EXPECT_EQ(result.error().kind, ErrorKind::permanent);
    EXPECT_EQ(column("content_hash", path), base::blake3_hex("v1"));
}

// The map holds the hash of the 5 bytes "draft", but at the write the file has 18 bytes and
// another time. Storing the hash from the map would pair the new size with the old content, so it
// must be dropped.
TEST_F(CatalogerTest, AFileRewrittenBetweenHashAndWriteIsHashedAgain) {
    const fs::path path = file("busy.txt", "draft");
    const FileWorkItem item{path, 0, FileOperation::index};
    const Hashes hashes = cataloger::hashes_before_writing(store, std::span(&item, 1), surroundings);
    write(path, "final text, longer");
    set_mtime(path, fixed_now - 2);

    ASSERT_TRUE(done(run(item, hashes)).has_value());
    EXPECT_EQ(column("content_hash", path), base::blake3_hex("final text, longer"));
}

// Both entries still get rows, with a null content_hash, so they can be found by name. A null hash
// must also not make them look changed or failed.
TEST_F(CatalogerTest, EntriesThatCannotBeHashedAreRecordedWithoutAHash) {
    fs::create_directories(tree);
    const fs::path fifo = tree / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge = tree / "disk.img";
    {
        std::ofstream(huge).put('\0');
        // One byte over the limit, the smallest size that is no longer hashed.
        fs::resize_file(huge, cataloger::max_hashed_size + 1);  // sparse: takes no room
    }
    const std::vector<FileWorkItem> items = {{fifo, 0, FileOperation::index}, {huge, 0, FileOperation::index}};
    EXPECT_TRUE(cataloger::hashes_before_writing(store, items, surroundings).empty());

    ASSERT_TRUE(done(index(fifo)).has_value());  // never opened: a FIFO would block the read
    EXPECT_EQ(column("size_bytes", fifo), "0");
    EXPECT_EQ(column("content_hash", fifo), std::nullopt);
    ASSERT_TRUE(done(index(huge)).has_value());
    EXPECT_EQ(column("size_bytes", huge), std::to_string(cataloger::max_hashed_size + 1));
    EXPECT_EQ(column("content_hash", huge), std::nullopt);
}

TEST_F(CatalogerTest, FilesOfPublicRepositoriesAreNeverCatalogued) {
    // Lives for the whole test, as the repositories are made and looked up while it does.
    korvex::testing::Libgit2 libgit2;
    // The remote's address decides: a repository whose remote is on a public hosting service is
    // kept out, while one on another host is catalogued with that address in repo_url.
    korvex::testing::make_repo(tree / "public", "git@github.com:someone/tool.git");
    korvex::testing::make_repo(tree / "private", "ssh://git@git.example.org/team/notes.git");
    const fs::path open_source = file("public/README.md");
    const fs::path own = file("private/plan.md");

    EXPECT_EQ(done(index(open_source)), std::nullopt);
    EXPECT_FALSE(has_row(open_source));
    ASSERT_TRUE(done(index(own)).has_value());
    EXPECT_EQ(column("repo_url", own), "ssh://git@git.example.org/team/notes.git");

    // A batch makes its rows before the write: the same files are kept out.
    ok(db.execute("DELETE FROM files"));
    // Two folders below the repository's root, so the lookup has to climb from the file's folder
    // to find the repository it belongs to.
    const fs::path nested = file("public/docs/guide.md");
    const std::vector<FileWorkItem> items = {
        {open_source, 0, FileOperation::index}, {own, 0, FileOperation::index}, {nested, 0, FileOperation::index}};
    // No metrics are given: counting is optional for a batch.
    const auto batch = ok(cataloger::process_batch(db_path, items, surroundings, nullptr));
    // Only the private file's row was written, though three items went in; the other two are
    // skipped without failing the batch.
    EXPECT_EQ(batch.written.size(), 1u);
    EXPECT_FALSE(has_row(open_source));
    EXPECT_FALSE(has_row(nested));
    EXPECT_EQ(column("repo_url", own), "ssh://git@git.example.org/team/notes.git");
}

// Until the commit, a success is only provisional. With the batch lost, /a and /b count as
// transient errors, while /c keeps the permanent error it had of its own. With it committed, the
// same outcomes count as one indexed, one validated and one permanent.
TEST_F(CatalogerTest, AnUncommittedBatchCountsItsSuccessesAsTransientErrors) {
    const std::vector<FileWorkItem> items = {
        {"/a", 0, FileOperation::index}, {"/b", 0, FileOperation::validate}, {"/c", 0, FileOperation::index}};
    // Outcomes and sizes run parallel to the items. The validated item has no id and is still a
    // success.
    const std::vector<ItemResult> outcomes = {std::optional<std::string>("id-a"), std::optional<std::string>(),
                                              std::unexpected(ProcessingError{"not found", ErrorKind::permanent})};
    // /a is not on disk: its bytes are the size its row was written with.
    const std::vector<std::optional<std::uint64_t>> sizes = {7, std::nullopt, std::nullopt};
    Metrics lost;
    cataloger::record_batch(lost, items, outcomes, sizes, false);
    EXPECT_EQ(lost.transient_errors, 2u);
    EXPECT_EQ(lost.permanent_errors, 1u);
    EXPECT_EQ(lost.files_indexed + lost.files_validated, 0u);

    Metrics kept;
    cataloger::record_batch(kept, items, outcomes, sizes, true);
    EXPECT_EQ(kept.files_indexed, 1u);
    // The 7 bytes come from the sizes passed in, so nothing is looked up on disk for the count.
    EXPECT_EQ(kept.bytes_indexed, 7u);
    EXPECT_EQ(kept.files_validated, 1u);
    EXPECT_EQ(kept.permanent_errors, 1u);
    EXPECT_EQ(kept.transient_errors, 0u);
}

TEST_F(CatalogerTest, TheWorkerWritesBatchesSendsTheWrittenIdsInOrderAndRetriesByKind) {
    std::ostringstream log;
    // Sends the log into the local stream, so the retry messages can be checked at the end.
    base::log::init("warn", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    std::vector<fs::path> paths;
    for (int i = 0; i < 2500; ++i) paths.push_back(file(fmt::format("d{}/f{}.txt", i % 7, i), std::to_string(i)));
    fs::create_directory_symlink(tree / "loop", tree / "loop");
    // A path through a link to itself fails with an unknown error each time, so it is retried and
    // then given up.
    const fs::path loop = tree / "loop" / "in-a-loop.txt";

    auto [work, work_rx] = base::unbounded_channel<FileWorkItem>();
    auto [ids, ids_rx] = base::unbounded_channel<std::string>();
    auto metrics = std::make_shared<Metrics>();
    // The 0 means no pacing: items are taken as fast as they come.
    Cataloger cataloger(std::move(work_rx), Options{db_path, 0, surroundings}, metrics, ids);
    cataloger.start();
    for (const auto& path : paths) ok(work.send({path, 0, FileOperation::index}));
    ok(work.send({loop, 0, FileOperation::index}));
    ok(work.send({paths.front(), 0, FileOperation::index}));  // unchanged by now: no second id
    { auto closing = std::move(work); }
    // Returns because the block above destroyed the sender. The worker ends when its channel is
    // closed and empty and the retry is settled; with the sender alive it would go on waiting for
    // work.
    cataloger.wait();

    std::vector<std::string> sent;
    while (auto id = ids_rx.try_recv()) sent.push_back(*id);
    ASSERT_EQ(sent.size(), paths.size());
    // Samples at 0, 499, 998, 1497, 1996 and 2495. As the sent ids stand at the same positions as
    // the paths, they show the order kept across batches.
    for (std::size_t i = 0; i < paths.size(); i += 499) EXPECT_EQ(column("id", paths[i]), sent[i]) << i;
    // One more than the files: the path sent a second time was unchanged and gave no id, but it
    // still counts as indexed.
    EXPECT_EQ(metrics->files_indexed, paths.size() + 1);
    EXPECT_EQ(metrics->unknown_errors, 2u) << "an unknown error is tried twice";

    // Logging is set back before the local stream goes out of scope, as the sink writes to it by
    // reference.
    base::log::init_from_env();
    const std::string quoted = fmt::format("{:?}", loop.string());
    std::size_t at = 0;
    for (const std::string& line : {"Failed to process " + quoted + " (attempt 1): ",
                                   "Scheduling retry for " + quoted + " (attempt 2) after ",
                                   "Failed to process " + quoted + " (attempt 2): ",
                                   "Giving up on " + quoted + " after 2 attempts"}) {
        // Each search starts where the last line was found, so the four messages must appear in
        // this order.
        at = log.str().find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\nin\n" << log.str();
    }
    EXPECT_NE(log.str().find("(Unknown)"), std::string::npos);
}

// At 2 items a second, two are admitted at once and the third has to wait half a second. The
// manual clock stands still until the test moves it, so nothing here depends on the machine's
// speed.
TEST_F(CatalogerTest, TheWorkerPacesBatchesOnItsClockAndStopsWithoutWaitingForIt) {
    const std::vector<fs::path> paths = {file("one.txt", "1"), file("two.txt", "2"), file("three.txt", "3")};
    base::ManualClock clock;
    auto [work, work_rx] = base::unbounded_channel<FileWorkItem>();
    auto [ids, ids_rx] = base::unbounded_channel<std::string>();
    Cataloger cataloger(std::move(work_rx), Options{db_path, 2, surroundings, &clock}, nullptr, ids);
    // All three are waiting before the worker starts, so they fall into the same batch.
    for (const auto& path : paths) ok(work.send({path, 0, FileOperation::index}));
    cataloger.start();

    // Comes back once the worker is asleep on the clock. Moving the clock earlier could go
    // unnoticed by a sleep that had not begun yet.
    clock.wait_for_sleepers(1);  // two tokens taken, the third awaited
    EXPECT_FALSE(ids_rx.try_recv().has_value()) << "a batch is written once all its items are admitted";
    clock.advance(std::chrono::milliseconds(500));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // The wait is on the real clock, as the write takes real time; the 5 seconds are a limit
        // for a failing run, not a delay.
        const auto id = ids_rx.recv_until(base::system_clock(), base::system_clock().now() + std::chrono::seconds(5));
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(column("id", paths[i]), *id);
    }
    clock.wait_for_sleepers(1);  // idle, waiting for work on the manual clock
    // Nothing moves the clock any more, so a stop that waited for the worker's sleep to run out
    // would never return.
    cataloger.stop();
}

// The scanner's last progress of a catalogue goes out when the worker has
// caught up, not a period later: once after the writes that work brought,
// when nothing more came within a short pause (not a whole batch wait), and
// never while idle.
TEST_F(CatalogerTest, TheWorkerSaysOnceWhenItHasCaughtUpWithTheWorkSent) {
    base::ManualClock clock;
    auto [work, work_rx] = base::unbounded_channel<FileWorkItem>();
    auto [ids, ids_rx] = base::unbounded_channel<std::string>();
    auto [caught_up, caught_up_rx] = base::unbounded_channel<int>();
    // The callback holds the channel by reference and runs while the worker does, so the channel
    // is declared before the worker and the worker is stopped before the test ends.
    Options options{db_path, 0, surroundings, &clock, [&caught_up] { ok(caught_up.send(1)); }};
    Cataloger cataloger(std::move(work_rx), options, nullptr, ids);
    cataloger.start();
    const auto within_seconds = [](auto& receiver) {
        return receiver.recv_until(base::system_clock(), base::system_clock().now() + std::chrono::seconds(5));
    };
    // Empties the channel as it counts, so the next look counts from zero.
    const auto times_caught_up = [&] {
        int times = 0;
        while (caught_up_rx.try_recv()) ++times;
        return times;
    };
    // Two rounds on one worker: the second shows that the message comes again after new work, and
    // not just once in the worker's life.
    for (const std::vector<std::string>& names :
         std::vector<std::vector<std::string>>{{"one.txt", "two.txt", "three.txt"}, {"four.txt"}}) {
        for (const auto& name : names) ok(work.send({file("caught/" + name), 0, FileOperation::index}));
        // An id for every file means that the writes are done, so what the worker sleeps on next
        // is the wait for more work.
        for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(within_seconds(ids_rx).has_value());
        clock.wait_for_sleepers(1);  // waiting for more work
        EXPECT_EQ(times_caught_up(), 0) << "more may come within the pause";
        // Moved by exactly the short pause and not by batch_wait, so a worker that waited out a
        // whole batch before speaking would fail here.
        clock.advance(cataloger::pause_while_writing);
        ASSERT_TRUE(within_seconds(caught_up_rx).has_value()) << names.front();
        clock.wait_for_sleepers(1);
        // Now a full batch wait goes by with no work, and the worker must stay silent.
        clock.advance(cataloger::batch_wait);
        clock.wait_for_sleepers(1);
        EXPECT_EQ(times_caught_up(), 0) << "idle, it has nothing new to say";
    }
    cataloger.stop();
}

// A batch larger than the hashing threads, its files of many sizes (one
// spans several reads), with entries that cannot be hashed or are gone
// mixed in: each row gets its own file's hash, in the items' order, and the
// failures stay with their own items.
TEST_F(CatalogerTest, ABatchHashedOnSeveralThreadsWritesEachFilesOwnHashInOrder) {
    std::vector<std::string> contents;
    std::vector<FileWorkItem> items;
    for (int i = 0; i < 40; ++i) {
        // Sizes go from 1 byte (file 0) to 38,885 (file 39: 39 times 997 letters and two digits).
        // The number at the end makes the contents differ, so a hash given to the wrong file is
        // noticed.
        contents.push_back(std::string(static_cast<std::size_t>(i) * 997, static_cast<char>('a' + i % 26)) +
                           std::to_string(i));
        items.push_back({file(fmt::format("d{}/f{}.txt", i % 3, i), contents.back()), 0, FileOperation::index});
    }
    // 3 MiB, written while items and contents still share their indexes. The time is set again
    // because the write moved it.
    contents[17] = std::string(3 << 20, 'z');
    write(items[17].path, contents[17]);
    set_mtime(items[17].path, fixed_now - 86'400);
    const fs::path fifo = tree / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // After the two insertions files 0 to 4 keep their places, the FIFO is at 5, files 5 to 18 are
    // at 6 to 19, the missing file is at 20 and file 19 follows at 21. From here on paths are
    // built from the file's number, not taken from items.
    items.insert(items.begin() + 5, {fifo, 0, FileOperation::index});
    items.insert(items.begin() + 20, {tree / "gone.txt", 0, FileOperation::index});

    const auto first = ok(cataloger::process_batch(db_path, items, surroundings, nullptr));
    ASSERT_EQ(first.outcomes.size(), items.size());
    ASSERT_FALSE(first.outcomes[20].has_value());
    EXPECT_EQ(first.outcomes[20].error().kind, ErrorKind::permanent);
    std::vector<std::string> want_ids;
    // The ids are gathered in item order, without the failed one, so the comparison below checks
    // order as well as content. The FIFO is among them: it has a row, though no hash.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i == 20) continue;
        ASSERT_TRUE(first.outcomes[i].has_value()) << items[i].path;
        want_ids.push_back(column("id", items[i].path).value_or(""));
    }
    EXPECT_EQ(first.written, want_ids);
    EXPECT_EQ(column("content_hash", fifo), std::nullopt);
    for (std::size_t f = 0; f < contents.size(); ++f) {
        const fs::path path = tree / fmt::format("d{}/f{}.txt", f % 3, f);
        EXPECT_EQ(column("content_hash", path), base::blake3_hex(contents[f])) << path;
    }

    // A second batch over the same tree writes only the files changed since.
    now += 100;
    std::vector<std::string> changed_ids;
    // Ascending, as the items are, because the written ids come back in item order. File 17
    // shrinks from 3 MiB to the 10 bytes of "changed 17".
    for (const int f : {3, 17, 38}) {
        const fs::path path = tree / fmt::format("d{}/f{}.txt", f % 3, f);
        contents[static_cast<std::size_t>(f)] = "changed " + std::to_string(f);
        write(path, contents[static_cast<std::size_t>(f)]);
        set_mtime(path, now - 10);
        // The ids are read before the second batch, so the comparison also shows that the
        // rewritten rows keep them.
        changed_ids.push_back(column("id", path).value_or(""));
    }
    const auto second = ok(cataloger::process_batch(db_path, items, surroundings, nullptr));
    EXPECT_EQ(second.written, changed_ids);
    for (std::size_t f = 0; f < contents.size(); ++f) {
        const fs::path path = tree / fmt::format("d{}/f{}.txt", f % 3, f);
        EXPECT_EQ(column("content_hash", path), base::blake3_hex(contents[f])) << path;
    }
}

// An unchanged tree must cost no hashing and no commit that changes the database, even an hour
// later. Index leaves last_scanned_at alone here; renewing it would turn each pass into a write.
TEST_F(CatalogerTest, ASecondPassOverAnUnchangedTreeHashesAndWritesNothing) {
    std::vector<FileWorkItem> items;
    for (int i = 0; i < 30; ++i) {
        items.push_back(
            {file(fmt::format("d{}/f{}.txt", i % 4, i), std::string(100 + i, 'x')), 0, FileOperation::index});
    }
    ok(cataloger::process_batch(db_path, items, surroundings, nullptr));
    // This value changes for a connection when another connection commits a change. The batches
    // run on their own connection, so an equal value on db means that they changed nothing.
    const auto data_version = [this] { return ok(db.query_row<std::int64_t>("PRAGMA data_version")).value_or(-1); };
    const std::int64_t before = data_version();

    now += 3600;
    EXPECT_TRUE(cataloger::hashes_before_writing(store, items, surroundings).empty());
    const auto again = ok(cataloger::process_batch(db_path, items, surroundings, nullptr));
    EXPECT_TRUE(again.written.empty());
    for (const auto& outcome : again.outcomes) EXPECT_EQ(done(outcome), std::nullopt);
    EXPECT_EQ(data_version(), before);

    // A rewrite within the stored second keeps the time; only the size tells.
    const fs::path rewritten = items[7].path;
    // Seven bytes in place of 107, with the time set back to what the row holds, so size alone
    // gives the change away.
    write(rewritten, "shorter");
    set_mtime(rewritten, fixed_now - 86'400);
    const auto hashes = cataloger::hashes_before_writing(store, items, surroundings);
    ASSERT_EQ(hashes.size(), 1u);
    // The map is keyed by path, and the 29 unchanged files must not be in it.
    EXPECT_EQ(hashes.begin()->first, rewritten);
    const auto third = ok(cataloger::process_batch(db_path, items, surroundings, nullptr));
    EXPECT_EQ(third.written, std::vector<std::string>{column("id", rewritten).value_or("")});
    EXPECT_EQ(column("size_bytes", rewritten), "7");
    EXPECT_EQ(column("content_hash", rewritten), base::blake3_hex("shorter"));
}

// A batch in the walk's order holds each folder's files side by side, and
// the look stats them from their folder held open: a folder longer than one
// run and names repeated in the next folder must still answer file by file.
TEST_F(CatalogerTest, ABatchInTheWalksOrderFindsEachChangedAndRemovedFileOfItsFolders) {
    std::vector<FileWorkItem> items;
    for (const char* folder : {"big", "small", "big/inner"}) {
        // Gives items 0 to 149 in "big", 150 to 154 in "small" and 155 to 159 in "big/inner". The
        // names f0 to f4 occur in all three.
        const int count = std::string_view(folder) == "big" ? 150 : 5;
        for (int i = 0; i < count; ++i)
            items.push_back(
                {file(fmt::format("{}/f{}.txt", folder, i), std::string(20, 'x')), 0, FileOperation::index});
    }
    ok(cataloger::process_batch(db_path, items, surroundings, nullptr));

    now += 3600;
    std::vector<std::string> changed_ids;
    // The first, a middle and the last file of "big", then small/f2.txt, whose name "big" has too.
    // The size drops from 20 bytes to 9, so the change shows without setting a time.
    for (const std::size_t i : {std::size_t{0}, std::size_t{64}, std::size_t{149}, std::size_t{152}}) {
        write(items[i].path, "rewritten");
        changed_ids.push_back(column("id", items[i].path).value_or(""));
    }
    const std::size_t removed = 100;
    // A gap in the middle of the long folder: the files after it must not take over its failure or
    // shift by one.
    fs::remove(items[removed].path);
    const auto again = ok(cataloger::process_batch(db_path, items, surroundings, nullptr));
    EXPECT_EQ(again.written, changed_ids);
    ASSERT_FALSE(again.outcomes[removed].has_value());
    EXPECT_EQ(again.outcomes[removed].error().kind, ErrorKind::permanent);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != removed) EXPECT_TRUE(again.outcomes[i].has_value()) << items[i].path;
    }
    EXPECT_EQ(column("content_hash", items[152].path), base::blake3_hex("rewritten"));
    // The neighbour of the rewritten file keeps its old hash, so answers were not mixed up inside
    // the folder either.
    EXPECT_EQ(column("content_hash", items[153].path), base::blake3_hex(std::string(20, 'x')));
}

// The counts of an unchanged pass take each file's bytes from the look that
// found it unchanged, so a file is stat'ed once however it is counted.
TEST_F(CatalogerTest, AnUnchangedPassCountsEveryFileWithItsOwnBytes) {
    std::vector<FileWorkItem> items;
    std::uint64_t bytes = 0;
    for (int i = 0; i < 12; ++i) {
        // Sizes run from 10 to 43 bytes in steps of 3, 318 in all; as they differ, a file counted
        // twice in place of another changes the sum.
        const std::string text(10 + 3 * i, 'z');
        bytes += text.size();
        items.push_back({file(fmt::format("c{}/f{}.txt", i % 3, i), text), 0, FileOperation::index});
    }
    ok(cataloger::process_batch(db_path, items, surroundings, nullptr));
    now += 3600;
    Metrics metrics;
    const auto again = ok(cataloger::process_batch(db_path, items, surroundings, &metrics));
    EXPECT_TRUE(again.written.empty());
    // Unchanged files count as indexed although nothing was written for them.
    EXPECT_EQ(metrics.files_indexed, items.size());
    EXPECT_EQ(metrics.bytes_indexed, bytes);
}

// An unchanged file costs a stat and one look at its row: counted as the
// statements the batch's connection runs, whatever the batch's size.
TEST_F(CatalogerTest, AnUnchangedBatchAsksOneStatementPerFile) {
    for (const int files : {10, 40}) {
        std::vector<FileWorkItem> items;
        for (int i = 0; i < files; ++i) {
            // Index and reindex alternate, as both must treat an unchanged file alike.
            items.push_back({file(fmt::format("n{}/f{}.txt", files, i), std::string(50 + i, 'y')), 0,
                             i % 2 ? FileOperation::index : FileOperation::reindex});
        }
        // The batch runs on a connection the test holds, so that the trace can be set on it.
        auto writer = ok(korvex::db::open_sync(db_path));
        ok(cataloger::process_batch(writer, items, surroundings, nullptr));
        int statements = 0;
        // Captures nothing, so it converts to the C callback SQLite takes; the counter reaches it
        // through the context pointer.
        const auto count = [](unsigned, void* counted, void*, void*) {
            ++*static_cast<int*>(counted);
            return 0;
        };
        ASSERT_EQ(sqlite3_trace_v2(writer.raw(), SQLITE_TRACE_STMT, count, &statements), SQLITE_OK);
        now += 3600;
        const auto again = ok(cataloger::process_batch(writer, items, surroundings, nullptr));
        // The trace is taken off before the counter it points to goes out of scope.
        sqlite3_trace_v2(writer.raw(), 0, nullptr, nullptr);
        EXPECT_TRUE(again.written.empty());
        // Each file's row looked up once; the transaction's begin and commit beside.
        EXPECT_LE(statements, files + 4) << files << " files";
    }
}

// A batch looks its rows up together, before the write and once inside it,
// so the statements it runs do not grow with its files, whether they are
// new, rewritten, unchanged, or a mix with a path given twice.
TEST_F(CatalogerTest, ABatchRunsAsManyStatementsWhateverItsSize) {
    struct Case {
        std::string name;
        bool catalogued_before;
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"new", false, false},
        {"rewritten", true, true},
        {"unchanged", true, false},
    };
    // Triggers and the full-text tables' own statements are traced as "-- ...";
    // the cascades of the one write statement that replaces rows carry its
    // text: neither is counted.
    const auto count = [](unsigned, void* counted, void*, void* sql) {
        const std::string_view text(static_cast<const char*>(sql));
        // Filtered by how the text begins, so a change to the wording of the batch's write
        // statement must be followed here.
        if (!text.starts_with("--") && !text.starts_with("INSERT OR REPLACE INTO files")) {
            ++*static_cast<int*>(counted);
        }
        return 0;
    };
    for (const auto& c : cases) {
        std::map<int, int> statements_for;
        for (const int files : {10, 40}) {
            std::vector<FileWorkItem> items;
            for (int i = 0; i < files; ++i) {
                // The folder's name holds the case and the size, so the 40 files of the second
                // round are not those of the first and "new" files really are new.
                items.push_back({file(fmt::format("{}{}/f{}.txt", c.name, files, i), "first"), 0,
                                 i % 2 ? FileOperation::index : FileOperation::reindex});
            }
            auto writer = ok(korvex::db::open_sync(db_path));
            if (c.catalogued_before) ok(cataloger::process_batch(writer, items, surroundings, nullptr));
            for (const auto& item : items) {
                // Rewritten after the first batch and before the trace, so the traced batch is the
                // one that meets the change. The size goes from 5 to 14 bytes.
                if (c.rewritten) write(item.path, "second, longer");
            }
            int statements = 0;
            ASSERT_EQ(sqlite3_trace_v2(writer.raw(), SQLITE_TRACE_STMT, count, &statements), SQLITE_OK);
            const auto batch = ok(cataloger::process_batch(writer, items, surroundings, nullptr));
            sqlite3_trace_v2(writer.raw(), 0, nullptr, nullptr);
            EXPECT_EQ(batch.written.size(), c.name == "unchanged" ? 0u : static_cast<std::size_t>(files)) << c.name;
            // The rows are read through db and not through the traced connection, and after the
            // trace has ended, so they do not add to the count.
            for (const auto& item : items) {
                EXPECT_EQ(column("content_hash", item.path), base::blake3_hex(c.rewritten ? "second, longer" : "first"))
                    << c.name;
            }
            statements_for[files] = statements;
        }
        // The real check: 10 and 40 files need the same number of statements. The limit below it
        // keeps that number small as well.
        EXPECT_EQ(statements_for[10], statements_for[40]) << c.name;
        // Two looks, begin, device, ids, commit, and the full-text tables'
        // settings read once by a new connection.
        EXPECT_LE(statements_for[40], 10) << c.name;
    }
}

// Each statement inside the batch's transaction first writes what the name
// index holds pending as a segment of its own: the new rows go in one.
TEST_F(CatalogerTest, ABatchWritesItsNewFilesByOneStatementAndEachNameIsFound) {
    for (const int files : {10, 40}) {
        std::vector<FileWorkItem> items;
        for (int i = 0; i < files; ++i) {
            items.push_back({file(fmt::format("batch{}/d{}/quill{}.txt", files, i % 3, i)), 0, FileOperation::index});
        }
        auto writer = ok(korvex::db::open_sync(db_path));
        std::vector<std::string> statements;
        // Keeps a copy of each text, as the pointer is only good during the callback.
        const auto keep = [](unsigned, void* kept, void*, void* sql) {
            static_cast<std::vector<std::string>*>(kept)->push_back(static_cast<const char*>(sql));
            return 0;
        };
        ASSERT_EQ(sqlite3_trace_v2(writer.raw(), SQLITE_TRACE_STMT, keep, &statements), SQLITE_OK);
        const auto batch = ok(cataloger::process_batch(writer, items, surroundings, nullptr));
        sqlite3_trace_v2(writer.raw(), 0, nullptr, nullptr);
        ASSERT_EQ(batch.written.size(), static_cast<std::size_t>(files));
        // One insert whatever the number of files. Both spellings count, so a batch that split its
        // rows between them would give two.
        EXPECT_EQ(std::ranges::count_if(statements,
                                        [](const std::string& sql) {
                                            return sql.starts_with("INSERT INTO files") ||
                                                   sql.starts_with("INSERT OR REPLACE INTO files");
                                        }),
                  1)
            << files << " files";

        const std::string folder = fmt::format("batch{}", files);
        // Every name of the round must be found in the index and lead to its row. The folder in
        // the LIKE keeps out the "quill" files of the other round, which are still in the
        // database.
        EXPECT_EQ(ok(db.query_row<std::int64_t>(
                      "SELECT count(*) FROM file_names_fts JOIN files ON files.rowid = file_names_fts.rowid "
                      "WHERE file_names_fts MATCH ?2 AND files.path LIKE ?1",
                      "%/" + folder + "/%", trigrams_of("quill"))),
                  files);
        // The files lie in d0, d1 and d2, so three folders carry the batch's name: a folder is
        // entered once, not once for each file in it.
        EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT count(*) FROM folder_names_fts WHERE folder_names_fts MATCH ?1",
                                                trigrams_of(folder))),
                  3);
        // All items are new here, so written has an id for each and lines up with items by index.
        for (int i = 0; i < files; ++i) {
            EXPECT_EQ(column("id", items[static_cast<std::size_t>(i)].path),
                      batch.written[static_cast<std::size_t>(i)]);
        }
    }
}

// A new file's row is inserted, not replaced: REPLACE makes the name index
// look up and delete an entry of the new rowid, which it never has. Counted as
// the lookups of the name index's sizes table while a batch is written.
TEST_F(CatalogerTest, NewFilesAreEnteredInTheNameIndexWithoutLookingForOlderEntries) {
    struct Case {
        std::string name;
        bool catalogued_before;
        int most_lookups_a_file;
    };
    // No lookup at all is allowed for new files. Rewritten ones replace a row and have an older
    // entry to remove, so they may take up to 4 each, 120 for the 30 files.
    const std::vector<Case> cases = {{"new", false, 0}, {"rewritten", true, 4}};
    const auto count = [](unsigned, void* counted, void*, void* sql) {
        const std::string_view text(static_cast<const char*>(sql));
        // Recognised by the text of the statement SQLite's full-text index runs itself, so the
        // count also sees statements the cataloger never wrote.
        if (text.find("file_names_fts_docsize' WHERE id=?") != std::string_view::npos) ++*static_cast<int*>(counted);
        return 0;
    };
    for (const auto& c : cases) {
        constexpr int files = 30;
        std::vector<FileWorkItem> items;
        for (int i = 0; i < files; ++i) {
            items.push_back(
                {file(fmt::format("{}/d{}/entry{}.txt", c.name, i % 4, i), "first"), 0, FileOperation::index});
        }
        auto writer = ok(korvex::db::open_sync(db_path));
        if (c.catalogued_before) {
            ok(cataloger::process_batch(writer, items, surroundings, nullptr));
            for (const auto& item : items) write(item.path, "second, longer");
        }
        int lookups = 0;
        ASSERT_EQ(sqlite3_trace_v2(writer.raw(), SQLITE_TRACE_STMT, count, &lookups), SQLITE_OK);
        const auto batch = ok(cataloger::process_batch(writer, items, surroundings, nullptr));
        sqlite3_trace_v2(writer.raw(), 0, nullptr, nullptr);
        ASSERT_EQ(batch.written.size(), static_cast<std::size_t>(files)) << c.name;
        EXPECT_LE(lookups, c.most_lookups_a_file * files) << c.name;
        // Few lookups must not come at the price of lost entries: all 30 names are still found.
        EXPECT_EQ(ok(db.query_row<std::int64_t>(
                      "SELECT count(*) FROM file_names_fts JOIN files ON files.rowid = file_names_fts.rowid "
                      "WHERE file_names_fts MATCH ?2 AND files.path LIKE ?1",
                      "%/" + c.name + "/%", trigrams_of("entry"))),
                  files)
            << c.name;
        // An entry without a row would mean that replacing a file had left its old name behind in
        // the index.
        EXPECT_EQ(ok(db.query_row<std::int64_t>(
                      "SELECT count(*) FROM file_names_fts WHERE rowid NOT IN (SELECT rowid FROM files)")),
                  0)
            << c.name;
    }
}

// Rows kept back for the batch's one statement are written before anything
// that reads or writes the same rows after them.
TEST_F(CatalogerTest, ABatchReadsAndWritesInTheOrderOfItsItems) {
    const fs::path a = file("order/a.txt", "first");
    const fs::path b = file("order/b.txt", "second");
    const fs::path c = file("order/c.txt", "third");
    done(index(c));
    // The file goes after its row was made, so validating it in the batch has something to delete.
    fs::remove(c);
    now += 60;
    // The path a comes three times and b twice, so later items meet rows that the same batch has
    // just made.
    const std::vector<FileWorkItem> items = {
        {a, 0, FileOperation::index},    {b, 0, FileOperation::index},    {a, 0, FileOperation::reindex},
        {b, 0, FileOperation::validate}, {c, 0, FileOperation::validate}, {a, 0, FileOperation::index},
    };
    const auto batch = ok(cataloger::process_batch(db_path, items, surroundings, nullptr));
    ASSERT_EQ(batch.outcomes.size(), items.size());
    for (const auto& outcome : batch.outcomes) ASSERT_TRUE(outcome.has_value());
    // One id each: the reindex and the last index of a find the row from the first item unchanged
    // and write nothing.
    EXPECT_EQ(batch.written, (std::vector<std::string>{*column("id", a), *column("id", b)}));
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT count(*) FROM files WHERE path LIKE '%/order/%'")), 2);
    // The stamp can only land if b's new row is in the table before its validate runs.
    EXPECT_EQ(column("last_scanned_at", b), std::to_string(now));
    EXPECT_FALSE(has_row(c));
}

// The rows of a batch go in by one statement, which a single refused row aborts. The others must
// then still be written, and the refusal must end up with its own item.
TEST_F(CatalogerTest, ARowTheBatchStatementCannotWriteFailsAloneAndTheRestAreWritten) {
    ok(
        db.execute("CREATE TRIGGER refuse_one BEFORE INSERT ON files WHEN new.filename = 'refused.txt' "
                   "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
    const std::vector<FileWorkItem> items = {
        {file("mixed/kept-1.txt"), 0, FileOperation::index},
        {file("mixed/refused.txt"), 0, FileOperation::index},
        {file("mixed/kept-2.txt"), 0, FileOperation::index},
    };
    const auto batch = ok(cataloger::process_batch(db_path, items, surroundings, nullptr));
    ASSERT_EQ(batch.outcomes.size(), 3u);
    EXPECT_TRUE(batch.outcomes[0].has_value());
    ASSERT_FALSE(batch.outcomes[1].has_value());
    // The database's own message is passed on, so the reason for the refusal can be read from the
    // outcome.
    EXPECT_NE(batch.outcomes[1].error().message.find("refused by the test"), std::string::npos);
    EXPECT_TRUE(batch.outcomes[2].has_value());
    EXPECT_EQ(batch.written, (std::vector<std::string>{*column("id", items[0].path), *column("id", items[2].path)}));
    EXPECT_FALSE(has_row(items[1].path));
}

// The bytes this process has written so far, as the kernel counts them,
// once the log's pages asked to be copied into the database are.
std::uint64_t bytes_written() {
    // Log pages may be copied into the database after the commit. Waiting for them first puts
    // those bytes into the measurement they belong to.
    korvex::db::wait_for_log_copies();
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    // The file is made of "name: value" lines, so a key and a number are read in turn until the
    // wanted one comes.
    while (io >> key >> value) {
        if (key == "wchar:") return value;
    }
    return 0;
}

// Counted as the bytes this process writes while the worker catalogues a
// tree it made before: the statement journals of the triggers' statements
// once spilled to a temporary file, about 19 pages for every file.
TEST_F(CatalogerTest, TheWorkerWritesAFewPagesForEachNewFile) {
    constexpr int files = 1500;
    std::vector<fs::path> paths;
    for (int i = 0; i < files; ++i) paths.push_back(file(fmt::format("pages/d{}/f{}.txt", i % 9, i), "words"));
    auto [work, work_rx] = base::unbounded_channel<FileWorkItem>();
    Cataloger cataloger(std::move(work_rx), Options{db_path, 0, surroundings});
    // Taken after the tree is written, so the files' own bytes are not counted.
    const std::uint64_t before = bytes_written();
    cataloger.start();
    for (const auto& path : paths) ok(work.send({path, 0, FileOperation::index}));
    { auto closing = std::move(work); }
    // All transactions must be finished before the second reading; without the wait part of the
    // bytes would be missed.
    cataloger.wait();
    const std::uint64_t per_file = (bytes_written() - before) / files;
    ASSERT_TRUE(has_row(paths.back()));
    // Six pages of 4096 bytes, 24,576 bytes a file on average.
    EXPECT_LE(per_file, 6u * 4096) << per_file << " bytes a file";
}

// Each write transaction rewrites most pages of the randomly keyed indexes of
// `files`, however few rows it adds. Unpaced, the worker takes what waits in
// larger transactions, and writes far fewer bytes a file for the same tree
// than at a pace, where batches stay at batch_size.
TEST_F(CatalogerTest, UnpacedTheWorkerWritesWhatWaitsInFewerTransactions) {
    // Three full batches, so that a worker held to batch_size needs at least three transactions
    // while an unpaced one can take more at a time.
    constexpr int files = 3 * static_cast<int>(cataloger::batch_size);
    std::map<std::uint32_t, std::uint64_t> per_file;
    // A pace no test waits for.
    for (const std::uint32_t rate : {0u, 1'000'000u}) {
        // Each rate gets a database of its own, so the second run does not start with larger
        // indexes left by the first.
        korvex_testing::EngineRows rows;
        std::vector<fs::path> paths;
        for (int i = 0; i < files; ++i) {
            paths.push_back(file(fmt::format("paced{}/d{}/f{}.txt", rate, i % 9, i), "words"));
        }
        auto [work, work_rx] = base::unbounded_channel<FileWorkItem>();
        for (const auto& path : paths) ok(work.send({path, 0, FileOperation::index}));
        { auto closing = std::move(work); }
        // Made after all the work is queued and the sender closed, so both runs begin with
        // everything waiting and the pace is what differs.
        Cataloger cataloger(std::move(work_rx), Options{rows.db_path, rate, surroundings});
        const std::uint64_t before = bytes_written();
        cataloger.start();
        cataloger.wait();
        per_file[rate] = (bytes_written() - before) / files;
        EXPECT_EQ(ok(rows.db.query_row<std::int64_t>("SELECT COUNT(*) FROM files")), files) << rate;
    }
    // Unpaced may write at most two thirds of what the paced run does: with 30,000 bytes a file
    // paced, up to 20,000 pass. Multiplying both sides avoids a division that would round.
    EXPECT_LE(per_file[0] * 3, per_file[1'000'000] * 2)
        << per_file[0] << " bytes a file unpaced, " << per_file[1'000'000] << " paced";
}

// The database path runs through a plain file, so it cannot be opened. The error is for the batch
// as a whole, with no outcomes for its items, and the metrics passed in stay at zero.
TEST_F(CatalogerTest, ABatchThatCannotOpenTheDatabaseIsLostWholeAndCountsNothing) {
    write(temp.path() / "a-file", "");
    const std::vector<FileWorkItem> items = {{file("x.txt"), 0, FileOperation::index}};
    Metrics metrics;
    const auto batch = cataloger::process_batch(temp.path() / "a-file" / "korvex.db", items, surroundings, &metrics);
    ASSERT_FALSE(batch.has_value());
    EXPECT_TRUE(batch.error().message.starts_with("Failed to open DB: ")) << batch.error().message;
    EXPECT_EQ(metrics.files_indexed + metrics.files_validated + metrics.transient_errors + metrics.permanent_errors +
                  metrics.unknown_errors,
              0u);
}

}  // namespace
