// What listing 10,000 local model threads (three messages each) costs, beside
// the sqlite3 shell running the very statement the listing ran against the
// same velk.db.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/fs.hpp"
#include "statement_recorder.hpp"
#include "velk_terminal/commands/model_threads.hpp"
#include "velk_terminal/core/db.hpp"

namespace {

namespace model = velk_terminal::commands::model_threads;

constexpr int threads = 10'000;

// Keeps the temporary directory alive as long as the database in it is used. The order of the
// members matters: velk is initialised from temp, so temp must be declared first.
struct Threads {
    base::PrivateTempDir temp;
    std::filesystem::path velk = temp.path() / "velk.db";
};

// Fills the database on the first call and hands the same one to both benchmarks. A failure is
// kept as null and not tried again, so each benchmark then skips with an error.
Threads* made() {
    static std::unique_ptr<Threads> kept = []() -> std::unique_ptr<Threads> {
        auto temp = base::PrivateTempDir::create();
        if (!temp) return nullptr;
        auto out = std::make_unique<Threads>(Threads{std::move(*temp)});
        velk_terminal::db::AppDatabase database(out->velk);
        if (!database.init()) return nullptr;
        auto db = database.open();
        if (!db) return nullptr;
        // One transaction around all 40,000 inserts (10,000 threads and 30,000 messages) spares a
        // commit for each.
        auto batch = db->begin_immediate();
        if (!batch) return nullptr;
        model::ThreadStore store(*db);
        for (int i = 0; i < threads; ++i) {
            auto id = store.create_thread("thread " + std::to_string(i));
            if (!id) return nullptr;
            for (const auto* type : {"query", "response", "query"})
                if (!store.insert_message(*id, type, "message of thread " + std::to_string(i), false)) return nullptr;
        }
        // Until this commit, the connections that listed opens would not see the rows.
        if (!batch->commit()) return nullptr;
        return out;
    }();
    return kept.get();
}

// Opens a new connection on each call, so the timing includes opening the database. The count
// check makes a short or empty listing fail instead of passing as a fast one.
bool listed(Threads& t) {
    auto db = velk_terminal::db::AppDatabase(t.velk).open();
    if (!db) return false;
    auto list = model::ThreadStore(*db).list_threads();
    return list && list->size() == threads;
}

void ListChatThreads(benchmark::State& state) {
    Threads* t = made();
    if (t == nullptr) return state.SkipWithError("could not make the threads");
    for (auto _ : state)
        if (!listed(*t)) return state.SkipWithError("the listing failed");
}

void SqliteShellListChatThreads(benchmark::State& state) {
    Threads* t = made();
    if (t == nullptr) return state.SkipWithError("could not make the threads");
    const auto script = t->temp.path() / "list.sql";
    std::vector<std::string> statements;
    // Runs the listing once, outside the timing, to capture its SQL. Only statements naming
    // chat_threads are kept, so others run on the same connection stay out of the script.
    for (auto& sql : bench_support::statements_of([&] { listed(*t); }))
        if (sql.find("chat_threads") != std::string::npos) statements.push_back(std::move(sql));
    if (!bench_support::write_script(script, statements)) return state.SkipWithError("nothing recorded");
    bench_support::time_shell(state, t->velk, script);
}

BENCHMARK(ListChatThreads)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteShellListChatThreads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
