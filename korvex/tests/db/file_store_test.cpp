/*
 * Checks the file catalogue from the first write of a row to the queues that hand its file to
 * later work. The fixture's store and its row helpers share one connection, `db`, and the store's
 * clock is fixed at `now`, so stamps can be compared exactly. Rows are written through
 * upsert_file, upsert_files or insert_files, or planted directly with file(), content() and the
 * field helpers; the queues then have to offer what is missing or out of date for this device.
 * Several cases measure cost as well, by counting calls of lower(), statement steps or cache
 * misses.
 */
#include "korvex/db/file_store.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "korvex/db/archive_members.hpp"
#include "velk_testing/engine_rows.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::db::error_handling::ErrorKind;
using korvex::db::file_store::EnrichItem;
using korvex::db::file_store::FileRecord;
using korvex::db::file_store::FileStore;
using korvex::db::file_store::FileTimes;
using korvex::db::file_store::OcrItem;
using korvex::db::file_store::StaleFileRecord;
using korvex::db::file_store::TextPair;
using korvex::db::file_store::WorkPair;
using korvex_testing::ok;

// The fixture's clock returns this value, so a row its store writes has last_scanned_at equal to
// `now`, whenever the run takes place. The speech queue's retry window is measured back from it
// too.
constexpr std::int64_t now = 1'800'000'000;
constexpr std::int64_t everything = INT64_MAX;

// Views of the paths' bytes, as a batch's look asks for their rows.
std::vector<std::string_view> bytes_of(const std::vector<fs::path>& paths) {
    // The views point into the strings held by `paths`, so that vector must stay alive and
    // unchanged while they are used.
    std::vector<std::string_view> bytes;
    for (const auto& path : paths) bytes.push_back(path.native());
    return bytes;
}

class FileStoreTest : public ::testing::Test, protected korvex_testing::EngineRows {
protected:
    // EngineRows is a base class and so is built first: `db` is open when the store takes it. Both
    // write through the one connection, so a helper's row is visible to the store at once.
    FileStore store{db, [] { return now; }};

    // Size 10 and modification time 100 are the defaults that later comparisons rely on: a row
    // written from here at `now` reads back as FileTimes{100, now, 10}, that is modified, scanned
    // and size.
    FileRecord on_disk(const fs::path& path, std::int64_t modified_at = 100, std::optional<std::string> hash = {}) {
        return {path, path.filename().string(), path.parent_path().string(), "other", 10, 1, modified_at, hash,
                false, std::nullopt};
    }
    std::string upsert(const fs::path& path, std::optional<std::string> hash = {}) {
        auto id = store.upsert_file(on_disk(path, 100, std::move(hash)));
        // GoogleTest's ASSERT macros need a function that returns void, so a failed write is
        // thrown instead, and the exception fails the test with the store's message.
        if (!id) throw std::runtime_error(id.error().message);
        return *id;
    }
    // Reads one column of any type as text, so that numbers and strings are compared alike. A null
    // value comes back as NULL and a missing row as (no row); the deletion cases need the two kept
    // apart. The column's name is joined into the statement because SQL parameters can stand for
    // values but not for names.
    std::string column(std::string_view column, std::string_view id) {
        auto row = ok(db.query_row<std::optional<std::string>>(
            "SELECT CAST(" + std::string(column) + " AS TEXT) FROM files WHERE id = ?1", id));
        return row ? row->value_or("NULL") : "(no row)";
    }
    // lower() on this connection counts its calls into `calls`.
    void count_lower(int& calls) {
        const auto counting_lower = [](sqlite3_context* context, int, sqlite3_value** values) {
            ++*static_cast<int*>(sqlite3_user_data(context));
            std::string text(reinterpret_cast<const char*>(sqlite3_value_text(values[0])),
                             static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
            std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
            // SQLITE_TRANSIENT makes SQLite take its own copy: `text` is gone when the lambda
            // returns.
            sqlite3_result_text(context, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        };
        // SQLITE_DETERMINISTIC promises the same result for the same input. SQLite allows no other
        // functions in index expressions, and with the flag it may spare repeated calls with
        // constant arguments.
        ASSERT_EQ(sqlite3_create_function(db.raw(), "lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &calls,
                                          counting_lower, nullptr, nullptr),
                  SQLITE_OK);
    }
    template <class Row>
    std::vector<std::string> ids(const std::vector<Row>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.id);
        return out;
    }
};

using Ids = std::vector<std::string>;

TEST_F(FileStoreTest, ReplacingARowKeepsItsIdAndDropsEverythingDerivedFromIt) {
    const std::string id = upsert("/home/a/report.pdf");
    EXPECT_EQ(id.size(), 36u);
    content(id, "quarterly numbers");
    text_field(id, "word_count", "2", "extract_v1");
    embedding(id, "bge_m3_int8", now);
    passage(id, "bge_m3_int8", 0, now);
    ok(db.execute("INSERT INTO file_tags (file_id, tag_id, source, created_at) SELECT ?1, id, 'system', 0 "
                  "FROM tag_defs LIMIT 1",
                  id));
    // Both columns are moved off their fresh values first. After the rewrite index_status has to
    // be back at pending, while captured_at has to keep the number set here.
    ok(db.execute("UPDATE files SET index_status = 'indexed', captured_at = 1772440205 WHERE id = ?1", id));
    ASSERT_EQ(fts_hits("quarterly"), 1);

    EXPECT_EQ(upsert("/home/a/report.pdf"), id);

    for (std::string_view table : {"file_content", "file_fields", "file_tags", "embeddings", "passages"}) {
        EXPECT_EQ(rows_of(table, id), 0) << table;
    }
    EXPECT_EQ(fts_hits("quarterly"), 0);
    EXPECT_EQ(column("index_status", id), "pending");
    EXPECT_EQ(column("uri", id), "/home/a/report.pdf");
    EXPECT_EQ(column("last_scanned_at", id), std::to_string(now));
    // The picture's own capture time is no reading of it: it stays until the next one.
    EXPECT_EQ(column("captured_at", id), "1772440205");
    EXPECT_NE(upsert("/home/a/other.pdf"), id);
}

// A rewritten row is a new row: the old one's name entry must go with it, in
// one file's rewrite as in a batch that names a path twice.
TEST_F(FileStoreTest, RewrittenRowsLeaveNoNameEntryBehind) {
    // alpha is written twice within the batch, beta again on its own, then the whole batch once
    // more. That makes seven writes of two paths, and two rows with two name entries must be left.
    const std::vector<FileRecord> batch = {on_disk("/n/alpha notes.txt", 100), on_disk("/n/beta notes.txt", 100),
                                           on_disk("/n/alpha notes.txt", 200)};
    ASSERT_TRUE(store.upsert_files(batch));
    upsert("/n/beta notes.txt");
    ASSERT_TRUE(store.upsert_files(batch));
    const auto entries = [&](std::string_view where) {
        return ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM file_names_fts " + std::string(where))).value();
    };
    // Entries whose rowid is no longer in files are the leftovers; the total of 2 then rules out
    // doubles for a live row.
    EXPECT_EQ(entries("WHERE rowid NOT IN (SELECT rowid FROM files)"), 0);
    EXPECT_EQ(entries(""), 2);
    // The name index is searched by pieces of three characters, so "alpha" is asked for as alp,
    // lph and pha together. One hit means that alpha's last rewrite did index the name.
    EXPECT_EQ(entries("WHERE file_names_fts MATCH '\"alp\" AND \"lph\" AND \"pha\"'"), 1);
}

// Each batch over a store that already holds /b/kept.txt: every path ends
// as one row with the facts it was given last, a catalogued path keeps its
// id, and the ids come back in the batch's order.
TEST_F(FileStoreTest, ABatchGivesEachPathOneRowWithItsLastFactsAndTheIdsInOrder) {
    struct Given {
        std::string path;
        std::int64_t modified_at;
    };
    struct Case {
        std::string name;
        std::vector<Given> batch;
    };
    const std::vector<Case> cases = {
        {"new paths", {{"/b/a.txt", 1}, {"/b/b.txt", 2}}},
        {"a catalogued path among new ones", {{"/b/c.txt", 3}, {"/b/kept.txt", 4}, {"/b/d.txt", 5}}},
        {"a new path named twice", {{"/b/e.txt", 6}, {"/b/f.txt", 7}, {"/b/e.txt", 8}}},
        {"a catalogued path named twice", {{"/b/kept.txt", 9}, {"/b/g.txt", 10}, {"/b/kept.txt", 11}}},
        // Rows are written in path order: each path's writes still land in the batch's order.
        {"paths named again among paths that sort around them",
         {{"/b/z.txt", 12},
          {"/b/kept.txt", 13},
          {"/b/a.txt", 14},
          {"/b/z.txt", 15},
          {"/b/kept.txt", 16},
          {"/b/a.txt", 17},
          {"/b/kept.txt", 18},
          {"/b/z.txt", 19}}},
    };
    // A case starts from one row, /b/kept.txt with modification time 100. The batch is then
    // followed by hand in `last`, where assigning by path keeps the latest time. In the last case
    // that leaves z at 19, kept at 18 and a at 17.
    for (const auto& c : cases) {
        ok(db.execute("DELETE FROM files"));
        const std::string kept = upsert("/b/kept.txt");
        std::vector<FileRecord> batch;
        std::map<std::string, std::int64_t> last;
        for (const auto& given : c.batch) {
            batch.push_back(on_disk(given.path, given.modified_at));
            last[given.path] = given.modified_at;
        }
        // emplace adds nothing if the batch named the path already, so 100 is expected just where
        // the batch left the row alone.
        last.emplace("/b/kept.txt", 100);
        const auto ids = store.upsert_files(batch);
        ASSERT_TRUE(ids) << c.name << ": " << ids.error().message;
        ASSERT_EQ(ids->size(), batch.size()) << c.name;
        std::map<std::string, std::string> id_of;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // For a path seen before, emplace leaves the map as it is and returns the earlier
            // entry, so the comparison demands one id at each place where the path was named.
            // Reading the path back by that id then shows that ids and batch places line up.
            const auto [place, first] = id_of.emplace(batch[i].path.native(), (*ids)[i]);
            EXPECT_EQ(place->second, (*ids)[i]) << c.name << ": one id for " << batch[i].path;
            EXPECT_EQ(column("path", (*ids)[i]), batch[i].path.native()) << c.name << ": id " << i;
        }
        if (id_of.contains("/b/kept.txt")) EXPECT_EQ(id_of.at("/b/kept.txt"), kept) << c.name;
        std::map<std::string, std::int64_t> stored;
        for (const auto& [path, modified_at] :
             ok(db.query_all<std::string, std::int64_t>("SELECT path, modified_at FROM files"))) {
            EXPECT_TRUE(stored.emplace(path, modified_at).second) << c.name << ": two rows of " << path;
        }
        EXPECT_EQ(stored, last) << c.name;
    }
}

// Paths a transaction found without a row go in without being looked up
// again; one that has a row after all fails the insert whole, so the caller
// can write each row alone instead.
TEST_F(FileStoreTest, InsertedPathsGetNewRowsAndAKnownPathFailsTheWholeInsert) {
    const auto inserted = store.insert_files(std::vector{on_disk("/i/a.txt", 1), on_disk("/i/b notes.txt", 2)});
    ASSERT_TRUE(inserted) << inserted.error().message;
    ASSERT_EQ(inserted->size(), 2u);
    EXPECT_NE((*inserted)[0], (*inserted)[1]);
    EXPECT_EQ(column("path", (*inserted)[0]), "/i/a.txt");
    EXPECT_EQ(column("modified_at", (*inserted)[1]), "2");
    EXPECT_EQ(column("last_scanned_at", (*inserted)[1]), std::to_string(now));
    EXPECT_EQ(ok(db.query_row<std::int64_t>(
                  "SELECT COUNT(*) FROM file_names_fts WHERE file_names_fts MATCH '\"not\" AND \"ote\"'")),
              1);

    // /i/c.txt is new and comes before the known path, so a row by row insert would leave it
    // behind. Neither it nor the time 4 for /i/a.txt may stay.
    EXPECT_FALSE(store.insert_files(std::vector{on_disk("/i/c.txt", 3), on_disk("/i/a.txt", 4)}));
    EXPECT_EQ(ok(db.query_all<std::string>("SELECT path FROM files ORDER BY path")),
              (Ids{"/i/a.txt", "/i/b notes.txt"}));
    EXPECT_EQ(column("modified_at", (*inserted)[0]), "1");
}

TEST_F(FileStoreTest, StoresTheExtensionLowerCasedAndOddNamesAsGiven) {
    // stored_path differs from path where the name is not UTF-8: a broken byte becomes U+FFFD, the
    // bytes EF BF BD. The name made of FE FF and .pdf is stored with two of them and keeps its
    // extension, while notes. followed by FF gets neither an extension nor a MIME type. "NULL" is
    // what column() returns for a null.
    struct Case {
        std::string path;
        std::string stored_path;
        std::string extension;
        std::string mime;
    };
    const std::vector<Case> cases = {
        {"/p/IMG_1.JPG", "/p/IMG_1.JPG", "jpg", "image/jpeg"},
        {"/p/Makefile", "/p/Makefile", "NULL", "NULL"},
        {"/p/100%_o'k!/x.pdf", "/p/100%_o'k!/x.pdf", "pdf", "application/pdf"},
        {"/p/notes.\xff", "/p/notes.\xef\xbf\xbd", "NULL", "NULL"},
        {"/p/\xfe\xff.pdf", "/p/\xef\xbf\xbd\xef\xbf\xbd.pdf", "pdf", "application/pdf"},
        // Rows reach the statement as JSON: what JSON escapes comes back as it was.
        {"/p/say \"hi\"\\now/\t\x01\n\x1f\x7f.pdf", "/p/say \"hi\"\\now/\t\x01\n\x1f\x7f.pdf", "pdf",
         "application/pdf"},
        {"/p/caf\xc3\xa9/\xe3\x83\x8a\xf0\x9f\x98\x80.pdf", "/p/caf\xc3\xa9/\xe3\x83\x8a\xf0\x9f\x98\x80.pdf", "pdf",
         "application/pdf"},
    };
    Ids first_ids;
    for (const auto& c : cases) {
        const std::string id = first_ids.emplace_back(upsert(c.path));
        EXPECT_EQ(column("path", id), c.stored_path) << c.path;
        EXPECT_EQ(column("filename", id), fs::path(c.stored_path).filename().native()) << c.path;
        EXPECT_EQ(column("parent_dir", id), fs::path(c.stored_path).parent_path().native()) << c.path;
        EXPECT_EQ(column("file_extension", id), c.extension) << c.path;
        EXPECT_EQ(column("mime_type", id), c.mime) << c.path;
        // The cataloger looks a file up by the path it met on disk.
        auto times = store.get_file_metadata(c.path);
        // The lookup is given the bytes from disk, not the stored form, and still has to find the
        // row under its replaced name.
        ASSERT_TRUE(times.has_value()) << c.path;
        EXPECT_EQ(*times, (FileTimes{100, now, 10})) << c.path;
    }
    // A batch's look finds every row at once, each in its path's place, a
    // path given twice in both of its places.
    std::vector<fs::path> paths;
    std::vector<std::optional<FileTimes>> expected;
    for (const auto& c : cases) {
        paths.emplace_back(c.path);
        expected.emplace_back(FileTimes{100, now, 10});
    }
    paths.emplace_back("/p/never-catalogued.pdf");
    expected.emplace_back(std::nullopt);
    // The first path is asked for a second time at the end, behind one that was never catalogued:
    // the answer has one place per path asked, with nullopt for the unknown one.
    paths.push_back(paths.front());
    expected.push_back(expected.front());
    EXPECT_EQ(store.files_metadata(bytes_of(paths)).value(), expected);
    // Written again as one batch, each name finds its own row by its stored form.
    std::vector<FileRecord> batch;
    for (const auto& c : cases) batch.push_back(on_disk(c.path));
    const auto again = store.upsert_files(batch);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, first_ids);
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM files")), static_cast<std::int64_t>(cases.size()));
}

// The look asks for a batch's rows in another order than the batch's own:
// each row must still come back in the place of its own path, a name that is
// not UTF-8 by its stored form, which sorts elsewhere than its bytes.
TEST_F(FileStoreTest, ABatchsRowsComeBackInThePlacesOfTheirPathsWhateverTheirOrder) {
    struct Case {
        const char* path;
        std::optional<std::int64_t> modified;  // none: never catalogued
    };
    // Sorted by raw bytes, FF comes after the F0 that starts the emoji; in its stored form the
    // name starts with EF and comes before it. A merge of sorted paths with sorted rows that mixed
    // the two orders would lose a row here. /q/a.txt is asked twice, and /q/missing.txt has no
    // row.
    const Case cases[] = {
        {"/q/b.txt", 201},      {"/q/\xff.txt", 202}, {"/q/a.txt", 203},   {"/q/\xf0\x9f\x98\x80.txt", 204},
        {"/q/missing.txt", {}}, {"/q/a.txt", 203},    {"/q/a/z.txt", 205},
    };
    std::vector<fs::path> paths;
    std::vector<std::optional<FileTimes>> expected;
    for (const auto& c : cases) {
        paths.emplace_back(c.path);
        if (c.modified) ASSERT_TRUE(store.upsert_file(on_disk(c.path, *c.modified)).has_value()) << c.path;
        expected.push_back(c.modified ? std::optional(FileTimes{*c.modified, now, 10}) : std::nullopt);
    }
    EXPECT_EQ(store.files_metadata(bytes_of(paths)).value(), expected);
    // Reversing paths and expected answers together asks for the same rows in another order, so an
    // answer that merely followed the table would fail one of the two checks.
    std::ranges::reverse(paths);
    std::ranges::reverse(expected);
    EXPECT_EQ(store.files_metadata(bytes_of(paths)).value(), expected);
}

TEST_F(FileStoreTest, PathLookupsNeverTouchAnotherDevicesRow) {
    const std::string mine = upsert("/Users/ann/x.pdf");
    // The other device has a row at the same path with time 999 and size 1, and one path that this
    // device lacks. An answer of 999 would come from the wrong row, and a lookup of the second
    // path has to find nothing.
    file("/Users/ann/x.pdf", 999, 1, other_device, "theirs");
    file("/Users/ann/only-theirs.pdf", 999, 1, other_device, "only-theirs");

    EXPECT_EQ(store.get_file_metadata("/Users/ann/x.pdf").value(), (FileTimes{100, now, 10}));
    EXPECT_EQ(store.get_file_metadata("/Users/ann/only-theirs.pdf").value(), std::nullopt);
    const std::vector<fs::path> both = {"/Users/ann/x.pdf", "/Users/ann/only-theirs.pdf"};
    EXPECT_EQ(store.files_metadata(bytes_of(both)).value(),
              (std::vector<std::optional<FileTimes>>{FileTimes{100, now, 10}, std::nullopt}));

    FileStore later(db, [] { return now + 50; });
    ASSERT_TRUE(later.update_last_scanned("/Users/ann/x.pdf").has_value());
    // Stamping or deleting a path this device has no row of succeeds and changes nothing; the 0
    // below shows that the other device's row was not taken instead.
    ASSERT_TRUE(later.update_last_scanned("/Users/ann/only-theirs.pdf").has_value());
    EXPECT_EQ(column("last_scanned_at", mine), std::to_string(now + 50));
    EXPECT_EQ(column("last_scanned_at", "theirs"), "0");
    EXPECT_EQ(column("last_scanned_at", "only-theirs"), "0");

    ASSERT_TRUE(store.mark_deleted("/Users/ann/x.pdf").has_value());
    ASSERT_TRUE(store.mark_deleted("/Users/ann/only-theirs.pdf").has_value());
    EXPECT_EQ(column("path", mine), "(no row)");
    EXPECT_EQ(column("path", "theirs"), "/Users/ann/x.pdf");
    EXPECT_EQ(column("path", "only-theirs"), "/Users/ann/only-theirs.pdf");
}

TEST_F(FileStoreTest, DatabaseErrorsCarryTheKindThatDecidesRetries) {
    // Without a busy timeout the held write lock surfaces at once.
    auto impatient = ok(base::sqlite::Connection::open(db_path, {.foreign_keys = true}));
    FileStore blocked(impatient);
    auto holder = open();
    // BEGIN IMMEDIATE takes the write lock at once, not at the first write. `holder` is a
    // connection of its own, so the store's write on `impatient` finds the database busy; the lock
    // is held until the rollback.
    auto lock = ok(holder.begin_immediate());

    auto busy = blocked.upsert_file(on_disk("/p/a.txt"));
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind, ErrorKind::transient);
    auto busy_stamp = blocked.update_last_scanned("/p/a.txt");
    ASSERT_FALSE(busy_stamp.has_value());
    EXPECT_EQ(busy_stamp.error().kind, ErrorKind::transient);
    // The lock has to be free before the UPDATE through `db` further down, which would otherwise
    // meet it as well.
    ok(lock.rollback());

    // Writing through a read-only connection cannot succeed however often it is tried.
    auto read_only = ok(base::sqlite::Connection::open(db_path, {.read_only = true}));
    auto refused = FileStore(read_only).upsert_file(on_disk("/p/b.txt"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::permanent);

    // A row belongs to the current device. With none marked current the store has no owner to
    // write, and trying again will not change that, hence permanent.
    ok(db.execute("UPDATE devices SET is_current = 0"));
    auto unregistered = store.upsert_file(on_disk("/p/c.txt"));
    ASSERT_FALSE(unregistered.has_value());
    EXPECT_EQ(unregistered.error().kind, ErrorKind::permanent);
}

TEST_F(FileStoreTest, DeletingAnArchiveForgetsItsMembersAndDeletingADocumentRereadsArchivesNamingIt) {
    namespace members = korvex::db::archive_members;
    const std::string zip = upsert("/d/x.zip", "hash-zip");
    const std::string member = file(members::address("/d/x.zip", "docs/inner.pdf"));
    content(member, "membertext");
    // This member's address begins with the same characters as that of /d/x.zip, so a match on the
    // bare path of the archive would delete it too. The match has to stop at the end of the
    // archive's name.
    const std::string sibling = file(members::address("/d/x.zip2", "a.pdf"));

    ASSERT_TRUE(store.mark_deleted("/d/x.zip").has_value());
    EXPECT_EQ(column("id", zip), "(no row)");
    EXPECT_EQ(column("id", member), "(no row)");
    EXPECT_EQ(fts_hits("membertext"), 0);
    EXPECT_EQ(column("id", sibling), sibling);

    // Listings naming the deleted document are marked; % and _ match only themselves.
    const std::string gone = "100%_report.pdf";
    // The document is given a hash; without one its deletion leaves the archives alone, as the
    // next case shows.
    upsert("/d/" + gone, "hash-doc");
    struct Listing {
        std::string id;
        std::string text;
        std::int64_t indexed_at;
        std::optional<std::string> device;
        std::int64_t expected_indexed_at;
    };
    // Read as a LIKE pattern, 100%_report.pdf would also match 100XYreport.pdf, % taking X and _
    // taking Y, and a match on a line's beginning would take 100%_report.pdfx. Both keep 50. A
    // name inside a folder of the archive counts, and a listing of another device keeps its time.
    // The time -1 is the mark that asks for a new reading.
    const std::vector<Listing> listings = {
        {"top", "File: 100%_report.pdf\nFile: b.txt\n", 50, {}, -1},
        {"nested", "File: dir/100%_report.pdf\n", 50, {}, -1},
        {"pattern-lookalike", "File: 100XYreport.pdf\n", 50, {}, 50},
        {"longer-name", "File: 100%_report.pdfx\n", 50, {}, 50},
        {"already-asked", "File: 100%_report.pdf\n", -1, {}, -1},
        {"elsewhere", "File: 100%_report.pdf\n", 50, other_device, 50},
    };
    for (const auto& l : listings) {
        file("/d/" + l.id + ".zip", 100, 10, l.device, l.id);
        content(l.id, l.text, l.indexed_at, "archive_extract");
    }
    ASSERT_TRUE(store.mark_deleted("/d/" + gone).has_value());
    for (const auto& l : listings) {
        EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT indexed_at FROM file_content WHERE file_id = ?1", l.id)),
                  l.expected_indexed_at)
            << l.id;
    }
}

TEST_F(FileStoreTest, AnUnhashedDocumentIsDeletedWithoutRereadingArchives) {
    upsert("/d/plain.pdf");
    file("/d/a.zip", 100, 10, {}, "a.zip");
    content("a.zip", "File: plain.pdf\n", 50, "archive_extract");
    ASSERT_TRUE(store.mark_deleted("/d/plain.pdf").has_value());
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT indexed_at FROM file_content WHERE file_id = 'a.zip'")), 50);
    ASSERT_TRUE(store.mark_deleted("/d/never-there.pdf").has_value());
}

TEST_F(FileStoreTest, StaleFilesAreTheUnscannedAndThoseScannedTooLongAgo) {
    // recent_since 1000; recent rows are stale when scanned before 500, old ones before 200.
    auto row = [&](std::string_view path, std::int64_t modified, std::optional<std::int64_t> scanned,
                   std::optional<std::string> on = {}) {
        file(path, modified, 1, on);
        ok(db.execute("UPDATE files SET last_scanned_at = ?2 WHERE id = ?1", path, scanned));
    };
    row("/never-scanned", 5, std::nullopt);
    row("/recent-scanned-long-ago", 2000, 400);
    row("/recent-scanned-lately", 2000, 600);
    // Modified exactly at recent_since, these two count as old: a scan at 300 is past their bound
    // of 200 and is fresh enough, while the bound for recent files, 500, would have made it stale.
    row("/old-scanned-long-ago", 1000, 100);
    row("/old-scanned-lately", 1000, 300);
    // Never scanned and of this device, but no plain paths on disk: neither a photo library's item
    // nor an archive's member may be reported.
    row("photos-library://A1/p.jpg", 5, std::nullopt);
    row("archive:///z.zip!/a.pdf", 5, std::nullopt);
    row("/theirs", 5, std::nullopt, other_device);

    auto stale = ok(store.find_stale_files(1000, 500, 200, everything));
    std::ranges::sort(stale, {}, &StaleFileRecord::path);
    EXPECT_EQ(stale, (std::vector<StaleFileRecord>{
                         {"/never-scanned", 5}, {"/old-scanned-long-ago", 1000}, {"/recent-scanned-long-ago", 2000}}));
    EXPECT_EQ(ok(store.find_stale_files(1000, 500, 200, 2)).size(), 2u);
    EXPECT_TRUE(ok(store.find_stale_files(1000, 500, 200, 0)).empty());
}

// A start asks every row of the catalogue twice: the stale files, and each
// walked file's row, in the walk's order. Both must read the catalogue's
// pages about once each, not a page per row: counted as the pages a cold
// connection with a small cache fetches, over rows whose modification times
// and walk order follow neither the paths nor the table.
TEST_F(FileStoreTest, AStartsPassesReadEachPageOfTheCatalogueAboutOnce) {
    constexpr std::size_t files = 2000;
    // 7919 shares no factor with 2000, so the products modulo 2000 hit each index once: 0, 1919,
    // 1838 and so on. Modification times and walk order are scattered this way without chance, and
    // a run can be repeated exactly.
    const auto permuted = [](std::size_t i) { return i * 7919 % files; };
    const auto path_of = [](std::size_t i) {
        return fs::path(fmt::format("/c/d{}/file-{:04}-{}.txt", i % 20, i, std::string(80, 'p')));
    };
    std::vector<FileRecord> records;
    std::vector<fs::path> walked;
    for (std::size_t i = 0; i < files; ++i) {
        records.push_back(on_disk(path_of(i), 1000 + static_cast<std::int64_t>(permuted(i))));
        walked.push_back(path_of(permuted(i)));
    }
    ASSERT_TRUE(store.upsert_files(records).has_value());
    struct Case {
        const char* pass;
        std::function<std::size_t(FileStore&)> run;
    };
    // Both passes return 0 when right: no file is stale, as the rows were scanned at `now` and the
    // bounds are 0, and no walked path lacks its row. The whole catalogue still has to be asked.
    const Case cases[] = {
        {"stale files", [](FileStore& cold) { return ok(cold.find_stale_files(0, 0, 0, everything)).size(); }},
        {"walked rows",
         [&](FileStore& cold) {
             const auto rows = cold.files_metadata(bytes_of(walked)).value();
             return static_cast<std::size_t>(std::ranges::count_if(rows, [](const auto& row) { return !row; }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pass);
        // A connection opened for this case starts with an empty cache, and with a limit of 16
        // pages it cannot hold the table in memory, so a page fetched twice is counted twice.
        auto connection = open();
        ok(connection.execute("PRAGMA cache_size = 16"));
        FileStore cold(connection, [] { return now; });
        EXPECT_EQ(c.run(cold), 0u);
        int misses = 0;
        int highest = 0;
        ASSERT_EQ(sqlite3_db_status(connection.raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0), SQLITE_OK);
        // The bound is 2000 / 5 = 400 misses; fetching a page per row would come near 2000.
        EXPECT_LT(static_cast<std::size_t>(misses), files / 5);
    }
}

TEST_F(FileStoreTest, ForgetUnreadDropsChosenRowsOnDiskWithTheirMembers) {
    namespace members = korvex::db::archive_members;
    file("/skip/a.txt");
    file("/skip/b.zip");
    const std::string member = file(members::address("/skip/b.zip", "m.pdf"));
    file("/keep/c.txt");
    file("photos-library://X/skip.jpg");
    file("/skip/theirs.txt", 1, 1, other_device, "theirs");

    std::vector<std::string> asked;
    // The callback records the paths it is asked about. Photo items, archive members and another
    // device's rows must not be put to it, even /skip/theirs.txt, which it would have chosen.
    const auto skip = [&](const fs::path& path) {
        asked.push_back(path.string());
        return path.string().starts_with("/skip/");
    };
    // Two chosen rows are counted, a.txt and b.zip; the member of b.zip goes with its archive but
    // is not in the number.
    EXPECT_EQ(ok(store.forget_unread(skip)), 2u);
    std::ranges::sort(asked);
    EXPECT_EQ(asked, (Ids{"/keep/c.txt", "/skip/a.txt", "/skip/b.zip"}));
    EXPECT_EQ(ok(db.query_all<std::string>("SELECT id FROM files ORDER BY id")),
              (Ids{"/keep/c.txt", "photos-library://X/skip.jpg", "theirs"}));
    EXPECT_EQ(column("id", member), "(no row)");
}

TEST_F(FileStoreTest, PathAndNameOfAnId) {
    const std::string id = upsert("/p/q/r.md");
    EXPECT_EQ(ok(store.path_and_name(id)), (korvex::db::file_store::PathAndName{"/p/q/r.md", "r.md"}));
    EXPECT_EQ(ok(store.path_and_name("no-such-id")), std::nullopt);
}

TEST_F(FileStoreTest, ExtractionQueueHoldsFilesWithoutCurrentTextNewestFirst) {
    const std::array<std::string_view, 2> docs = {"pdf", "docx"};
    file("/no-content.pdf", 100);
    // A text is current when its time is not below the file's: 200 against 200 is done, 299
    // against 300 waits. The time -1 asks for a new reading. Kinds are matched without regard to
    // case, so /ASKED-AGAIN.PDF counts as pdf.
    file("/current.pdf", 200);
    content("/current.pdf", "x", 200);
    file("/older-text.docx", 300);
    content("/older-text.docx", "x", 299);
    file("/ASKED-AGAIN.PDF", 250);
    content("/ASKED-AGAIN.PDF", "x", -1);
    file("/no-time.pdf", std::nullopt);
    file("/n.txt", 999);
    file("archive:///z.zip!/member.pdf", 999);
    file("/theirs.pdf", 999, 1, other_device, "theirs");

    // Newest first gives 300, 250, 100, and the file of unknown time last. With redo, /current.pdf
    // joins at its place by time, 200, and is not appended.
    EXPECT_EQ(ids(ok(store.needing_extraction(docs, false, everything))),
              (Ids{"/older-text.docx", "/ASKED-AGAIN.PDF", "/no-content.pdf", "/no-time.pdf"}));
    EXPECT_EQ(ids(ok(store.needing_extraction(docs, true, everything))),
              (Ids{"/older-text.docx", "/ASKED-AGAIN.PDF", "/current.pdf", "/no-content.pdf", "/no-time.pdf"}));
    EXPECT_EQ(ids(ok(store.needing_extraction(docs, false, 1))), (Ids{"/older-text.docx"}));
    EXPECT_TRUE(ok(store.needing_extraction(docs, false, 0)).empty());
}

// A start lists the queue over every file: only those whose text is
// missing or older have their path lowered and matched against the kinds.
// Counted as calls of lower(), replaced on this connection by a counting one.
TEST_F(FileStoreTest, TheExtractionQueueOverCurrentTextsLowersNoPath) {
    const std::array<std::string_view, 2> docs = {"pdf", "docx"};
    for (int i = 0; i < 20; ++i) {
        const std::string path = "/current" + std::to_string(i) + ".pdf";
        file(path, 200);
        content(path, "x", 200);
    }
    file("/new.pdf", 300);
    int lowered = 0;
    count_lower(lowered);
    EXPECT_EQ(ok(store.extraction_queue(docs, false)).size(), 1u);
    EXPECT_GE(lowered, 1);
    EXPECT_LE(lowered, static_cast<int>(docs.size()));  // the new file's, once per kind at most
}

// Whether anything waits is the queue's own answer, in each form; asked of
// many waiting files, the walk stops at the first (lower() counted as above).
TEST_F(FileStoreTest, AnyWaitingAnswersAsTheQueueDoesAndStopsAtTheFirst) {
    const std::array<std::string_view, 2> docs = {"pdf", "docx"};
    struct Case {
        std::string name;
        std::function<void()> add;
    };
    const std::vector<Case> cases{
        {"nothing catalogued", [] {}},
        {"every text current",
         [&] {
             file("/a.pdf", 200);
             content("/a.pdf", "x", 200);
         }},
        {"a text older than its file",
         [&] {
             file("/b.docx", 300);
             content("/b.docx", "x", 299);
         }},
        {"a text asked for again",
         [&] {
             file("/C.PDF", 250);
             content("/C.PDF", "x", -1);
         }},
        {"a file without text", [&] { file("/d.pdf", 100); }},
        {"only other kinds", [&] { file("/e.txt", 100); }},
        {"only archive members", [&] { file("archive:///z.zip!/member.pdf", 999); }},
        {"only another device's", [&] { file("/theirs.pdf", 999, 1, other_device, "theirs"); }},
        // Each file's own test decides, whatever the other rows' times.
        {"a text older than its file among texts read later",
         [&] {
             // The newest text, 400, is later than the newest file, 300, so comparing these two
             // extremes would say that nothing waits; /old.pdf with 300 against 250 does.
             file("/old.pdf", 300);
             content("/old.pdf", "x", 250);
             file("/new.pdf", 100);
             content("/new.pdf", "x", 400);
         }},
        {"a file without text among current texts",
         [&] {
             file("/a.pdf", 200);
             content("/a.pdf", "x", 200);
             file("/d.pdf", 100);
         }},
        {"a text asked for again of a file of unknown time",
         [&] {
             file("/u.pdf", std::nullopt);
             content("/u.pdf", "x", -1);
         }},
        {"current texts of files newer than the oldest text",
         [&] {
             // Here extremes mislead the other way: the newest file, 500, is later than the oldest
             // text, 200, but both texts are current.
             file("/a.pdf", 100);
             content("/a.pdf", "x", 200);
             file("/later.docx", 500);
             content("/later.docx", "x", 600);
         }},
        {"another device's file without text among current texts",
         [&] {
             file("/a.pdf", 200);
             content("/a.pdf", "x", 200);
             file("/theirs.pdf", 999, 1, other_device, "theirs");
         }},
    };
    for (const auto& c : cases) {
        ok(db.execute("DELETE FROM files"));
        c.add();
        // The queue itself is the expected answer, so the two cannot drift apart. Both forms are
        // asked because with redo a current text counts as waiting too.
        for (const bool redo : {false, true}) {
            EXPECT_EQ(ok(store.any_needing_extraction(docs, redo)), !ok(store.extraction_queue(docs, redo)).empty())
                << c.name << (redo ? ", redo" : "");
        }
    }

    for (int i = 0; i < 20; ++i) file("/new" + std::to_string(i) + ".pdf", 300);
    int lowered = 0;
    count_lower(lowered);
    EXPECT_TRUE(ok(store.any_needing_extraction(docs, false)));
    EXPECT_LE(lowered, static_cast<int>(docs.size()));  // the first file's alone
}

TEST_F(FileStoreTest, FactQueuesOfferFilesWithTextWhoseMarkerIsMissingUnderTheirTag) {
    file("/new.jpg", 300);
    content("/new.jpg", "");
    file("/read-by-old-tag.png", 200);
    content("/read-by-old-tag.png", "");
    // The marker counts only under the tag that is asked for. A file read under exif_v1 is offered
    // again when exif_v2 asks, while /read.heic with the current tag is done and /no-content.jpg
    // is left out until it has a content row.
    text_field("/read-by-old-tag.png", "exif_read", "1", "exif_v1");
    file("/read.heic", 100);
    content("/read.heic", "");
    text_field("/read.heic", "exif_read", "1", "exif_v2");
    file("/no-content.jpg", 400);
    file("/theirs.jpg", 500, 1, other_device, "theirs");
    content("theirs", "");
    EXPECT_EQ(ids(ok(store.needing_exif_facts("exif_v2", everything))), (Ids{"/new.jpg", "/read-by-old-tag.png"}));

    file("/a.eml", 100);
    content("/a.eml", "x");
    file("/b.emlx", 200);
    content("/b.emlx", "x");
    text_field("/b.emlx", "mail_read", "1", "mail_facts_v1");
    EXPECT_EQ(ids(ok(store.needing_mail_facts("mail_facts_v1", everything))), (Ids{"/a.eml"}));
    EXPECT_TRUE(ok(store.needing_mail_facts("mail_facts_v1", 0)).empty());
}

// The fact queues read the rows of their own kind only: the steps of each
// queue's statement are the same among 20 other files and among 420, and
// each still offers its file, and the upper-case and deeper-named ones too.
TEST_F(FileStoreTest, FactQueuesVisitOnlyTheFilesOfTheirKind) {
    struct Queue {
        std::string_view marker;
        std::function<std::vector<WorkPair>()> ask;
        Ids offered;
    };
    const std::vector<Queue> queues = {
        {"'exif_read'",
         [&] { return ok(store.needing_exif_facts("exif_v2", everything)); },
         {"/p/shot.JPEG", "/p/scan.tif"}},
        {"'mail_read'",
         [&] { return ok(store.needing_mail_facts("mail_facts_v1", everything)); },
         {"/m/note.emlx", "/m/Old.EML"}},
        {"'speech_read'",
         [&] { return ok(store.needing_speech("speech_v1", 86400, everything)); },
         {"/r/talk.webm", "/r/song.Mp3"}},
    };
    std::int64_t modified = 900;
    for (const auto& queue : queues) {
        for (const auto& path : queue.offered) {
            file(path, modified--);
            content(path, "");
        }
    }
    int others = 0;
    // [i]: the steps of queue i's statement.
    const auto steps_among = [&](int count) {
        for (; others < count; ++others) {
            // Even numbers give names such as 0.jpg.txt: .jpg occurs in them but is not the
            // ending, and no queue may visit them.
            const std::string path = "/t/" + std::to_string(others) + (others % 2 ? ".txt" : ".jpg.txt");
            file(path, others);
            content(path, "words");
        }
        std::vector<std::int64_t> steps(queues.size());
        // SQLite hands the trace callback a single context pointer, so both vectors travel in one
        // struct. It lives in this call alone, so the trace must be switched off before returning.
        struct Counted {
            const std::vector<Queue>* queues;
            std::vector<std::int64_t>* steps;
        } counted{&queues, &steps};
        // SQLITE_TRACE_PROFILE reports a statement when it has finished, with the statement itself
        // as the third argument, so its step count is complete by then.
        const auto count_steps = [](unsigned, void* context, void* statement, void*) {
            auto* stmt = static_cast<sqlite3_stmt*>(statement);
            const std::string_view sql = sqlite3_sql(stmt);
            const auto& [all, sums] = *static_cast<Counted*>(context);
            for (std::size_t i = 0; i < all->size(); ++i) {
                // The last argument of 1 sets the counter back to zero after reading, so a
                // statement that is kept and run again is not credited with its earlier steps.
                if (sql.find((*all)[i].marker) != std::string_view::npos) {
                    (*sums)[i] += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
                }
            }
            return 0;
        };
        EXPECT_EQ(sqlite3_trace_v2(db.raw(), SQLITE_TRACE_PROFILE, count_steps, &counted), SQLITE_OK);
        for (const auto& queue : queues) EXPECT_EQ(ids(queue.ask()), queue.offered) << queue.marker;
        sqlite3_trace_v2(db.raw(), 0, nullptr, nullptr);
        return steps;
    };
    const auto few = steps_among(20);
    // A marker that matched no statement would leave 0 in both rounds and make them equal for
    // nothing.
    for (const auto count : few) EXPECT_GT(count, 0);
    // `others` keeps its value between calls, so this adds 400 rows to the 20 there. Equal step
    // counts, not merely similar ones, mean that the added rows cost the queues nothing.
    EXPECT_EQ(steps_among(420), few);
}

TEST_F(FileStoreTest, SpeechQueueWaitsOutTheRetryWindowOfTheLastTry) {
    struct Case {
        std::string path;
        std::optional<double> tried_at;
        bool read;
    };
    // The window is 86400 seconds: a try exactly that long ago is due again, one a second younger
    // is not. /heard.m4a has its marker under speech_v1 and is done regardless.
    const std::vector<Case> cases = {
        {"/never-tried.mp3", std::nullopt, false},
        {"/tried-86400s-ago.mkv", now - 86400.0, false},
        {"/tried-86399s-ago.wav", now - 86399.0, false},
        {"/heard.m4a", std::nullopt, true},
    };
    std::int64_t modified = 100;
    for (const auto& c : cases) {
        file(c.path, modified--);
        content(c.path, "");
        if (c.tried_at) number_field(c.path, "speech_tried", *c.tried_at, "speech_try");
        if (c.read) text_field(c.path, "speech_read", "1", "speech_v1");
    }
    file("/silent.jpg", 200);
    content("/silent.jpg", "");
    EXPECT_EQ(ids(ok(store.needing_speech("speech_v1", 86400, everything))),
              (Ids{"/never-tried.mp3", "/tried-86400s-ago.mkv"}));
}

TEST_F(FileStoreTest, OcrQueueOffersUnreadPicturesAndScansSmallestWorkFirst) {
    namespace members = korvex::db::archive_members;
    file("/big.jpg", 100, 5'000'000);
    content("/big.jpg", "  ");
    file("/small.png", 100, 10);
    content("/small.png", "");
    file("/sized-unknown.pdf", 300, std::nullopt);
    content("/sized-unknown.pdf", "");
    file("/mixed.pdf", 100, 2'000'000);
    // This PDF has text of its own, but a field lists pages without any, so it is offered all the
    // same; /all-text.pdf has no such field and is not.
    content("/mixed.pdf", "some text", 100, "pdf_native");
    text_field("/mixed.pdf", "pdf_pages_without_text", "[2]", "extract_v1");
    file("/all-text.pdf", 100, 1);
    content("/all-text.pdf", "all text", 100, "pdf_native");
    file("/recognised.jpg", 100, 1);
    content("/recognised.jpg", "seen", 100, "ocr", "tesseract");
    file("/a.txt", 100, 1);
    content("/a.txt", "");
    file("/scans.zip", 100, 90'000'000);
    content("/scans.zip", "File: s1.jpg\n", 100, "archive_extract");
    text_field("/scans.zip", "archive_scans", R"(["s1.jpg","s2.jpg"])", "extract_v1");
    file(members::address("/scans.zip", "s1.jpg"), 100, 700);
    file(members::address("/scans.zip", "s2.jpg"), 100, 20);
    file("/broken-scans.zip", 100, 30);
    content("/broken-scans.zip", "", 100, "archive_extract");
    text_field("/broken-scans.zip", "archive_scans", "[not json", "extract_v1");
    file("/others-scans.zip", 100, 30);
    content("/others-scans.zip", "File: s1.jpg\n", 100, "archive_extract");
    // Tagged extract_v0, so the list counts for nothing and the archive is not offered.
    text_field("/others-scans.zip", "archive_scans", R"(["s1.jpg"])", "extract_v0");
    file("/theirs.jpg", 100, 1, other_device, "theirs");
    content("theirs", "");

    // The last value is true where a file already holds text from its extraction, as /scans.zip
    // and /mixed.pdf do. The order does not go by the archives' own sizes: by these
    // /broken-scans.zip with 30 would follow /small.png with 10, and /scans.zip with 90,000,000
    // would be last. The file of unknown size falls between the 2,000,000 of /mixed.pdf and the
    // 5,000,000 of /big.jpg.
    const std::vector<OcrItem> expected = {
        {"/small.png", "/small.png", "png", false},
        {"/scans.zip", "/scans.zip", "zip", true},
        {"/broken-scans.zip", "/broken-scans.zip", "zip", false},
        {"/mixed.pdf", "/mixed.pdf", "pdf", true},
        {"/sized-unknown.pdf", "/sized-unknown.pdf", "pdf", false},
        {"/big.jpg", "/big.jpg", "jpg", false},
    };
    EXPECT_EQ(ok(store.needing_ocr(everything, false)), expected);

    auto again = ok(store.needing_ocr(everything, true));
    ASSERT_FALSE(again.empty());
    // Redo adds one item, the picture already recognised, and with a size of 1 it leads. Its flag
    // is false although it has text, because that text came from recognition and not from
    // extraction.
    EXPECT_EQ(again.front(), (OcrItem{"/recognised.jpg", "/recognised.jpg", "jpg", false}));
    EXPECT_EQ(again.size(), expected.size() + 1);
    EXPECT_TRUE(ok(store.needing_ocr(0, false)).empty());
}

// A start asks whether a queue holds any file before it lists the queue, and
// the status counts it: a "no" while a file waits would leave that file
// undone, a count apart from the queue would show a stage busy or idle wrongly.
TEST_F(FileStoreTest, RecognitionAndClassificationAreAskedAndCountedAsTheirQueuesHoldThem) {
    namespace members = korvex::db::archive_members;
    struct Case {
        std::string name;
        std::function<void()> add;
        bool recognition;
        bool classification;
    };
    // Plants a text along with a classification of the same time, which counts as current. A case
    // built with it can put a file into the recognition queue without putting it into the other
    // one.
    const auto classified = [&](std::string_view id, std::string_view text, std::int64_t indexed_at = 100,
                                std::string_view extraction_type = "txt_read",
                                std::optional<std::string> ocr_engine = {}) {
        content(id, text, indexed_at, extraction_type, std::move(ocr_engine));
        number_field(id, "classified_at", static_cast<double>(indexed_at), "classify_v6");
    };
    const std::vector<Case> cases{
        {"nothing waits", [] {}, false, false},
        {"a blank picture",
         [&] {
             file("/p.png");
             classified("/p.png", "");
         },
         true, false},
        {"a blank PDF",
         [&] {
             file("/s.pdf");
             classified("/s.pdf", "  ");
         },
         true, false},
        {"a PDF with pages left",
         [&] {
             file("/m.pdf");
             classified("/m.pdf", "some text", 100, "pdf_native");
             text_field("/m.pdf", "pdf_pages_without_text", "[2]", "extract_v1");
         },
         true, false},
        {"a blank PDF with pages left",
         [&] {
             // Two reasons to be read, a blank text and listed pages, must still give one item in
             // the queue and one in the count.
             file("/both.pdf");
             classified("/both.pdf", "");
             text_field("/both.pdf", "pdf_pages_without_text", "[1]", "extract_v1");
         },
         true, false},
        {"pages left named by a number",
         [&] {
             // The field is stored as a number here, not as text, so a look at the text value
             // alone would miss it.
             file("/n.pdf");
             classified("/n.pdf", "some text", 100, "pdf_native");
             number_field("/n.pdf", "pdf_pages_without_text", 2, "extract_v1");
         },
         true, false},
        {"an archive with scans",
         [&] {
             file("/a.zip");
             classified("/a.zip", "File: s1.jpg", 100, "archive_extract");
             text_field("/a.zip", "archive_scans", R"(["s1.jpg"])", "extract_v1");
         },
         true, false},
        {"scans listed by another reader",
         [&] {
             file("/o.zip");
             classified("/o.zip", "File: s1.jpg", 100, "archive_extract");
             text_field("/o.zip", "archive_scans", R"(["s1.jpg"])", "extract_v0");
         },
         false, false},
        {"a blank picture recognised already",
         [&] {
             file("/r.jpg");
             classified("/r.jpg", "", 100, "ocr", "tesseract");
         },
         false, false},
        {"a blank picture inside an archive",
         [&] {
             const auto member = file(members::address("/b.zip", "p.png"));
             classified(member, "");
         },
         false, false},
        {"a text never classified",
         [&] {
             file("/never.txt");
             content("/never.txt", "words");
         },
         false, true},
        {"a text read after its classification",
         [&] {
             file("/reread.txt");
             content("/reread.txt", "words", 50);
             number_field("/reread.txt", "classified_at", 40, "classify_v6");
         },
         false, true},
        {"a classification of another version",
         [&] {
             file("/older.txt");
             content("/older.txt", "words", 50);
             number_field("/older.txt", "classified_at", 60, "classify_v5");
         },
         false, true},
        {"only another device's",
         [&] {
             file("/theirs.png", 100, 1, other_device, "theirs");
             content("theirs", "");
         },
         false, false},
    };
    for (const auto& c : cases) {
        ok(db.execute("DELETE FROM files"));
        // Work already done, and a blank text no stage reads, beside each case.
        file("/seen.jpg");
        classified("/seen.jpg", "seen", 100, "ocr", "tesseract");
        file("/read.pdf");
        classified("/read.pdf", "words", 100, "pdf_native");
        file("/blank.txt");
        classified("/blank.txt", "");
        file("/no-text.txt");
        c.add();
        // The status counts the same queues.
        const auto recognition = ok(store.ocr_queue(false));
        // One answer in three forms: whether anything waits, the list, and the count. A case adds
        // one file at most, so sizes are 0 or 1, and a finished file offered by mistake shows at
        // once.
        EXPECT_EQ(ok(store.any_needing_ocr()), c.recognition) << c.name;
        EXPECT_EQ(recognition.size(), c.recognition ? 1u : 0u) << c.name;
        EXPECT_EQ(ok(store.count_needing_ocr()), recognition.size()) << c.name;
        const auto classification = ok(store.needing_enrichment("classify_v6", everything));
        EXPECT_EQ(ok(store.any_needing_enrichment("classify_v6")), c.classification) << c.name;
        EXPECT_EQ(classification.size(), c.classification ? 1u : 0u) << c.name;
        EXPECT_EQ(ok(store.count_needing_enrichment("classify_v6")), classification.size()) << c.name;
    }

    // Files with text are no candidates: their names are never looked at.
    ok(db.execute("DELETE FROM files"));
    for (int i = 0; i < 20; ++i) {
        const auto id = file("/doc" + std::to_string(i) + ".pdf");
        content(id, "words", 100, "pdf_native");
    }
    file("/p.png");
    content("/p.png", "");
    int lowered = 0;
    count_lower(lowered);
    EXPECT_TRUE(ok(store.any_needing_ocr()));
    EXPECT_LE(lowered, 3);
}

TEST_F(FileStoreTest, EnrichmentQueueOffersUnclassifiedOrStaleClassifications) {
    auto with_text = [&](std::string_view id, std::int64_t modified, std::int64_t indexed_at) {
        file(id, modified);
        content(id, "text of " + std::string(id), indexed_at);
    };
    with_text("/never.jpg", 400, 50);
    // The fields fill the first item below: camera make, coordinates, and true for the place name
    // that is already known. ocr_blocks is set by a statement of its own, since with_text() writes
    // just the text and its time.
    text_field("/never.jpg", "camera_make", "Canon", "exif_v1");
    number_field("/never.jpg", "gps_lat", 48.5, "exif_v1");
    number_field("/never.jpg", "gps_lon", -2.25, "exif_v1");
    text_field("/never.jpg", "place_name", "Brest", "geocode_v1");
    ok(db.execute("UPDATE file_content SET ocr_blocks = '[]' WHERE file_id = '/never.jpg'"));
    with_text("/before-content.txt", 300, 50);
    // Classified at 40 but read at 50, so the result is older than the text. /done.txt shows the
    // limit: 50 against 50 is current.
    number_field("/before-content.txt", "classified_at", 40, "classify_v6");
    with_text("/other-version.txt", 200, 50);
    number_field("/other-version.txt", "classified_at", 60, "classify_v5");
    with_text("/done.txt", 100, 50);
    number_field("/done.txt", "classified_at", 50, "classify_v6");
    file("/no-content.txt", 900);
    file("/theirs.txt", 900, 1, other_device, "theirs");
    content("theirs", "x");

    // Two more of one age: the later catalogued comes first.
    with_text("/older-a.txt", 100, 50);
    with_text("/older-b.txt", 100, 50);
    const auto row_of = [&](std::string_view id) {
        return ok(db.query_row<std::int64_t>("SELECT rowid FROM files WHERE id = ?1", id)).value();
    };

    const auto items = ok(store.needing_enrichment("classify_v6", everything));
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0], (EnrichItem{"/never.jpg", "/never.jpg", "text of /never.jpg", "Canon", 50, "[]", 48.5, -2.25,
                                    true, 400, row_of("/never.jpg")}));
    EXPECT_EQ(items[1], (EnrichItem{"/before-content.txt", "/before-content.txt", "text of /before-content.txt",
                                    std::nullopt, 50, std::nullopt, std::nullopt, std::nullopt, false, 300,
                                    row_of("/before-content.txt")}));
    EXPECT_EQ(items[2].id, "/other-version.txt");
    EXPECT_EQ(items[3].id, "/older-b.txt");
    EXPECT_EQ(items[4].id, "/older-a.txt");

    // From a place on: strictly after it, ties of age included.
    const auto ids_after = [&](const EnrichItem& item, std::int64_t limit) {
        std::vector<std::string> ids;
        // The next batch resumes from an item's place and not from a count of items, which would
        // skip files once earlier ones had left the queue.
        for (const auto& next : ok(store.needing_enrichment("classify_v6", limit, item.place()))) ids.push_back(next.id);
        return ids;
    };
    EXPECT_EQ(ids_after(items[0], 2), (std::vector<std::string>{"/before-content.txt", "/other-version.txt"}));
    // items[3] and the file after it both have time 100. A place made of the age alone would
    // either offer /older-b.txt again or pass over /older-a.txt; the rowid settles it.
    EXPECT_EQ(ids_after(items[3], everything), std::vector<std::string>{"/older-a.txt"});
    EXPECT_TRUE(ids_after(items[4], everything).empty());
    EXPECT_EQ(ok(store.count_needing_enrichment("classify_v6")), 5u);
}

TEST_F(FileStoreTest, VectorQueuesSkipBlankTextAndWorkAlreadyCurrent) {
    struct Case {
        std::string id;
        std::string text;
        std::optional<std::int64_t> size;
        std::int64_t content_at;
        std::optional<std::int64_t> vector_at;  // embedding and passages
    };
    // /stale.txt has a text of 200 against vectors of 150 and waits; /current.txt has 400 against
    // 400. The last text consists of blanks, among them the ideographic and the no-break space,
    // which trimming ASCII blanks would leave in place.
    const std::vector<Case> cases = {
        {"/fresh.txt", "new words", 500, 300, std::nullopt},
        {"/stale.txt", "changed", 100, 200, 150},
        {"/unsized.txt", "no size", std::nullopt, 100, std::nullopt},
        {"/current.txt", "kept", 1, 400, 400},
        {"/blank.txt", " \t\n\u3000\u00a0\u2028 ", 1, 500, std::nullopt},
    };
    for (const auto& c : cases) {
        file(c.id, 100, c.size);
        content(c.id, c.text, c.content_at);
        if (c.vector_at) {
            embedding(c.id, "bge_m3_int8", *c.vector_at);
            // The first passage is 10 seconds older than the second. /current.txt thus has 390 and
            // 400 beside a text of 400 and must count as done, so the latest passage decides.
            passage(c.id, "bge_m3_int8", 0, *c.vector_at - 10);
            passage(c.id, "bge_m3_int8", 1, *c.vector_at);
        }
    }
    // A vector of another model, though newer than the text, does not count for this one.
    embedding("/fresh.txt", "other_model", 900);
    file("/theirs.txt", 100, 1, other_device, "theirs");
    content("theirs", "words", 999);

    // Here the order follows the text's time, newest first: 300, 200, 100. With redo, /current.txt
    // leads with 400.
    EXPECT_EQ(ids(ok(store.needing_text_embedding("bge_m3_int8", false, everything))),
              (Ids{"/fresh.txt", "/stale.txt", "/unsized.txt"}));
    EXPECT_EQ(ids(ok(store.needing_text_embedding("bge_m3_int8", true, everything))),
              (Ids{"/current.txt", "/fresh.txt", "/stale.txt", "/unsized.txt"}));
    // Passages come smallest file first instead, 100 before 500, with the unknown size last; with
    // redo and a limit of 1 that makes /current.txt of size 1 the answer.
    EXPECT_EQ(ids(ok(store.needing_passages("bge_m3_int8", false, everything))),
              (Ids{"/stale.txt", "/fresh.txt", "/unsized.txt"}));
    EXPECT_EQ(ok(store.needing_passages("bge_m3_int8", true, 1)), (std::vector<TextPair>{{"/current.txt", "kept"}}));
    EXPECT_TRUE(ok(store.needing_text_embedding("bge_m3_int8", false, 0)).empty());
    EXPECT_EQ(ok(store.count_needing_text_embedding("bge_m3_int8")), 3u);
}

TEST_F(FileStoreTest, ImageVectorQueueNeedsNoTextAndRedoesChangedPictures) {
    // None of this device's files here has a content row. What is compared is the vector's time
    // with the file's own, so 150 against 200 is redone and 100 against 100 is current.
    file("/new.jpg", 300);
    file("/changed.webp", 200);
    embedding("/changed.webp", "clip_vit_b_32", 150);
    file("/current.gif", 100);
    embedding("/current.gif", "clip_vit_b_32", 100);
    file("/doc.pdf", 400);
    file("/theirs.jpg", 400, 1, other_device, "theirs");
    EXPECT_EQ(ids(ok(store.needing_image_embedding("clip_vit_b_32", false, everything))),
              (Ids{"/new.jpg", "/changed.webp"}));
    EXPECT_EQ(ids(ok(store.needing_image_embedding("clip_vit_b_32", true, everything))),
              (Ids{"/new.jpg", "/changed.webp", "/current.gif"}));
}

// A queue listed once as rowids and fetched in batches yields what asking
// for the whole queue does, in its order, each file's work read only when
// its batch comes; a file done meanwhile is left out.
TEST_F(FileStoreTest, QueuesListedOnceYieldTheWholeQueueBatchByBatch) {
    file("/fresh.txt", 100, 500);
    content("/fresh.txt", "new words", 300);
    file("/stale.txt", 100, 100);
    content("/stale.txt", "changed", 200);
    embedding("/stale.txt", "m", 150);
    file("/current.txt", 100, 1);
    content("/current.txt", "kept", 400);
    embedding("/current.txt", "m", 400);
    passage("/current.txt", "m", 0, 400);
    file("/blank.txt", 100, 1);
    content("/blank.txt", " \t\n\u3000\u00a0\u2028 ", 500);
    file("/spaces.png", 300, 10);
    content("/spaces.png", "   ");
    file("/nbsp.png", 200, 20);
    content("/nbsp.png", "\u00a0");
    file("/scan.pdf", 100, 5);
    content("/scan.pdf", "");
    file("/new.jpg", 300);
    file("/theirs.jpg", 400, 1, other_device, "theirs");
    content("theirs", "words", 999);

    using Listing = std::function<std::vector<std::int64_t>(bool)>;
    using Fetch = std::function<Ids(bool, std::span<const std::int64_t>)>;
    using Whole = std::function<Ids(bool)>;
    struct Case {
        std::string_view name;
        Listing listing;
        Fetch fetch;
        Whole whole;
    };
    const std::vector<Case> cases = {
        {"text vectors", [&](bool redo) { return ok(store.text_embedding_queue("m", redo)); },
         [&](bool redo, auto rows) { return ids(ok(store.needing_text_embedding_among("m", redo, rows))); },
         [&](bool redo) { return ids(ok(store.needing_text_embedding("m", redo, everything))); }},
        {"passages", [&](bool redo) { return ok(store.passages_queue("m", redo)); },
         [&](bool redo, auto rows) { return ids(ok(store.needing_passages_among("m", redo, rows))); },
         [&](bool redo) { return ids(ok(store.needing_passages("m", redo, everything))); }},
        {"image vectors", [&](bool redo) { return ok(store.image_embedding_queue("m", redo)); },
         [&](bool redo, auto rows) { return ids(ok(store.needing_image_embedding_among("m", redo, rows))); },
         [&](bool redo) { return ids(ok(store.needing_image_embedding("m", redo, everything))); }},
        {"recognition", [&](bool redo) { return ok(store.ocr_queue(redo)); },
         [&](bool redo, auto rows) { return ids(ok(store.needing_ocr_among(redo, rows))); },
         [&](bool redo) { return ids(ok(store.needing_ocr(everything, redo))); }},
    };
    for (const auto& c : cases) {
        for (const bool redo : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (redo ? ", redo" : ""));
            const auto rows = c.listing(redo);
            const Ids whole = c.whole(redo);
            ASSERT_FALSE(whole.empty());
            EXPECT_EQ(rows.size(), whole.size());
            Ids batched;
            // Batches of two cut a queue of three or more between its files, and the last batch
            // may hold one. Joined, they must equal the whole, so a batch has to come back in
            // queue order and not in whatever order its rows are stored.
            for (std::size_t at = 0; at < rows.size(); at += 2) {
                const auto batch = std::span(rows).subspan(at, std::min<std::size_t>(2, rows.size() - at));
                for (auto& id : c.fetch(redo, batch)) batched.push_back(std::move(id));
            }
            EXPECT_EQ(batched, whole);
        }
    }
    // Listed, then done before its batch came: left out.
    const auto rows = ok(store.text_embedding_queue("m", false));
    // /fresh.txt gets a vector later than its text after the listing. Its rowid is still in
    // `rows`, so the fetch has to test the condition again and not rely on the list.
    embedding("/fresh.txt", "m", 900);
    EXPECT_EQ(ids(ok(store.needing_text_embedding_among("m", false, rows))), (Ids{"/stale.txt"}));
}

TEST_F(FileStoreTest, WithoutACurrentDeviceEveryQueueIsEmpty) {
    const std::array<std::string_view, 1> pdf = {"pdf"};
    file("/a.pdf");
    content("/a.pdf", "");
    file("/b.jpg");
    content("/b.jpg", "");
    file("/c.mp3");
    content("/c.mp3", "");
    file("/d.eml");
    content("/d.eml", "mail");
    // With the scan time cleared these files would be stale by any bounds, so the stale query's
    // empty answer can come only from the missing device.
    ok(db.execute("UPDATE files SET last_scanned_at = NULL"));
    ok(db.execute("UPDATE devices SET is_current = 0"));

    // The queues are asked in their widest form, with redo on where they have it and no limit, so
    // that the missing device is what leaves them empty. They answer 0 and do not fail, unlike
    // upsert_file, which refuses to write without a current device.
    const std::vector<std::pair<std::string, std::function<std::size_t()>>> queries = {
        {"extraction", [&] { return ok(store.needing_extraction(pdf, true, everything)).size(); }},
        {"exif", [&] { return ok(store.needing_exif_facts("exif_v2", everything)).size(); }},
        {"mail", [&] { return ok(store.needing_mail_facts("mail_facts_v1", everything)).size(); }},
        {"speech", [&] { return ok(store.needing_speech("speech_v1", 86400, everything)).size(); }},
        {"ocr", [&] { return ok(store.needing_ocr(everything, true)).size(); }},
        {"enrichment", [&] { return ok(store.needing_enrichment("classify_v6", everything)).size(); }},
        {"text vectors", [&] { return ok(store.needing_text_embedding("m", true, everything)).size(); }},
        {"passages", [&] { return ok(store.needing_passages("m", true, everything)).size(); }},
        {"image vectors", [&] { return ok(store.needing_image_embedding("m", true, everything)).size(); }},
        {"stale", [&] { return ok(store.find_stale_files(0, 0, 0, everything)).size(); }},
        {"forget", [&] { return ok(store.forget_unread([](const fs::path&) { return true; })); }},
        {"extraction count", [&] { return ok(store.count_needing_extraction(pdf)); }},
        {"ocr count", [&] { return ok(store.count_needing_ocr()); }},
        {"enrichment count", [&] { return ok(store.count_needing_enrichment("classify_v6")); }},
        {"text vectors count", [&] { return ok(store.count_needing_text_embedding("m")); }},
        {"image vectors count", [&] { return ok(store.count_needing_image_embedding("m")); }},
    };
    for (const auto& [name, query] : queries) EXPECT_EQ(query(), 0u) << name;
}

}  // namespace
