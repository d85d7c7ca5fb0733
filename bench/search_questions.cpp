// The questions of bench/compare over an index it kept (--keep): the whole
// query pipeline as search_file runs it (50 hits, word prefixes on, no
// snippets), the same with snippets, the words arm (prefixes on too) and the
// name arm alone, and beside them a bare FTS5 MATCH of the same words joined
// to the file rows on the same database, and that join given the words as
// search_file reads them (fts_prefix_join). Prints p50 and p99 in
// milliseconds per side and ours / peer; with --answers, each question's
// ordered files and snippets instead, to compare two builds' answers.
//
// Usage: bench_search_questions <korvex.db> <questions> [--answers] [--rounds N] [--only SIDE]
//   --only SIDE  time that side alone (fts_join, pipeline, snippets, fts_prefix_join, words_arm, name_arm,
//                first_asks), to profile it

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/sqlite.hpp"
#include "korvex/search/pipeline.hpp"
#include "korvex/search/signals/name.hpp"
#include "korvex/search/signals/words.hpp"

#include "fts_and.hpp"

namespace {

using namespace korvex::search;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t search_file_limit = 50;
constexpr const char* fts_join_sql =
    "SELECT f.path, f.filename FROM file_content_fts JOIN file_content fc ON "
    "fc.rowid = file_content_fts.rowid JOIN files f ON f.id = fc.file_id "
    "WHERE file_content_fts MATCH ?1 ORDER BY file_content_fts.rank LIMIT 50";

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Milliseconds of every round of every question; false when one failed.
struct Timings {
    std::vector<double> ms;
    bool ok = true;
};

Timings time_all(std::span<const std::string> questions, int rounds, const std::function<bool(const std::string&)>& ask,
                 const std::function<void()>& before_round = {}) {
    Timings timings;
    for (int round = 0; round < rounds; ++round) {
        if (before_round) before_round();
        for (const auto& question : questions) {
            const auto start = Clock::now();
            timings.ok = ask(question) && timings.ok;
            timings.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    return timings;
}

int print_answers(service::SearchContext& context, std::span<const std::string> questions) {
    for (const auto& question : questions) {
        auto hits = service::run_hybrid(context, question, {}, search_file_limit);
        if (!hits) {
            fmt::print("{}\terror: {}\n", question, hits.error().message);
            return 1;
        }
        for (std::size_t i = 0; i < hits->size(); ++i) {
            const auto& hit = (*hits)[i];
            fmt::print("{}\t{}\t{}\t{:.6f}\t{}\n", question, i + 1, hit.path.value_or(""), hit.score,
                       hit.snippet.value_or(""));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: bench_search_questions <korvex.db> <questions> [--answers] [--rounds N]\n", stderr);
        return 2;
    }
    // VELK_LOG=korvex::search::service=debug shows each arm's and step's time.
    base::log::init_from_env();
    const std::string db_path = argv[1];
    const std::vector<std::string> questions = read_lines(argv[2]);
    bool answers = false;
    int rounds = 5;
    std::string only;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--answers") answers = true;
        if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        if (arg == "--only" && i + 1 < argc) only = argv[++i];
    }
    // As the search service sets its store up.
    const auto opened = [&db_path]() -> std::unique_ptr<service::SearchContext> {
        auto store = store::SearchStore::open(db_path);
        if (!store) {
            fmt::print(stderr, "{}\n", store.error().message);
            return nullptr;
        }
        store->scan_with(std::make_shared<base::Runtime>());
        return std::make_unique<service::SearchContext>(std::move(*store));
    };
    auto kept = opened();
    if (!kept) return 1;
    service::SearchContext& context = *kept;
    if (answers) return print_answers(context, questions);

    auto peer_db = base::sqlite::Connection::open(db_path, {.read_only = true});
    if (!peer_db) {
        fmt::print(stderr, "{}\n", peer_db.error().message);
        return 1;
    }
    const auto fts_join = [&](const std::string& question) {
        auto statement = peer_db->prepare_cached(fts_join_sql);
        if (!statement || !statement->bind_all(velk_bench::fts_and_expression(question))) return false;
        return statement->for_each_row([](const base::sqlite::Statement&) {}).has_value();
    };
    // The join given the words as search_file reads them: the words arm's first pass.
    const auto fts_prefix_join = [&](const std::string& question) {
        auto statement = peer_db->prepare_cached(fts_join_sql);
        if (!statement || !statement->bind_all(signals::build_fts_and_query(question, true))) return false;
        return statement->for_each_row([](const base::sqlite::Statement&) {}).has_value();
    };
    const signals::ContentFtsSignal words;
    const signals::FilenamePathSignal name;
    const auto arm_limit = service::arm_limit(search_file_limit, false);
    // Once over everything first, so neither side pays for a cold cache.
    (void)time_all(questions, 1, fts_join);
    (void)time_all(questions, 1, [&](const std::string& q) {
        return service::run_hybrid(context, q, {}, search_file_limit).has_value();
    });

    // A store each round, so that every question is its first ask there.
    std::unique_ptr<service::SearchContext> fresh;
    const std::function<void()> reopened = [&] {
        fresh.reset();
        fresh = opened();
    };
    struct Side {
        std::string label;
        std::function<bool(const std::string&)> ask;
        std::function<void()> before_round{};
    };
    const Side sides[] = {
        {"fts_join", fts_join},
        {"pipeline",
         [&](const std::string& q) {
             return service::run_hybrid(context, q, {}, search_file_limit, Snippets::left_out).has_value();
         }},
        {"snippets",
         [&](const std::string& q) { return service::run_hybrid(context, q, {}, search_file_limit).has_value(); }},
        {"fts_prefix_join", fts_prefix_join},
        {"words_arm",
         [&](const std::string& q) {
             return words.retrieve({.text = q, .fuzzy = context.fuzzy}, context.store, arm_limit).has_value();
         }},
        {"name_arm",
         [&](const std::string& q) { return name.retrieve({.text = q}, context.store, arm_limit).has_value(); }},
        {"first_asks",
         [&](const std::string& q) {
             return fresh && service::run_hybrid(*fresh, q, {}, search_file_limit, Snippets::left_out).has_value();
         },
         reopened},
    };
    if (!only.empty()) {
        for (const auto& [label, ask, before_round] : sides) {
            if (label != only) continue;
            const Timings alone = time_all(questions, rounds, ask, before_round);
            fmt::print("{} p50 {:.2f} ms p99 {:.2f} ms\n", label, percentile(alone.ms, 50), percentile(alone.ms, 99));
            return alone.ok ? 0 : 1;
        }
        fmt::print(stderr, "no side {}\n", only);
        return 2;
    }
    std::vector<Timings> timed;
    for (const auto& [label, ask, before_round] : sides)
        timed.push_back(time_all(questions, rounds, ask, before_round));
    const double peer_p50 = percentile(timed[0].ms, 50);
    const double peer_p99 = percentile(timed[0].ms, 99);
    fmt::print("{:<16} {:>10} {:>10} {:>12} {:>12}\n", "side", "p50 ms", "p99 ms", "p50 / peer", "p99 / peer");
    for (std::size_t s = 0; s < timed.size(); ++s) {
        const double p50 = percentile(timed[s].ms, 50);
        const double p99 = percentile(timed[s].ms, 99);
        fmt::print("{:<16} {:>10.2f} {:>10.2f} {:>12.2f} {:>12.2f}{}\n", sides[s].label, p50, p99, p50 / peer_p50,
                   p99 / peer_p99, timed[s].ok ? "" : "  (some failed)");
    }
    // Each question's pipeline p50, to see which ones cost.
    for (std::size_t q = 0; q < questions.size(); ++q) {
        std::vector<double> own;
        for (int r = 0; r < rounds; ++r) own.push_back(timed[1].ms[r * questions.size() + q]);
        fmt::print("pipeline p50 {:>8.2f} ms  {}\n", percentile(own, 50), questions[q]);
    }
    return timed[1].ok && timed[0].ok ? 0 : 1;
}
