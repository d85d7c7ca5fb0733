#pragma once
// Beside a measured call, the sqlite3 shell running the very statements the
// call ran: they are recorded from every connection the process opens while
// recording (bound values written in), written out as one script, and the
// shell reads that script against the same database.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"

namespace bench_support {

inline constexpr const char* sqlite_shell = "/usr/bin/sqlite3";

namespace detail {

inline std::vector<std::string>* recording = nullptr;

inline int record(unsigned, void*, void* statement, void*) {
    if (recording == nullptr) return 0;
    if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement))) {
        recording->emplace_back(sql);
        sqlite3_free(sql);
    }
    return 0;
}

inline int install_recorder(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, record, nullptr);
    return SQLITE_OK;
}

}  // namespace detail

// The statements `work` runs on connections it opens itself, in order.
inline std::vector<std::string> statements_of(const std::function<void()>& work) {
    std::vector<std::string> statements;
    const auto entry = reinterpret_cast<void (*)()>(detail::install_recorder);
    sqlite3_auto_extension(entry);
    detail::recording = &statements;
    work();
    detail::recording = nullptr;
    sqlite3_cancel_auto_extension(entry);
    return statements;
}

// Writes the statements as a script at `script`; false when there are none
// or it cannot be written.
inline bool write_script(const std::filesystem::path& script, const std::vector<std::string>& statements) {
    if (statements.empty()) return false;
    std::string text;
    for (const auto& sql : statements) text += sql + ";\n";
    return base::write_file_atomic(script, text).has_value();
}

// Times the shell reading `script` against `db`, read-only unless the
// statements are writes. An empty script (nothing was recorded) or a missing
// shell skips with the reason.
inline void time_shell(benchmark::State& state, const std::filesystem::path& db, const std::filesystem::path& script,
                       bool writes = false) {
    if (!std::filesystem::exists(sqlite_shell)) {
        state.SkipWithError("the sqlite3 shell is not installed");
        return;
    }
    if (script.empty()) {
        state.SkipWithError("could not record the statements");
        return;
    }
    std::vector<std::string> args = {db.string(), ".read '" + script.string() + "'"};
    if (!writes) args.insert(args.begin(), "-readonly");
    const base::process::Command command{.program = sqlite_shell, .args = std::move(args)};
    for (auto _ : state) {
        auto ran = base::process::run(command);
        if (!ran || !ran->success()) {
            state.SkipWithError("the sqlite3 shell could not run the statements");
            return;
        }
        benchmark::DoNotOptimize(ran->stdout_data.data());
    }
}

}  // namespace bench_support
