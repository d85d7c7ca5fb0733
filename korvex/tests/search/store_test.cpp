/*
 * Runs SearchStore's reads on real SQLite databases and compares rows, order, ranks and error
 * messages with worked-out values or with a slower plain read of the same data. SearchRows writes
 * on its own connection and rows.store() opens a store beside it, so a write made after that is a
 * commit from elsewhere and must make the store drop what it keeps. Where a read has a faster
 * form, such as a name index, counted ranks or a thread pool, it is held to the answer of the
 * plain form. Trace callbacks count the work where a saving is the point.
 */
#include "korvex/search/store.hpp"

#include <sqlite3.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "korvex/db/content_store.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/stored_text.hpp"
#include "korvex/db/text_index.hpp"
#include "korvex/search/folding.hpp"
#include "korvex/search/rank.hpp"
#include "velk_testing/search_rows.hpp"
#include "velk_text/chars.hpp"
#include "velk_text/snippet.hpp"

namespace {

using namespace korvex::search;
using namespace korvex::search::store;
using korvex_testing::FileRow;
using korvex_testing::SearchRows;
using korvex_testing::TextRow;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing::UnorderedElementsAreArray;
using velk_testing::ok;

// Reduces a result keyed by id to a sorted set, for checks on which files are present whatever the
// map's own order.
template <class T>
std::set<std::string> keys(const ById<T>& map) {
    std::set<std::string> ids;
    for (const auto& [id, value] : map) ids.insert(id);
    return ids;
}

// Keeps the row order, unlike keys, so comparisons made with it also check the ranking.
std::vector<std::string> ids_of(const std::vector<FtsRow>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.file_id);
    return ids;
}

TEST(SearchStoreFilterClause, KindsAndBoundsBindInOrder) {
    // Without filters there is no text and nothing to bind. A filled clause starts with " AND ",
    // so it can be appended to a condition that already stands.
    EXPECT_EQ(build_filter_clause({}).text, "");
    EXPECT_THAT(build_filter_clause({}).values, IsEmpty());

    SearchFilters filters;
    filters.extensions = std::vector<std::string>{"PDF", "docx"};
    filters.max_size = 1000;
    const FilterClause clause = build_filter_clause(filters);
    // The path, then the uri, then an empty string: a row with neither still gives LIKE a text
    // instead of NULL. LOWER on this side goes with the lower-cased pattern on the other.
    const std::string kind = "LOWER(COALESCE(f.path,f.uri,'')) LIKE ? ESCAPE '\\'";
    EXPECT_EQ(clause.text, " AND (" + kind + " OR " + kind + ") AND f.size_bytes <= ?");
    // The values stand in the order of the question marks in the text. A swap would bind the size
    // to a LIKE pattern without any error from SQLite.
    EXPECT_THAT(clause.values, ElementsAre(SqlValue("%.pdf"), SqlValue("%.docx"), SqlValue(std::int64_t{1000})));

    SearchFilters path;
    path.path_contains = "My_Docs%";
    // "My_Docs%" is lower-cased, its low line and percent sign are escaped, and only then is it
    // wrapped in percent signs. Wrapped first, the outer signs would be escaped too and the
    // pattern would no longer match in the middle of a path.
    EXPECT_THAT(build_filter_clause(path).values, ElementsAre(SqlValue("%my\\_docs\\%%")));
}

// The SQL form and the in-memory form of the filters must agree: the search
// service narrows with the first and checks hits with the second.
TEST(SearchStoreFilterClause, SqlFormKeepsWhatTheHitFiltersKeep) {
    SearchRows rows;
    rows.put(
        {.id = "mine", .path = "/Users/a/My_Docs/report.PDF", .size = 500, .modified_at = 1000, .created_at = 2000});
    // Has an X where the asked text has a low line, so it would be kept if the low line worked as
    // LIKE's one-character wildcard.
    rows.put({.id = "lookalike",
              .path = "/Users/a/myXdocs/report.pdf",
              .size = 1000,
              .modified_at = 3000,
              .created_at = 500});
    // Ends in .zip although ".pdf" is in the name, and its size is one above the limit of 1000
    // asked below.
    rows.put({.id = "zipped", .path = "/Users/a/notes.pdf.zip", .size = 1001, .modified_at = 10, .created_at = 10});
    // Holds NULL for size and both times. In SQL a comparison with NULL is not true, so the
    // in-memory form has to reject the absent values as well.
    rows.put({.id = "unknown",
              .path = "/Users/a/nosize.pdf",
              .size = std::nullopt,
              .modified_at = std::nullopt,
              .created_at = std::nullopt});
    rows.put({.id = "other", .path = "/Users/b/My_Docs/a.txt", .device = rows.other_device, .size = 2000});
    const std::vector<std::string> ids{"mine", "lookalike", "zipped", "unknown", "other"};

    struct Case {
        std::string name;
        SearchFilters filters;
        std::set<std::string> kept;
    };
    // An empty list of kinds keeps nothing, which differs from a filter that is not set. The
    // bounds are inclusive at both ends: 1000 passes as a largest size and as a latest change, and
    // 1001 passes as a smallest size. "unknown" passes the kind filter but none of the bounds.
    const std::vector<Case> cases{
        {"pdf in any case", {.extensions = std::vector<std::string>{"pdf"}}, {"mine", "lookalike", "unknown"}},
        {"no kind asked", {.extensions = std::vector<std::string>{}}, {}},
        {"largest size is inclusive", {.max_size = 1000}, {"mine", "lookalike"}},
        {"smallest size", {.min_size = 1001}, {"zipped", "other"}},
        {"changed from", {.min_modified = 1000}, {"mine", "lookalike"}},
        {"changed until", {.max_modified = 1000}, {"mine", "zipped", "other"}},
        {"created from", {.min_created = 100}, {"mine", "lookalike", "other"}},
        {"created until", {.max_created = 500}, {"lookalike", "zipped", "other"}},
        {"path text, low line literal", {.path_contains = "my_docs"}, {"mine", "other"}},
        {"together", {.max_size = 1000, .path_contains = "MY_DOCS"}, {"mine"}},
    };
    auto store = rows.store();
    // Read without filters, this gives the in-memory form the very rows that the SQL form picks
    // from.
    const auto all = ok(store.hit_details(ids, {})).metadata;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keys(ok(store.hit_details(ids, c.filters)).metadata), c.kept);
        std::vector<SearchHit> hits;
        for (const auto& [id, meta] : all) {
            hits.push_back({.file_id = id,
                            .path = meta.path,
                            .size_bytes = meta.size_bytes,
                            .modified_at = meta.modified_at,
                            .created_at = meta.created_at});
        }
        std::set<std::string> kept;
        // The same filters applied to hits built from the metadata; both checks compare with
        // c.kept, so if the two forms drift apart one of them fails.
        for (const auto& hit : service::apply_filters(hits, c.filters)) kept.insert(hit.file_id);
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(SearchStoreArmReads, FilenameCandidatesMatchPercentAndLowLineLiterally) {
    SearchRows rows;
    rows.put({.id = "literal", .path = "/d/50%_off.pdf"});
    rows.put({.id = "spaced", .path = "/d/50x off.pdf"});
    rows.put({.id = "wild", .path = "/d/50%Xoff.pdf"});
    rows.put({.id = "in-folder", .path = "/d/50%_off/flyer.pdf"});
    auto store = rows.store();
    // The term goes in as typed, and escaping it is the store's part. Unescaped, "50%_off" would
    // also match "50%Xoff".
    const auto found = ok(store.search_filename_candidates(std::vector<std::string>{"50%_off"}, 100));
    std::set<std::string> ids;
    for (const auto& candidate : found) ids.insert(candidate.file_id);
    EXPECT_EQ(ids, (std::set<std::string>{"literal", "in-folder"}));
    EXPECT_EQ(found.front().file_id, "literal");  // the name before the folder
    EXPECT_EQ(found.front().filename, "50%_off.pdf");
    EXPECT_EQ(found.front().path, "/d/50%_off.pdf");

    // A lone backslash is LIKE's escape character in these reads. It has to be searched for as
    // itself, and no path here holds one.
    EXPECT_THAT(ok(store.search_filename_candidates(std::vector<std::string>{"\\"}, 100)), IsEmpty());
    // Four names hold one of the two terms: "flyer.pdf" has "flyer" and the others have "50". With
    // equal counts the shorter name goes first, 9 characters against 11, so the cut to one row
    // leaves the flyer.
    EXPECT_THAT(ok(store.search_filename_candidates(std::vector<std::string>{"flyer", "50"}, 1)).front().file_id,
                "in-folder");
}

// A mail row named "Quarterly.eml" whose path, its address, does not end in
// its name: its folder is the whole path.
void put_quarterly_mail(SearchRows& rows, std::string_view id, std::string_view uri) {
    // Written as plain SQL because the name has to differ from the end of the path. The numbered
    // placeholders let ?3 fill both uri and path, and let ?1 stand second in the row.
    ok(
        rows.db.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                        "VALUES (?2, ?1, ?3, ?3, 'Quarterly.eml', 'other', 0, 'mail')",
                        rows.device, std::string(id), std::string(uri)));
}

// Reading every name with LIKE, as the name arm did before its index: the
// oracle the indexed read must answer exactly.
std::vector<std::string> every_name_read(SearchRows& rows, const std::vector<std::string>& terms, std::int64_t limit) {
    // `terms` must not be empty, since the joined conditions would then leave WHERE without an
    // expression. Each term is bound once and used up to three times through its number: on the
    // name, on the path and in the ordering.
    std::vector<std::string> conditions;
    std::vector<std::string> in_name;
    // Starts at 1 because SQLite numbers its parameters from 1, hence also the k + 1 in the bind
    // below.
    for (std::size_t k = 1; k <= terms.size(); ++k) {
        conditions.push_back(
            fmt::format("(filename LIKE '%'||?{0}||'%' ESCAPE '\\' OR path LIKE '%'||?{0}||'%' ESCAPE '\\')", k));
        // LIKE gives 1 or 0, so the sum of these counts the terms found in the name, and rows with
        // more of them come first.
        in_name.push_back(fmt::format("(filename LIKE '%'||?{}||'%' ESCAPE '\\')", k));
    }
    // Ties in that count go to the shorter name and then to the smaller id, which makes the order
    // total; without the id, equal rows could come in either order and the comparison would be
    // unstable.
    auto statement = ok(rows.db.prepare(
        fmt::format("SELECT id FROM files WHERE {} ORDER BY {} DESC, length(filename), id LIMIT {}",
                    fmt::join(conditions, " OR "), fmt::join(in_name, " + "), limit)));
    // Escaped here like in the store, or the oracle would read "%" and "_" in a term as wildcards.
    for (std::size_t k = 0; k < terms.size(); ++k) ok(statement.bind(static_cast<int>(k + 1), escape_like(terms[k])));
    std::vector<std::string> ids;
    ok(statement.for_each_row([&](const base::sqlite::Statement& row) -> base::Result<void> {
        ids.push_back(ok(row.get<std::string>(0)));
        return {};
    }));
    return ids;
}

// Asks the same questions after each way the rows can change: plain inserts, an update, a
// replacement, a deletion, a rewrite of the whole table and a renewed trigger. An index entry left
// stale or not written by one of them shows as a difference from the plain read.
TEST(SearchStoreArmReads, TheNameIndexAnswersWhatReadingEveryNameAnswered) {
    SearchRows rows;
    for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
             {"report", "/home/u/Documents/Report-2024.pdf"},
             {"annual", "/home/u/docs/annual report.docx"},
             {"accents", "/home/u/Ünïcode/ünïcode notes.txt"},
             {"literal", "/srv/50%_off/flyer.pdf"},
             {"wild", "/d/50%Xoff.pdf"},
             {"quote", "/d/quote\"mark.txt"},
             {"tokyo", "/d/东京旅行计划.docx"},
             {"paris", "/d/paris旅行计划.pdf"},
             {"taxes", "/d/taxes/scan01.pdf"},
             {"short", "/d/ab.txt"},
             {"mail", "/Mail/INBOX/Re_ invoice.eml"},
             {"renamed", "/d/draft.txt"},
             {"replaced", "/d/old-name.txt"},
             {"deleted", "/d/deleted report.txt"},
             {"utf", "/d/utf-8 notes.txt"},
             {"engine", "/src/v8/engine.txt"},
             {"percent", "/d/100%.txt"},
             // Every trigram of "abcd" is in this name, yet "abcd" is not.
             {"apart", "/d/abc-bcd.txt"},
             {"banana", "/d/bananana split.txt"},
             {"long", "/d/" + std::string(200, 'x') + "y.txt"},
         }) {
        rows.put(FileRow{.id = id, .path = path});
    }
    put_quarterly_mail(rows, "mail-8", "mail://INBOX/8");
    auto store = rows.store();
    // By default SQLite's LIKE ignores case for ASCII letters alone, so "ÜNÏCODE" and "ünïcode"
    // can have different answers there. An index that folds more letters may offer candidates, but
    // the answer still has to be LIKE's.
    const std::vector<std::vector<std::string>> questions{
        {"report"},
        {"REPORT", "annual"},
        {"ünïcode"},
        {"ÜNÏCODE"},
        {"Ünïcode"},
        {"50%_off"},
        {"quote\"mark"},
        {"旅行计划"},
        {"旅行"},
        {"taxes"},
        {"ab"},
        {"invoice", "re"},
        {"home", "docs"},
        {"draft"},
        {"final"},
        {"old-name"},
        {"new-name"},
        {"\\"},
        {"xyz"},
        {"d/p"},
        // Terms too short for the name index, alone and beside longer ones.
        {"8"},
        {"utf", "8"},
        {"2", "report"},
        {"ü"},
        {"Ü"},
        {"东"},
        {"_"},
        {"%"},
        {"u", "x"},
        {"v8"},
        {"re", "d/p"},
        {"a", "ab", "abc"},
        // Trigrams all in one name but apart, trigrams met twice, a term of
        // many trigrams, and bytes that are not UTF-8.
        {"abcd"},
        {"nanana"},
        {"anan", "split"},
        {std::string(150, 'x') + "y"},
        {"caf\xe9"},
        {"\xff\xfe\xfd", "abc"},
    };
    // The limit of 100 is above the number of files and shows the whole answer, while 2 cuts
    // inside it and shows that the order is settled before the cut. The oracle reads the files
    // table afresh for each question, so it follows the changes made between calls.
    const auto same_answers = [&](std::string_view when) {
        for (const auto& terms : questions) {
            for (const std::int64_t limit : {100, 2}) {
                std::vector<std::string> indexed;
                for (const auto& c : ok(store.search_filename_candidates(terms, limit))) indexed.push_back(c.file_id);
                EXPECT_EQ(indexed, every_name_read(rows, terms, limit))
                    << when << ": " << testing::PrintToString(terms) << " limit " << limit;
            }
        }
    };
    same_answers("as written");
    // Takes the update trigger's path: the old name has to leave the index and the new one enter
    // it, which the questions "draft" and "final" tell.
    ok(rows.db.execute("UPDATE files SET filename = 'final.txt', path = '/d/final.txt' WHERE id = 'renamed'"));
    // SQLite fires delete triggers for a row removed by REPLACE only when recursive triggers are
    // on. A replacement can therefore leave the old entry behind where a plain deletion would not.
    ok(rows.db.execute("INSERT OR REPLACE INTO files (id, device_id, uri, path, filename, file_type, indexed_at, "
                       "source) VALUES ('replaced', ?1, '/d/new-name.txt', '/d/new-name.txt', 'new-name.txt', "
                       "'other', 0, 'auto_scan')",
                       rows.device));
    ok(rows.db.execute("DELETE FROM files WHERE id = 'deleted'"));
    same_answers("after a rename, a replacement and a deletion");
    // The answers came from the index, which holds every name by its pieces.
    const std::vector<std::string> renamed_and_replaced{"final", "new-name"};
    // Asks the index itself for the two new names, past the store, and expects one entry for each.
    // The store's own answers could agree even if it read the table instead.
    EXPECT_EQ(ok(rows.db.query_row<std::int64_t>("SELECT COUNT(*) FROM file_names_fts WHERE file_names_fts MATCH ?1",
                                                 name_trigram_query(renamed_and_replaced).value())),
              2);
    // As a catalogue batch writes them: every row again by one statement, in a
    // transaction that wrote before it.
    {
        // begin_immediate takes the write lock at the start, and the update below makes sure that
        // the transaction has already written when the big statement runs.
        auto batch = ok(rows.db.begin_immediate());
        ok(rows.db.execute("UPDATE files SET last_scanned_at = 1 WHERE id = 'short'"));
        // Replaces rows of the table it selects from, in descending id order, so old entries are
        // dropped and new ones written within a single statement.
        ok(rows.db.execute("INSERT OR REPLACE INTO files SELECT * FROM files ORDER BY id DESC"));
        ok(batch.commit());
    }
    same_answers("after every row was written again by one statement");
    // A database whose insert trigger still looked for an older entry first
    // gets this build's on its next open, once; names written after are found.
    ok(rows.db.execute_batch(R"(
        DROP TRIGGER file_names_fts_ai;
        CREATE TRIGGER file_names_fts_ai AFTER INSERT ON files BEGIN
            DELETE FROM file_names_fts WHERE rowid = new.rowid;
            INSERT INTO file_names_fts (rowid, filename) VALUES (new.rowid, new.filename);
        END;
        DELETE FROM schema_version WHERE version = 12;
    )"));
    // This row is written by the old trigger, which fills the name index but knows nothing of
    // file_folders. The opening step below has to supply its folder.
    rows.put(FileRow{.id = "older", .path = "/d/older/report draft.txt"});
    // With version 12 taken out of schema_version above, init treats that step as not yet done and
    // runs it again.
    ok(korvex::db::schema::init(rows.db));
    // Reads the trigger's text from sqlite_master, and gives an empty string if there is no such
    // trigger, which the check for file_folders then fails on.
    const auto insert_trigger = [&] {
        return ok(rows.db.query_row<std::string>("SELECT sql FROM sqlite_master WHERE name = 'file_names_fts_ai'"))
            .value_or("");
    };
    EXPECT_EQ(insert_trigger().find("DELETE"), std::string::npos) << insert_trigger();
    EXPECT_NE(insert_trigger().find("file_folders"), std::string::npos) << insert_trigger();
    // SQLite raises this number whenever the schema changes. If it is the same after a second
    // init, the trigger was not dropped and created again.
    const auto cookie = ok(rows.db.query_row<std::int64_t>("PRAGMA schema_version"));
    ok(korvex::db::schema::init(rows.db));
    EXPECT_EQ(ok(rows.db.query_row<std::int64_t>("PRAGMA schema_version")), cookie) << "renewed once";
    rows.put(FileRow{.id = "newer", .path = "/d/newer/final report.txt"});
    // Replaces one row written under the old trigger and one from the start, so the renewed
    // trigger has to cope with entries of both origins.
    ok(rows.db.execute("INSERT OR REPLACE INTO files SELECT * FROM files WHERE id IN ('older', 'taxes')"));
    same_answers("after an older insert trigger was renewed");
    // Entries whose file row is gone would still match in the index and take up places among the
    // candidates, so none may be left.
    EXPECT_EQ(ok(rows.db.query_row<std::int64_t>(
                  "SELECT COUNT(*) FROM file_names_fts WHERE rowid NOT IN (SELECT rowid FROM files)")),
              0);
}

// Files with a term in the name are read apart from those with terms only
// in the path, and ordered outside SQL: at every cut the answer must be the
// one ordered read's, ties and all.
TEST(SearchStoreArmReads, NamesReadBeforeFoldersAnswerAsOneOrderedReadAtEveryCut) {
    SearchRows rows;
    // Written out of id order, so that only the id can break the ties.
    for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
             {"tie-b", "/e/report2.txt"},
             {"tie-a", "/d/report1.txt"},
             {"both", "/report/report.txt"},  // in the name and in the folder
             {"in-folder", "/report/scan.png"},
             {"deeper", "/home/report archive/x/y.pdf"},
             {"two-words", "/d/annual report.txt"},
             // As long in characters, longer in bytes: SQLite counts characters.
             {"plain", "/d/rep report.txt"},
             {"accent", "/d/rép report.txt"},
             {"v8", "/src/v8/engine.txt"},
             {"utf", "/d/utf-8 notes.txt"},
             {"eight", "/d/8.txt"},
             {"latin1", "/d/caf\xe9 report.txt"},
             {"other", "/d/recipe.txt"},
         }) {
        rows.put(FileRow{.id = id, .path = path});
    }
    put_quarterly_mail(rows, "mail", "mail://INBOX/report");
    auto store = rows.store();
    // "accent" and "plain" both have names of 14 characters, but the é makes the first one 15
    // bytes long. Counted in characters they tie and the id puts "accent" first; counted in bytes
    // "plain" would lead.
    const std::vector<std::vector<std::string>> questions{
        {"report"},            // names and folders, ties on length
        {"report", "annual"},  // more terms in the name go first
        {"report", "8"},       // a short term beside a long one
        {"8"},                 // only short: every name and folder
        {"utf", "8"},
        {"d/rep"},            // spans the folder and the name
        {"d/rep", "engine"},  // beside one the names' index finds
        {"caf\xe9"},          // not UTF-8
        {"caf\xe9", "archive"},
        {"archive"},          // in folders only
        {"scan", "archive"},  // fewer names than most cuts
        {"xyz"},
    };
    for (const auto& terms : questions) {
        // 100 is more than the files written here, so this is the uncut answer and its size sets
        // how many cuts are worth trying.
        const auto every = every_name_read(rows, terms, 100);
        // Runs from 0 to one past the full answer, which covers a cut among the names, a cut
        // exactly where names end and folders begin, one among the folders, and a limit that is
        // not reached.
        for (std::int64_t limit = 0; limit <= static_cast<std::int64_t>(every.size()) + 1; ++limit) {
            std::vector<std::string> found;
            for (const auto& c : ok(store.search_filename_candidates(terms, static_cast<std::uint64_t>(limit)))) {
                found.push_back(c.file_id);
            }
            EXPECT_EQ(found, every_name_read(rows, terms, limit))
                << testing::PrintToString(terms) << " limit " << limit;
        }
    }
}

// The name index as databases before the folder index held it: every path
// by its pieces, beside the name.
constexpr const char* whole_path_index = R"(
    DROP TRIGGER file_names_fts_ai; DROP TRIGGER file_names_fts_au; DROP TRIGGER file_names_fts_ad;
    DROP TRIGGER folder_names_fts_ai; DROP TRIGGER folder_names_fts_ad;
    DROP TABLE file_names_fts; DROP TABLE folder_names_fts; DROP TABLE file_folders; DROP INDEX idx_files_folder;
    CREATE VIRTUAL TABLE file_names_fts USING fts5(filename, path, content = '', contentless_delete = 1,
                                                   tokenize = 'trigram');
    CREATE TRIGGER file_names_fts_ai AFTER INSERT ON files BEGIN
        DELETE FROM file_names_fts WHERE rowid = new.rowid;
        INSERT INTO file_names_fts (rowid, filename, path) VALUES (new.rowid, new.filename, new.path);
    END;
    CREATE TRIGGER file_names_fts_au AFTER UPDATE OF filename, path ON files BEGIN
        DELETE FROM file_names_fts WHERE rowid = old.rowid;
        INSERT INTO file_names_fts (rowid, filename, path) VALUES (new.rowid, new.filename, new.path);
    END;
    CREATE TRIGGER file_names_fts_ad AFTER DELETE ON files BEGIN
        DELETE FROM file_names_fts WHERE rowid = old.rowid;
    END;
    INSERT INTO file_names_fts (rowid, filename, path) SELECT rowid, filename, path FROM files;
)";

TEST(SearchStoreArmReads, AnOlderWholePathIndexIsReplacedAndFindsTheSameFiles) {
    SearchRows rows;
    // Used before and after the older index is put in, so the same kind of row is written under
    // both sets of triggers.
    const auto put_all = [&](const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [id, path] : files) rows.put(FileRow{.id = id, .path = path});
    };
    put_all({{"report", "/home/u/Documents/Report-2024.pdf"},
             {"nested", "/home/u/Documents/taxes/2024/return.pdf"},
             {"root", "/notes.txt"},
             {"unicode", "/home/u/Ünïcode/draft.txt"}});
    // Puts the database back to the older layout. Its last statement indexes the four rows above,
    // and its triggers then handle the rows that follow.
    ok(rows.db.execute_batch(whole_path_index));
    // Written under the older form, by its triggers.
    put_all({{"later", "/home/u/Documents/later.txt"}, {"photo", "/media/cam/DCIM/img_0001.jpg"}});
    // A path that does not end in its name: its folder is the whole path.
    ok(
        rows.db.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                        "VALUES ('mail', ?1, 'mail://INBOX/42', 'mail://INBOX/42', 'Quarterly figures.eml', 'other', "
                        "0, 'mail')",
                        rows.device));
    // Several terms cross a boundary on purpose: "ents/later" runs from the folder into the name
    // and "u/Doc" over two folder names. An index that splits paths into folder and name holds
    // neither in one piece.
    const std::vector<std::vector<std::string>> questions{
        {"documents"}, {"taxes"},   {"2024"},  {"return"},     {"notes"}, {"ünïcode"}, {"home", "draft"}, {"DCIM"},
        {"inbox"},     {"figures"}, {"u/Doc"}, {"ents/later"}, {"/no"},   {"xyz"},     {"me/u"},
    };
    std::vector<std::vector<std::string>> before;
    // Taken from the files table before the upgrade. The list stays fixed, so each later
    // comparison needs the files back at the paths they have now.
    for (const auto& terms : questions) before.push_back(every_name_read(rows, terms, 100));

    // Opening has to notice the older layout and build the new one from the files table.
    ok(korvex::db::schema::init(rows.db));
    // The remaining column tells the new layout: paths are no longer indexed along with each name.
    EXPECT_EQ(ok(rows.db.query_all<std::string>("SELECT name FROM pragma_table_info('file_names_fts')")),
              std::vector<std::string>{"filename"});
    auto store = rows.store();
    const auto same_answers = [&](std::string_view when) {
        for (std::size_t q = 0; q < questions.size(); ++q) {
            std::vector<std::string> found;
            for (const auto& c : ok(store.search_filename_candidates(questions[q], 100))) found.push_back(c.file_id);
            EXPECT_EQ(found, before[q]) << when << ": " << testing::PrintToString(questions[q]);
        }
    };
    same_answers("after the index was replaced");
    // Files are in a folder's entry once each folder is written once.
    EXPECT_EQ(ok(rows.db.query_row<std::int64_t>("SELECT COUNT(*) FROM file_folders")), 6);
    // The new triggers keep both in step: a move out of a folder and back.
    ok(rows.db.execute("UPDATE files SET path = '/elsewhere/later.txt' WHERE id = 'later'"));
    // Moved back, so that the answers taken before the upgrade are the right ones again, while the
    // folder /elsewhere/ is left with no file in it.
    ok(rows.db.execute("UPDATE files SET path = '/home/u/Documents/later.txt' WHERE id = 'later'"));
    same_answers("after a move and back");
    ok(korvex::db::schema::init(rows.db));
    EXPECT_EQ(ok(rows.db.query_row<std::int64_t>("SELECT COUNT(*) FROM file_folders WHERE folder = '/elsewhere/'")),
              0);  // a folder no file is in goes at the next open
}

TEST(SearchStoreArmReads, FtsRowsComeBestFirstWithTheirHead) {
    SearchRows rows;
    rows.put({.id = "twice", .path = "/d/a.txt"});
    rows.put({.id = "once", .path = "/d/b.txt"});
    rows.put({.id = "none", .path = "/d/c.txt"});
    // 16 characters of words and 400 more make 416, so the head below has to be cut at 300.
    rows.text("twice", {.text = "invoice invoice " + std::string(400, 'x')});
    rows.text("once", {.text = "an invoice among many other words of a longer letter to the person"});
    rows.text("none", {.text = "nothing here"});
    auto store = rows.store();
    const auto found = ok(store.search_fts("\"invoice\"", 10));
    ASSERT_THAT(ids_of(found), ElementsAre("twice", "once"));
    EXPECT_EQ(found[0].position, 1u);
    EXPECT_EQ(found[1].position, 2u);
    // FTS5 gives better matches a smaller rank, so the best row has the lowest number.
    EXPECT_LT(found[0].rank, found[1].rank);
    EXPECT_EQ(velk_text::to_chars(found[0].prefix.value()).size(), 300u);
    EXPECT_THAT(ids_of(ok(store.search_fts("\"invoice\"", 1))), ElementsAre("twice"));
    // A limit of 0 is an empty answer, not an error and not "no limit".
    EXPECT_THAT(ok(store.search_fts("\"invoice\"", 0)), IsEmpty());
}

// A head is read once while the database stands as it was, and again once
// another connection has committed: a text rewritten with the same words
// shows its new head.
TEST(SearchStoreArmReads, HeadsAreKeptUntilTheDatabaseChanges) {
    SearchRows rows;
    const std::string before = "invoice first, then " + std::string(400, 'x');
    const std::string after = std::string(400, 'y') + " and only then the invoice";
    rows.put({.id = "letter", .path = "/d/letter.txt"});
    rows.put({.id = "note", .path = "/d/note.txt"});
    rows.text("letter", {.text = before});
    rows.text("note", {.text = "no such word"});
    auto store = rows.store();
    // Opening the store reads no heads; they are taken up by the questions that need them.
    EXPECT_EQ(ok(store.heads_held()), 0u);
    for (int ask = 0; ask < 2; ++ask) {
        const auto found = ok(store.search_fts("\"invoice\"", 10));
        ASSERT_THAT(ids_of(found), ElementsAre("letter"));
        // The text is ASCII, so the first 300 bytes are also its first 300 characters.
        EXPECT_EQ(found[0].prefix, before.substr(0, 300)) << ask;
        // The note does not match, so its head is not read. After the second ask the count is
        // still 1, as the same row is not kept twice.
        EXPECT_EQ(ok(store.heads_held()), 1u) << ask;
    }
    // Written from the test's own connection, as the extractor writes.
    ok(rows.db.execute("UPDATE file_content SET full_text = ?2 WHERE file_id = ?1", "letter", after));
    // The word is in both versions of the text, so the letter is found either way and the head
    // alone tells whether the old one was dropped.
    const auto found = ok(store.search_fts("\"invoice\"", 10));
    ASSERT_THAT(ids_of(found), ElementsAre("letter"));
    EXPECT_EQ(found[0].prefix, after.substr(0, 300));
    // Still one: the new head takes the place of the old and does not lie beside it.
    EXPECT_EQ(ok(store.heads_held()), 1u);
}

// A text row's file is looked up once while the database stands as it was,
// and again once another connection has committed: a text moved to another
// file is found as that file's.
TEST(SearchStoreArmReads, TextRowsAreKeptUntilTheDatabaseChanges) {
    SearchRows rows;
    rows.put({.id = "letter", .path = "/d/letter.txt"});
    rows.put({.id = "copy", .path = "/d/copy.txt"});
    rows.text("letter", {.text = "the invoice for march"});
    auto store = rows.store();
    // Passed both as the expression and as the phrase to count, so the read takes the counted path
    // and not FTS5's own ranking.
    const std::vector<std::string> invoice{"\"invoice\""};
    for (int ask = 0; ask < 2; ++ask) {
        EXPECT_THAT(ids_of(ok(store.search_fts_in_turn(invoice, 10, invoice))), ElementsAre("letter")) << ask;
    }
    // The text row keeps its rowid and its words, and just the file it belongs to changes. A
    // lookup kept past this commit would still say "letter".
    ok(rows.db.execute("UPDATE file_content SET file_id = 'copy' WHERE file_id = 'letter'"));
    EXPECT_THAT(ids_of(ok(store.search_fts_in_turn(invoice, 10, invoice))), ElementsAre("copy"));
}

// Heads unpacked over a pool are those read one by one: short and long
// texts, packed or plain, and texts of several bytes a character, whose
// first read holds fewer than the head's characters.
TEST(SearchStoreArmReads, HeadsUnpackedOverAPoolAreThoseReadInTurn) {
    SearchRows rows;
    std::map<std::string, std::string> texts;
    for (int i = 0; i < 40; ++i) {
        std::string text = fmt::format("invoice {} ", i);
        // Every fourth text stops at about 20 bytes; the others grow with their number, up to
        // 117,000 for the last. The work handed to the pool is therefore uneven, and pieces finish
        // out of order.
        while (text.size() < static_cast<std::size_t>(i % 4 == 0 ? 20 : 3'000 * i)) {
            text += i % 3 == 0 ? "ünïcödé façade " : "words of a letter about the invoice ";
        }
        const std::string id = fmt::format("f{:02}", i);
        rows.put({.id = id, .path = "/d/" + id + ".txt"});
        rows.text(id, {.text = text});
        // Odd numbers are the ones packed, and none of them is divisible by four, so they are all
        // long texts. pack may still decline, and then the plain text stays.
        if (const auto packed = korvex::db::stored_text::pack(text); i % 2 == 1 && packed.compressed()) {
            ok(rows.db.execute("UPDATE file_content SET full_text = ?2 WHERE file_id = ?1", id, *packed.blob()));
        }
        texts.emplace(id, text);
    }
    // Guards the setup: if packing had declined everywhere, the comparison below would pass
    // without unpacking anything.
    ASSERT_GT(ok(rows.db.query_row<std::int64_t>("SELECT COUNT(*) FROM file_content WHERE typeof(full_text) = 'blob'"))
                  .value(),
              10);
    auto alone = rows.store();
    auto shared = rows.store();
    // From here on this store may spread its unpacking over the runtime, while `alone` goes on
    // reading in turn.
    shared.scan_with(std::make_shared<base::Runtime>());
    const auto in_turn = ok(alone.search_fts("\"invoice\"", 50));
    const auto over_pool = ok(shared.search_fts("\"invoice\"", 50));
    ASSERT_EQ(ids_of(over_pool), ids_of(in_turn));
    ASSERT_EQ(over_pool.size(), texts.size());
    for (std::size_t i = 0; i < in_turn.size(); ++i) {
        const std::string& id = in_turn[i].file_id;
        // The expected head is worked out from the text kept in the test, so the two stores cannot
        // agree on the same wrong cut unnoticed.
        const std::u32string chars = velk_text::to_chars(texts.at(id));
        EXPECT_EQ(in_turn[i].prefix, velk_text::to_utf8(chars.substr(0, 300))) << id;
        EXPECT_EQ(over_pool[i].prefix, in_turn[i].prefix) << id;
        EXPECT_EQ(over_pool[i].rank, in_turn[i].rank) << id;
    }
}

// Each expression's rows in turn: a file found by an earlier one is not
// repeated, the limit counts them all, positions run on, and a row taken
// from a later expression has its head as one from the first.
TEST(SearchStoreArmReads, FtsRowsInTurnTakeEachFileOnce) {
    SearchRows rows;
    const std::vector<std::pair<std::string, std::string>> texts{
        {"both", "water bill"},         {"water", "water water water"}, {"bill", "bill bill"},
        {"late", "a bill, then water"}, {"neither", "nothing"},
    };
    for (const auto& [id, text] : texts) {
        rows.put({.id = id, .path = "/d/" + id + ".txt"});
        rows.text(id, {.text = text});
    }
    auto store = rows.store();
    struct Case {
        std::vector<std::string> expressions;
        std::uint64_t limit;
        std::vector<std::string> answer;
    };
    // In the first case the AND gives "both" and "late", and the OR adds "water" and "bill", as
    // the first two are already taken. A limit of 3 then leaves one place for the OR, and a limit
    // of 2 leaves none. Where "nothing AND water" finds no row, the second expression starts at
    // position 1.
    const std::vector<Case> cases{
        {{"water AND bill", "water OR bill"}, 10, {"both", "late", "water", "bill"}},
        {{"water AND bill", "water OR bill"}, 3, {"both", "late", "water"}},
        {{"water AND bill", "water OR bill"}, 2, {"both", "late"}},
        {{"water AND bill", "water OR bill"}, 0, {}},
        {{"nothing AND water", "nothing"}, 10, {"neither"}},
        {{"water"}, 10, {"water", "both", "late"}},
        {{}, 10, {}},
    };
    for (const auto& c : cases) {
        const auto found = ok(store.search_fts_in_turn(c.expressions, c.limit));
        EXPECT_EQ(ids_of(found), c.answer) << fmt::format("{} / {}", fmt::join(c.expressions, " then "), c.limit);
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].position, i + 1) << found[i].file_id;
            // Looks the text up by the pair's id. The texts are shorter than a head, so the prefix
            // has to be the whole text.
            const auto text = std::ranges::find(texts, found[i].file_id, &std::pair<std::string, std::string>::first);
            EXPECT_EQ(found[i].prefix, text->second) << found[i].file_id;
        }
    }
    // Ranked with the phrases' counts taken once, the rows and their ranks
    // are the same; asked twice, the kept counts give them again.
    const std::vector<std::string> in_turn{"water AND bill", "water OR bill"};
    // Naming the phrases lets the store take their row counts by itself and rank with them, where
    // FTS5 would count anew for each expression.
    const std::vector<std::string> phrases{"water", "bill"};
    const auto plain = ok(store.search_fts_in_turn(in_turn, 10));
    // The first round counts the phrases and the second finds the counts kept. Ranks are compared
    // exactly, since a small difference could turn two close rows round.
    for (int asked = 0; asked < 2; ++asked) {
        const auto counted = ok(store.search_fts_in_turn(in_turn, 10, phrases));
        ASSERT_EQ(ids_of(counted), ids_of(plain));
        for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(counted[i].rank, plain[i].rank) << plain[i].file_id;
    }
    EXPECT_THAT(ok(store.fts_files("water")), UnorderedElementsAre("water", "both", "late"));
    // With a distance of 0 the words must be adjacent. "a bill, then water" has a word between
    // them and drops out.
    EXPECT_THAT(ok(store.fts_files("NEAR(water bill, 0)")), UnorderedElementsAre("both"));
    EXPECT_THAT(ok(store.fts_files("missing")), IsEmpty());
    EXPECT_FALSE(store.fts_files("water AND"));
    // Read on the other connection, while the text connection reads rows, the
    // files are the same; a refused expression is the same error.
    for (const std::string expression : {"water", "NEAR(water bill, 0)", "missing", "water AND"}) {
        // Starts the read and returns before it is done, so the search below can use the text
        // connection meanwhile.
        auto beside = store.fts_files_beside(expression);
        const auto in_turn_too = store.search_fts_in_turn(std::vector<std::string>{"water OR bill"}, 10, phrases);
        EXPECT_TRUE(in_turn_too) << expression;
        auto files = beside.wait();
        // There are two results here: the outer one tells whether waiting worked, the inner one
        // whether the read did. A refused expression shows in the inner one, so this assertion
        // holds for "water AND" too.
        ASSERT_TRUE(files) << expression;
        const auto alone = store.fts_files(expression);
        ASSERT_EQ(files->has_value(), alone.has_value()) << expression;
        if (alone) {
            EXPECT_THAT(**files, UnorderedElementsAreArray(*alone)) << expression;
        } else {
            EXPECT_EQ(files->error().message, alone.error().message) << expression;
        }
    }
}

// Ranked with the counts given, the rows are those FTS5's own ORDER BY rank
// gives, in its order: equal ranks by the text row's rowid (here against the
// file ids' order), a cut inside a run of equal ranks, and an index entry
// whose text row is gone, which takes no place under the limit.
TEST(SearchStoreArmReads, CountedRowsComeAsFtsRankOrdersThem) {
    SearchRows rows;
    // The copies are written from e down to a, so rowid order and id order are opposed, and
    // sorting ties by id would show at once.
    const std::vector<std::pair<std::string, std::string>> texts{
        {"e-copy", "water bill"},       {"d-copy", "water bill"}, {"c-copy", "water bill"},
        {"water", "water water water"}, {"b-copy", "water bill"}, {"long", "a bill, then water, and more words after"},
        {"bill", "bill bill"},          {"a-copy", "water bill"}, {"none", "nothing"},
    };
    for (const auto& [id, text] : texts) {
        rows.put({.id = id, .path = "/d/" + id + ".txt"});
        rows.text(id, {.text = text});
    }
    // An index entry with no row in file_content. It holds both words twice and so matches both
    // expressions, and if it were counted under the limit a real row would be lost from the page.
    ok(rows.db.execute("INSERT INTO file_content_fts (rowid, full_text) VALUES (9999, 'water bill water bill')"));
    auto store = rows.store();
    // With the words named, the AND's rows are read from the OR's pass, and
    // each row tells the phrases it holds (a phrase without tokens holds in
    // none), one expression's rows too; words that do not name every phrase
    // have both expressions read.
    struct Case {
        std::vector<std::string> expressions;
        std::vector<std::string> phrases;
        // Gives for each phrase the number of the word it stands for. For "water", "water*" and
        // "bill" it is 0, 0, 1, since the first two are forms of one word and either of them
        // counts as holding it.
        std::vector<std::size_t> words_of;
        // Tells whether rows should carry phrases_found, which depends on the words being named
        // for every phrase of the expressions.
        bool found_in_pass;
    };
    // Three ways lead to rows without phrases_found: no words given, two words given for three
    // phrases, and an expression with a phrase that the list leaves out, as "water" in "nothing
    // AND water". The rows and ranks have to be FTS5's own in these cases as well.
    const std::vector<Case> cases{
        {{"water AND bill", "water OR bill"}, {"water", "bill"}, {}, false},
        {{"water AND bill", "water OR bill"}, {"water", "bill"}, {0, 1}, true},
        {{"water OR bill"}, {"water", "bill"}, {}, false},
        {{"(water OR water*) AND bill", "(water OR water*) OR bill"}, {"water", "water*", "bill"}, {}, false},
        {{"(water OR water*) AND bill", "(water OR water*) OR bill"}, {"water", "water*", "bill"}, {0, 0, 1}, true},
        {{"(\"-\" OR water) AND bill", "(\"-\" OR water) OR bill"}, {"\"-\"", "water", "bill"}, {0, 0, 1}, true},
        {{"(water OR water*) AND bill", "(water OR water*) OR bill"}, {"water", "water*", "bill"}, {0, 1}, false},
        {{"bill"}, {"bill"}, {}, false},
        {{"nothing AND water", "nothing"}, {"nothing"}, {}, false},
        {{"bill"}, {"bill"}, {0}, true},
        {{"water OR water*"}, {"water", "water*"}, {0, 0}, true},
        {{"water OR bill"}, {"water", "bill"}, {0, 1}, true},
        {{"nothing AND water"}, {"nothing"}, {0}, false},
    };
    for (const auto& c : cases) {
        // Goes one past the number of texts, so the limits fall before, inside and after the run
        // of five equal copies.
        for (std::uint64_t limit = 0; limit <= texts.size() + 1; ++limit) {
            const auto label =
                fmt::format("{} / {} / {}", fmt::join(c.expressions, " then "), limit, c.words_of.size());
            const auto plain = ok(store.search_fts_in_turn(c.expressions, limit));
            const auto counted = ok(store.search_fts_in_turn(c.expressions, limit, c.phrases, c.words_of));
            ASSERT_EQ(ids_of(counted), ids_of(plain)) << label;
            for (std::size_t i = 0; i < plain.size(); ++i) {
                EXPECT_EQ(counted[i].rank, plain[i].rank) << label << " " << plain[i].file_id;
                EXPECT_EQ(counted[i].position, i + 1) << label;
                EXPECT_EQ(counted[i].prefix, plain[i].prefix) << label;
                // Checked on each row, since a page put together from two passes could carry the
                // bits on some rows and not on others.
                EXPECT_EQ(counted[i].phrases_found.has_value(), c.found_in_pass) << label;
            }
        }
    }
    // Bit i for the i-th phrase: "water" then "bill".
    const std::vector<std::string> in_turn{"water AND bill", "water OR bill"};
    // The order of this list sets the bits: "water" is worth 1 and "bill" 2, so a row with both
    // has 3. "none" matches neither expression and does not appear in the map.
    const std::vector<std::string> phrases{"water", "bill"};
    const std::map<std::string, std::int64_t> held{{"a-copy", 3}, {"b-copy", 3}, {"c-copy", 3}, {"d-copy", 3},
                                                   {"e-copy", 3}, {"long", 3},   {"water", 1},  {"bill", 2}};
    // The same from the AND then the OR, and from the OR alone.
    for (const auto& expressions : {in_turn, std::vector<std::string>{"water OR bill"}}) {
        std::map<std::string, std::int64_t> found;
        for (const auto& row : ok(store.search_fts_in_turn(expressions, 20, phrases, std::vector<std::size_t>{0, 1})))
            found[row.file_id] = row.phrases_found.value_or(-1);
        EXPECT_EQ(found, held) << expressions.size();
    }
    const std::vector<std::string> both{"water AND bill"};
    // The five copies have the same rank and the limit falls inside the run. Lower rowids win, so
    // the three written first are kept.
    EXPECT_THAT(ids_of(ok(store.search_fts_in_turn(both, 3, std::vector<std::string>{"water", "bill"}))),
                ElementsAre("e-copy", "d-copy", "c-copy"));
}

// A question's first ask counts its phrases from the OR's own rows rather
// than by a statement each. Then, where the rows holding every word may fill
// the page by themselves, as the counts tell, the AND is scored first and the
// rows holding only some words are not scored at all; a wrong guess costs a
// pass. The rows and ranks are FTS5's own in every case.
TEST(SearchStoreArmReads, RowsHoldingOnlySomeWordsAreScoredOnlyWhenThePageNeedsThem) {
    SearchRows rows;
    // Rows 0 to 29 hold both words, 30 to 89 only "water" and 90 to 149 only "bill". Each word is
    // therefore in 90 rows, the AND matches 30 and the OR all 150.
    for (int i = 0; i < 150; ++i) {
        const std::string id = fmt::format("f{:03}", i);
        rows.put({.id = id, .path = "/d/" + id + ".txt"});
        rows.text(id, {.text = i < 30 ? "water bill" : i < 90 ? "water and more water" : "a bill"});
    }
    // The text connection counts the rows its scoring statements give, and
    // the statements that count a phrase's rows.
    struct Work {
        // Rows given by statements that score with counts already known.
        std::atomic<int> scored = 0;
        // Rows given by the pass that ranks and counts the phrases in one go.
        std::atomic<int> self_counted = 0;
        // Statements run to count a phrase's rows, once for each start and not for each row.
        std::atomic<int> counting = 0;
    };
    // Static, so that the trace callback, a plain function pointer without captures, can reach it.
    static Work work;
    auto text_connection = ok(korvex::db::open_async_ro(rows.db_path));
    ok(text_connection.call_wait([](base::sqlite::Connection& c) -> base::Result<void> {
        // The row event fires for each row a statement gives and the statement event when one
        // starts to run. The callback tells scoring from counting by how the SQL text begins, so a
        // change in the wording of those statements in the store has to be followed here.
        sqlite3_trace_v2(
            c.raw(), SQLITE_TRACE_ROW | SQLITE_TRACE_STMT,
            [](unsigned type, void*, void* statement, void*) {
                // sqlite3_sql can return null, and a string_view must not be built from that,
                // hence the empty text in its place.
                const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
                const std::string_view sql = text ? text : "";
                if (type == SQLITE_TRACE_STMT && sql.starts_with("SELECT COUNT(*) FROM file_content_fts WHERE"))
                    ++work.counting;
                if (type == SQLITE_TRACE_ROW &&
                    (sql.starts_with(fmt::format("SELECT rowid, {}(", rank::function_name)) ||
                     sql.starts_with(fmt::format("SELECT rowid, {}(", rank::scored_found_name))))
                    ++work.scored;
                if (type == SQLITE_TRACE_ROW && sql.starts_with(fmt::format("SELECT rowid, {}(", rank::parts_name)))
                    ++work.self_counted;
                return 0;
            },
            nullptr);
        // Installed on the same connection as the trace, because the store gets it ready made.
        return rank::install(c);
    }));
    SearchStore store(ok(korvex::db::open_async_ro(rows.db_path)), std::move(text_connection));
    const std::vector<std::string> in_turn{"water AND bill", "water OR bill"};
    const std::vector<std::string> phrases{"water", "bill"};
    const std::vector<std::size_t> words_of{0, 1};
    const auto same_rows = [&](std::uint64_t limit, const std::string& label) {
        // FTS5's own answer is read before the counters are set to zero, so its work does not mix
        // with that of the counted read.
        const auto plain = ok(store.search_fts_in_turn(in_turn, limit));
        work.scored = work.self_counted = work.counting = 0;
        const auto counted = ok(store.search_fts_in_turn(in_turn, limit, phrases, words_of));
        ASSERT_EQ(ids_of(counted), ids_of(plain)) << label;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(counted[i].rank, plain[i].rank) << label << " " << plain[i].file_id;
            // The 30 rows with both words come first, as the AND goes before the OR. Both bits are
            // expected on those, while the rows after them hold one word each.
            if (i < 30) {
                EXPECT_EQ(counted[i].phrases_found, 3) << label << " " << plain[i].file_id;
            }
        }
    };
    same_rows(20, "first ask");
    EXPECT_EQ(work.counting, 0);
    // With no counts kept yet, the OR's pass goes over its 150 rows and counts while it reads; no
    // row is scored by the other functions and no counting statement runs.
    EXPECT_EQ(work.self_counted, 150);
    EXPECT_EQ(work.scored, 0);
    // The counts gathered on the way are kept, so asking for them now gives 90 and 90 without a
    // statement.
    EXPECT_THAT(ok(store.document_frequencies(phrases)).per_term, ElementsAre(90, 90));
    EXPECT_EQ(work.counting, 0) << "the counts were kept";
    // 90 of 150 rows hold each word: 54 would hold both, were they independent.
    struct Case {
        std::uint64_t limit;
        int rows_scored;
    };
    // 150 * 0.6 * 0.6 is the 54 expected rows. A limit of 20 is below it, so the AND goes first
    // and its 30 rows fill the page. A limit of 40 is below it too, but 30 rows do not fill the
    // page, so the OR's 150 are scored as well. A limit of 60 is above it, and the OR is read at
    // once.
    for (const auto& c : {Case{20, 30}, Case{40, 30 + 150}, Case{60, 150}}) {
        same_rows(c.limit, fmt::format("limit {}", c.limit));
        EXPECT_EQ(work.scored, c.rows_scored) << c.limit;
        // The counts from the first ask still hold, as nothing was written since, so none of these
        // asks counts again.
        EXPECT_EQ(work.self_counted + work.counting, 0) << c.limit;
    }
}

TEST(SearchStoreArmReads, TermsHeldAndDocumentFrequencies) {
    SearchRows rows;
    for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
             {"a", "water bill"}, {"b", "water only"}, {"c", "bill only"}, {"d", "neither"}}) {
        rows.put({.id = id, .path = "/d/" + id});
        rows.text(id, {.text = text});
    }
    auto store = rows.store();
    const std::vector<std::string> terms{"\"water\"", "\"bill\""};
    // "a" is asked twice and gets one entry. "ghost" does not exist and still gets one, with every
    // term false, so a caller can look up any id it asked for.
    const auto held = ok(store.terms_held(std::vector<std::string>{"a", "b", "d", "ghost", "a"}, terms));
    EXPECT_EQ(held.at("a"), (std::vector<bool>{true, true}));
    EXPECT_EQ(held.at("b"), (std::vector<bool>{true, false}));
    EXPECT_EQ(held.at("d"), (std::vector<bool>{false, false}));
    EXPECT_EQ(held.at("ghost"), (std::vector<bool>{false, false}));
    EXPECT_EQ(held.size(), 4u);

    // The middle term is not a valid expression. It counts as held by no row and keeps its place,
    // so the other counts stay in line with their terms.
    const std::vector<std::string> asked{"\"water\"", "\"unbalanced", "\"bill\""};
    const auto counts = ok(store.document_frequencies(asked));
    // The total is the number of text rows, including the one that holds neither term.
    EXPECT_EQ(counts.total, 4);
    EXPECT_THAT(counts.per_term, ElementsAre(2, 0, 2));
    // With the counts kept, rare terms are read whole instead of looked up
    // per file: the answer stays the same.
    EXPECT_EQ(ok(store.terms_held(std::vector<std::string>{"a", "b", "d", "ghost", "a"}, terms)), held);
}

TEST(SearchStoreArmReads, TermCountsAreKeptBoundedUntilTheDatabaseChanges) {
    SearchRows rows;
    rows.put({.id = "a", .path = "/d/a"});
    rows.text("a", {.text = "water"});
    auto store = rows.store();
    const std::vector<std::string> water{"\"water\""};
    EXPECT_THAT(ok(store.document_frequencies(water)).per_term, ElementsAre(1));
    // One term asked, one count kept.
    EXPECT_EQ(ok(store.frequencies_held()), 1u);

    // Written on another connection than the store's, which is what has to make the kept count of
    // 1 void.
    rows.put({.id = "b", .path = "/d/b"});
    rows.text("b", {.text = "water again"});
    const auto after = ok(store.document_frequencies(water));
    EXPECT_EQ(after.total, 2);
    EXPECT_THAT(after.per_term, ElementsAre(2));  // a commit elsewhere: counted again

    std::vector<std::string> many;
    // Ten terms more than the cache may hold, and all different, so the bound is sure to be
    // reached.
    for (std::size_t i = 0; i < FrequencyCache::most_terms + 10; ++i) many.push_back(fmt::format("\"w{}\"", i));
    // Goes in pieces of 512 and takes what is left for the last one; without the min, subspan
    // would reach past the end. The bound is checked after each piece, not just at the end.
    for (std::size_t i = 0; i < many.size(); i += 512) {
        ok(store.document_frequencies(std::span(many).subspan(i, std::min<std::size_t>(512, many.size() - i))));
        EXPECT_LE(ok(store.frequencies_held()), FrequencyCache::most_terms);
    }
    // Whether this count was thrown out meanwhile or not, the answer has to be the same.
    EXPECT_THAT(ok(store.document_frequencies(water)).per_term, ElementsAre(2));
}

TEST(SearchStoreArmReads, WhenWindowsFirstWindowFirstNewestFirstCut) {
    SearchRows rows;
    rows.put({.id = "w1-old", .path = "/d/1", .modified_at = 110, .created_at = 1});
    // The creation time of 1 lies outside the windows, so the change time alone brings these files
    // in.
    rows.put({.id = "w1-new", .path = "/d/2", .modified_at = 150, .created_at = 1});
    rows.put({.id = "both", .path = "/d/3", .modified_at = 190, .created_at = 1});
    rows.put({.id = "w2-a", .path = "/d/4", .modified_at = 220, .created_at = 1});
    rows.put({.id = "w2-b", .path = "/d/5", .modified_at = 250, .created_at = 1});
    // Its change time falls in the first window, yet it belongs to the other device and is not
    // expected in any answer.
    rows.put({.id = "elsewhere", .path = "/d/6", .device = rows.other_device, .modified_at = 150});
    // An event time decides alone: the capture lies outside although the file times lie inside.
    rows.put({.id = "captured-late", .path = "/d/7", .modified_at = 150, .created_at = 150, .captured_at = 999});
    rows.put({.id = "mail", .path = "/d/8", .modified_at = 5, .created_at = 5});
    // The sent time is 120 while the file's own times are 5. The mail is expected in the first
    // window, so the event time has to be the one compared.
    rows.number_field("mail", "sent_at", 120, "mail");
    auto store = rows.store();

    // The windows overlap from 180 to 200 and "both", at 190, lies in each. It is listed once, in
    // the first window, which runs 190, 150, 120, 110; the second then gives 250 and 220.
    const std::vector<TimeWindow> windows{{100, 200}, {180, 300}};
    EXPECT_THAT(ok(store.search_when(windows, 10)), ElementsAre("both", "w1-new", "mail", "w1-old", "w2-b", "w2-a"));
    // The cut comes after the ordering, so the files of the second window are the first to go,
    // although they are newer.
    EXPECT_THAT(ok(store.search_when(windows, 3)), ElementsAre("both", "w1-new", "mail"));
    EXPECT_THAT(ok(store.search_when(windows, 0)), IsEmpty());
    EXPECT_THAT(ok(store.search_when(std::vector<TimeWindow>{{900, 1000}}, 10)), ElementsAre("captured-late"));
}

TEST(SearchStoreArmReads, CaptureTextIsLocalTime) {
    // In a POSIX zone text the sign is that of the distance to UTC from local time, so -8 lies
    // east. The C library takes up a changed TZ for certain when tzset is called.
    velk_testing::ScopedEnv tz("TZ", "CST-8");  // eight hours east of UTC, no daylight saving
    ::tzset();
    SearchRows rows;
    rows.put({.id = "photo", .path = "/d/p.jpg", .modified_at = 5, .created_at = 5});
    // The text has no zone of its own, so it has to be read in the machine's. The file times of 5
    // would put the photo nowhere near the windows asked.
    rows.text_field("photo", "captured_at_text", "2024:05:01 10:00:00", "exif");
    auto store = rows.store();
    const std::int64_t local_ten = 1714528800;  // 2024-05-01 02:00 UTC
    // The window is one second wide, so an error of an hour or of a single second would lose the
    // photo.
    EXPECT_THAT(ok(store.search_when(std::vector<TimeWindow>{{local_ten, local_ten + 1}}, 10)), ElementsAre("photo"));
    // Starts one second later and finds nothing: the capture time is compared to the second and
    // not by its day.
    EXPECT_THAT(ok(store.search_when(std::vector<TimeWindow>{{local_ten + 1, local_ten + 3600}}, 10)), IsEmpty());
    ::unsetenv("TZ");
    ::tzset();
}

TEST(SearchStoreArmReads, PlacesWeighCityOverStateOverCountry) {
    SearchRows rows;
    // country-b is written before country-a, so that the order of the two in the answer has to
    // come from the id.
    for (const char* id : {"both", "state", "country-b", "country-a", "nowhere"}) rows.put({.id = id, .path = id});
    rows.text_field("both", "city", "Lyon", "geo");
    rows.text_field("both", "country", "France", "geo");
    rows.text_field("state", "state", "Rhône", "geo");
    rows.text_field("country-a", "country", "France", "geo");
    rows.text_field("country-b", "country", "France", "geo");
    rows.text_field("nowhere", "city", "Lyons", "geo");  // not a whole word of the question
    auto store = rows.store();
    // The question's capitals and accents do not match the stored spelling: "LYON" has to find
    // "Lyon" and "rhône" has to find "Rhône".
    const auto found = ok(store.search_places("Photos from LYON, rhône in France", 10));
    std::vector<std::tuple<std::string, double, std::uint64_t>> got;
    for (const auto& row : found) got.emplace_back(row.file_id, row.weight, row.position);
    // "both" matches by city and by country and is listed once, with the city's weight of 1.0. The
    // two country matches tie at 0.8.
    EXPECT_THAT(got, ElementsAre(std::tuple{"both", 1.0, 1u}, std::tuple{"state", 0.9, 2u},
                                 std::tuple{"country-a", 0.8, 3u}, std::tuple{"country-b", 0.8, 4u}));
    EXPECT_EQ(ok(store.search_places("france", 1)).size(), 1u);
    EXPECT_THAT(ok(store.search_places("nothing named", 10)), IsEmpty());

    // The places are listed once for a state of the database, and again after a commit elsewhere.
    EXPECT_THAT(ok(store.search_places("paris", 10)), IsEmpty());
    // The question just above made the store list the places without this one. A list kept past
    // this commit would go on giving an empty answer.
    rows.put({.id = "paris", .path = "paris"});
    rows.text_field("paris", "city", "Paris", "geo");
    const auto paris = ok(store.search_places("paris", 10));
    ASSERT_EQ(paris.size(), 1u);
    EXPECT_EQ(paris[0].file_id, "paris");
}

TEST(SearchStoreArmReads, KindTagsTakeTheBestConfidenceAPersonsTagCountsWhole) {
    SearchRows rows;
    for (const char* id : {"user", "high", "tie-b", "tie-a", "blank"}) rows.put({.id = id, .path = id});
    // The stored confidence is a mere 0.1, but the tag comes from a person and is weighed as 1.0,
    // ahead of the system's 0.9.
    rows.tag("user", "kind:receipt", "user", 0.1);
    // Carries both kinds asked for. The better confidence counts, 0.9 and not 0.4, and the file
    // takes one place.
    rows.tag("high", "kind:receipt", "system", 0.4);
    rows.tag("high", "kind:invoice", "system", 0.9);
    rows.tag("tie-b", "kind:invoice", "system", 0.5);
    rows.tag("tie-a", "kind:receipt", "system", 0.5);
    // No confidence is stored. The file is still found, with weight 0.0, and comes last.
    rows.tag("blank", "kind:receipt", "system", std::nullopt);
    auto store = rows.store();
    const std::vector<std::string> names{"kind:receipt", "kind:invoice"};
    // The two files at 0.5 have different kinds and were written b before a, so the id alone puts
    // "tie-a" first.
    const auto found = ok(store.search_kind_tags(names, 10));
    std::vector<std::pair<std::string, double>> got;
    for (const auto& row : found) got.emplace_back(row.file_id, row.weight);
    EXPECT_THAT(got, ElementsAre(std::pair{"user", 1.0}, std::pair{"high", 0.9}, std::pair{"tie-a", 0.5},
                                 std::pair{"tie-b", 0.5}, std::pair{"blank", 0.0}));
    EXPECT_EQ(found.back().position, 5u);
    EXPECT_EQ(ok(store.search_kind_tags(names, 2)).size(), 2u);

    const auto labels = ok(store.search_label_tags(std::vector<std::string>{"kind:receipt"}));
    std::set<std::string> labelled;
    for (const auto& row : labels) labelled.insert(row.file_id);
    EXPECT_EQ(labelled, (std::set<std::string>{"high", "tie-a", "blank"}));  // a person's tag is not a label
}

TEST(SearchStoreDetails, TextsArePrefixesAndPassagesAreNormalised) {
    SearchRows rows;
    rows.put({.id = "long", .path = "/d/long.txt"});
    rows.put({.id = "spaced", .path = "/d/spaced.txt"});
    rows.put({.id = "untexted", .path = "/d/x.bin"});
    rows.put({.id = "wide", .path = "/d/wide.txt"});
    rows.text("long", {.text = std::string(70'000, 'a')});
    // Characters of two, three and four bytes: the cut counts characters.
    std::string wide;
    // The three characters take 2 + 3 + 4 = 9 bytes, so the text has 90,000 characters in 270,000
    // bytes.
    for (int i = 0; i < 30'000; ++i) wide += "\u00e9\u20ac\U0001F600";
    rows.text("wide", {.text = wide});
    std::string spaced = "  ";
    // Each piece is nine letters and three white-space characters, which normalising turns into a
    // single space; the two leading spaces go altogether.
    for (int i = 0; i < 100; ++i) spaced += "ninechars \n\t";
    rows.text("spaced", {.text = spaced});
    auto store = rows.store();

    const auto texts = ok(store.full_texts(std::vector<std::string>{"long", "spaced", "untexted", "ghost"}));
    // A file without a text row and an id without a file are both left out of the map, so callers
    // must look ids up and not assume they are there.
    EXPECT_EQ(keys(texts), (std::set<std::string>{"long", "spaced"}));
    EXPECT_EQ(texts.at("long").size(), 60'000u);
    EXPECT_EQ(ok(store.full_texts(std::vector<std::string>{"long"}, 5)).at("long"), "aaaaa");
    // The default cut is at 60,000 characters. At three characters to nine bytes that is 20,000
    // groups, or 180,000 bytes.
    EXPECT_EQ(ok(store.full_texts(std::vector<std::string>{"wide"})).at("wide"), wide.substr(0, 20'000 * 9));
    // Four characters are one whole group and the first character of the next, which is two bytes
    // long. A cut by bytes would split a character here.
    EXPECT_EQ(ok(store.full_texts(std::vector<std::string>{"wide"}, 4)).at("wide"), wide.substr(0, 9) + "\u00e9");

    // The normalised text is "ninechars " repeated: 1,000 characters.
    const auto passage = ok(store.passage_text("spaced", 10, 500, 200)).value();
    const std::u32string chars = velk_text::to_chars(passage);
    // From 10 to 500 there are 490 characters, more than the 200 allowed, so the passage is cut to
    // 200 and an ellipsis is added as the 201st.
    EXPECT_EQ(chars.size(), 201u);
    EXPECT_EQ(chars.back(), U'\u2026');
    EXPECT_TRUE(passage.starts_with("ninechars ninechars"));
    // The end lies past the text and is pulled back to it. What is left is the last word, without
    // the space after it and without an ellipsis, since nothing was cut for length.
    EXPECT_EQ(ok(store.passage_text("spaced", 990, 2000, 200)).value(), "ninechars");
    // An empty range gives an empty passage. So does a reversed one, where a plain subtraction of
    // unsigned positions would wrap to a huge length.
    EXPECT_EQ(ok(store.passage_text("spaced", 500, 500, 200)).value(), "");
    EXPECT_EQ(ok(store.passage_text("spaced", 500, 10, 200)).value(), "");
    // No text at all gives no value, which a caller can tell from the empty passage above.
    EXPECT_FALSE(ok(store.passage_text("untexted", 0, 10, 200)).has_value());
}

// Each text twice: as an older build stored it (plain) and as the extractor
// stores it now (packed when long). Heads, passages, ranking prefixes and the
// snippets made from the heads must not tell the two apart.
TEST(SearchStoreDetails, APackedTextReadsAsItsPlainCopy) {
    std::string manual;
    for (int i = 0; i < 4'000; ++i)
        manual += "line " + std::to_string(i) + ": set the socket timeout and the kernel module\n";
    std::string wide;
    for (int i = 0; i < 30'000; ++i) wide += "\u00e9\u20ac\U0001F600 timeout ";
    std::string late = std::string(300'000, 'z') + " the socket timeout comes late";
    // Each text is awkward in its own way: few words, many lines, characters of several bytes, a
    // match beyond the length of most heads, and long runs of white space.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"short", "a socket timeout"},
        {"manual", manual},
        {"wide", wide},
        {"late", late},
        {"spaced", "  \t socket \n\n timeout  " + std::string(2'000, ' ') + "end"},
    };
    SearchRows rows;
    for (const auto& [name, text] : cases) {
        rows.put({.id = "plain " + name, .path = "/d/plain/" + name + ".txt"});
        rows.text("plain " + name, {.text = text});
        rows.put({.id = "packed " + name, .path = "/d/packed/" + name + ".txt"});
        // Stored first and indexed after, since indexing goes by the file's id and needs the text
        // in place. Without the second step the packed copy could be read but not found.
        ok(korvex::db::content_store::write_text(rows.db, "packed " + name,
                                                 korvex::db::content_store::storable_marked(text), "txt_read", 0));
        ok(korvex::db::text_index::index_file(rows.db, "packed " + name));
    }
    // Four blobs for five packed copies: the few words of "short" stay plain text. Without this
    // check the test could pass with nothing packed.
    EXPECT_EQ(ok(rows.db.query_row<std::int64_t>("SELECT COUNT(*) FROM file_content WHERE typeof(full_text) = 'blob'"))
                  .value(),
              4);
    auto store = rows.store();
    // Its texts unpacked over a pool's threads, a store reads the same.
    auto pooled = rows.store();
    pooled.scan_with(std::make_shared<base::Runtime>());
    const velk_text::SnippetStyle style{.open = "**", .close = "**", .ellipsis = "...", .width = 80, .lead = 20};
    for (const auto& [name, text] : cases) {
        const std::vector<std::string> both{"plain " + name, "packed " + name};
        // One character, the length of a search head, a middle length, the default, and a length
        // beyond the end of each text.
        for (const std::size_t length :
             {std::size_t{1}, std::size_t{300}, std::size_t{5'000}, full_text_chars, std::size_t{1'000'000}}) {
            const auto heads = ok(store.full_texts(both, length));
            ASSERT_EQ(heads.size(), 2u) << name;
            // Compared with == inside EXPECT_TRUE, so that a failure does not print texts of
            // hundreds of thousands of characters.
            EXPECT_TRUE(ok(pooled.full_texts(both, length)) == heads) << name << " " << length;
            EXPECT_TRUE(heads.at(both[1]) == heads.at(both[0])) << name << " " << length;
            EXPECT_EQ(velk_text::snippet(heads.at(both[1]), "socket timeout", style),
                      velk_text::snippet(heads.at(both[0]), "socket timeout", style))
                << name << " " << length;
        }
        EXPECT_EQ(ok(store.passage_text(both[1], 3, 4'000, 500)), ok(store.passage_text(both[0], 3, 4'000, 500)))
            << name;
    }
    std::map<std::string, std::optional<std::string>> prefixes;
    for (const auto& row : ok(store.search_fts("\"timeout\"", 100))) prefixes[row.file_id] = row.prefix;
    // Both copies of each text hold the word, so ten rows are expected. A packed copy that was not
    // indexed would show here.
    ASSERT_EQ(prefixes.size(), 2 * cases.size());
    for (const auto& [name, text] : cases) {
        // Two empty prefixes would be equal as well, so the plain one is checked first.
        ASSERT_TRUE(prefixes.at("plain " + name)) << name;
        EXPECT_EQ(prefixes.at("packed " + name), prefixes.at("plain " + name)) << name;
    }
}

// Heads handed out in two lengths: the longer only to texts the shorter did
// not decide, each by its place among the ids asked for, cut as full_texts
// cuts it, packed or not, with and without a pool to unpack on.
TEST(SearchStoreDetails, TextHeadsGoLongerOnlyWhereTheShortOnesLeftItOpen) {
    std::string wide;
    // Four characters to a group make 120,000, well beyond the longer head of 40,000.
    for (int i = 0; i < 30'000; ++i) wide += "\u00e9\u20ac\U0001F600 ";
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"decided", std::string(70'000, 'd')},
        {"open", "open " + std::string(70'000, 'o')},
        {"wide", wide},
        {"short", "ab"},
    };
    SearchRows rows;
    for (const auto& [id, text] : texts) {
        rows.put({.id = id, .path = "/d/" + id + ".txt"});
        ok(korvex::db::content_store::write_text(rows.db, id, korvex::db::content_store::storable_marked(text),
                                                 "txt_read", 0));
    }
    rows.put({.id = "untexted", .path = "/d/x.bin"});
    // Holds an id with no file, a file with no text and "open" twice, so that the places reported
    // to the callback differ from a simple count of the texts found.
    const std::vector<std::string> asked{"ghost", "open", "decided", "untexted", "wide", "short", "open"};
    struct Given {
        std::size_t at;
        std::string head;
        bool longest;
        // Gives the ordering for the sort below and, being defaulted, also the equality for the
        // comparison.
        auto operator<=>(const Given&) const = default;
    };
    auto plain = rows.store();
    auto pooled = rows.store();
    pooled.scan_with(std::make_shared<base::Runtime>(3));
    for (auto* store : {&plain, &pooled}) {
        const auto head = [&](const std::string& id, std::size_t chars) {
            return ok(store->full_texts(std::vector<std::string>{id}, chars)).at(id);
        };
        // The first pair allows a second, longer look at a text. In the other the lengths are
        // equal, so one look is already the longest there is.
        for (const auto& [first, longer] : {std::pair<std::size_t, std::size_t>{5, 40'000}, {40'000, 40'000}}) {
            std::mutex lock;
            std::vector<Given> given;
            ok(store->use_text_heads(asked, first, longer, [&](std::size_t at, std::string_view text, bool longest) {
                // With a pool the callback may run on several threads at once, so the shared list
                // needs the lock.
                const std::lock_guard hold(lock);
                given.push_back({at, std::string(text), longest});
                // True means that the text is decided and no longer head is wanted; the others are
                // handed out again at the longer length.
                return asked[at] == "decided" || asked[at] == "short";
            }));
            // Threads may finish in any order, so the calls are compared sorted.
            std::ranges::sort(given);
            std::vector<Given> expected;
            if (first < longer) {
                // "open" is reported at place 1 alone and not again at 6, so an id asked twice is
                // handed out once, under its first place. "decided" and "short" stop after the
                // first head, and places 0 and 3 have no text to give.
                expected = {Given{1, head("open", first), false},    Given{1, head("open", longer), true},
                            Given{2, head("decided", first), false}, Given{4, head("wide", first), false},
                            Given{4, head("wide", longer), true},    Given{5, "ab", false}};
            } else {
                // With equal lengths each text is handed out once and marked as the longest,
                // whatever the callback answers.
                expected = {Given{1, head("open", longer), true}, Given{2, head("decided", longer), true},
                            Given{4, head("wide", longer), true}, Given{5, "ab", true}};
            }
            std::ranges::sort(expected);
            EXPECT_TRUE(given == expected) << first << " " << (store == &pooled ? "pooled" : "plain");
        }
    }
    EXPECT_EQ(velk_text::to_chars(ok(pooled.full_texts(std::vector<std::string>{"wide"}, 40'000)).at("wide")).size(),
              40'000u);
    // Without ids there is nothing to hand out; a single call would abort the program.
    ok(plain.use_text_heads(std::vector<std::string>{}, 5, 10,
                            [](std::size_t, std::string_view, bool) -> bool { std::abort(); }));
}

TEST(SearchStoreDetails, CopiesProvenanceUnreadSnippetsAndMetadata) {
    SearchRows rows;
    // Shares its content hash with the photo below, and its creation time is kept so that copies
    // can be told apart by age.
    rows.put({.id = "scan", .path = "/d/scan.pdf", .created_at = 300, .content_hash = "h1"});
    // An empty hash, as opposed to none: such files must not pass as copies of one another.
    rows.put({.id = "failed", .path = "/d/failed.docx", .content_hash = "", .index_status = "failed"});
    rows.put({.id = "photo", .path = "/d/photo.jpg", .created_at = std::nullopt, .content_hash = "h1"});
    rows.put({.id = "theirs", .path = "/d/theirs.txt", .device = rows.other_device});
    rows.text("scan", {.text = "scanned words",
                       .extraction_type = "ocr",
                       .ocr_engine = "tesseract",
                       .ocr_confidence = 0.83,
                       .preview = "scanned"});
    rows.text("failed", {.text = "partial text", .extraction_type = "docx", .preview = ""});
    // White space alone. There is a text row, but nothing in it to read.
    rows.text("photo", {.text = " \n\t ", .extraction_type = "image"});
    const std::vector<std::string> ids{"scan", "failed", "photo", "theirs", "ghost"};
    auto store = rows.store();

    const auto details = ok(store.hit_details(ids, {}));
    const auto& copies = details.copies;
    // The empty hash gives no entry, and neither does the id without a file. The photo is included
    // although its creation time is not known.
    EXPECT_EQ(keys(copies), (std::set<std::string>{"scan", "photo"}));
    EXPECT_EQ(copies.at("scan").content_hash, "h1");
    EXPECT_EQ(copies.at("scan").created_at, 300);
    EXPECT_EQ(copies.at("photo").created_at, std::nullopt);
    EXPECT_EQ(copies.at("photo").path, "/d/photo.jpg");

    const auto& provenance = details.provenance;
    // The scan alone was read by OCR. The kinds "docx" and "image" say nothing about an engine and
    // get no entry.
    EXPECT_EQ(keys(provenance), (std::set<std::string>{"scan"}));
    EXPECT_EQ(provenance.at("scan"), (Provenance{"ocr", "tesseract", 0.83}));

    const auto& unread = details.unread;
    // The failed status decides even though part of the text was stored. The photo's blank text
    // counts as unread and, for an image, as waiting for OCR, while the file without a text row
    // has yet to be extracted.
    EXPECT_EQ(unread.at("failed"), UnreadReason::extraction_failed);
    EXPECT_EQ(unread.at("photo"), UnreadReason::waiting_for_ocr);
    EXPECT_EQ(unread.at("theirs"), UnreadReason::not_yet_extracted);
    EXPECT_EQ(unread.size(), 3u);

    // An empty preview is left out and not returned as an empty snippet.
    EXPECT_EQ(keys(ok(store.get_summary_snippets(ids))), (std::set<std::string>{"scan"}));

    const auto& meta = details.metadata;
    EXPECT_EQ(keys(meta), (std::set<std::string>{"scan", "failed", "photo", "theirs"}));
    EXPECT_EQ(meta.at("scan").name, "scan.pdf");
    EXPECT_EQ(meta.at("scan").path, "/d/scan.pdf");
    EXPECT_EQ(meta.at("scan").size_bytes, 1000);
    // A file of this device names no origin; one of the other device carries that device's name.
    EXPECT_EQ(meta.at("scan").origin_device, std::nullopt);
    EXPECT_EQ(meta.at("theirs").origin_device, "a device");
}

// Each failing read names itself; an empty id list answers without a statement.
TEST(SearchStoreFailures, ADroppedTableFailsEveryReadUnderItsPrefix) {
    SearchRows rows;
    rows.put({.id = "a", .path = "/d/a"});
    auto store = rows.store();
    // Dropped after the store was opened, so opening succeeds and the failure comes from the reads
    // themselves.
    rows.drop_search_tables();

    const std::vector<std::string> one{"a"};
    const std::vector<std::string> none;
    const std::vector<std::string> terms{"\"a\""};
    // The reads return different types. This turns each into a text, and an unexpected success
    // into "(answered)", which starts with none of the expected messages.
    const auto message = [](const auto& result) { return result ? std::string("(answered)") : result.error().message; };
    // hit_details appears twice because a filter changes the prefix. The last two reads add no
    // prefix, so their message starts with SQLite's own words.
    const std::vector<std::pair<std::string, std::function<std::string()>>> reads{
        {"FTS search error: ", [&] { return message(store.search_fts("\"a\"", 5)); }},
        {"terms held: ", [&] { return message(store.terms_held(one, terms)); }},
        {"filename search error: ", [&] { return message(store.search_filename_candidates(one, 5)); }},
        {"when search error: ",
         [&] {
             return message(store.search_when(std::vector<TimeWindow>{{0, 1}}, 5));
         }},
        {"Place search error: ", [&] { return message(store.search_places("paris", 5)); }},
        {"kind tag search error: ", [&] { return message(store.search_kind_tags(terms, 5)); }},
        {"full texts: ", [&] { return message(store.full_texts(one)); }},
        {"Passage text error: ", [&] { return message(store.passage_text("a", 0, 5, 5)); }},
        {"Summary snippets error: ", [&] { return message(store.get_summary_snippets(one)); }},
        {"Metadata batch error: ", [&] { return message(store.hit_details(one, {})); }},
        {"Filtered metadata error: ", [&] { return message(store.hit_details(one, {.min_size = 1})); }},
        {"", [&] { return message(store.document_frequencies(terms)); }},
        {"", [&] { return message(store.search_label_tags(terms)); }},
    };
    for (const auto& [prefix, read] : reads) {
        EXPECT_THAT(read(), testing::StartsWith(prefix + "no such table: ")) << prefix;
    }

    // The tables are still gone, so these empty answers can be given only if no statement runs.
    // The filter in the last call must not change that.
    EXPECT_THAT(ok(store.terms_held(none, terms)), IsEmpty());
    EXPECT_THAT(ok(store.full_texts(none)), IsEmpty());
    EXPECT_THAT(ok(store.hit_details(none, {})).copies, IsEmpty());
    EXPECT_THAT(ok(store.get_summary_snippets(none)), IsEmpty());
    EXPECT_THAT(ok(store.hit_details(none, {.min_size = 1})).metadata, IsEmpty());
}

TEST(SearchStoreFailures, AStoreWithoutItsConnectionFailsUnderThePrefix) {
    SearchRows rows;
    auto store = rows.store();
    // Takes the connections along, so `store` is left without any and has to answer with an error
    // instead of using what it no longer has.
    SearchStore moved = std::move(store);
    const auto read = store.search_fts("\"a\"", 5);  // NOLINT(bugprone-use-after-move): the closed handle is the case
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "FTS search error: database connection closed");
    // The reads go on working from the new owner.
    EXPECT_TRUE(moved.search_fts("\"a\"", 5).has_value());
}

TEST(SearchStoreConcurrency, ReadsFromManyThreadsEachGetTheirOwnAnswer) {
    SearchRows rows;
    for (int i = 0; i < 8; ++i) {
        const std::string id = "f" + std::to_string(i);
        rows.put({.id = id, .path = "/d/" + id});
        rows.text(id, {.text = "word" + std::to_string(i)});
    }
    auto store = rows.store();
    std::vector<std::jthread> threads;
    // One counter for each thread. A thread writes its own element alone, so they need no lock.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, since the loop changes it while the threads run; the rest is
        // shared by reference and must outlive them.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const auto found = store.search_fts("\"word" + std::to_string(t) + "\"", 5);
                // Each thread looks for a word that one file holds, so an answer mixed up with
                // another thread's shows as a wrong id or a wrong number of rows.
                if (!found || found->size() != 1 || found->front().file_id != "f" + std::to_string(t)) ++wrong[t];
            }
        });
    }
    // Destroying a jthread joins it. The counters must not be read before this line.
    threads.clear();
    EXPECT_THAT(wrong, testing::Each(0));
}

TEST(SearchStoreWarmUp, SlotsFillInOrderAndTheFirstFailureStops) {
    SearchRows rows;
    std::vector<std::string> ran;
    // Makes a warmer that notes its name before it answers, so a failing one is in the list too.
    // "@db" is added when the connection it gets has a path, which tells an opened database file
    // from an empty handle.
    const auto slot = [&ran](std::string name, base::Result<std::uint64_t> answer) -> SlotWarmer {
        return [&ran, name, answer](base::sqlite::Connection& connection) {
            ran.push_back(name + (connection.path().empty() ? "" : "@db"));
            return answer;
        };
    };
    const std::vector<SlotWarmer> all{slot("passages", 3), slot("meaning", 4), slot("picture", 5)};
    // The sum of what the slots report: 3 + 4 + 5.
    EXPECT_EQ(ok(SearchStore::warm_vectors(rows.db_path, all)), 12u);
    EXPECT_THAT(ran, ElementsAre("passages@db", "meaning@db", "picture@db"));

    ran.clear();
    const std::vector<SlotWarmer> failing{
        slot("passages", 3), slot("meaning", base::fail(base::ErrorKind::database, "slot broke")), slot("picture", 5)};
    const auto warmed = SearchStore::warm_vectors(rows.db_path, failing);
    ASSERT_FALSE(warmed);
    // The slot's own error comes through unchanged, and the 3 already warmed is not reported.
    EXPECT_EQ(warmed.error().message, "slot broke");
    EXPECT_THAT(ran, ElementsAre("passages@db", "meaning@db"));
    // A database file that does not exist is a failure, not a database with nothing to warm.
    EXPECT_FALSE(SearchStore::warm_vectors(rows.temp.path() / "missing.db", all));
}

TEST(SearchStoreVectorReads, TheStoresOwnSlotsAreWarmedAndSearchedPerModel) {
    SearchRows rows;
    for (const std::string id : {"a", "b"}) rows.put(FileRow{.id = id, .path = "/d/" + id});
    // Two passages of one file, at right angles to each other, so that a query along the first has
    // a clear nearest.
    rows.passage("a", 0, 2, 8, {1.0f, 0.0f});
    rows.passage("a", 1, 9, 12, {0.0f, 1.0f});
    rows.vector("a", vector_index::text_model, {1.0f, 0.0f});
    rows.vector("b", vector_index::image_model, {0.6f, 0.8f});
    rows.vector("b", vector_index::text_model, {0.0f, 0.0f});  // zero: never found
    auto store = rows.store();
    // Two passages, one text vector (the zero one is not held) and one image vector.
    EXPECT_EQ(ok(SearchStore::warm_vectors(rows.db_path, store.slot_warmers())), 4u);

    // Points the same way as the first passage and as the text vector of "a".
    const std::vector<float> query{1.0f, 0.0f};
    const auto passages = ok(store.search_passages(query, 5));
    // One row, although the file has two passages: the nearest one, from 2 to 8, stands for it.
    ASSERT_EQ(passages.size(), 1u);
    EXPECT_EQ(std::tie(passages[0].file_id, passages[0].char_start, passages[0].char_end),
              std::make_tuple(std::string("a"), 2u, 8u));
    const auto text = ok(store.search_vector(query, vector_index::text_model, "Vector search", 5));
    // The image vector of "b" must not turn up under the text model, and its zero text vector has
    // no direction to compare.
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].file_id, "a");
    const auto image = ok(store.search_vector(query, vector_index::image_model, "Image vector search", 5));
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0].file_id, "b");
    // The distance is one minus the cosine. Both vectors have length 1, so it is 1 - (1 * 0.6 + 0
    // * 0.8) = 0.4.
    EXPECT_NEAR(image[0].distance, 0.4, 1e-6);
    EXPECT_EQ(image[0].position, 1u);

    // The searches before this ran without a runtime. The same questions are asked again to show
    // that scanning in parts changes no answer.
    store.scan_with(std::make_shared<base::Runtime>(3));  // scanned in parts from the connection's thread
    EXPECT_EQ(ok(store.search_vector(query, vector_index::image_model, "Image vector search", 5))[0].file_id, "b");
    EXPECT_EQ(ok(store.search_passages(query, 5)).size(), 1u);

    // A model that no slot is kept for is an error, and not an empty result. The prefix is built
    // from the label the caller passes in.
    const auto unknown = store.search_vector(query, "other_model", "Odd search", 5);
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().message, testing::StartsWith("Odd search error: "));
}

TEST(SearchStoreVectorReads, CataloguesAreAskedOnTheStoresConnectionUnderTheirPrefix) {
    SearchRows rows;
    // Runs a real query, so it fails if it is given a connection that cannot read the files. It
    // then answers with the model's name and the vector's length, which shows what the store
    // passed on.
    const CatalogueRead counting = [](base::sqlite::Connection& connection, std::string_view model,
                                      std::span<const float> vector) -> base::Result<Asked> {
        auto files = connection.query_row<std::int64_t>("SELECT COUNT(*) FROM files");
        if (!files) return base::failed(files);
        return Asked{{std::string(model), static_cast<float>(vector.size())}};
    };
    const CatalogueRead failing = [](base::sqlite::Connection&, std::string_view,
                                     std::span<const float>) -> base::Result<Asked> {
        return base::fail(base::ErrorKind::database, "no catalogue table");
    };
    auto store = rows.store({.kinds = counting, .labels = failing});
    const std::vector<float> vector{1.0f, 2.0f, 3.0f};
    // The model name is supplied by the store, as the caller gives the vector alone; 3.0 is the
    // vector's length.
    EXPECT_EQ(ok(store.kinds_asked(vector)), (Asked{{"bge_m3_int8", 3.0f}}));
    // For an empty vector the counting catalogue would give an entry with 0, so an empty answer
    // shows that its entry is not what comes back.
    EXPECT_THAT(ok(store.kinds_asked({})), IsEmpty());
    const auto labels = store.labels_asked(vector);
    ASSERT_FALSE(labels);
    EXPECT_EQ(labels.error().message, "labels asked error: no catalogue table");
    // A store opened without catalogues answers with nothing, where one whose catalogue fails
    // gives an error.
    EXPECT_THAT(ok(rows.store().labels_asked(vector)), IsEmpty());
}

}  // namespace
