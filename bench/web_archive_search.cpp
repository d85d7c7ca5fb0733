// Searching a companion-browser archive of 50k pages: our search (a fresh
// read-only connection, the full-text query ranked by bm25, rows turned into
// pages) beside the sqlite3 shell running the statements it ran, recorded
// from its own run. Also, alone, the plain match a query that is not
// full-text syntax falls back to.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "statement_recorder.hpp"
#include "velk_terminal/browser/archive.hpp"

namespace {

namespace archive = velk_terminal::browser::archive;

constexpr std::int64_t pages = 50'000;

struct Archive {
    // Owns the folder that holds the database, so it must live as long as the db path is used.
    base::PrivateTempDir temp;
    std::filesystem::path db;
};

// Creates the schema, then fills both tables in one transaction. An error at any step is returned
// before the commit, so the rows are committed only when both inserts have worked.
base::Result<void> fill(base::sqlite::Connection& db) {
    if (auto made = db.execute_batch(
            "CREATE TABLE pages (id INTEGER PRIMARY KEY, url TEXT, title TEXT, domain TEXT, snippet TEXT,"
            " content_path TEXT, word_count INTEGER, indexed_at INTEGER, format TEXT);"
            "CREATE VIRTUAL TABLE pages_fts USING fts5(title, snippet);");
        !made)
        return made;
    // One transaction for all rows spares a commit for each of the 50,000.
    auto transaction = db.begin_immediate();
    if (!transaction) return std::unexpected(transaction.error());
    // Every 50th page is about gardening; the words vary so bm25 has work.
    auto made = db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO pages SELECT i, 'https://site' || (i % 997) || '.example/p' || i, "
        "CASE WHEN i % 50 = 0 THEN 'Gardening notes: bed ' || i ELSE 'Page ' || i || ' on topic ' || (i % 311) END, "
        "'site' || (i % 997) || '.example', 'words of page ' || i || ' about subject ' || (i % 173), "
        "'content/' || i || '.md', 100 + i % 900, i, 'markdown' FROM n",
        pages);
    // The recursive query counts from 1 to 50,000, and the modulus on 50 makes 1,000 gardening
    // titles. Row 1050, for example, is "Gardening notes: bed 1050" on site53.example with a word
    // count of 250.
    if (!made) return std::unexpected(made.error());
    // Runs second because it reads the rows just inserted. Using the page id as the rowid is what
    // links a full-text hit back to its page.
    if (auto indexed = db.execute("INSERT INTO pages_fts (rowid, title, snippet) SELECT id, title, snippet FROM pages");
        !indexed)
        return std::unexpected(indexed.error());
    return transaction->commit();
}

// Builds the archive on the first call and returns null if any step failed. The static keeps that
// outcome, so a failed build isn't tried again and callers must test for null.
const Archive* built() {
    static const std::unique_ptr<Archive> made = []() -> std::unique_ptr<Archive> {
        auto temp = base::PrivateTempDir::create();
        if (!temp) return nullptr;
        auto made = std::make_unique<Archive>(Archive{std::move(*temp), {}});
        // The path is taken after the folder has moved into its final owner. The connection used
        // for filling is local to the lambda and is gone before any search is timed.
        made->db = made->temp.path() / "web_archive.db";
        auto db = base::sqlite::Connection::open(made->db);
        if (!db || !fill(*db)) return nullptr;
        return made;
    }();
    return made.get();
}

void search(benchmark::State& state, const char* query) {
    const Archive* a = built();
    if (a == nullptr) {
        state.SkipWithError("could not build the archive");
        return;
    }
    for (auto _ : state) {
        auto found = archive::search_pages(a->db, query, 20);
        // No hits counts as a failure too, so a query that stops matching the generated titles
        // can't pass as a fast search.
        if (!found || found->pages.empty()) {
            state.SkipWithError("the search found nothing");
            return;
        }
        benchmark::DoNotOptimize(found);
    }
}

void shell(benchmark::State& state, const char* query) {
    const Archive* a = built();
    if (a == nullptr) {
        state.SkipWithError("could not build the archive");
        return;
    }
    std::filesystem::path script = a->temp.path() / "search.sql";
    // The search runs once here, untimed, to record its SQL, and the shell then replays those
    // statements on the same database. If the script can't be written, the path is cleared and
    // time_shell gets an empty one.
    if (!bench_support::write_script(script,
                                     bench_support::statements_of([&] { (void)archive::search_pages(a->db, query, 20); })))
        script.clear();
    bench_support::time_shell(state, a->db, script);
}

// The full-text tokenizer ignores case, so this matches all 1,000 gardening titles. Ranking has to
// choose 20 out of them.
void BM_ArchiveSearch(benchmark::State& state) { search(state, "gardening"); }
void BM_SqliteShellSameSearch(benchmark::State& state) { shell(state, "gardening"); }
// In FTS5 a word before a colon names a column, and the table has only title and snippet, so this
// query is an error there. The same text stands literally in each gardening title, which gives the
// plain match something to find.
void BM_ArchiveSearchFallback(benchmark::State& state) { search(state, "notes: bed"); }

BENCHMARK(BM_ArchiveSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteShellSameSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveSearchFallback)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
