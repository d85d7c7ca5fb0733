#include "korvex/search/rank.hpp"

#include <sqlite3.h>

#include <cmath>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace korvex::search::rank {

namespace {

// What a statement's rows share: computed on its first row.
struct Shared {
    double average_tokens = 0;
    std::vector<double> idf;
    std::vector<double> frequency;  // the current row's, per phrase
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* rows) {
    ++*static_cast<sqlite3_int64*>(rows);
    return SQLITE_OK;
}

// bm25's own steps: the average row length, then each phrase's rarity, from
// the count given or, without one, counted here as bm25 counts it.
int shared_of(const Fts5ExtensionApi* api, Fts5Context* fts, int given, sqlite3_value** counts, Shared** out) {
    *out = static_cast<Shared*>(api->xGetAuxdata(fts, 0));
    if (*out != nullptr) return SQLITE_OK;
    auto shared = std::make_unique<Shared>();
    const int phrases = api->xPhraseCount(fts);
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return rc;
    shared->average_tokens = static_cast<double>(tokens) / static_cast<double>(rows);
    shared->frequency.assign(static_cast<std::size_t>(phrases), 0.0);
    // Counts that do not match the phrases one for one (FTS5 drops a phrase
    // without tokens) could be another phrase's: then every one is counted.
    if (given != phrases) given = 0;
    for (int i = 0; i < phrases; ++i) {
        sqlite3_int64 holding = 0;
        if (i < given) {
            holding = sqlite3_value_int64(counts[i]);
        } else if (rc = api->xQueryPhrase(fts, i, &holding, count_row); rc != SQLITE_OK) {
            return rc;
        }
        const double idf = std::log((static_cast<double>(rows) - static_cast<double>(holding) + 0.5) /
                                    (static_cast<double>(holding) + 0.5));
        // A phrase in more than half the rows would count against a row.
        shared->idf.push_back(idf <= 0.0 ? 1e-6 : idf);
    }
    *out = shared.get();
    rc = api->xSetAuxdata(fts, shared.release(), [](void* kept) { delete static_cast<Shared*>(kept); });
    if (rc != SQLITE_OK) *out = nullptr;
    return rc;
}

void bm25_with_counts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int given,
                      sqlite3_value** counts) {
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    Shared* shared = nullptr;
    int rc = shared_of(api, fts, given, counts, &shared);
    // Each phrase's own list is walked: xInstCount would first merge every
    // phrase's instances into one array, made afresh for each row.
    for (std::size_t phrase = 0; rc == SQLITE_OK && phrase < shared->frequency.size(); ++phrase) {
        Fts5PhraseIter at{};
        int column = 0;
        int offset = 0;
        double found = 0;
        rc = api->xPhraseFirst(fts, static_cast<int>(phrase), &at, &column, &offset);
        for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &at, &column, &offset)) found += 1.0;
        if (rc == SQLITE_OK) shared->frequency[phrase] = found;
    }
    int row_tokens = 0;
    if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &row_tokens);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(result, rc);
        return;
    }
    const double length = static_cast<double>(row_tokens);
    double score = 0.0;
    for (std::size_t i = 0; i < shared->idf.size(); ++i) {
        const double f = shared->frequency[i];
        score += shared->idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * length / shared->average_tokens)));
    }
    sqlite3_result_double(result, -1.0 * score);
}

// Whether each phrase has an instance in the row: in an OR, a phrase the
// row lacks has none.
void phrases_found(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int given,
                   sqlite3_value** expected) {
    const int phrases = api->xPhraseCount(fts);
    if (given != 1 || phrases != sqlite3_value_int(expected[0]) || phrases > static_cast<int>(most_found)) {
        sqlite3_result_null(result);
        return;
    }
    sqlite3_int64 found = 0;
    for (int phrase = 0; phrase < phrases; ++phrase) {
        Fts5PhraseIter at{};
        int column = 0;
        int offset = 0;
        if (const int rc = api->xPhraseFirst(fts, phrase, &at, &column, &offset); rc != SQLITE_OK) {
            sqlite3_result_error_code(result, rc);
            return;
        }
        if (column >= 0) found |= sqlite3_int64{1} << phrase;
    }
    sqlite3_result_int64(result, found);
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
    const std::string found(found_name);
    rc = api->xCreateFunction(api, name.c_str(), nullptr, bm25_with_counts, nullptr);
    if (rc == SQLITE_OK) rc = api->xCreateFunction(api, found.c_str(), nullptr, phrases_found, nullptr);
    if (rc != SQLITE_OK) {
        return base::fail(base::ErrorKind::internal,
                          fmt::format("the full-text rank cannot be installed: {}", sqlite3_errstr(rc)));
    }
    return {};
}

std::string found_with(std::string_view table, int parameter) {
    return fmt::format("{}({}, ?{})", found_name, table, parameter);
}

std::string call_with(std::string_view table, int first, std::size_t counts) {
    std::string call = fmt::format("{}({}", function_name, table);
    for (std::size_t i = 0; i < counts; ++i) call += fmt::format(", ?{}", first + static_cast<int>(i));
    return call + ")";
}

}  // namespace korvex::search::rank
