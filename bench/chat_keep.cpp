// What keeping one chat's history of 1,000 lines costs, beside the sqlite3
// shell running the very insert-or-replace the keeping ran, on the same
// velk.db.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "ratio_reporter.hpp"
#include "statement_recorder.hpp"
#include "velk_terminal/commands/velk_chat/keep.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"

namespace {

namespace messages = velk_terminal::velk_chat::chats::messages;

constexpr int history_lines = 1000;

// The order of members matters: `velk` is built from temp.path(), so `temp` has to be initialised
// first. Only `temp` is passed in when one is made.
struct Kept {
    base::PrivateTempDir temp;
    std::filesystem::path velk = temp.path() / "velk.db";
    std::vector<messages::Line> lines;
};

// Built on the first call and then shared, so both benchmarks write the same lines to the same
// database. A failure is remembered as null, and each benchmark then skips itself with an error.
Kept* made() {
    static std::unique_ptr<Kept> kept = []() -> std::unique_ptr<Kept> {
        auto temp = base::PrivateTempDir::create();
        if (!temp) return nullptr;
        auto out = std::make_unique<Kept>(Kept{std::move(*temp)});
        if (!velk_terminal::db::AppDatabase(out->velk).init()) return nullptr;
        for (int i = 1; i <= history_lines; ++i) {
            messages::Line line;
            line.seq = static_cast<std::uint64_t>(i);
            line.from = i % 2 == 0 ? "Bo" : "";
            line.mine = i % 2 != 0;
            line.text = "message number " + std::to_string(i) + " with a few words in it";
            line.at_ms = 1'700'000'000'000 + i;
            line.can_react = true;
            if (i % 5 == 0) line.reactions = {{"👍", 2, true}};
            if (i % 7 == 0) line.quote = messages::Quote{static_cast<std::uint64_t>(i - 1), "Bo", "an earlier line"};
            out->lines.push_back(std::move(line));
        }
        return out;
    }();
    return kept.get();
}

// The account and history key are the same on each call, so repeated runs keep one history again
// instead of adding more.
void kept_once(Kept& k) {
    velk_terminal::commands::velk_chat::keep([&] { return velk_terminal::db::AppDatabase(k.velk).open(); }, 1, "acct",
                                             velk_terminal::velk_chat::account_link::kept::history_key("chat"), k.lines);
}

void KeepHistory(benchmark::State& state) {
    Kept* k = made();
    if (k == nullptr) return state.SkipWithError("could not make the history");
    for (auto _ : state) kept_once(*k);
}

void SqliteShellKeepHistory(benchmark::State& state) {
    Kept* k = made();
    if (k == nullptr) return state.SkipWithError("could not make the history");
    const auto script = k->temp.path() / "keep.sql";
    std::vector<std::string> statements;
    // Runs one keeping under the recorder and takes only its insert-or-replace statements, so the
    // shell is not charged for anything else the keeping ran.
    for (auto& sql : bench_support::statements_of([&] { kept_once(*k); }))
        if (sql.starts_with("insert or replace into velk_kept")) statements.push_back(std::move(sql));
    if (!bench_support::write_script(script, statements)) return state.SkipWithError("nothing recorded");
    // Uses the database file that KeepHistory writes, so both sides work on the same tables.
    bench_support::time_shell(state, k->velk, script, true);
}

BENCHMARK(KeepHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteShellKeepHistory)->Unit(benchmark::kMillisecond);

}  // namespace

// The two names must match the functions registered above; renaming one means changing it here
// too.
int main(int argc, char** argv) {
    return bench_support::run_with_ratio(argc, argv, "KeepHistory", "SqliteShellKeepHistory");
}
