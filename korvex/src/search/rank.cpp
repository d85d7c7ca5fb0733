#include "korvex/search/rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace korvex::search::rank {

namespace {

// Each row's length in tokens, kept on a connection from one statement to
// the next. FTS5 looks a length up in its sizes table, a statement run of
// its own, for every row scored; a common word's rows are scored again by
// each question that holds it. Emptied when the database has changed.
class RowLengths {
public:
    // Rowids past this are looked up each time: the lengths are held by
    // rowid, four bytes each.
    static constexpr sqlite3_int64 most_rowids = sqlite3_int64{1} << 22;

    // At a statement's first row: the lengths held stay only while the
    // database is as it was when they were taken. The version moves at a
    // commit, so none are kept inside a write not committed yet.
    void check(sqlite3* db) {
        unsigned int version = 0;
        const bool known = sqlite3_txn_state(db, "main") != SQLITE_TXN_WRITE &&
                           sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
        if (!known || !version_ || *version_ != version) tokens_.clear();
        version_ = known ? std::optional(version) : std::nullopt;
    }

    int tokens_of(const Fts5ExtensionApi* api, Fts5Context* fts, int& tokens) {
        const sqlite3_int64 rowid = api->xRowid(fts);
        const bool keeps = version_ && rowid >= 0 && rowid < most_rowids;
        const auto at = static_cast<std::size_t>(rowid);
        if (keeps && at < tokens_.size() && tokens_[at] >= 0) {
            tokens = tokens_[at];
            return SQLITE_OK;
        }
        const int rc = api->xColumnSize(fts, -1, &tokens);
        if (rc != SQLITE_OK || !keeps || tokens < 0) return rc;
        if (at >= tokens_.size()) tokens_.resize(at + 1, -1);
        tokens_[at] = tokens;
        return rc;
    }

private:
    std::optional<unsigned int> version_;
    std::vector<int> tokens_;  // by rowid, -1 where not held
};

// What a statement's rows share: computed on its first row.
struct Shared {
    sqlite3_int64 rows = 0;
    double average_tokens = 0;
    std::vector<double> idf;
    std::vector<double> frequency;  // the current row's, per phrase
    RowLengths* lengths = nullptr;
    std::vector<double> best;  // the best scores met so far, the worst first (a heap)

    // Whether a row scored `score` ranks among the `most` best of the rows
    // met so far, ties too (lower scores rank first), kept when it does.
    bool among_best(double score, std::size_t most) {
        if (best.size() < most) {
            best.push_back(score);
            std::ranges::push_heap(best);
            return true;
        }
        if (best.empty() || score > best.front()) return false;
        if (score < best.front()) {
            std::ranges::pop_heap(best);
            best.back() = score;
            std::ranges::push_heap(best);
        }
        return true;
    }
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* rows) {
    ++*static_cast<sqlite3_int64*>(rows);
    return SQLITE_OK;
}

// A phrase's rarity among `rows` rows, `holding` of which hold it: bm25's idf.
double rarity(sqlite3_int64 rows, sqlite3_int64 holding) {
    const double idf = std::log((static_cast<double>(rows) - static_cast<double>(holding) + 0.5) /
                                (static_cast<double>(holding) + 0.5));
    // A phrase in more than half the rows would count against a row.
    return idf <= 0.0 ? 1e-6 : idf;
}

constexpr double k1 = 1.2;
constexpr double b = 0.75;

// A phrase's share of the score before its rarity weighs it.
double share(double found, double length, double average_tokens) {
    return (found * (k1 + 1.0)) / (found + k1 * (1 - b + b * length / average_tokens));
}

// bm25's own steps: the average row length, then, when `counted`, each
// phrase's rarity, from the count given or, without one, counted here as
// bm25 counts it.
int shared_of(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int given, sqlite3_value** counts,
              bool counted, Shared** out) {
    *out = static_cast<Shared*>(api->xGetAuxdata(fts, 0));
    if (*out != nullptr) return SQLITE_OK;
    auto shared = std::make_unique<Shared>();
    shared->lengths = static_cast<RowLengths*>(api->xUserData(fts));
    shared->lengths->check(sqlite3_context_db_handle(result));
    const int phrases = api->xPhraseCount(fts);
    sqlite3_int64 tokens = 0;
    int rc = api->xRowCount(fts, &shared->rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return rc;
    shared->average_tokens = static_cast<double>(tokens) / static_cast<double>(shared->rows);
    shared->frequency.assign(static_cast<std::size_t>(phrases), 0.0);
    // Counts that do not match the phrases one for one (FTS5 drops a phrase
    // without tokens) could be another phrase's: then every one is counted.
    if (given != phrases) given = 0;
    for (int i = 0; counted && i < phrases; ++i) {
        sqlite3_int64 holding = 0;
        if (i < given) {
            holding = sqlite3_value_int64(counts[i]);
        } else if (rc = api->xQueryPhrase(fts, i, &holding, count_row); rc != SQLITE_OK) {
            return rc;
        }
        shared->idf.push_back(rarity(shared->rows, holding));
    }
    *out = shared.get();
    rc = api->xSetAuxdata(fts, shared.release(), [](void* kept) { delete static_cast<Shared*>(kept); });
    if (rc != SQLITE_OK) *out = nullptr;
    return rc;
}

// The bytes past the varint that starts at `at`, as SQLite writes one: seven
// bits a byte, the last without its high bit.
const unsigned char* past_varint(const unsigned char* at, const unsigned char* end) {
    while (at < end && (*at & 0x80) != 0) ++at;
    return at < end ? at + 1 : end;
}

// The instances in what is left of a phrase's position list, read as FTS5
// writes it: a varint each, and a column change as the varint 1, then the
// column's number, then that column's first instance. Counted in place, a
// common word's thousands of instances cost a byte test each, not a call.
std::size_t instances_in(const unsigned char* at, const unsigned char* end) {
    std::size_t instances = 0;
    while (at < end) {
        const bool column_change = *at == 0x01;
        at = past_varint(at, end);
        if (column_change) {
            at = past_varint(at, end);
        } else {
            ++instances;
        }
    }
    return instances;
}

// Each phrase's instances in the row, and the row's length in tokens.
int row_frequencies(const Fts5ExtensionApi* api, Fts5Context* fts, Shared& shared, double& length) {
    int rc = SQLITE_OK;
    // Each phrase's own list is read: xInstCount would first merge every
    // phrase's instances into one array, made afresh for each row.
    for (std::size_t phrase = 0; rc == SQLITE_OK && phrase < shared.frequency.size(); ++phrase) {
        Fts5PhraseIter at{};
        int column = 0;
        int offset = 0;
        rc = api->xPhraseFirst(fts, static_cast<int>(phrase), &at, &column, &offset);
        // The first instance is read by now; the iterator holds the rest.
        if (rc == SQLITE_OK)
            shared.frequency[phrase] = column < 0 ? 0.0 : 1.0 + static_cast<double>(instances_in(at.a, at.b));
    }
    int row_tokens = 0;
    if (rc == SQLITE_OK) rc = shared.lengths->tokens_of(api, fts, row_tokens);
    length = static_cast<double>(row_tokens);
    return rc;
}

// The current row's score, FTS5's rank: lower ranks first.
double row_score(const Shared& shared, double length) {
    double score = 0.0;
    for (std::size_t i = 0; i < shared.idf.size(); ++i) {
        score += shared.idf[i] * share(shared.frequency[i], length, shared.average_tokens);
    }
    return -1.0 * score;
}

void bm25_with_counts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int given,
                      sqlite3_value** counts) {
    Shared* shared = nullptr;
    int rc = shared_of(api, fts, result, given, counts, true, &shared);
    double length = 0;
    if (rc == SQLITE_OK) rc = row_frequencies(api, fts, *shared, length);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(result, rc);
        return;
    }
    sqlite3_result_double(result, row_score(*shared, length));
}

// What follows the table in the arguments: the phrase count expected, and a
// near group's phrases (a bit each) and its distance. The phrases must fit
// the found bits, else the answer is NULL.
struct Asked {
    bool as_expected = false;
    std::int64_t near_phrases = 0;
    std::int64_t near_words = 0;
};
Asked asked_of(int phrases, int given, sqlite3_value** args) {
    if (given != 3 || phrases != sqlite3_value_int(args[0]) || phrases > static_cast<int>(most_found)) return {};
    const std::int64_t group = sqlite3_value_int64(args[1]) & ((std::int64_t{1} << phrases) - 1);
    return {true, group, sqlite3_value_int64(args[2])};
}

// One phrase's instances, read one at a time in FTS5's order: the column in
// the high half of a position. The iterator reads each instance from the
// column and offset it gave last, so those stay with it.
struct Instances {
    Fts5PhraseIter at{};
    int column = 0;
    int offset = 0;
    std::int64_t position = 0;
    bool ended = false;

    void take() {
        ended = column < 0;
        position = (std::int64_t{column} << 32) + offset;
    }
};

// Whether the group's phrases, every one found in the row, stand within
// `words` of one another in one column: FTS5's own sweep for NEAR(..., words),
// so that a row is near exactly when that expression would match it.
int stand_near(const Fts5ExtensionApi* api, Fts5Context* fts, std::int64_t group, std::int64_t words, bool& near) {
    near = false;
    std::array<Instances, most_found> of{};
    std::array<int, most_found> tokens{};
    std::size_t phrases = 0;
    for (int phrase = 0; phrase < static_cast<int>(most_found); ++phrase) {
        if ((group >> phrase & 1) == 0) continue;
        Instances& instances = of[phrases];
        if (const int rc = api->xPhraseFirst(fts, phrase, &instances.at, &instances.column, &instances.offset);
            rc != SQLITE_OK)
            return rc;
        instances.take();
        if (instances.ended) return SQLITE_OK;
        tokens[phrases++] = api->xPhraseSize(fts, phrase);
    }
    if (phrases < 2) return SQLITE_OK;
    std::int64_t last = of[0].position;
    for (bool within = false; !within;) {
        within = true;
        for (std::size_t i = 0; i < phrases; ++i) {
            const std::int64_t first = last - tokens[i] - words;
            if (of[i].position >= first && of[i].position <= last) continue;
            within = false;
            while (of[i].position < first) {
                api->xPhraseNext(fts, &of[i].at, &of[i].column, &of[i].offset);
                of[i].take();
                if (of[i].ended) return SQLITE_OK;
            }
            last = std::max(last, of[i].position);
        }
    }
    near = true;
    return SQLITE_OK;
}

// The phrases found, from the row's own instances.
std::int64_t found_of(const Shared& shared) {
    std::int64_t found = 0;
    for (std::size_t i = 0; i < shared.frequency.size(); ++i) {
        if (shared.frequency[i] > 0) found |= std::int64_t{1} << i;
    }
    return found;
}

// The found bits, and the near bit when a group is asked and every phrase of
// it is found.
int found_and_near(const Fts5ExtensionApi* api, Fts5Context* fts, const Asked& asked, std::int64_t& found) {
    if (asked.near_phrases == 0 || (found & asked.near_phrases) != asked.near_phrases) return SQLITE_OK;
    bool near = false;
    const int rc = stand_near(api, fts, asked.near_phrases, asked.near_words, near);
    if (near) found |= std::int64_t{1} << near_bit;
    return rc;
}

// The phrases found, the index's row count and each phrase's share, as one
// blob: the counts are not known yet.
void bm25_parts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int given,
                sqlite3_value** args) {
    const int phrases = api->xPhraseCount(fts);
    const Asked asked = asked_of(phrases, given, args);
    if (!asked.as_expected) {
        sqlite3_result_null(result);
        return;
    }
    Shared* shared = nullptr;
    int rc = shared_of(api, fts, result, 0, nullptr, false, &shared);
    double length = 0;
    if (rc == SQLITE_OK) rc = row_frequencies(api, fts, *shared, length);
    std::array<double, 2 + most_found> parts{};
    std::int64_t found = 0;
    if (rc == SQLITE_OK) {
        found = found_of(*shared);
        for (std::size_t i = 0; i < shared->frequency.size(); ++i) {
            parts[2 + i] = share(shared->frequency[i], length, shared->average_tokens);
        }
        rc = found_and_near(api, fts, asked, found);
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(result, rc);
        return;
    }
    std::memcpy(&parts[0], &found, sizeof found);
    const std::int64_t rows = shared->rows;
    std::memcpy(&parts[1], &rows, sizeof rows);
    const auto bytes = (2 + shared->frequency.size()) * sizeof(double);
    sqlite3_result_blob(result, parts.data(), static_cast<int>(bytes), SQLITE_TRANSIENT);
}

// The score, the phrases found and whether the near bit is told, as one
// blob.
void bm25_found(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int given,
                sqlite3_value** args) {
    const int phrases = api->xPhraseCount(fts);
    const Asked asked = given < found_parameters ? Asked{} : asked_of(phrases, 3, args);
    if (!asked.as_expected) {
        sqlite3_result_null(result);
        return;
    }
    const auto most = static_cast<std::size_t>(std::max<sqlite3_int64>(sqlite3_value_int64(args[3]), 0));
    Shared* shared = nullptr;
    int rc = shared_of(api, fts, result, given - found_parameters, args + found_parameters, true, &shared);
    double length = 0;
    if (rc == SQLITE_OK) rc = row_frequencies(api, fts, *shared, length);
    std::array<double, 3> parts{};
    if (rc == SQLITE_OK) {
        const double score = row_score(*shared, length);
        std::int64_t found = found_of(*shared);
        const bool near_told = most == 0 || shared->among_best(score, most);
        if (near_told) rc = found_and_near(api, fts, asked, found);
        parts[0] = score;
        std::memcpy(&parts[1], &found, sizeof found);
        const std::int64_t told = near_told ? 1 : 0;
        std::memcpy(&parts[2], &told, sizeof told);
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(result, rc);
        return;
    }
    sqlite3_result_blob(result, parts.data(), sizeof parts, SQLITE_TRANSIENT);
}

}  // namespace

base::Result<void> install(base::sqlite::Connection& connection) {
    sqlite3* db = connection.raw();
    sqlite3_stmt* statement = nullptr;
    fts5_api* api = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(statement, 1, &api, "fts5_api_ptr", nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(statement) == SQLITE_ROW ? SQLITE_OK : SQLITE_ERROR;
    sqlite3_finalize(statement);
    if (rc != SQLITE_OK || api == nullptr) {
        return base::fail(base::ErrorKind::internal, "the full-text rank cannot be installed: no FTS5 here");
    }
    const std::string name(function_name);
    const std::string scored_found(scored_found_name);
    const std::string parts(parts_name);
    // The scoring functions share the connection's lengths; the first owns
    // them, and FTS5 deletes them with the connection.
    auto lengths = std::make_unique<RowLengths>();
    RowLengths* shared_lengths = lengths.get();
    rc = api->xCreateFunction(api, name.c_str(), lengths.release(), bm25_with_counts,
                              [](void* kept) { delete static_cast<RowLengths*>(kept); });
    if (rc == SQLITE_OK) rc = api->xCreateFunction(api, scored_found.c_str(), shared_lengths, bm25_found, nullptr);
    if (rc == SQLITE_OK) rc = api->xCreateFunction(api, parts.c_str(), shared_lengths, bm25_parts, nullptr);
    if (rc != SQLITE_OK) {
        return base::fail(base::ErrorKind::internal,
                          fmt::format("the full-text rank cannot be installed: {}", sqlite3_errstr(rc)));
    }
    return {};
}

std::string parts_with(std::string_view table, int parameter) {
    return fmt::format("{}({}, ?{}, ?{}, ?{})", parts_name, table, parameter, parameter + 1, parameter + 2);
}

std::optional<RowParts> parts_of(std::span<const std::byte> blob, std::size_t phrases, std::vector<double>& shares) {
    if (blob.size() != (2 + phrases) * sizeof(double)) return std::nullopt;
    RowParts parts;
    std::memcpy(&parts.found, blob.data(), sizeof parts.found);
    std::memcpy(&parts.rows, blob.data() + sizeof(double), sizeof parts.rows);
    const std::size_t from = shares.size();
    shares.resize(from + phrases);
    std::memcpy(shares.data() + from, blob.data() + 2 * sizeof(double), phrases * sizeof(double));
    return parts;
}

double score_of(const RowParts& parts, std::span<const double> shares, std::span<const std::int64_t> counts) {
    double score = 0.0;
    for (std::size_t i = 0; i < shares.size() && i < counts.size(); ++i)
        score += rarity(parts.rows, counts[i]) * shares[i];
    return -1.0 * score;
}

std::string scored_found_with(std::string_view table, int parameter, std::size_t counts) {
    std::string call = fmt::format("{}({}", scored_found_name, table);
    for (std::size_t i = 0; i < static_cast<std::size_t>(found_parameters) + counts; ++i)
        call += fmt::format(", ?{}", parameter + static_cast<int>(i));
    return call + ")";
}

std::optional<ScoredFound> scored_found_of(std::span<const std::byte> blob) {
    if (blob.size() != 3 * sizeof(double)) return std::nullopt;
    ScoredFound scored;
    std::int64_t told = 0;
    std::memcpy(&scored.score, blob.data(), sizeof scored.score);
    std::memcpy(&scored.found, blob.data() + sizeof(double), sizeof scored.found);
    std::memcpy(&told, blob.data() + 2 * sizeof(double), sizeof told);
    scored.near_told = told != 0;
    return scored;
}

std::string call_with(std::string_view table, int first, std::size_t counts) {
    std::string call = fmt::format("{}({}", function_name, table);
    for (std::size_t i = 0; i < counts; ++i) call += fmt::format(", ?{}", first + static_cast<int>(i));
    return call + ")";
}

}  // namespace korvex::search::rank
