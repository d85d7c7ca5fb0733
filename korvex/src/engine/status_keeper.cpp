#include "korvex/engine/status_keeper.hpp"

#include <sqlite3.h>

#include <utility>

#include "base/log.hpp"
#include "korvex/db/database.hpp"

namespace korvex::engine {
namespace {

constexpr std::string_view log_target = "korvex::engine";

base::Result<std::int64_t> data_version(base::sqlite::Connection& connection) {
    auto row = connection.query_row<std::int64_t>("PRAGMA data_version");
    if (!row) return base::failed(row);
    return row->value_or(0);
}

}  // namespace

StatusKeeper::StatusKeeper(Options options)
    : options_(std::move(options)), worker_([this](std::stop_token stop) { background(stop); }) {}

StatusKeeper::~StatusKeeper() {
    worker_.request_stop();
    {
        std::lock_guard lock(mutex_);
        if (measuring_ != nullptr) sqlite3_interrupt(measuring_);
    }
    worker_.join();
}

std::uint64_t StatusKeeper::measures() const {
    std::lock_guard lock(mutex_);
    return measures_;
}

base::Result<std::int64_t> StatusKeeper::version_locked() {
    if (!watch_) {
        auto opened = db::open_sync_ro(db_path_);
        if (!opened) return base::failed(opened);
        watch_.emplace(std::move(*opened));
    }
    return data_version(*watch_);
}

base::Result<StatusKeeper::Kept> StatusKeeper::measure(base::sqlite::Connection& connection, std::int64_t version) {
    const auto started = options_.clock->now();
    auto measured = measure_status(connection);
    if (!measured) return base::failed(measured);
    return Kept{std::move(*measured), version, options_.clock->now() - started};
}

base::Result<StatusKeeper::Report> StatusKeeper::report(const std::filesystem::path& db_path, ModelsHere here) {
    std::unique_lock lock(mutex_);
    if (db_path != db_path_) {
        db_path_ = db_path;
        watch_.reset();
        kept_.reset();
    }
    const auto version = version_locked();
    if (!version) return base::failed(version);
    if (kept_ && kept_->version == *version) return Report{as_seen_here(kept_->status, db_path, here)};
    if (kept_ && kept_->took >= options_.quick) {
        wanted_ = true;
        wanted_changed_.notify_all();
        return Report{as_seen_here(kept_->status, db_path, here), true};
    }
    // Nothing kept yet, or quick to measure: the caller measures, outside the
    // lock so the kept copy keeps answering others meanwhile.
    lock.unlock();
    auto connection = db::open_sync_ro(db_path);
    if (!connection) return base::failed(connection);
    auto measured = measure(*connection, *version);
    if (!measured) return base::failed(measured);
    IndexStatus status = measured->status;
    lock.lock();
    ++measures_;
    if (db_path == db_path_) kept_ = std::move(*measured);
    return Report{as_seen_here(std::move(status), db_path, here)};
}

void StatusKeeper::background(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (!wanted_) {
            wanted_changed_.wait(lock, stop, [this] { return wanted_; });
            continue;
        }
        options_.clock->wait_until(lock, wanted_changed_, next_background_, stop, [] { return false; });
        if (stop.stop_requested()) return;
        wanted_ = false;
        const auto version = version_locked();
        if (!version || (kept_ && kept_->version == *version)) continue;
        const std::filesystem::path db_path = db_path_;
        auto connection = db::open_sync_ro(db_path);
        if (!connection) {
            base::log::warn(log_target, "index status: {}", connection.error().message);
            continue;
        }
        measuring_ = connection->raw();
        lock.unlock();
        auto measured = measure(*connection, *version);
        lock.lock();
        measuring_ = nullptr;
        ++measures_;
        if (measured) {
            next_background_ = options_.clock->now() + measured->took * options_.spacing;
            if (db_path == db_path_) kept_ = std::move(*measured);
        } else if (!stop.stop_requested()) {
            next_background_ = options_.clock->now() + options_.quick * options_.spacing;
            base::log::warn(log_target, "index status: {}", measured.error().message);
        }
        if (options_.measured_in_background) {
            lock.unlock();
            options_.measured_in_background();
            lock.lock();
        }
    }
}

}  // namespace korvex::engine
