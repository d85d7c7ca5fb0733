#include "korvex/search/rank.hpp"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "velk_testing/search_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

using korvex_testing::SearchRows;
using velk_testing::ok;
namespace rank = korvex::search::rank;

using Scores = std::vector<std::pair<std::int64_t, double>>;

// Texts of several lengths, with words repeated and words sharing a prefix,
// so that every part of the score differs between rows.
struct RankRows : testing::Test {
    SearchRows rows;
    void SetUp() override {
        const std::vector<std::string> texts{
            "signal handler",
            "signal signal signal and a handler far away from it, with words between them",
            "signals and handlers, signalling handled",
            "a handler alone",
            "nothing of the kind here at all",
            "signal",
            "the kernel module loads a signal handler module",
            "modules and kernels",
        };
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string id = "f" + std::to_string(i);
            rows.put({.id = id, .path = "/d/" + id + ".txt"});
            rows.text(id, {.text = texts[i]});
        }
        ASSERT_TRUE(rank::install(rows.db));
    }

    Scores scores(const std::string& sql, const std::string& expression, const std::string& ranked_by = {}) {
        Scores found;
        auto statement = rows.db.prepare(sql);
        EXPECT_TRUE(statement);
        const auto bound =
            ranked_by.empty() ? statement->bind_all(expression) : statement->bind_all(expression, ranked_by);
        EXPECT_TRUE(bound);
        EXPECT_TRUE(statement->for_each_row([&](const base::sqlite::Statement& row) {
            found.emplace_back(row.get<std::int64_t>(0).value_or(-1), row.get<double>(1).value_or(0));
        }));
        return found;
    }
    Scores bm25(const std::string& expression, std::string_view order) {
        return scores(fmt::format("SELECT rowid, bm25(file_content_fts) FROM file_content_fts "
                                  "WHERE file_content_fts MATCH ?1 ORDER BY {}",
                                  order),
                      expression);
    }
    // The rank function called with `counts` bound, ordered by `order`
    // ("rowid", or "score" for the function's own).
    Scores counted(const std::string& expression, std::span<const std::int64_t> counts, std::string_view order) {
        Scores found;
        auto statement = rows.db.prepare(
            fmt::format("SELECT rowid, {} AS score FROM file_content_fts WHERE file_content_fts MATCH ?1 ORDER BY {}",
                        rank::call_with("file_content_fts", 2, counts.size()), order));
        EXPECT_TRUE(statement);
        EXPECT_TRUE(statement->bind(1, expression));
        for (std::size_t i = 0; i < counts.size(); ++i)
            EXPECT_TRUE(statement->bind(static_cast<int>(i) + 2, counts[i]));
        EXPECT_TRUE(statement->for_each_row([&](const base::sqlite::Statement& row) {
            found.emplace_back(row.get<std::int64_t>(0).value_or(-1), row.get<double>(1).value_or(0));
        }));
        return found;
    }
    std::int64_t rows_holding(const std::string& phrase) {
        return *ok(rows.db.query_row<std::int64_t>(
            "SELECT COUNT(*) FROM file_content_fts WHERE file_content_fts MATCH ?1", phrase));
    }
};

// Given each phrase's row count, the score is bm25's to the last bit and the
// rows come in bm25's order; given a wrong number of counts, it counts them
// itself, as bm25 does. Rows with a word far into the text (instances more
// than a byte apart, one whose last byte reads 1) and in the other columns
// show each instance counted once.
TEST_F(RankRows, ScoresAreBm25sWithTheCountsGiven) {
    const auto words = [](int n) {
        std::string filler;
        for (int i = 0; i < n; ++i) filler += " w";
        return filler;
    };
    const std::vector<std::vector<std::string>> far_rows{
        {"signal" + words(126) + " signal" + words(300) + " signal handler", "", ""},
        {"a handler", "signal handler", "handler signal signal"},
        {"", "", "signals" + words(200) + " signal"},
    };
    for (std::size_t i = 0; i < far_rows.size(); ++i) {
        ok(
            rows.db.execute("INSERT INTO file_content_fts (rowid, full_text, doc_title, doc_author) "
                            "VALUES (?1, ?2, ?3, ?4)",
                            static_cast<std::int64_t>(101 + i), far_rows[i][0], far_rows[i][1], far_rows[i][2]));
    }
    struct Case {
        std::string expression;
        std::vector<std::string> phrases;
    };
    const std::vector<Case> cases{
        {"\"signal\"", {"\"signal\""}},
        {"(\"signal\" OR \"signal\"*) AND (\"handler\" OR \"handler\"*)",
         {"\"signal\"", "\"signal\"*", "\"handler\"", "\"handler\"*"}},
        {"(\"signal\" OR \"signal\"*) OR (\"handler\" OR \"handler\"*)",
         {"\"signal\"", "\"signal\"*", "\"handler\"", "\"handler\"*"}},
        {"\"kernel\" OR (\"module\" OR \"module\"*)", {"\"kernel\"", "\"module\"", "\"module\"*"}},
        {"\"signal\" AND \"signal\"", {"\"signal\"", "\"signal\""}},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> counts;
        for (const auto& phrase : c.phrases) counts.push_back(rows_holding(phrase));
        const Scores expected = bm25(c.expression, "rowid");
        ASSERT_FALSE(expected.empty()) << c.expression;
        EXPECT_EQ(counted(c.expression, counts, "rowid"), expected) << c.expression;
        EXPECT_EQ(counted(c.expression, counts, "score, rowid"), bm25(c.expression, "bm25(file_content_fts), rowid"))
            << c.expression;

        std::vector<std::int64_t> fewer(counts.begin(), counts.end() - 1);
        std::vector<std::int64_t> more = counts;
        more.push_back(1);
        EXPECT_EQ(counted(c.expression, fewer, "rowid"), expected) << c.expression << " fewer";
        EXPECT_EQ(counted(c.expression, more, "rowid"), expected) << c.expression << " more";
    }
    // The counts given are the ones used: a phrase said to be in every row
    // weighs next to nothing.
    const std::string one = "\"signal\" OR \"kernel\"";
    const std::vector<std::int64_t> told{rows_holding("\"signal\""), 8};
    EXPECT_NE(counted(one, told, "rowid"), bm25(one, "rowid"));
}

// A row's length is held from one statement to the next, so a row written
// again under its rowid with another length must be scored by its new one:
// written by this connection, by another, or inside a write this connection
// has not committed yet, again and again.
TEST_F(RankRows, ScoresFollowARowWrittenAgainUnderItsRowid) {
    struct Case {
        std::string name;
        bool by_other_connection;
        bool in_open_write;
    };
    const std::vector<Case> cases{
        {"this connection", false, false},
        {"another connection", true, false},
        {"inside an open write", false, true},
    };
    const std::string expression = "\"signal\" OR \"handler\"";
    const std::vector<std::string> longer{"signal handler and then some words", "signal handler"};
    base::sqlite::Connection other = rows.open();
    for (const auto& c : cases) {
        const std::vector<std::int64_t> counts{rows_holding("\"signal\""), rows_holding("\"handler\"")};
        const Scores before = counted(expression, counts, "rowid");
        ASSERT_EQ(before, bm25(expression, "rowid")) << c.name;
        base::sqlite::Connection& writer = c.by_other_connection ? other : rows.db;
        if (c.in_open_write) ok(rows.db.execute_batch("BEGIN IMMEDIATE"));
        for (const auto& text : longer) {
            ok(writer.execute("DELETE FROM file_content_fts WHERE rowid = 1"));
            ok(writer.execute("INSERT INTO file_content_fts (rowid, full_text) VALUES (1, ?1)", text + " " + c.name));
            const Scores after = counted(expression, counts, "rowid");
            EXPECT_EQ(after, bm25(expression, "rowid")) << c.name << " / " << text;
            EXPECT_NE(after, before) << c.name << " / " << text;
        }
        if (c.in_open_write) ok(rows.db.execute_batch("COMMIT"));
    }
}

// Which phrases each row holds, a bit each in the order they stand: in an
// OR a phrase the row lacks is not found, a prefix phrase is found by any
// word it begins; told another number of phrases, the function answers NULL.
// The score beside them is the rank function's.
TEST_F(RankRows, PhrasesFoundAreThoseTheRowHolds) {
    struct Case {
        std::string expression;
        std::int64_t phrases;
        std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> rows;  // rowid and bits, by rowid
    };
    const std::vector<Case> cases{
        {"\"signal\" OR \"handler\"", 2, {{1, 3}, {2, 3}, {4, 2}, {6, 1}, {7, 3}}},
        {"\"signal\" AND \"handler\"", 2, {{1, 3}, {2, 3}, {7, 3}}},
        {"(\"signal\" OR \"signal\"*) OR \"module\"", 3, {{1, 3}, {2, 3}, {3, 2}, {6, 3}, {7, 7}}},
        {"\"kernel\"* OR \"module\"*", 2, {{7, 3}, {8, 3}}},
        {"\"signal\" OR \"handler\"",
         3,
         {{1, std::nullopt}, {2, std::nullopt}, {4, std::nullopt}, {6, std::nullopt}, {7, std::nullopt}}},
    };
    for (const auto& c : cases) {
        auto statement = rows.db.prepare(
            fmt::format("SELECT rowid, {}, {} FROM file_content_fts WHERE file_content_fts MATCH ?1 ORDER BY rowid",
                        rank::scored_found_with("file_content_fts", 2, 0), rank::call_with("file_content_fts", 6, 0)));
        ASSERT_TRUE(statement);
        ASSERT_TRUE(statement->bind_all(c.expression, c.phrases, 0, 0, 0));  // no near group, every row
        std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> found;
        EXPECT_TRUE(statement->for_each_row([&](const base::sqlite::Statement& row) {
            const auto scored = rank::scored_found_of(row.column_blob(1));
            found.emplace_back(row.get<std::int64_t>(0).value_or(-1),
                               scored ? std::optional(scored->found) : std::nullopt);
            if (scored) {
                EXPECT_EQ(scored->score, row.get<double>(2).value_or(0)) << c.expression;
            }
        }));
        EXPECT_EQ(found, c.rows) << c.expression << " / " << c.phrases;
    }
}

}  // namespace

// Told a near group and a distance, the found function sets the near bit on
// exactly the rows FTS5's own NEAR of those phrases matches: words within the
// distance or one past it, either order, a phrase of two words, three
// phrases, instances repeated (a word passed over several times before the
// near one), and words in different columns.
TEST(RankNear, TheNearBitIsSetOnTheRowsFtsNearMatches) {
    SearchRows rows;
    ASSERT_TRUE(rank::install(rows.db));
    const std::vector<std::pair<std::string, std::string>> texts{
        {"signal handler", ""},
        {"signal a b c handler", ""},
        {"signal a b c d handler", ""},
        {"handler a b c signal", ""},
        {"signal", "handler"},
        {"utf 8 text a b signal", ""},
        {"utf a 8 signal", ""},
        {"signal x handler y kernel", ""},
        {"kernel a b c d e signal a b c d e handler", ""},
        {"handler a b c d e f signal a b c d e f handler", ""},
        {"signals and handlers", ""},
        {"kernel module", ""},
        {"signal a signal b signal c d e f g handler", ""},
        {"handler", "a b signal c handler d signal"},
        {"signal b handler c d e f g h i j k signal", "signal x handler"},
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ok(rows.db.execute("INSERT INTO file_content_fts (rowid, full_text, doc_title) VALUES (?1, ?2, ?3)",
                           static_cast<std::int64_t>(i + 1), texts[i].first, texts[i].second));
    }
    struct Case {
        std::string expression;
        std::vector<std::string> phrases;  // as they stand in the expression
        std::vector<std::size_t> group;
    };
    const std::vector<Case> cases{
        {"\"signal\" OR \"handler\"", {"\"signal\"", "\"handler\""}, {0, 1}},
        {"(\"signal\" OR \"signal\"*) OR (\"handler\" OR \"handler\"*)",
         {"\"signal\"", "\"signal\"*", "\"handler\"", "\"handler\"*"},
         {0, 2}},
        {"(\"signal\" OR \"signal\"*) AND (\"handler\" OR \"handler\"*)",
         {"\"signal\"", "\"signal\"*", "\"handler\"", "\"handler\"*"},
         {0, 2}},
        {"\"utf 8\" OR \"signal\"", {"\"utf 8\"", "\"signal\""}, {0, 1}},
        {"\"signal\" OR \"handler\" OR \"kernel\"", {"\"signal\"", "\"handler\"", "\"kernel\""}, {0, 1, 2}},
        {"\"kernel\" OR \"signal\" OR \"handler\"", {"\"kernel\"", "\"signal\"", "\"handler\""}, {1, 2}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> grouped;
        std::int64_t bits = 0;
        for (const std::size_t i : c.group) {
            grouped.push_back(c.phrases[i]);
            bits |= std::int64_t{1} << i;
        }
        const auto phrases = static_cast<std::int64_t>(c.phrases.size());
        for (const std::int64_t words : {0, 1, 2, 3, 4, 5, 6, 10}) {
            const std::string label = fmt::format("{} / {}", c.expression, words);
            std::set<std::int64_t> near_rows;
            auto near = rows.db.prepare("SELECT rowid FROM file_content_fts WHERE file_content_fts MATCH ?1");
            ASSERT_TRUE(near);
            ASSERT_TRUE(near->bind_all(fmt::format("NEAR({}, {})", fmt::join(grouped, " "), words)));
            ASSERT_TRUE(near->for_each_row(
                [&](const base::sqlite::Statement& row) { near_rows.insert(row.get<std::int64_t>(0).value_or(-1)); }));

            auto found = rows.db.prepare(fmt::format(
                "SELECT rowid, {}, {}, {} FROM file_content_fts WHERE file_content_fts MATCH ?1",
                rank::scored_found_with("file_content_fts", 2, 0), rank::scored_found_with("file_content_fts", 6, 0),
                rank::parts_with("file_content_fts", 10)));
            ASSERT_TRUE(found);
            ASSERT_TRUE(
                found->bind_all(c.expression, phrases, bits, words, 0, phrases, 0, words, 0, phrases, bits, words));
            int walked = 0;
            ASSERT_TRUE(found->for_each_row([&](const base::sqlite::Statement& row) {
                ++walked;
                const std::int64_t rowid = row.get<std::int64_t>(0).value_or(-1);
                const auto in_group = rank::scored_found_of(row.column_blob(1));
                const auto no_group = rank::scored_found_of(row.column_blob(2));
                ASSERT_TRUE(in_group && no_group) << label << " row " << rowid;
                EXPECT_TRUE(in_group->near_told && no_group->near_told) << label << " row " << rowid;
                const std::int64_t with_group = in_group->found;
                const std::int64_t without = no_group->found;
                const std::int64_t near_bit = std::int64_t{1} << rank::near_bit;
                EXPECT_EQ((with_group & near_bit) != 0, near_rows.contains(rowid)) << label << " row " << rowid;
                EXPECT_EQ(with_group & ~near_bit, without) << label << " row " << rowid;
                EXPECT_EQ(without & near_bit, 0) << label << " row " << rowid;
                std::vector<double> shares;
                const auto parts = rank::parts_of(row.column_blob(3), c.phrases.size(), shares);
                ASSERT_TRUE(parts) << label << " row " << rowid;
                EXPECT_EQ(parts->found, with_group) << label << " row " << rowid;
            }));
            EXPECT_GT(walked, 0) << label;
        }
    }
}

// Asked for its best rows only, the function still scores every row and
// tells the phrases each holds, and tells whether the words stand near in
// every row of the statement's best that many, as when asked for all;
// the rows behind them are not walked for it.
TEST(RankNear, TheBestRowsAskedForAreToldWhetherTheyStandNear) {
    SearchRows rows;
    ASSERT_TRUE(rank::install(rows.db));
    // The best row first, so that the rows met after it rank behind it.
    const std::vector<std::string> texts{
        "signal handler signal handler",
        "signal a b c d e f g h i j k l handler",
        "handler and signal",
        "signal then many words before any handler comes at the very end of it all",
        "signal x handler",
        "a signal handler in a longer text of words",
        "handler a b c d e f g h i j k l m n o signal",
        "signal handler",
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ok(rows.db.execute("INSERT INTO file_content_fts (rowid, full_text) VALUES (?1, ?2)",
                           static_cast<std::int64_t>(i + 1), texts[i]));
    }
    const std::string expression = "\"signal\" AND \"handler\"";
    using Told = std::vector<std::pair<std::int64_t, rank::ScoredFound>>;  // by rowid
    const auto told = [&](std::int64_t best) {
        Told found;
        auto statement =
            rows.db.prepare(fmt::format("SELECT rowid, {} FROM file_content_fts WHERE file_content_fts MATCH ?1",
                                        rank::scored_found_with("file_content_fts", 2, 0)));
        EXPECT_TRUE(statement);
        EXPECT_TRUE(statement->bind_all(expression, 2, 3, 5, best));
        EXPECT_TRUE(statement->for_each_row([&](const base::sqlite::Statement& row) {
            const auto scored = rank::scored_found_of(row.column_blob(1));
            EXPECT_TRUE(scored);
            if (scored) found.emplace_back(row.get<std::int64_t>(0).value_or(-1), *scored);
        }));
        return found;
    };
    const Told every = told(0);
    ASSERT_EQ(every.size(), texts.size());
    const std::int64_t near_bit = std::int64_t{1} << rank::near_bit;
    ASSERT_TRUE(std::ranges::any_of(every, [&](const auto& row) { return (row.second.found & near_bit) != 0; }));
    ASSERT_TRUE(std::ranges::any_of(every, [&](const auto& row) { return (row.second.found & near_bit) == 0; }));
    for (const std::int64_t best : {1, 2, 3, 5, 8}) {
        const Told some = told(best);
        ASSERT_EQ(some.size(), every.size()) << best;
        std::vector<std::pair<double, std::int64_t>> order;
        for (const auto& [rowid, scored] : some) order.emplace_back(scored.score, rowid);
        std::ranges::sort(order);
        std::set<std::int64_t> among;
        for (std::size_t i = 0; i < static_cast<std::size_t>(best); ++i) among.insert(order[i].second);
        std::size_t untold = 0;
        for (std::size_t i = 0; i < some.size(); ++i) {
            const auto& [rowid, scored] = some[i];
            const auto& all = every[i].second;
            EXPECT_EQ(rowid, every[i].first) << best;
            EXPECT_EQ(scored.score, all.score) << best << " row " << rowid;
            EXPECT_EQ(scored.found & ~near_bit, all.found & ~near_bit) << best << " row " << rowid;
            if (among.contains(rowid)) {
                EXPECT_TRUE(scored.near_told) << best << " row " << rowid;
            }
            if (scored.near_told) {
                EXPECT_EQ(scored.found, all.found) << best << " row " << rowid;
            }
            untold += scored.near_told ? 0 : 1;
        }
        if (best < 3) {
            EXPECT_GT(untold, 0u) << best;
        }
    }
}
