// The reading memory at 10,000 pages and 50,000 marks: the kept and read
// searches as their commands run them (a fresh connection, the match ranked
// by bm25, each hit's snippet cut from its copy), beside the bare FTS5 query
// they are built on, run through the same vendored SQLite (the system's
// sqlite3 shell is too old to open contentless-delete tables); recording a
// 20,000-unit visit (masking, copy, row, entry); the history of 200.
// Searches report mean, median and p95 over repetitions.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "korvex/browsing/page_rules.hpp"
#include "korvex/browsing/search.hpp"
#include "korvex/browsing/store.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/page_copies.hpp"
#include "korvex/db/text_index.hpp"

namespace {

namespace browsing = korvex::browsing;
namespace copies = korvex::db::page_copies;

constexpr int pages = 10'000;
constexpr int marks_per_page = 5;

struct Memory {
    base::PrivateTempDir temp;
    std::filesystem::path db;
};

std::string words_of(int i) {
    std::string text;
    for (int w = 0; w < 300; ++w) text += "word" + std::to_string((i * 31 + w * 7) % 5000) + " ";
    if (i % 100 == 0) text += "gardening tomatoes in raised beds";
    return text;
}

// Rows and copies as write_page leaves them, written in one transaction.
base::Result<void> fill(browsing::Connection& db, const std::filesystem::path& folder) {
    if (auto made = base::ensure_private_dir(folder / "browsing"); !made) return made;
    auto transaction = db.begin_immediate();
    if (!transaction) return std::unexpected(transaction.error());
    for (int i = 0; i < pages; ++i) {
        const std::string url = "https://site" + std::to_string(i % 400) + ".example/p" + std::to_string(i);
        const std::string title = "Page " + std::to_string(i);
        const std::string text = words_of(i);
        std::ofstream(folder / copies::page_path(url)) << copies::copy_content(title, url, text);
        auto row = db.execute(
            "INSERT INTO pages (url, title, domain, snippet, content_path, word_count, indexed_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 300, ?6)",
            url, title, browsing::domain_of(url), browsing::snippet_of(text), copies::page_path(url), i);
        if (!row) return std::unexpected(row.error());
        const std::array<std::optional<std::string>, 2> texts{title, text};
        if (auto entry = korvex::db::text_index::write_entry(db, korvex::db::text_index::pages_fts,
                                                             db.last_insert_rowid(), texts);
            !entry)
            return entry;
        if (i % 3 != 0) {
            auto read = db.execute(
                "INSERT INTO readings (page_url, kind, seconds, visits, duration, position, channel, first_at, "
                "last_at) VALUES (?1, 'page', 60, 1, 0, 0, '', ?2, ?2)",
                url, i);
            if (!read) return std::unexpected(read.error());
        }
        for (int m = 0; m < marks_per_page; ++m) {
            const bool note = m == 1 && i % 4 == 0;
            const std::string motivation = m == 0 ? "bookmarking" : note ? "commenting" : "highlighting";
            const std::string body = note ? "a note on gardening " + std::to_string(i) : "";
            const std::string selector = m == 0 ? "" : R"({"exact":"word)" + std::to_string(m) + R"(","prefix":"","suffix":""})";
            if (m == 0 && i % 2 == 1) continue;  // half the pages are kept
            auto mark = db.execute(
                "INSERT INTO marks (id, page_url, motivation, body, selector, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                url + "#" + std::to_string(m), url, motivation, body, selector, i);
            if (!mark) return std::unexpected(mark.error());
            if (note) {
                const std::array<std::optional<std::string>, 1> bodies{body};
                if (auto entry = korvex::db::text_index::write_entry(db, korvex::db::text_index::marks_fts,
                                                                     db.last_insert_rowid(), bodies);
                    !entry)
                    return entry;
            }
        }
    }
    return transaction->commit();
}

const Memory* built() {
    static const std::unique_ptr<Memory> made = []() -> std::unique_ptr<Memory> {
        auto temp = base::PrivateTempDir::create();
        if (!temp) return nullptr;
        auto memory = std::make_unique<Memory>(Memory{std::move(*temp), {}});
        memory->db = memory->temp.path() / "korvex.db";
        auto db = korvex::db::open_sync(memory->db);
        if (!db || !korvex::db::schema::init(*db) || !fill(*db, memory->temp.path())) return nullptr;
        return memory;
    }();
    return made.get();
}

double p95(const std::vector<double>& values) {
    std::vector<double> sorted = values;
    std::ranges::sort(sorted);
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(sorted.size())))];
}

template <class Run>
void timed(benchmark::State& state, Run&& run) {
    const Memory* memory = built();
    if (memory == nullptr) {
        state.SkipWithError("could not build the reading memory");
        return;
    }
    for (auto _ : state) {
        if (!run(*memory)) {
            state.SkipWithError("the call failed or found nothing");
            return;
        }
    }
}

void BM_PagesSearch(benchmark::State& state) {
    timed(state, [](const Memory& m) {
        auto db = base::sqlite::Connection::open(m.db, {.read_only = true});
        auto found = db ? browsing::search_kept(*db, m.temp.path(), "gardening tomatoes", 10)
                        : base::Result<std::vector<browsing::Found>>(std::unexpected(db.error()));
        return found && !found->empty();
    });
}

void BM_ReadsSearch(benchmark::State& state) {
    timed(state, [](const Memory& m) {
        auto db = korvex::db::open_sync(m.db);
        auto found = db ? browsing::search_read(*db, m.temp.path(), "gardening tomatoes", 8)
                        : base::Result<std::vector<browsing::Read>>(std::unexpected(db.error()));
        return found && !found->empty();
    });
}

// The match both searches are built on, alone.
void BM_SameFtsQuery(benchmark::State& state) {
    timed(state, [](const Memory& m) {
        auto db = base::sqlite::Connection::open(m.db, {.read_only = true});
        if (!db) return false;
        auto rows = db->query_all<std::int64_t>(
            "SELECT rowid FROM pages_fts WHERE pages_fts MATCH ?1 ORDER BY bm25(pages_fts) LIMIT 10",
            "\"gardening\" AND \"tomatoes\"");
        return rows && !rows->empty();
    });
}

void BM_RememberRead20k(benchmark::State& state) {
    const std::string text = std::string(20'000, 'a').replace(0, 40, "password: hunter22 and words of a visit ");
    int visit = 0;
    timed(state, [&](const Memory& m) {
        auto db = korvex::db::open_sync(m.db);
        if (!db) return false;
        const browsing::Reading reading{"https://visit.example/" + std::to_string(visit++), "Visit", "page", "", text,
                                        20, 0, 0, 1, true};
        return browsing::remember_read(*db, m.temp.path(), reading).has_value();
    });
}

void BM_WebHistory200(benchmark::State& state) {
    timed(state, [](const Memory& m) {
        auto db = korvex::db::open_sync(m.db);
        auto visits = db ? browsing::web_history(*db, 200)
                         : base::Result<std::vector<browsing::Visit>>(std::unexpected(db.error()));
        return visits && visits->size() == 200;
    });
}

#define SEARCH_STATS(bm) \
    BENCHMARK(bm)->Unit(benchmark::kMillisecond)->Repetitions(20)->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true)
SEARCH_STATS(BM_PagesSearch);
SEARCH_STATS(BM_ReadsSearch);
SEARCH_STATS(BM_SameFtsQuery);
BENCHMARK(BM_RememberRead20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebHistory200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
