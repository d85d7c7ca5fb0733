#pragma once
// FTS5's bm25 rank, told how many rows hold each phrase instead of counting
// them. bm25 reads every phrase's whole entry list once per statement to
// count its rows; a word's count is kept across questions, so the counts are
// better taken once and handed to each statement. Each row's length, which
// FTS5 looks up per row scored, is kept on the connection by rowid for the
// next statements until the database changes, so the scoring functions are
// called on one table on a connection. The score is bm25's own,
// to the last bit: rows come in the same order. Beside it, one that also
// tells which phrases a row holds, so that one pass over a question's OR
// gives its AND's rows and the words each row holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::search::rank {

// The functions' names on a connection they were installed on.
inline constexpr std::string_view function_name = "velk_bm25";
inline constexpr std::string_view scored_found_name = "velk_bm25_found";
inline constexpr std::string_view parts_name = "velk_bm25_parts";

// Installs the functions on `connection`.
base::Result<void> install(base::sqlite::Connection& connection);

// The function called on `table`'s rows in a statement's result columns,
// with `counts` parameters from ?first on: each phrase's row count, in the
// order the phrases stand in the expression. Given fewer or more counts
// than the expression has phrases, the function counts them all, as bm25
// does.
std::string call_with(std::string_view table, int first, std::size_t counts);

// The most phrases the second function tells apart.
inline constexpr std::size_t most_found = 62;

// A second function: the first's score and which of the expression's
// phrases the row holds, bit i for the i-th, in one blob that scored_found_of
// reads. From ?parameter on: the number of phrases expected, a near group (a
// bit a phrase, 0 for none), its distance in words, a number of best rows (0
// for every row), then `counts` counts as the first function takes them.
// NULL when the expression has another number of phrases, or more than
// most_found. Bit near_bit is set when the row holds every phrase of the
// group and NEAR of them, in their order, with that distance would match the
// row. With a number of best rows, whether they stand near is told only for
// the rows that rank among that many of the statement's best met so far,
// which every row of its final best that many does; a common word's other
// rows are then not walked again.
std::string scored_found_with(std::string_view table, int parameter, std::size_t counts);
inline constexpr int found_parameters = 4;  // before the counts
inline constexpr int near_bit = 62;

struct ScoredFound {
    double score = 0;
    std::int64_t found = 0;  // with the near bit, when told
    bool near_told = true;
};
std::optional<ScoredFound> scored_found_of(std::span<const std::byte> blob);

// A third function, for a statement whose phrases' row counts are not known
// yet: the rows it scores tell them. It answers, under scored_found_with's
// conditions and with its first three parameters, a row's parts of its score
// (or NULL), every row's near bit told, and score_of sums them once the
// counts are taken: the same score the first function gives.
std::string parts_with(std::string_view table, int parameter);

struct RowParts {
    std::int64_t found = 0;  // as the second function tells it, the near bit too
    std::int64_t rows = 0;   // the index's rows
};
// The parts of a row's blob, its `phrases` shares (each phrase's, before
// its rarity weighs it) added to `shares`; none unless it has that many.
std::optional<RowParts> parts_of(std::span<const std::byte> blob, std::size_t phrases, std::vector<double>& shares);
double score_of(const RowParts& parts, std::span<const double> shares, std::span<const std::int64_t> counts);

}  // namespace korvex::search::rank
