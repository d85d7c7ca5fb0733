// What listing the waiting thoughts costs on an outbox of 10,000 rows, half
// of them sent, beside the sqlite3 shell running the select the listing ran,
// on the same velk.db.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "ratio_reporter.hpp"
#include "statement_recorder.hpp"
#include "velk_terminal/velk_chat/chats/thoughts.hpp"

namespace {

namespace thoughts = velk_terminal::velk_chat::chats::thoughts;

// An outbox database is filled once, on first use, and shared by both benchmarks. One times
// listed(), which opens a fresh connection and lists the waiting thoughts on each call. The other
// records the SQL of a single listed() call before timing starts, and gives the matching select to
// the shell timer as a script.
constexpr int outbox_rows = 10'000;

struct Outbox {
    base::PrivateTempDir temp;
    // Built from temp, so temp must stay declared above it: members are initialised in the order
    // they are declared.
    std::filesystem::path velk = temp.path() / "velk.db";
};

Outbox* made() {
    static std::unique_ptr<Outbox> outbox = []() -> std::unique_ptr<Outbox> {
        auto temp = base::PrivateTempDir::create();
        if (!temp) return nullptr;
        auto out = std::make_unique<Outbox>(Outbox{std::move(*temp)});
        auto db = base::sqlite::Connection::open(out->velk);
        // One transaction holds all the inserts and updates, sparing a commit for each statement.
        if (!db || !db->execute_batch("begin")) return nullptr;
        for (int i = 0; i < outbox_rows; ++i) {
            // Thought 3 has an address and stays waiting, while thought 4 has none and is marked
            // sent. Each sent time is 1,000 after the time the thought was thrown.
            auto id = thoughts::throw_thought(*db, "a thought of the day, number " + std::to_string(i),
                                              i % 3 == 0 ? "https://page.test/" + std::to_string(i) : "", 1'000 + i);
            if (!id) return nullptr;
            if (i % 2 == 0 && !thoughts::sent(*db, *id, 2'000 + i)) return nullptr;
        }
        if (!db->execute_batch("commit")) return nullptr;
        return out;
    }();
    return outbox.get();
}

void listed(Outbox& o) {
    auto db = base::sqlite::Connection::open(o.velk);
    if (!db) return;
    auto waiting = thoughts::waiting(*db);
    benchmark::DoNotOptimize(waiting);
}

void Waiting(benchmark::State& state) {
    Outbox* o = made();
    if (o == nullptr) return state.SkipWithError("could not make the outbox");
    for (auto _ : state) listed(*o);
}

void SqliteShellWaiting(benchmark::State& state) {
    Outbox* o = made();
    if (o == nullptr) return state.SkipWithError("could not make the outbox");
    const auto script = o->temp.path() / "waiting.sql";
    std::vector<std::string> statements;
    // The match is on the exact opening words, case included. If the select in waiting() is
    // reworded, this prefix must follow, or no statement is kept.
    for (auto& sql : bench_support::statements_of([&] { listed(*o); }))
        if (sql.starts_with("select id, text, came_from")) statements.push_back(std::move(sql));
    if (!bench_support::write_script(script, statements)) return state.SkipWithError("nothing recorded");
    bench_support::time_shell(state, o->velk, script);
}

BENCHMARK(Waiting)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteShellWaiting)->Unit(benchmark::kMillisecond);

}  // namespace

// The two names must match the registered benchmarks, since the ratio is looked up by them.
int main(int argc, char** argv) { return bench_support::run_with_ratio(argc, argv, "Waiting", "SqliteShellWaiting"); }
