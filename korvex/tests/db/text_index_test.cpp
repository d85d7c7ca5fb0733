#include "korvex/db/text_index.hpp"

#include <functional>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "korvex/db/database.hpp"
#include "korvex/search/store.hpp"
#include "velk_testing/support.hpp"
#include "velk_text/rule.hpp"

namespace {

using velk_testing::ok;
using base::sqlite::Connection;
namespace ti = korvex::db::text_index;

std::int64_t count(Connection& db, std::string_view sql) { return ok(db.query_row<std::int64_t>(sql)).value(); }

// The engine schema as it is compiled in.
const std::string& schema() {
    static const std::string text = ok(base::read_file(VELK_SOURCE_DIR "/korvex/src/db/schema.sql", 1 << 20));
    return text;
}

std::int64_t user_version(Connection& db) { return count(db, "PRAGMA user_version"); }

// Rowids the index finds for a question, built by the text rule as the search does.
std::vector<std::int64_t> found(Connection& db, std::string_view index, std::string_view question) {
    return ok(db.query_all<std::int64_t>(
        fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 ORDER BY rowid", index), velk_text::match_expr(question)));
}

class TextIndex : public ::testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    std::filesystem::path path = temp.path() / "korvex.db";
    Connection db = open();

    Connection open() {
        auto connection = ok(korvex::db::open_sync(path));
        ok(korvex::db::schema::init(connection));
        return connection;
    }

    // A file with its text; answers the file_content rowid.
    std::int64_t add_file(std::string_view id, std::optional<std::string> text,
                          std::optional<std::string> title = std::nullopt) {
        ok(db.execute("INSERT OR IGNORE INTO devices (id, name, type, os, created_at, last_seen_at) "
                      "VALUES ('d', 'd', 'mac', 'linux', 0, 0)"));
        ok(db.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                      "VALUES (?1, 'd', ?1, ?1, ?1, 'text', 0, 'scan')",
                      id));
        ok(db.execute("INSERT INTO file_content (file_id, full_text, doc_title, extraction_type, indexed_at) "
                      "VALUES (?1, ?2, ?3, 'text', 0)",
                      id, text, title));
        return ok(db.query_row<std::int64_t>("SELECT rowid FROM file_content WHERE file_id = ?1", id)).value();
    }

    std::int64_t add_mark(std::string_view id, std::string_view body) {
        ok(db.execute("INSERT OR IGNORE INTO pages (url, indexed_at) VALUES ('https://a.test/', 0)"));
        ok(db.execute("INSERT INTO marks (id, page_url, motivation, body, created_at, updated_at) "
                      "VALUES (?1, 'https://a.test/', 'note', ?2, 0, 0)",
                      id, body));
        return ok(db.query_row<std::int64_t>("SELECT rowid FROM marks WHERE id = ?1", id)).value();
    }

    std::int64_t add_page(std::string_view url, std::string title) {
        ok(db.execute("INSERT INTO pages (url, title, indexed_at) VALUES (?1, ?2, 0)", url, title));
        const std::int64_t id = db.last_insert_rowid();
        const std::vector<std::optional<std::string>> texts{std::move(title), "kept words"};
        ok(ti::write_entry(db, ti::pages_fts, id, texts));
        return id;
    }

    std::uint64_t bring_forward() { return ok(ti::bring_forward(db, schema())); }
};

TEST_F(TextIndex, IndexFileWritesSegmentedEntriesFindableByTheRule) {
    const std::int64_t tokyo = add_file("a", "我们在东京见面 and Zürich", "Trip");
    const std::int64_t bare = add_file("b", "plain report", std::nullopt);
    for (std::string_view id : {"a", "b", "no-such-file"}) ok(ti::index_file(db, id));

    EXPECT_EQ(found(db, "file_content_fts", "京"), std::vector<std::int64_t>{tokyo});
    EXPECT_EQ(found(db, "file_content_fts", "东京"), std::vector<std::int64_t>{tokyo});
    EXPECT_EQ(found(db, "file_content_fts", "zurich"), std::vector<std::int64_t>{tokyo});
    EXPECT_EQ(found(db, "file_content_fts", "report"), std::vector<std::int64_t>{bare});
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM file_content_fts WHERE file_content_fts MATCH 'doc_title : trip'"), 1);
    // NULL title and author stay NULL: nothing in those columns matches the row.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM file_content_fts WHERE file_content_fts MATCH '{doc_title doc_author} : report'"), 0);

    // Writing again replaces the entry rather than adding a second.
    ok(db.execute("UPDATE file_content SET full_text = 'changed' WHERE file_id = 'b'"));
    ok(ti::index_file(db, "b"));
    EXPECT_TRUE(found(db, "file_content_fts", "report").empty());
    EXPECT_EQ(found(db, "file_content_fts", "changed"), std::vector<std::int64_t>{bare});
}

TEST_F(TextIndex, HostileQuestionsGiveExpressionsFts5Accepts) {
    add_file("a", "NEAR AND OR NOT report \"quoted\" 東京");
    ok(ti::index_file(db, "a"));
    const std::vector<std::string> questions = {
        "\"\"\"", "\uFF02report\uFF02", "AND OR NOT", "NEAR(report, 2)", "report*", "^report", "-report +x",
        "full_text:report", "{doc_title}: report", "(report", "report)", "a\"b\"c", std::string("rep\0ort", 7),
        "the of and", "\xED\xA0\x80report", "東京\"", "＊ ＾ （ ）", "report\u3000\u3000",
    };
    for (const std::string& question : questions) {
        // An empty expression means no terms: callers search nothing then.
        const std::string expr = velk_text::match_expr(question);
        if (expr.empty()) continue;
        const auto rows =
            db.query_all<std::int64_t>("SELECT rowid FROM file_content_fts WHERE file_content_fts MATCH ?1", expr);
        EXPECT_TRUE(rows) << question << ": " << rows.error().message;
    }
    EXPECT_EQ(found(db, "file_content_fts", "\uFF02report\uFF02 NOT"), std::vector<std::int64_t>{1});
}

TEST_F(TextIndex, WriteEntryRefusesAWrongNumberOfTexts) {
    const std::vector<std::optional<std::string>> two{"a", "b"};
    const auto refused = ti::write_entry(db, ti::marks_fts, 1, two);
    ASSERT_FALSE(refused);
    EXPECT_EQ(base::sqlite::primary_code(refused.error()), SQLITE_RANGE);
    EXPECT_EQ(refused.error().message, "3 values given for 2 parameters");
}

TEST_F(TextIndex, NewDatabaseIsMarkedWithTheRuleAndSecondRunWritesNothing) {
    EXPECT_EQ(user_version(db), ti::text_rule);
    EXPECT_EQ(bring_forward(), 0u);
    add_file("a", "text without entry");
    add_mark("m", "a note without entry");
    EXPECT_EQ(bring_forward(), 2u);
    EXPECT_EQ(bring_forward(), 0u);
    EXPECT_EQ(found(db, "marks_fts", "note").size(), 1u);
}

TEST_F(TextIndex, OlderRuleVersionRewritesFilesAndMarksAndEmptiesPages) {
    const std::int64_t file = add_file("a", "東京タワー");
    const std::int64_t mark = add_mark("m", "大阪城");
    add_page("https://b.test/", "page title");
    // Entries as an older rule wrote them: unsegmented, so one token per run.
    ok(db.execute("INSERT INTO file_content_fts (rowid, full_text) VALUES (?1, '東京タワー')", file));
    ok(db.execute("INSERT INTO marks_fts (rowid, body) VALUES (?1, '大阪城')", mark));
    ok(db.execute_batch("PRAGMA user_version = 1"));
    EXPECT_TRUE(found(db, "file_content_fts", "京").empty());

    EXPECT_EQ(bring_forward(), 2u);
    EXPECT_EQ(user_version(db), ti::text_rule);
    EXPECT_EQ(found(db, "file_content_fts", "京"), std::vector<std::int64_t>{file});
    EXPECT_EQ(found(db, "marks_fts", "阪"), std::vector<std::int64_t>{mark});
    EXPECT_TRUE(found(db, "pages_fts", "kept").empty()) << "for the browsing code to write from the copies";
}

TEST_F(TextIndex, OlderFormIndexIsReplacedByTheContentlessOne) {
    const std::int64_t file = add_file("a", "北京 notes");
    add_page("https://b.test/", "page");
    ok(db.execute_batch(R"(
        DROP TABLE file_content_fts;
        DROP TABLE pages_fts;
        CREATE VIRTUAL TABLE file_content_fts USING fts5(full_text, doc_title, doc_author,
            tokenize = 'unicode61 remove_diacritics 1');
        CREATE VIRTUAL TABLE pages_fts USING fts5(title, content);
        CREATE TRIGGER file_content_fts_ai AFTER INSERT ON file_content BEGIN
            INSERT INTO file_content_fts (rowid, full_text) VALUES (new.rowid, new.full_text); END;
        CREATE TRIGGER file_content_fts_au AFTER UPDATE ON file_content BEGIN SELECT 1; END;
        INSERT INTO file_content_fts (rowid, full_text) SELECT rowid, full_text FROM file_content;
        PRAGMA journal_mode = DELETE;
    )"));

    EXPECT_EQ(bring_forward(), 1u);
    for (std::string_view index : {"file_content_fts", "pages_fts"}) {
        EXPECT_NE(ok(db.query_row<std::string>("SELECT sql FROM sqlite_master WHERE name = ?1", index))
                      ->find("contentless_delete = 1"),
                  std::string::npos);
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                        "('file_content_fts_ai', 'file_content_fts_au', 'file_content_fts_ad', 'pages_fts_ad')"),
              2);  // the delete triggers of the new form
    EXPECT_EQ(found(db, "file_content_fts", "京"), std::vector<std::int64_t>{file});
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pages_fts"), 0);  // until the browsing code writes them from the copies
    // The schema ran again without its PRAGMA lines.
    EXPECT_EQ(ok(base::sqlite::journal_mode(db)), "delete");
}

// A database an older build made declares the text index without prefix
// lists, and its pass was recorded as done: the next open builds the index
// again with them, from the stored texts, once.
TEST_F(TextIndex, AnIndexWithoutItsPrefixListsIsBuiltAgainOnOpen) {
    const std::int64_t light = add_file("a", "the lighthouse keeper");
    const std::int64_t other = add_file("b", "a harbour light", "Lights");
    ok(db.execute_batch(R"(
        DROP TABLE file_content_fts;
        CREATE VIRTUAL TABLE file_content_fts USING fts5(full_text, doc_title, doc_author,
            content = '', contentless_delete = 1, tokenize = 'unicode61 remove_diacritics 1');
        DELETE FROM text_index_forward;
        INSERT INTO text_index_forward (schema_cookie, text_rule) VALUES
            ((SELECT schema_version FROM pragma_schema_version), (SELECT user_version FROM pragma_user_version));
    )"));
    const std::vector<std::optional<std::string>> light_texts{"the lighthouse keeper", std::nullopt, std::nullopt};
    const std::vector<std::optional<std::string>> other_texts{"a harbour light", "Lights", std::nullopt};
    ok(ti::write_entry(db, ti::file_content_fts, light, light_texts));
    ok(ti::write_entry(db, ti::file_content_fts, other, other_texts));

    db = open();
    EXPECT_NE(ok(db.query_row<std::string>("SELECT sql FROM sqlite_master WHERE name = 'file_content_fts'"))
                  ->find(fmt::format("prefix = '{}'", ti::file_content_fts.prefix)),
              std::string::npos);
    EXPECT_EQ(found(db, "file_content_fts", "keeper"), std::vector<std::int64_t>{light});
    const auto prefixed = [&](std::string_view expression) {
        return ok(db.query_all<std::int64_t>(
            "SELECT rowid FROM file_content_fts WHERE file_content_fts MATCH ?1 ORDER BY rowid", expression));
    };
    struct Case {
        std::string_view expression;
        std::vector<std::int64_t> rows;
    };
    const std::vector<Case> cases{
        {"ligh*", {light, other}}, {"light*", {light, other}}, {"lighth*", {light}}, {"doc_title : ligh*", {other}}};
    for (const Case& c : cases) EXPECT_EQ(prefixed(c.expression), c.rows) << c.expression;
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'file_content_fts_ad'"), 1);
    EXPECT_EQ(bring_forward(), 0u) << "built once";
}

TEST_F(TextIndex, OrphanEntriesGo) {
    add_file("a", "kept");
    const std::int64_t gone = add_file("b", "gone");
    EXPECT_EQ(bring_forward(), 2u);
    // An older program deleted the row without the trigger.
    ok(db.execute_batch("DROP TRIGGER file_content_fts_ad; PRAGMA foreign_keys = OFF;"));
    ok(db.execute("DELETE FROM file_content WHERE rowid = ?1", gone));
    EXPECT_EQ(found(db, "file_content_fts", "gone"), std::vector<std::int64_t>{gone});
    EXPECT_EQ(bring_forward(), 0u);
    EXPECT_TRUE(found(db, "file_content_fts", "gone").empty());
    EXPECT_EQ(found(db, "file_content_fts", "kept").size(), 1u);
}

TEST_F(TextIndex, AnOlderDatabaseGetsItsNameIndexOnOpen) {
    add_file("/d/kept report.txt", "x");
    ok(db.execute_batch("DROP TRIGGER file_names_fts_ai; DROP TRIGGER file_names_fts_au; DROP TRIGGER file_names_fts_ad;"
                        "DROP TABLE file_names_fts;"));
    add_file("/d/later report.txt", "y");
    db = open();
    // Entries that may hold the term, looked up as search does.
    const auto entries = [&](std::string_view index, std::string term) {
        return ok(db.query_row<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {0} WHERE {0} MATCH ?1", index),
                                             korvex::search::store::name_trigram_query(std::span(&term, 1)).value()))
            .value();
    };
    const auto names = [&](std::string term) { return entries("file_names_fts", std::move(term)); };
    EXPECT_EQ(names("report"), 2);
    EXPECT_EQ(names("kept rep"), 1);  // any run of three characters or more
    EXPECT_EQ(bring_forward(), 0u);
    // From now on the triggers keep it in step, a replaced row's entry included.
    ok(db.execute("UPDATE files SET path = '/d/renamed.txt' WHERE id = '/d/kept report.txt'"));
    ok(db.execute("INSERT OR REPLACE INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                  "VALUES ('/d/later report.txt', 'd', 'u', '/d/other.txt', 'other.txt', 'text', 0, 'scan')"));
    // A path that no longer ends in its name is its own folder.
    EXPECT_EQ(entries("folder_names_fts", "renamed"), 1);
    EXPECT_EQ(names("other.txt"), 1);
    EXPECT_EQ(names("report"), 1);  // kept report's filename; the replaced row left none
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM file_names_fts WHERE rowid NOT IN (SELECT rowid FROM files)"), 0);
}

// Sends the process-wide logger into a string for one test.
class TextIndexRepair : public TextIndex {
protected:
    std::ostringstream log;
    void SetUp() override { base::log::init("warn", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)); }
    void TearDown() override { base::log::init_from_env(); }

    void corrupt_file_index() {
        // Overwrite every leaf page of the index: its structure still names them.
        ok(db.execute("UPDATE file_content_fts_data SET block = zeroblob(length(block)) WHERE id > 10"));
        ASSERT_FALSE(ti::sound(db, ti::file_content_fts));
    }
};

TEST_F(TextIndexRepair, UnsoundIndexIsEmptiedOnceAndWrittenAgain) {
    for (int i = 0; i < 20; ++i) add_file(fmt::format("f{}", i), fmt::format("word{} 共有 text", i));
    add_page("https://b.test/", "kept page");
    ASSERT_EQ(bring_forward(), 20u);
    corrupt_file_index();
    ok(db.execute("UPDATE pages_fts_data SET block = zeroblob(length(block)) WHERE id > 10"));

    EXPECT_EQ(bring_forward(), 20u);
    EXPECT_TRUE(ti::sound(db, ti::file_content_fts));
    EXPECT_TRUE(ti::sound(db, ti::pages_fts));
    EXPECT_TRUE(found(db, "pages_fts", "kept").empty());  // until the browsing code writes it from the copy
    EXPECT_EQ(found(db, "file_content_fts", "共有").size(), 20u);
    EXPECT_EQ(found(db, "file_content_fts", "word7").size(), 1u);
    const std::string warning =
        "[TextIndex] file_content_fts is not sound: emptied, its entries written again from the stored text";
    const std::string text = log.str();
    EXPECT_NE(text.find("WARN korvex::db::text_index: " + warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
}

// Every open brings the indexes forward without reading them whole; the
// integrity check is mend's, which the engine runs after its start.
TEST_F(TextIndexRepair, AnOpenLeavesTheIntegrityCheckToMend) {
    for (int i = 0; i < 20; ++i) add_file(fmt::format("f{}", i), fmt::format("word{} text", i));
    ASSERT_EQ(bring_forward(), 20u);
    corrupt_file_index();

    ok(ti::bring_forward(db));
    EXPECT_FALSE(ti::sound(db, ti::file_content_fts));
    EXPECT_EQ(ok(ti::mend(db)), 20u);
    EXPECT_TRUE(ti::sound(db, ti::file_content_fts));
    EXPECT_EQ(found(db, "file_content_fts", "word7").size(), 1u);
}

// Merged inside a writer's commit, a large index wrote tens of megabytes of
// log at once, and the name indexes rewrote each name at every few batches of
// a catalogue: whatever the configs hold, an open or a mend leaves the text
// index merging only when asked and the name indexes in larger steps.
TEST_F(TextIndexRepair, OpensAndMendsKeepEachIndexsMergeSetting) {
    const auto automerge = [&](const ti::IndexedTable& index) {
        return ok(db.query_row<std::int64_t>(fmt::format("SELECT v FROM {}_config WHERE k = 'automerge'", index.name)));
    };
    const auto for_each_set = [](const auto& each) {
        for (const ti::IndexedTable& index : ti::indexed_tables) {
            if (index.automerge) each(index);
        }
    };
    const auto expect_kept = [&] {
        EXPECT_EQ(automerge(ti::file_content_fts), 0);
        EXPECT_EQ(automerge(ti::file_names_fts), ti::name_automerge);
        EXPECT_EQ(automerge(ti::folder_names_fts), ti::name_automerge);
    };
    {
        SCOPED_TRACE("a new database");
        expect_kept();
    }
    for (int i = 0; i < 20; ++i) add_file(fmt::format("f{}", i), fmt::format("word{} text", i));
    ASSERT_EQ(bring_forward(), 20u);

    struct Case {
        std::string_view name;
        std::function<void()> change;
        std::function<void()> bring;
    };
    const std::vector<Case> cases = {
        {"FTS5's own merging set back, then an open",
         [&] {
             for_each_set([&](const ti::IndexedTable& index) {
                 ok(db.execute(fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('automerge', 4)", index.name)));
             });
         },
         [&] { ok(ti::bring_forward(db)); }},
        {"the settings gone, then an open",
         [&] {
             for_each_set([&](const ti::IndexedTable& index) {
                 ok(db.execute(fmt::format("DELETE FROM {}_config WHERE k = 'automerge'", index.name)));
             });
         },
         [&] { ok(ti::bring_forward(db)); }},
        {"an unsound index emptied by a mend", [&] { corrupt_file_index(); },
         [&] { EXPECT_EQ(ok(ti::mend(db)), 20u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        c.bring();
        expect_kept();
        EXPECT_EQ(found(db, "file_content_fts", "word7").size(), 1u);
    }
}

TEST_F(TextIndexRepair, IndexThatStaysUnsoundFailsNamingIt) {
    add_file("a", "text");
    ASSERT_EQ(bring_forward(), 1u);
    corrupt_file_index();
    // Whatever empties the index, this puts back the old structure record,
    // which names leaves that are gone.
    ok(db.execute_batch("CREATE TABLE kept AS SELECT block FROM file_content_fts_data WHERE id = 10;"
                        "CREATE TRIGGER breaker AFTER INSERT ON file_content_fts_config BEGIN "
                        "INSERT OR REPLACE INTO file_content_fts_data (id, block) SELECT 10, block FROM kept; END;"));

    const auto failed = ti::bring_forward(db, schema());
    ASSERT_FALSE(failed);
    EXPECT_EQ(base::sqlite::primary_code(failed.error()), SQLITE_CORRUPT);
    EXPECT_EQ(failed.error().message, "file_content_fts could not be made sound");
}

TEST_F(TextIndexRepair, ServicesRepairingAtOnceAllSucceed) {
    for (int i = 0; i < 300; ++i) add_file(fmt::format("f{}", i), fmt::format("word{} shared", i));
    ASSERT_EQ(bring_forward(), 300u);
    corrupt_file_index();
    ok(db.execute_batch("PRAGMA user_version = 1"));

    // Services starting together, each on its own connection.
    std::vector<base::Result<std::uint64_t>> results(8);
    std::latch ready(static_cast<std::ptrdiff_t>(results.size()));
    {
        std::vector<std::jthread> starts;
        for (auto& result : results) {
            starts.emplace_back([&] {
                auto connection = korvex::db::open_sync(path);
                ready.arrive_and_wait();
                if (!connection) {
                    result = std::unexpected(connection.error());
                    return;
                }
                result = ti::bring_forward(*connection, schema());
            });
        }
    }
    for (const auto& result : results) EXPECT_TRUE(result) << result.error().message;
    EXPECT_TRUE(ti::sound(db, ti::file_content_fts));
    EXPECT_EQ(found(db, "file_content_fts", "shared").size(), 300u);
    EXPECT_EQ(user_version(db), ti::text_rule);
}

TEST(TextIndexSchema, WithoutPragmasRemovesOnlyPragmaStatements) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"PRAGMA journal_mode = WAL;\nCREATE TABLE t (a);\n", "\nCREATE TABLE t (a);\n"},
        {"  pragma foreign_keys=ON;\n\tPragma synchronous\n = NORMAL;x", "\nx"},
        {"CREATE TABLE pragmas (a); -- PRAGMA in a comment stays\n", "CREATE TABLE pragmas (a); -- PRAGMA in a comment stays\n"},
        {"SELECT 1; PRAGMA x;", "SELECT 1; PRAGMA x;"},  // not at the start of a line
        {"PRAGMATIC;", "PRAGMATIC;"},
    };
    for (const Case& c : cases) EXPECT_EQ(ti::without_pragmas(c.in), c.out) << c.in;
    EXPECT_EQ(ti::without_pragmas(schema()).find("PRAGMA"), std::string::npos);
}

}  // namespace
