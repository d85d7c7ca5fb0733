#pragma once
// The index status as last measured, for a caller that asks often (the
// interface's strip polls it). Measuring counts whole tables, which grows
// with the catalogue, so the figures are kept and measured again only when
// another connection has committed since (SQLite's data_version tells). A
// quick measure is taken again at once, so a small catalogue always answers
// exact figures; a slow one is answered from the kept copy while one thread
// measures again in the background, and after a measure that took t the next
// waits spacing x t, so polling in a loop takes a bounded share of one core.
// Thread-safe; the destructor interrupts a background measure.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/engine/status_report.hpp"

namespace korvex::engine {

class StatusKeeper {
public:
    struct Options {
        const base::Clock* clock = &base::system_clock();
        // A measure that took less is taken again by the caller itself.
        base::Clock::duration quick = std::chrono::milliseconds(25);
        // The background waits this many times the last measure's length.
        int spacing = 4;
        // Called after each background measure, kept or failed (for tests).
        std::function<void()> measured_in_background{};
    };

    StatusKeeper() : StatusKeeper(Options{}) {}
    explicit StatusKeeper(Options options);
    ~StatusKeeper();
    StatusKeeper(const StatusKeeper&) = delete;
    StatusKeeper& operator=(const StatusKeeper&) = delete;

    struct Report {
        IndexStatus status;
        // The figures predate a commit: newer ones are being measured, so a
        // caller that shows them asks again soon.
        bool behind = false;
    };

    // The status of the database at `db_path` as seen here. A different path
    // than the last call's starts afresh. An error only when nothing could be
    // measured: a failed background measure leaves the kept copy answering.
    base::Result<Report> report(const std::filesystem::path& db_path, ModelsHere here = {});

    // Measures taken so far, by callers and in the background.
    std::uint64_t measures() const;

private:
    struct Kept {
        IndexStatus status;
        std::int64_t version = 0;
        base::Clock::duration took{};
    };

    base::Result<std::int64_t> version_locked();
    base::Result<Kept> measure(base::sqlite::Connection& connection, std::int64_t version);
    void background(std::stop_token stop);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable_any wanted_changed_;
    std::filesystem::path db_path_;
    // Only reads data_version: its values are comparable only with its own.
    std::optional<base::sqlite::Connection> watch_;
    std::optional<Kept> kept_;
    bool wanted_ = false;
    // The background measure's connection while it runs, to interrupt it.
    sqlite3* measuring_ = nullptr;
    base::Clock::time_point next_background_{};
    std::uint64_t measures_ = 0;
    std::jthread worker_;
};

}  // namespace korvex::engine
