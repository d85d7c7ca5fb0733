/*
 * Exercises the SQLite wrapper against the real engine: binding and reading typed values,
 * statements and their cache, blob heads, bound row sets, transactions and savepoints, open
 * options, WAL switching and a connection that runs its jobs on a thread of its own. Tests that
 * need locks, file modes or a second connection use a database file in a temporary directory; the
 * others open one in memory. Failures come back as values holding a kind, an SQLite code and a
 * message, and ok() unwraps results that must succeed. Several lock tests depend on the exact
 * order in which statements are stepped, reset and committed.
 */
#include "base/sqlite.hpp"
#include "base/sqlite_blob.hpp"
#include "base/sqlite_rows.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_testing::ok;

namespace fs = std::filesystem;
using base::ErrorKind;
using base::sqlite::Connection;
using base::sqlite::OpenOptions;
using base::sqlite::Statement;
using namespace std::chrono_literals;

// Gives a test its own directory and one fixed database path in it. Each call to open() makes
// another connection to that same file, which is how the lock tests get a reader and a writer.
// Connections are locals of the test bodies, so they are closed before dir_ is destroyed.
class SqliteFile : public ::testing::Test {
protected:
    fs::path db_path() const { return dir_.path() / "test.db"; }
    Connection open(OpenOptions options = {}) const { return ok(Connection::open(db_path(), options)); }

    base::PrivateTempDir dir_ = ok(base::PrivateTempDir::create());
};

// Expects a full-text table named t. The order by rowid makes the answer comparable with a plain
// vector.
std::vector<std::int64_t> rowids_matching(Connection& db, std::string_view query) {
    return ok(db.query_all<std::int64_t>("SELECT rowid FROM t WHERE t MATCH ? ORDER BY rowid", query));
}

// contentless_delete=1 needs SQLite >= 3.43: the reason the engine is vendored.
TEST_F(SqliteFile, VendoredEngineHasContentlessDeleteFts5) {
    // Pins the exact engine version, so this line has to change together with the engine.
    EXPECT_STREQ(sqlite3_libversion(), "3.53.2");

    auto db = open();
    // An empty content option means the table keeps the index but not the texts, so results can be
    // checked by rowid alone. Without contentless_delete the DELETE below would be an error.
    ok(db.execute_batch("CREATE VIRTUAL TABLE t USING fts5(body, content='', contentless_delete=1)"));
    const std::vector<std::pair<std::int64_t, std::string>> rows = {
        {1, "apple banana"}, {2, "cherry"}, {3, "apple pie"}};
    for (const auto& [rowid, body] : rows) {
        EXPECT_EQ(ok(db.execute("INSERT INTO t(rowid, body) VALUES (?, ?)", rowid, body)), 1);
    }
    EXPECT_EQ(rowids_matching(db, "apple"), (std::vector<std::int64_t>{1, 3}));

    EXPECT_EQ(ok(db.execute("DELETE FROM t WHERE rowid = ?", 1)), 1);
    EXPECT_EQ(rowids_matching(db, "apple"), (std::vector<std::int64_t>{3}));
    // Banana stood in row 1 alone, so an empty answer shows that the delete removed the row's
    // words from the index and not just one match.
    EXPECT_EQ(rowids_matching(db, "banana"), (std::vector<std::int64_t>{}));
}

// Memory statistics take a process-wide lock around every allocation, which
// the connections opened together at start queued on: the engine keeps none.
TEST_F(SqliteFile, VendoredEngineKeepsNoMemoryStatistics) {
    auto db = open();
    ok(db.execute_batch("CREATE TABLE kept(body TEXT); INSERT INTO kept VALUES (zeroblob(100000));"));
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT length(body) FROM kept")), 100000);
    // Both start at -1 so that a zero can only have been written by the call. The 100000-byte
    // value before this made the engine allocate, so zero means that nothing is counted, not that
    // nothing was used.
    sqlite3_int64 used = -1;
    sqlite3_int64 peak = -1;
    ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &peak, 0), SQLITE_OK);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(peak, 0);
}

// Stores awkward texts and blobs through parameters and reads them back byte for byte. The second
// table and the schema are compared afterwards, so a value that ran as SQL would be noticed even
// if its own row looked right.
TEST(SqliteBind, HostileValuesRoundTripAndChangeNothingElse) {
    auto db = ok(Connection::open_in_memory());
    ok(db.execute_batch(R"(
        CREATE TABLE x(id INTEGER PRIMARY KEY, t TEXT, b BLOB);
        CREATE TABLE keep(v TEXT);
        INSERT INTO keep VALUES ('kept');
    )"));
    const std::string schema_before =
        ok(db.query_row<std::string>("SELECT group_concat(sql, ';') FROM sqlite_schema")).value();

    // The NUL case gives its length, 3 + 1 + 6 = 10, because a string built from the bare literal
    // would end at the NUL. The last text is a little over one mebibyte and ends in both kinds of
    // quote.
    const std::vector<std::string> texts = {
        "it's",
        "\"double\" and 'single'",
        "'); DROP TABLE x; --",
        "Robert'); DROP TABLE keep;--",
        std::string("nul\0inside", 10),
        "",
        std::string(1 << 20, 'z') + "'\"",
    };
    const std::vector<std::vector<std::uint8_t>> blobs = {
        {0, 0, 1, 0},
        {0xff, 0xfe, 0xc3, 0x28, 0x80},
        {'\'', ')', ';', 0},
        {},
    };
    for (const auto& text : texts) {
        // Cuts the trace, as the longest text would otherwise fill the failure output.
        SCOPED_TRACE(text.substr(0, 40));
        ok(db.execute("INSERT INTO x(t) VALUES (?)", text));
        const auto id = db.last_insert_rowid();
        // typeof() tells the stored class apart from the value: the empty text must be stored as
        // text, not as NULL.
        auto stored = ok(db.query_row<std::string, std::string>("SELECT t, typeof(t) FROM x WHERE id = ?", id));
        EXPECT_EQ(stored, std::make_tuple(text, std::string("text")));
    }
    for (const auto& blob : blobs) {
        ok(db.execute("INSERT INTO x(b) VALUES (?)", blob));
        const auto id = db.last_insert_rowid();
        // An empty blob stays a blob, not NULL.
        auto stored =
            ok(db.query_row<std::vector<std::uint8_t>, std::string>("SELECT b, typeof(b) FROM x WHERE id = ?", id));
        EXPECT_EQ(stored, std::make_tuple(blob, std::string("blob")));
    }
    // The std::byte view binds the same bytes.
    const std::vector<std::byte> raw = {std::byte{0}, std::byte{0xff}};
    ok(db.execute("INSERT INTO x(b) VALUES (?)", std::span<const std::byte>(raw)));
    const auto raw_id = db.last_insert_rowid();
    EXPECT_EQ(ok(db.query_row<std::vector<std::uint8_t>>("SELECT b FROM x WHERE id = ?", raw_id)),
              (std::vector<std::uint8_t>{0, 0xff}));

    // Seven texts, four blobs and the one byte view make 12 rows, so no insert was lost or ran
    // twice.
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT count(*) FROM x")),
              static_cast<std::int64_t>(texts.size() + blobs.size() + 1));
    EXPECT_EQ(ok(db.query_all<std::string>("SELECT v FROM keep")), std::vector<std::string>{"kept"});
    EXPECT_EQ(ok(db.query_row<std::string>("SELECT group_concat(sql, ';') FROM sqlite_schema")), schema_before);
}

// The name :a occurs twice in the SQL but is one parameter, so a single bind gives both 41 and 42.
// The statement has two parameters in all, which the later bind_all checks rely on.
TEST(SqliteBind, NamesOptionalsAndCountsAreChecked) {
    auto db = ok(Connection::open_in_memory());
    auto statement = ok(db.prepare("SELECT :a, typeof(:b), :a + 1"));
    ok(statement.bind(":a", 41));
    ok(statement.bind(":b", std::optional<double>()));
    ASSERT_TRUE(ok(statement.step()));
    EXPECT_EQ(ok(statement.row<int, std::string, std::int64_t>()), std::make_tuple(41, std::string("null"), 42));

    // SQLite refuses to bind to a statement that has been stepped and not reset, so without this
    // the next bind would fail for the wrong reason.
    statement.reset();
    auto missing = statement.bind(":nope", 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, SQLITE_RANGE);

    // bind_all must cover every parameter: a forgotten value would silently be NULL.
    for (auto bound : {statement.bind_all(1), statement.bind_all(1, 2, 3)}) {
        // With two parameters, one value is too few and three are too many; both answer the same
        // range error.
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().kind, ErrorKind::database);
        EXPECT_EQ(bound.error().code, SQLITE_RANGE);
    }

    // SQLite integers are signed 64-bit, so this number has no place in them. It is refused, where
    // a plain cast would have stored -1.
    auto too_large = db.execute("SELECT ?", std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().code, SQLITE_MISMATCH);
    EXPECT_EQ(ok(db.query_row<std::optional<std::string>>("SELECT ?", std::optional<std::string>("v"))), "v");
    // There are two layers: the outer optional says whether a row was found, the inner one whether
    // its column was NULL. value() takes off the outer layer, so this is a found row holding NULL.
    EXPECT_EQ(ok(db.query_row<std::optional<std::string>>("SELECT ?", std::nullopt)).value(), std::nullopt);
}

// Puts one row with a column of each storage class under the cursor before a test starts. The
// statement is declared after the connection, so it is destroyed before it, and it is optional
// because it is only prepared in SetUp.
class SqliteRead : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests address these columns by position: 0 is the integer 42, 1 the real, 2 the
        // text, 3 the blob, 4 the NULL, 5 and 6 the numbers read as bool, and 7 the large integer.
        row_ =
            ok(db_.prepare("SELECT 42 AS i, 2.5 AS r, 'text' AS t, x'00ff' AS b, NULL AS n, 7 AS seven, 0 AS zero, "
                           "3000000000 AS big"));
        // Without this step no row would be current, and typed reads would be refused.
        ASSERT_TRUE(ok(row_->step()));
    }

    Connection db_ = ok(Connection::open_in_memory());
    std::optional<Statement> row_;
};

// An integer may be read as a double, as column 0 shows, but the opposite direction is refused in
// the next test. 3000000000 fits an unsigned 32-bit integer, whose maximum is 4294967295, but not
// a signed one, whose maximum is 2147483647.
TEST_F(SqliteRead, TypedGettersReadMatchingStorage) {
    const Statement& row = *row_;
    EXPECT_EQ(row.column_count(), 8);
    EXPECT_EQ(row.column_name(2), "t");
    EXPECT_EQ(ok(row.get<std::int64_t>(0)), 42);
    EXPECT_EQ(ok(row.get<int>(0)), 42);
    EXPECT_EQ(ok(row.get<double>(0)), 42.0);
    EXPECT_EQ(ok(row.get<double>(1)), 2.5);
    EXPECT_EQ(ok(row.get<std::string>(2)), "text");
    EXPECT_EQ(ok(row.get<std::vector<std::uint8_t>>(3)), (std::vector<std::uint8_t>{0x00, 0xff}));
    EXPECT_EQ(ok(row.get<std::optional<std::int64_t>>(4)), std::nullopt);
    EXPECT_EQ(ok(row.get<std::optional<std::string>>(2)), "text");
    EXPECT_TRUE(ok(row.get<bool>(5)));
    EXPECT_FALSE(ok(row.get<bool>(6)));
    EXPECT_EQ(ok(row.get<std::int64_t>(7)), 3'000'000'000);
    EXPECT_EQ(ok(row.get<std::uint32_t>(7)), 3'000'000'000u);
}

// Wraps get<T>() in one common signature, dropping the value and keeping the error, so that a
// single table can hold reads of different types.
template <class T>
std::function<base::Result<void>(const Statement&)> reading(int column) {
    return [column](const Statement& row) -> base::Result<void> {
        auto value = row.get<T>(column);
        if (!value) return base::failed(value);
        return {};
    };
}

TEST_F(SqliteRead, MismatchesAndBadIndexesAreRefused) {
    struct Case {
        const char* what;
        std::function<base::Result<void>(const Statement&)> read;
        int code;
    };
    // Two codes are told apart: a mismatch for a column that exists but holds the wrong class or
    // too large a number, a range error for a column that does not exist. The row has columns 0 to
    // 7, so 8 is the first index outside it. An optional accepts NULL but still refuses text for
    // an integer, and still checks the index.
    const Case cases[] = {
        {"REAL as integer", reading<std::int64_t>(1), SQLITE_MISMATCH},
        {"TEXT as integer", reading<std::int64_t>(2), SQLITE_MISMATCH},
        {"NULL as integer", reading<std::int64_t>(4), SQLITE_MISMATCH},
        {"NULL as text", reading<std::string>(4), SQLITE_MISMATCH},
        {"INTEGER as text", reading<std::string>(0), SQLITE_MISMATCH},
        {"TEXT as blob", reading<std::vector<std::uint8_t>>(2), SQLITE_MISMATCH},
        {"BLOB as text", reading<std::string>(3), SQLITE_MISMATCH},
        {"TEXT as double", reading<double>(2), SQLITE_MISMATCH},
        {"TEXT into optional integer", reading<std::optional<std::int64_t>>(2), SQLITE_MISMATCH},
        {"too big for int", reading<int>(7), SQLITE_MISMATCH},
        {"negative index", reading<std::int64_t>(-1), SQLITE_RANGE},
        {"past the last column", reading<std::int64_t>(8), SQLITE_RANGE},
        {"optional past the last column", reading<std::optional<std::string>>(99), SQLITE_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = c.read(*row_);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, ErrorKind::database);
        EXPECT_EQ(read.error().code, c.code);
    }

    // Raw readers read outside the row as NULL instead of touching memory.
    EXPECT_TRUE(row_->column_is_null(8));
    // These readers return no error, so a caller cannot tell a missing column from a stored zero
    // or empty value; the typed getters are the ones that report it.
    EXPECT_EQ(row_->column_int64(-1), 0);
    EXPECT_EQ(row_->column_text(99), "");
    EXPECT_TRUE(row_->column_blob(8).empty());
    EXPECT_EQ(row_->column_name(99), "");

    // Finished: no row is current, so even column 0 is refused.
    EXPECT_FALSE(ok(row_->step()));
    // Column 0 exists in the statement, so the code is misuse and not range: the fault is the
    // missing row, not the index.
    auto after = row_->get<std::int64_t>(0);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, SQLITE_MISUSE);

    // A query reading a different number of columns than it returns is refused.
    auto miscounted = db_.query_row<std::int64_t>("SELECT 1, 2");
    ASSERT_FALSE(miscounted);
    EXPECT_EQ(miscounted.error().code, SQLITE_RANGE);
}

TEST(SqliteStatement, PrepareTakesExactlyOneStatement) {
    auto db = ok(Connection::open_in_memory());
    struct Case {
        const char* sql;
        std::optional<ErrorKind> refused;
    };
    // Text after the first statement is accepted when it is a semicolon, white space or a comment.
    // The DROP TABLE case names a table that does not exist but is still invalid input, so it is
    // refused for being a second statement and not for failing to compile.
    const Case cases[] = {
        {"SELECT 1", std::nullopt},
        {"SELECT 1;  -- trailing comment\n", std::nullopt},
        {"", ErrorKind::invalid_input},
        {"  -- only a comment", ErrorKind::invalid_input},
        {"SELECT 1; SELECT 2", ErrorKind::invalid_input},
        {"SELECT 1; DROP TABLE x", ErrorKind::invalid_input},
        {"SELEC 1", ErrorKind::database},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // The cached path must apply the same rules as the plain one, so both are run for each
        // text.
        base::Result<Statement> both[] = {db.prepare(c.sql), db.prepare_cached(c.sql)};
        for (const auto& prepared : both) {
            if (!c.refused) {
                EXPECT_TRUE(prepared) << prepared.error().message;
                continue;
            }
            ASSERT_FALSE(prepared);
            EXPECT_EQ(prepared.error().kind, *c.refused);
        }
    }
    auto syntax = db.prepare("SELEC 1");
    EXPECT_EQ(syntax.error().code, SQLITE_ERROR);
    // The message is the engine's own, with nothing put before or after it.
    EXPECT_EQ(syntax.error().message, "near \"SELEC\": syntax error");
}

TEST(SqliteStatement, ConveniencesReadWriteAndStopOnError) {
    auto db = ok(Connection::open_in_memory());
    ok(
        db.execute_batch("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL);"
                         "INSERT INTO t(name, score) VALUES ('a', 1.5), ('b', NULL), ('c', 3);"));
    // Matches b, whose score is NULL, and c, whose score is 3; a keeps its 1.5. That gives the 2
    // returned here and again by changes().
    EXPECT_EQ(ok(db.execute("UPDATE t SET score = ? WHERE score IS NULL OR score > ?", 0.0, 2)), 2);
    EXPECT_EQ(db.changes(), 2);

    using Named = std::tuple<std::int64_t, std::string, std::optional<double>>;
    // Several column types give a tuple, while a single type gives the bare value, as in the next
    // call.
    EXPECT_EQ(ok(db.query_row<std::int64_t, std::string, std::optional<double>>(
                  "SELECT id, name, score FROM t WHERE name = ?", "a")),
              Named(1, "a", 1.5));
    // Finding no row is an empty optional and not an error.
    EXPECT_EQ(ok(db.query_row<std::string>("SELECT name FROM t WHERE id = ?", 99)), std::nullopt);
    EXPECT_EQ(ok(db.query_all<std::string>("SELECT name FROM t ORDER BY id DESC")),
              (std::vector<std::string>{"c", "b", "a"}));

    std::vector<std::string> seen;
    // The callback stores the name before it fails, so b is in the list although its call returned
    // the error. The third row is not visited, and the callback's own error is what the caller
    // gets.
    auto stopped = db.for_each("SELECT name FROM t ORDER BY id", [&](const Statement& row) -> base::Result<void> {
        seen.emplace_back(row.column_text(0));
        if (seen.size() == 2) return base::fail(ErrorKind::cancelled, "enough");
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "enough");
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

    // execute() refuses a statement with rows before running any of it.
    auto returning = db.execute("INSERT INTO t(name) VALUES ('d') RETURNING id");
    ASSERT_FALSE(returning);
    EXPECT_EQ(returning.error().kind, ErrorKind::invalid_input);
    // Still three rows: the refused insert left nothing behind.
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT count(*) FROM t")), 3);
}

// A head read answers the value's first bytes, whole values shorter than the
// cut, text and blobs alike; a row that is missing or NULL is an error.
TEST(SqliteReadHead, AnswersTheFirstBytesOfAValue) {
    auto db = ok(Connection::open_in_memory());
    ok(db.execute_batch("CREATE TABLE t(id INTEGER PRIMARY KEY, body)"));
    // Longer than a page, so the cut falls on an overflow page.
    const std::string long_text = std::string(9000, 'a') + "tail";
    // Row 3 holds NULL and row 4 an empty text, so the two can be told apart below: the empty text
    // reads as an empty head, the NULL is an error. The body column has no declared type, so texts
    // and blobs are kept as they were bound.
    ok(db.execute("INSERT INTO t(id, body) VALUES (1, ?1), (2, ?2), (3, NULL), (4, '')", long_text, "short"));
    ok(db.execute("INSERT INTO t(id, body) VALUES (5, ?1)", std::vector<std::uint8_t>{0, 1, 2, 3}));

    // For row 1 a limit of 9002 takes the 9000 letters and the first two of "tail", while a limit
    // above the length gives the whole value. The blob's head starts with a zero byte, so the
    // expected string is built with an explicit length.
    const struct {
        std::int64_t rowid;
        std::size_t most;
        std::string expected;
    } cases[] = {
        {1, 9002, std::string(9000, 'a') + "ta"},
        {1, 1 << 20, long_text},
        {2, 3, "sho"},
        {2, 100, "short"},
        {4, 10, ""},
        {5, 3, std::string("\0\1\2", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(db.read_head("t", "body", c.rowid, c.most)), c.expected) << c.rowid << " " << c.most;
    }
    // Row 3 exists but holds NULL and row 99 does not exist; both give the same kind of error.
    for (const std::int64_t absent : {3, 99}) {
        auto head = db.read_head("t", "body", absent, 10);
        ASSERT_FALSE(head) << absent;
        EXPECT_EQ(head.error().kind, ErrorKind::database);
    }

    // One handle moved from row to row answers the same, a failed row
    // between them included, after which it reads on.
    base::sqlite::BlobReader reader(db, "t", "body");
    for (const auto& c : cases) {
        EXPECT_EQ(ok(reader.read_head(c.rowid, c.most)), c.expected) << c.rowid << " " << c.most;
        // Puts two failed rows between two reads of the same good row, so a reader left unusable
        // by a failure would show in the second read.
        for (const std::int64_t absent : {3, 99}) {
            auto head = reader.read_head(absent, 10);
            ASSERT_FALSE(head) << absent;
            EXPECT_EQ(head.error().kind, ErrorKind::database);
        }
        EXPECT_EQ(ok(reader.read_head(c.rowid, c.most)), c.expected) << c.rowid << " again";
    }
}

// A bound statement walks its rows; an error from a step or from the callback stops it.
TEST(SqliteStatement, ForEachRowWalksUntilTheFirstError) {
    auto db = ok(Connection::open_in_memory());
    ok(
        db.execute_batch("CREATE TABLE t(n INTEGER, doc TEXT);"
                         "INSERT INTO t VALUES (1, '1'), (2, '2'), (3, '{broken'), (4, '4');"));
    // json() raises an error while the query runs, so it can fail in the middle of a walk and not
    // at prepare time. The documents before the broken one are bare numbers, which lets the
    // callback read them as integers.
    auto statement = ok(db.prepare("SELECT json(doc) FROM t WHERE n < ?1"));
    std::vector<std::int64_t> seen;
    const auto keep = [&](const Statement& row) { seen.push_back(row.column_int64(0)); };

    // The limit 3 keeps n = 1 and 2, so the walk ends before it reaches the broken document in row
    // 3.
    ok(statement.bind_all(3));
    ok(statement.for_each_row(keep));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));

    seen.clear();
    // The statement is bound again with no reset here, although SQLite refuses a bind while a walk
    // is unfinished. The wrapper must therefore reset it between walks, also after one that ended
    // in an error, as the next rebinding shows.
    ok(statement.bind_all(5));
    auto malformed = statement.for_each_row(keep);  // rowid order: json() fails at the third
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().kind, ErrorKind::database);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));

    seen.clear();
    ok(statement.bind_all(5));
    // This callback returns a result, while keep returns nothing; for_each_row takes both. It
    // records its row before failing, so the list holds the first row alone.
    auto stopped = statement.for_each_row([&](const Statement& row) -> base::Result<void> {
        keep(row);
        return base::fail(ErrorKind::cancelled, "enough");
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "enough");
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1}));
}

TEST(SqlitePlaceholders, NumberedListBindsAfterWhatPrecedesIt) {
    struct Case {
        std::size_t count, first;
        std::string_view expected;
    };
    // The pair is the count and the first number: 3 from 2 gives ?2, ?3, ?4. A count of zero gives
    // an empty string, which SQLite accepts inside IN () as a list that matches nothing.
    const Case cases[] = {{0, 1, ""}, {1, 1, "?1"}, {3, 2, "?2, ?3, ?4"}, {2, 10, "?10, ?11"}};
    for (const auto& c : cases) EXPECT_EQ(base::sqlite::placeholders(c.count, c.first), c.expected) << c.count;

    auto db = ok(Connection::open_in_memory());
    ok(
        db.execute_batch("CREATE TABLE t(kind TEXT, name TEXT);"
                         "INSERT INTO t VALUES ('a', 'x'), ('a', 'y'), ('a', 'z'), ('b', 'x');"));
    // The kind takes ?1, so the list has to start at 2. Starting at 1 would make the first name
    // share the value bound for the kind.
    const std::string sql =
        "SELECT name FROM t WHERE kind = ?1 AND name IN (" + base::sqlite::placeholders(2, 2) + ") ORDER BY name";
    EXPECT_EQ(ok(db.query_all<std::string>(sql, "a", "x", "z")), (std::vector<std::string>{"x", "z"}));
}

// The cache hands a statement to one user at a time: the same SQL run inside
// its own row walk gets a second statement, not the one being walked.
TEST(SqliteStatement, CachedStatementsNestAndOutliveTheirConnection) {
    auto db = ok(Connection::open_in_memory());
    ok(db.execute_batch("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
    const std::string_view sql = "SELECT v FROM t ORDER BY v";
    std::vector<std::int64_t> outer;
    // The inner query runs the same SQL to its end while the outer walk stands on a row. If both
    // used one statement, the inner run would move or reset the outer cursor, and the outer list
    // would not come out as 1, 2, 3.
    ok(db.for_each(sql, [&](const Statement& row) {
        outer.push_back(row.column_int64(0));
        EXPECT_EQ(ok(db.query_all<std::int64_t>(sql)), (std::vector<std::int64_t>{1, 2, 3}));
    }));
    EXPECT_EQ(outer, (std::vector<std::int64_t>{1, 2, 3}));

    std::optional<Statement> kept = ok(db.prepare_cached(sql));
    { Connection gone = std::move(db); }
    // The connection object has been destroyed by now, so a cached statement must keep what it
    // needs from the engine alive by itself.
    ASSERT_TRUE(ok(kept->step()));
    EXPECT_EQ(kept->column_int64(0), 1);
    // Released last, when no connection object remains to give it back to; this must work as well
    // as stepping did.
    kept.reset();
}

// Rows held by the caller reach SQL as they are: texts (NUL and quotes
// included), integers and NULLs, in the order added, with columns past the
// row's own reading NULL and rowids counting from 1.
TEST(SqliteBoundRows, AStatementReadsTheRowsInTheirOrder) {
    auto db = ok(Connection::open_in_memory());
    ok(db.execute_batch("CREATE TABLE t(a, b, c)"));
    const std::string nul("nul\0inside", 10);
    base::sqlite::BoundRows rows(2);
    // The rows have two cells, matching the width given above. They cover a text, a negative
    // integer, a text with a NUL inside, a default cell that stands for NULL, and the largest
    // 64-bit integer.
    rows.add({std::string_view("z first"), std::int64_t{-7}});
    rows.add({nul, base::sqlite::BoundRows::Cell()});
    rows.add({std::string_view("'); DROP TABLE t; --"), std::numeric_limits<std::int64_t>::max()});
    // The whole set is bound as the single parameter ?1. The query also asks for c2, one column
    // past the width of two, to show that it reads as NULL.
    EXPECT_EQ(ok(db.execute("INSERT INTO t SELECT r.c0, r.c1, r.c2 FROM bound_rows(?1) AS r", rows)), 3);

    using Stored = std::tuple<std::int64_t, std::string, std::string, std::string>;
    // typeof() is read instead of the values for b and c, so a NULL cannot be mistaken for a zero
    // or an empty text.
    EXPECT_EQ((ok(db.query_all<std::int64_t, std::string, std::string, std::string>(
                  "SELECT rowid, a, typeof(b), typeof(c) FROM t ORDER BY rowid"))),
              (std::vector<Stored>{{1, "z first", "integer", "null"},
                                   {2, nul, "null", "null"},
                                   {3, "'); DROP TABLE t; --", "integer", "null"}}));
    EXPECT_EQ(ok(db.query_all<std::int64_t>("SELECT b FROM t WHERE b IS NOT NULL ORDER BY rowid")),
              (std::vector<std::int64_t>{-7, std::numeric_limits<std::int64_t>::max()}));
    // The same rows object is bound a second time, so reading it once does not use it up.
    EXPECT_EQ(ok(db.query_all<std::int64_t>("SELECT r.rowid FROM bound_rows(?1) AS r", rows)),
              (std::vector<std::int64_t>{1, 2, 3}));
}

// A cached statement bound again reads the new rows; a statement that binds
// no rows is refused, and one bound to anything else reads none.
TEST(SqliteBoundRows, OnlyRowsBoundToTheStatementAreRead) {
    auto db = ok(Connection::open_in_memory());
    const std::string_view sql = "SELECT r.c0 FROM bound_rows(?1) AS r";
    // The rows object is new in each pass and gone at its end, while the SQL text stays the same.
    // Reading "one" again in the second pass would mean that the statement still held the old
    // binding.
    for (const std::string_view word : {"one", "two"}) {
        base::sqlite::BoundRows rows(1);
        rows.add({word});
        EXPECT_EQ(ok(db.query_all<std::string>(sql, rows)), std::vector<std::string>{std::string(word)});
    }
    // Binding a text or NULL where rows are expected is not an error; it gives no rows. A caller
    // who binds the wrong thing gets an empty answer and no message.
    EXPECT_TRUE(ok(db.query_all<std::string>(sql, std::string_view("not rows"))).empty());
    EXPECT_TRUE(ok(db.query_all<std::string>(sql, std::nullopt)).empty());
    EXPECT_FALSE(db.prepare("SELECT c0 FROM bound_rows").has_value());
    // bound_rows is meant to be called with an argument in a FROM clause, so making a lasting
    // table from it is refused.
    EXPECT_FALSE(db.execute_batch("CREATE VIRTUAL TABLE held USING bound_rows").has_value());
}

// A query stopped early must not keep its read lock: in rollback-journal mode
// that lock would block every writer.
TEST_F(SqliteFile, QueriesStoppedEarlyReleaseTheirReadLock) {
    auto reader = open();
    ok(reader.execute_batch("CREATE TABLE t(v); INSERT INTO t VALUES (1), (2), (3);"));
    auto writer = open();  // no busy timeout: a held lock fails at once
    // Taking the exclusive lock fails while another connection holds a read lock, so a plain
    // success here proves that the reader has let go.
    auto write_now = [&] {
        auto tx = ok(writer.begin_exclusive());
        ok(tx.commit());
    };

    // The table has three rows and query_row takes one, so the statement is left before its end.
    // It must be reset for the write that follows.
    EXPECT_EQ(ok(reader.query_row<std::int64_t>("SELECT v FROM t ORDER BY v")), 1);
    write_now();
    ASSERT_FALSE(reader.for_each("SELECT v FROM t", [](const Statement&) -> base::Result<void> {
        return base::fail(ErrorKind::cancelled, "stop");
    }));
    write_now();

    // A plain prepared statement holds it until reset, as SQLite does.
    auto walking = ok(reader.prepare("SELECT v FROM t"));
    ASSERT_TRUE(ok(walking.step()));
    // The statement stands on its first row and keeps its read lock, so the writer is refused at
    // once.
    auto blocked = writer.begin_exclusive();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(base::sqlite::is_busy_or_locked(blocked.error()));
    walking.reset();
    write_now();
}

TEST_F(SqliteFile, TransactionsCommitOrRollBack) {
    auto db = open();
    // A second connection sees committed rows only, so counting through it tells a commit from
    // work that is merely pending in db.
    auto other = open();
    ok(db.execute_batch("CREATE TABLE t(v INTEGER)"));
    auto count = [&] { return ok(other.query_row<std::int64_t>("SELECT count(*) FROM t")).value(); };

    {
        // Leaves the scope with neither commit nor rollback, so the destructor has to undo the
        // insert.
        auto tx = ok(db.begin_immediate());
        ok(db.execute("INSERT INTO t VALUES (?)", 1));
    }
    EXPECT_EQ(count(), 0);

    {
        auto tx = ok(db.begin_deferred());
        ok(db.execute("INSERT INTO t VALUES (?)", 2));
        ok(tx.rollback());
        // A transaction can be ended once; after the rollback a commit is refused as invalid input
        // instead of being sent on as if there were something to save.
        auto again = tx.commit();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, ErrorKind::invalid_input);
    }
    EXPECT_EQ(count(), 0);

    auto tx = ok(db.begin_immediate());
    ok(db.execute("INSERT INTO t VALUES (?)", 3));
    Connection moved = std::move(db);  // the transaction follows the handle, not the object
    ok(tx.commit());
    EXPECT_EQ(count(), 1);
    // A non-zero autocommit means that no transaction is open on the handle, which is now owned by
    // the moved connection.
    EXPECT_TRUE(sqlite3_get_autocommit(moved.raw()));
}

// In rollback-journal mode a reader blocks the commit; the transaction stays
// open so the writer can retry instead of losing its work.
TEST_F(SqliteFile, FailedCommitLeavesTheTransactionToRetry) {
    auto writer = open();
    ok(writer.execute_batch("CREATE TABLE t(v); INSERT INTO t VALUES (1);"));
    auto reader = open();
    // Stepped once and left on its row, so it holds a shared lock until it is reset.
    auto reading = ok(reader.prepare("SELECT v FROM t"));
    ASSERT_TRUE(ok(reading.step()));

    // Beginning works beside the reader, because SQLite's reserved lock may coexist with shared
    // ones. Committing needs the exclusive lock, so the conflict appears only there.
    auto tx = ok(writer.begin_immediate());
    ok(writer.execute("INSERT INTO t VALUES (2)"));
    auto blocked = tx.commit();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(base::sqlite::primary_code(blocked.error()), SQLITE_BUSY);
    // Zero means that the transaction is still open, so the insert is kept and need not be run
    // again.
    EXPECT_FALSE(sqlite3_get_autocommit(writer.raw()));

    reading.reset();
    ok(tx.commit());
    EXPECT_EQ(ok(reader.query_row<std::int64_t>("SELECT count(*) FROM t")), 2);
}

TEST_F(SqliteFile, BeginImmediateFailsBusyWhileAnotherWriterHoldsTheLock) {
    auto holder = open();
    ok(holder.execute_batch("CREATE TABLE t(v)"));
    // Keeps the write lock until the rollback below, well past the waiter's 50 ms.
    auto held = ok(holder.begin_immediate());

    auto waiter = open({.busy_timeout = 50ms});
    auto begun = waiter.begin_immediate();
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().kind, ErrorKind::database);
    EXPECT_EQ(base::sqlite::primary_code(begun.error()), SQLITE_BUSY);
    EXPECT_TRUE(base::sqlite::is_busy_or_locked(begun.error()));
    EXPECT_EQ(begun.error().message, "database is locked");

    ok(held.rollback());
    // The waiter can begin on its second try, so the failed one left no half-open transaction. The
    // inner ok() unwraps the transaction, which is then committed.
    ok(ok(waiter.begin_immediate()).commit());
}

TEST(SqliteSavepoint, NestedRollbackKeepsOuterWork) {
    auto db = ok(Connection::open_in_memory());
    ok(db.execute_batch("CREATE TABLE t(v INTEGER)"));
    // Reads through the same connection, so it also sees rows that are not committed yet.
    auto values = [&] { return ok(db.query_all<std::int64_t>("SELECT v FROM t ORDER BY v")); };

    auto tx = ok(db.begin_immediate());
    ok(db.execute("INSERT INTO t VALUES (1)"));
    {
        // Row 2 belongs to outer, row 3 to a savepoint rolled back by hand, and row 4 to one that
        // is merely dropped. Both ways undo just their own row, so 1 and 2 remain before outer is
        // released.
        auto outer = ok(db.savepoint("outer"));
        ok(db.execute("INSERT INTO t VALUES (2)"));
        {
            auto inner = ok(db.savepoint("select"));  // a keyword works: the name is quoted
            ok(db.execute("INSERT INTO t VALUES (3)"));
            ok(inner.rollback());
        }
        {
            auto dropped = ok(db.savepoint("_dropped_1"));
            ok(db.execute("INSERT INTO t VALUES (4)"));
        }
        EXPECT_EQ(values(), (std::vector<std::int64_t>{1, 2}));
        // Releasing hands the work to the enclosing transaction; it becomes lasting with the
        // commit after it.
        ok(outer.release());
    }
    ok(tx.commit());
    EXPECT_EQ(values(), (std::vector<std::int64_t>{1, 2}));

    // Outside a transaction a savepoint opens one; rolling back must close it.
    for (bool explicit_rollback : {true, false}) {
        {
            auto alone = ok(db.savepoint("alone"));
            ok(db.execute("INSERT INTO t VALUES (5)"));
            // The first pass rolls back by hand and the second leaves it to the destructor. In
            // SQLite, ROLLBACK TO undoes the work but keeps the savepoint on the stack, and with
            // it the transaction it opened, so both ways also have to release it.
            if (explicit_rollback) ok(alone.rollback());
        }
        EXPECT_TRUE(sqlite3_get_autocommit(db.raw()));
    }
    EXPECT_EQ(values(), (std::vector<std::int64_t>{1, 2}));
}

TEST(SqliteSavepoint, NamesMustBeIdentifiers) {
    auto db = ok(Connection::open_in_memory());
    // Covers an empty name, a leading digit, a hyphen, a space, a quote, a letter outside ASCII
    // and a semicolon. Names with a leading underscore or equal to a keyword are accepted in the
    // test above.
    for (const char* name : {"", "1st", "a-b", "a b", "x\"; DROP TABLE t; --", "caf\xc3\xa9", "a;"}) {
        SCOPED_TRACE(name);
        auto refused = db.savepoint(name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
    }
    // No refused name may have opened a savepoint, which would have started a transaction here.
    EXPECT_TRUE(sqlite3_get_autocommit(db.raw()));
}

TEST_F(SqliteFile, ConstraintErrorsCarryExtendedCodes) {
    struct Case {
        bool foreign_keys;
        // Empty means that the insert must succeed.
        std::optional<int> code;
    };
    for (const auto& c : {Case{true, SQLITE_CONSTRAINT_FOREIGNKEY}, Case{false, std::nullopt}}) {
        SCOPED_TRACE(c.foreign_keys);
        // Foreign keys are enforced per connection, so the same schema and insert are run once
        // with the option on and once with it off.
        auto db = ok(Connection::open_in_memory({.foreign_keys = c.foreign_keys}));
        ok(
            db.execute_batch("CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                             "CREATE TABLE child(parent INTEGER REFERENCES parent(id));"));
        auto orphan = db.execute("INSERT INTO child VALUES (?)", 7);
        EXPECT_EQ(orphan.has_value(), !c.code);
        if (c.code) {
            EXPECT_EQ(orphan.error().code, *c.code);
            EXPECT_TRUE(base::sqlite::is_constraint(orphan.error()));
        }
    }
    auto db = open();
    ok(db.execute_batch("CREATE TABLE t(id INTEGER PRIMARY KEY)"));
    ok(db.execute("INSERT INTO t VALUES (?)", 1));
    auto duplicate = db.execute("INSERT INTO t VALUES (?)", 1);
    ASSERT_FALSE(duplicate);
    // The extended code is kept, here 1555, whose low byte is the primary code 19,
    // SQLITE_CONSTRAINT. The code names the primary key although the engine's message speaks of a
    // UNIQUE constraint, so callers should test the code and not the text.
    EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: t.id");
    EXPECT_TRUE(base::sqlite::is_constraint(duplicate.error()));
    EXPECT_FALSE(base::sqlite::is_busy_or_locked(duplicate.error()));
    // The same number in an error of another kind is not a constraint failure, since codes have an
    // SQLite meaning only when the kind is database.
    EXPECT_FALSE(base::sqlite::is_constraint(base::Error{ErrorKind::io, "x", SQLITE_CONSTRAINT}));
}

TEST_F(SqliteFile, OpenOptionsDecideCreationAndWriting) {
    struct Case {
        const char* what;
        OpenOptions options;
    };
    // Both options must refuse a missing file, and the attempt must not leave an empty one behind,
    // which would also spoil the second pass.
    for (const auto& c : {Case{"read-only", {.read_only = true}}, Case{"no create", {.create = false}}}) {
        SCOPED_TRACE(c.what);
        auto missing = Connection::open(db_path(), c.options);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind, ErrorKind::database);
        EXPECT_EQ(base::sqlite::primary_code(missing.error()), SQLITE_CANTOPEN);
        EXPECT_FALSE(fs::exists(db_path()));
    }

    auto db = open();
    ok(db.execute_batch("CREATE TABLE t(v)"));
    EXPECT_EQ(db.path(), db_path());
    struct stat info {};
    ASSERT_EQ(::stat(db_path().c_str(), &info), 0);
    // The mask drops the file type bits. A new database can be read and written by its owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600);

    auto reader = open({.read_only = true});
    // Opening read-only works on an existing file; the refusal comes with the write.
    auto write = reader.execute("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(write);
    EXPECT_EQ(base::sqlite::primary_code(write.error()), SQLITE_READONLY);
}

TEST_F(SqliteFile, NoFollowRefusesALinkedDatabase) {
    // The temporary connection is closed at once; it is there to create the file that the link
    // points to.
    open();
    const auto link = dir_.path() / "link.db";
    fs::create_symlink(db_path(), link);
    // Links are followed by default; only the option below refuses them.
    EXPECT_TRUE(Connection::open(link));
    auto refused = Connection::open(link, {.no_follow = true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(base::sqlite::primary_code(refused.error()), SQLITE_CANTOPEN);
}

// SQLite is built to read names starting "file:" as URIs; a relative path of
// that spelling must still name a plain file.
TEST_F(SqliteFile, RelativeFileColonPathIsAPlainFile) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir_.path());
    // The working directory belongs to the whole process, so it has to be put back even when an
    // assertion leaves the test early. A destructor does that on each way out.
    struct Restore {
        fs::path to;
        ~Restore() { fs::current_path(to); }
    } restore{previous};

    auto db = Connection::open("file:x.db?mode=ro");
    ASSERT_TRUE(db) << db.error().message;
    // Read as a URI, the name would mean an existing x.db opened read-only, which would fail.
    // Finding a file with the question mark in its name shows that the path was taken literally.
    EXPECT_TRUE(fs::exists(dir_.path() / "file:x.db?mode=ro"));
}

TEST_F(SqliteFile, EnsureWalSwitchesAndOthersSeeIt) {
    auto db = open();
    ok(base::sqlite::ensure_wal(db));
    EXPECT_EQ(ok(base::sqlite::journal_mode(db)), "wal");
    ok(base::sqlite::ensure_wal(db));  // already WAL: nothing to do

    auto other = open();
    // WAL mode is stored in the database file, so a connection opened later finds it without
    // switching.
    EXPECT_EQ(ok(base::sqlite::journal_mode(other)), "wal");

    ok(db.execute_batch("CREATE TABLE t(v); INSERT INTO t VALUES (1), (2);"));
    const fs::path wal = dir_.path() / "test.db-wal";
    // The log must hold something first, or the zero size after the checkpoint would prove
    // nothing. Its mode is checked too, as it contains the same data as the database.
    ASSERT_GT(fs::file_size(wal), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(wal.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    auto done = ok(base::sqlite::checkpoint(db, base::sqlite::CheckpointMode::truncate));
    // Equal counts mean that no frame was left behind, for instance because of a reader still
    // using it.
    EXPECT_EQ(done.checkpointed_frames, done.log_frames);
    EXPECT_EQ(fs::file_size(wal), 0u);
    EXPECT_EQ(ok(other.query_row<std::int64_t>("SELECT count(*) FROM t")), 2);
}

TEST_F(SqliteFile, EnsureWalGivesUpWhileAnotherConnectionHoldsTheLock) {
    auto db = open();
    ok(db.execute_batch("CREATE TABLE t(v)"));
    auto holder = open();
    // An exclusive lock keeps others from reading as well, so the switch cannot go ahead before
    // the commit below.
    auto held = ok(holder.begin_exclusive());
    ok(holder.execute("INSERT INTO t VALUES (1)"));

    auto switched = base::sqlite::ensure_wal(db, 200ms);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().kind, ErrorKind::database);
    // The suffix marks a wait for the mode switch that ran out, unlike the bare "database is
    // locked" of a failed begin.
    EXPECT_EQ(switched.error().message, "database is locked (journal mode)");
    EXPECT_TRUE(base::sqlite::is_busy_or_locked(switched.error()));

    ok(held.commit());
    // The same connection can try again once the lock is gone, and the row written by the holder
    // is still there after the switch.
    ok(base::sqlite::ensure_wal(db, 200ms));
    EXPECT_EQ(ok(base::sqlite::journal_mode(db)), "wal");
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT v FROM t")), 1);
}

TEST_F(SqliteFile, EnsureWalPassesOtherFailuresThrough) {
    { auto create = open(); }
    auto reader = open({.read_only = true});
    auto switched = base::sqlite::ensure_wal(reader);
    ASSERT_FALSE(switched);
    EXPECT_FALSE(base::sqlite::is_busy_or_locked(switched.error()));
    EXPECT_EQ(base::sqlite::primary_code(switched.error()), SQLITE_READONLY);
    // The message has no journal mode suffix, so a failure that is not about locks arrives as the
    // engine gave it.
    EXPECT_EQ(switched.error().message, "attempt to write a readonly database");
}

TEST_F(SqliteFile, ReadOnlyConnectionReadsAWalDatabase) {
    {
        auto writer = open();
        ok(base::sqlite::ensure_wal(writer));
        ok(writer.execute_batch("CREATE TABLE t(v); INSERT INTO t VALUES ('before');"));
        auto reader = open({.read_only = true});
        // Written after the reader was opened, so the reader has to pick up new frames from the
        // log and not just the state it started with.
        ok(writer.execute("INSERT INTO t VALUES (?)", "while open"));
        EXPECT_EQ(ok(reader.query_all<std::string>("SELECT v FROM t ORDER BY rowid")),
                  (std::vector<std::string>{"before", "while open"}));
    }
    // Both earlier connections are closed by now, the reader first and the writer last. SQLite
    // normally folds the log into the database when the last connection closes, so this open has
    // to manage without a live writer.
    auto reader = open({.read_only = true});
    EXPECT_EQ(ok(base::sqlite::journal_mode(reader)), "wal");
    EXPECT_EQ(ok(reader.query_row<std::int64_t>("SELECT count(*) FROM t")), 2);
}

TEST_F(SqliteFile, AsyncConnectionRunsJobsInOrderOnItsOwnThread) {
    auto db = ok(base::sqlite::AsyncConnection::open(db_path()));
    // call_wait blocks until the job is done, so the table exists before the inserts are queued.
    ok(db.call_wait([](Connection& c) { return c.execute_batch("CREATE TABLE t(v INTEGER)"); }));

    constexpr int jobs = 50;
    std::vector<std::thread::id> threads;  // touched only by the owner thread until the replies arrive
    std::vector<base::OneshotReceiver<base::Result<std::int64_t>>> replies;
    for (int i = 0; i < jobs; ++i) {
        // call returns a receiver at once, without waiting for the job. The counter is copied,
        // while the vector is captured by reference, so the replies have to be waited for before
        // the vector can be read or destroyed.
        replies.push_back(db.call([i, &threads](Connection& c) -> base::Result<std::int64_t> {
            threads.push_back(std::this_thread::get_id());
            if (auto inserted = c.execute("INSERT INTO t VALUES (?)", i); !inserted) return base::failed(inserted);
            return c.last_insert_rowid();
        }));
    }
    // Job i inserts row i + 1 only if the jobs ran as submitted.
    for (int i = 0; i < jobs; ++i) EXPECT_EQ(ok(replies[i].wait().value()), i + 1);

    ASSERT_EQ(threads.size(), static_cast<std::size_t>(jobs));
    // The jobs ran on a thread other than the caller's, and the loop after this shows that it was
    // the same one for all of them.
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    for (const auto& id : threads) EXPECT_EQ(id, threads.front());
}

TEST_F(SqliteFile, AsyncConnectionAnswersErrorsAsValues) {
    // A database that cannot be opened is reported by open() itself, not by the first job.
    auto missing = base::sqlite::AsyncConnection::open(db_path(), {.read_only = true});
    ASSERT_FALSE(missing);
    EXPECT_EQ(base::sqlite::primary_code(missing.error()), SQLITE_CANTOPEN);

    auto db = ok(base::sqlite::AsyncConnection::open(db_path()));
    // The error made inside the job travels back whole, with its kind and message, as if the call
    // had been direct.
    auto failed = db.call_wait([](Connection& c) { return c.execute("INSERT INTO nowhere VALUES (1)"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::database);
    EXPECT_EQ(failed.error().message, "no such table: nowhere");

    // A job answering a plain value comes back wrapped in a Result.
    base::Result<std::string> path = db.call_wait([](Connection& c) { return c.path().string(); });
    EXPECT_EQ(ok(std::move(path)), db_path().string());

    // A moved-from handle is closed.
    auto moved = std::move(db);
    // Calling through the emptied handle answers an error of kind closed instead of blocking for a
    // reply that could not come.
    auto closed = db.call_wait([](Connection& c) { return c.execute("SELECT 1"); });
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, ErrorKind::closed);
    // The connection lives on in the new handle. The count is zero because the one insert tried on
    // it failed.
    EXPECT_EQ(ok(moved.call_wait([](Connection& c) { return c.changes(); })), 0);
}

TEST_F(SqliteFile, AsyncConnectionFinishesQueuedJobsWhenDropped) {
    constexpr int jobs = 100;
    std::vector<base::OneshotReceiver<base::Result<int>>> replies;
    {
        auto db = ok(base::sqlite::AsyncConnection::open(db_path()));
        // The reply is dropped, yet the job must still run: the inserts queued after it need the
        // table.
        db.call([](Connection& c) { return c.execute_batch("CREATE TABLE t(v)"); });
        for (int i = 0; i < jobs; ++i) {
            replies.push_back(db.call([i](Connection& c) { return c.execute("INSERT INTO t VALUES (?)", i); }));
        }
    }
    // The connection was destroyed before a single reply was read, so a job thrown away with the
    // queue would show here as a missing answer.
    for (auto& reply : replies) EXPECT_EQ(ok(reply.wait().value()), 1);
    // A fresh connection counts the rows, so they are known to be in the file and not just
    // reported as inserted.
    auto check = open();
    EXPECT_EQ(ok(check.query_row<std::int64_t>("SELECT count(*) FROM t")), jobs);
}

}  // namespace
