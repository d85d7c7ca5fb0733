/*
 * Walks a folder tree, tests the paths found against a file filter and sends those that pass down
 * a channel as index work. scan_directory drives it: Walk gathers paths depth first and, at each
 * full run, calls back into send_processed, which has process_all spread the tests over the task
 * pool, waits for them, then sends the items in path order. Counts gather in both the walk's
 * Collected and the scan's DiscoverStats, and are joined once the walk has ended. scan_directories
 * runs one such scan per enabled root on a blocking pool and keeps the results of those that
 * succeed.
 */
#include "korvex/scanner/discover.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/scanner/refused.hpp"
#include "korvex/scanner/skipped.hpp"
#include "korvex/scanner/util.hpp"

namespace korvex::scanner::discover {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view log_target = "korvex::scanner::discover";
// Paths per parallel task: big enough that queueing costs little.
constexpr std::size_t chunk = 256;
// Paths the walk hands on at a time, so the cataloguer starts while it goes on.
constexpr std::size_t run_length = 2048;

// A path is raw bytes on disk, so it is made valid UTF-8 for log lines; the result is for reading,
// not for opening a file.
std::string shown(const fs::path& path) { return base::to_valid_utf8(path.native()); }

// `is_dir` is false for a link, even one to a folder, so a link goes on as a file path.
struct Entry {
    fs::path path;
    bool is_dir;
};

// A folder's entries, read whole so no descriptor stays open while the walk
// goes deeper: a very deep tree cannot run out of descriptors.
class Walk {
public:
    // `hand_on`, when given, takes the paths found each time there are
    // run_length of them; the rest stay in what run answers.
    using HandOn = std::function<void(std::vector<fs::path>&)>;
    // `root` and `filter` are kept as references and must outlive the walk.
    Walk(const fs::path& root, const filter::FileFilter& filter, HandOn hand_on = {})
        : root_(root), filter_(filter), hand_on_(std::move(hand_on)) {}

    // Good for one call per Walk, because each way out moves `out_` away.
    Collected run(std::stop_token stop) {
        refused::allowed(root_);
        // One level per folder being walked: its entries and the index of the next to take. Depth
        // costs heap here, not call stack.
        std::vector<std::pair<std::vector<Entry>, std::size_t>> stack;
        // A root given as a link to a folder is walked: the person chose it.
        std::error_code error;
        const auto status = fs::status(root_, error);
        if (stop.stop_requested()) return shutting_down();
        if (error) {
            fail(root_, error);
            return std::move(out_);
        }
        if (!fs::is_directory(status)) {
            out_.paths.push_back(root_);
            return std::move(out_);
        }
        if (enter(root_, true)) stack.emplace_back(read(root_), 0);
        while (!stack.empty()) {
            // Each turn adds at most one path, so a run is handed on at exactly run_length: 5000
            // paths make two runs of 2048 and leave 904 in the answer.
            if (hand_on_ && out_.paths.size() >= run_length) {
                hand_on_(out_.paths);
                // The receiver may move the paths out but leaves the vector's size as it was;
                // without this the emptied paths would be handed on again.
                out_.paths.clear();
            }
            auto& [entries, next] = stack.back();
            if (next == entries.size()) {
                stack.pop_back();
                continue;
            }
            if (stop.stop_requested()) return shutting_down();
            // Taken out before anything is pushed: emplace_back below may move the stack's
            // storage, after which `entries` and `next` would dangle.
            Entry entry = std::move(entries[next++]);
            if (!entry.is_dir) {
                out_.paths.push_back(std::move(entry.path));
            } else if (enter(entry.path, false)) {
                auto inner = read(entry.path);
                stack.emplace_back(std::move(inner), 0);
            }
        }
        return std::move(out_);
    }

private:
    // A stop is not counted as an error: the paths found so far come back as an ordinary answer.
    Collected shutting_down() {
        base::log::warn(log_target, "Discover shutting down during collect phase");
        return std::move(out_);
    }

    // Records a failure and lets the walk go on; only the path concerned is lost.
    void fail(const fs::path& path, std::error_code error) {
        base::log::error(log_target, "Error walking directory {:?}: IO error for operation on {}: {}", shown(root_),
                         shown(path), error.message());
        refused::note(path, error);
        ++out_.errors;
    }

    // Whether the walk descends into a folder; every folder met is counted.
    // Below the root only the folder's own repository can be new: a public
    // one above would have stopped the walk, so ancestors are looked at once.
    bool enter(const fs::path& folder, bool is_root) {
        ++out_.directories;
        const auto origin = is_root ? util::repo_url_for(folder) : util::own_repo_url(folder);
        if (origin && util::is_public_repo(*origin)) {
            base::log::debug(log_target, "Skipping public repository directory: {:?}", shown(folder));
            return false;
        }
        // The filter is not asked about the root, so a chosen folder is walked even where the same
        // folder deeper down would be skipped.
        if (is_root) return true;
        // A package the filter accepts is handed on as if it were one file and its inside is not
        // walked. One it refuses falls through to the folder test, which may still let the walk
        // in.
        if (util::is_document_package(folder) && !filter_.should_skip_file(folder)) {
            out_.paths.push_back(folder);
            return false;
        }
        if (filter_.should_skip_directory(folder)) {
            base::log::debug(log_target, "Skipping directory: {:?}", shown(folder));
            return false;
        }
        return true;
    }

    // A folder that cannot be opened gives an empty list, which the walk pops like any empty
    // folder.
    std::vector<Entry> read(const fs::path& folder) {
        std::vector<Entry> entries;
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) {
            fail(folder, error);
            return entries;
        }
        for (const fs::directory_iterator end; it != end; it.increment(error)) {
            // The type the listing gave: a link is never entered, and only a
            // listing without types costs a stat, which every entry did.
            const bool is_link = it->is_symlink(error);
            // `!error` comes first because a successful is_directory would clear the error left by
            // the link test.
            const bool is_dir = !error && !is_link && it->is_directory(error);
            if (error) {
                fail(it->path(), error);
                continue;
            }
            // A folder's name counts too: every path below it would be no better.
            if (!base::is_valid_utf8(it->path().native())) {
                skipped::note(it->path(), skipped::name_not_utf8);
                ++out_.skipped;
                continue;
            }
            entries.push_back({it->path(), is_dir});
        }
        // A failed increment turns the iterator into the end, so the loop stops and its error is
        // seen here. An error from a single entry does not reach this line: the next increment
        // overwrites it.
        if (error) fail(folder, error);
        return entries;
    }

    const fs::path& root_;
    const filter::FileFilter& filter_;
    HandOn hand_on_;
    Collected out_;
};

}  // namespace

// With no `hand_on`, the whole tree's paths are held in memory and returned together.
Collected collect_files_from_directory(const fs::path& root, const filter::FileFilter& filter, std::stop_token stop) {
    return Walk(root, filter).run(std::move(stop));
}

// The walk reads no file's facts: the cataloguer stats each file once, to compare it with its row.
Processed process_file(const filter::FileFilter& filter, fs::path path) {
    if (filter.should_skip_file(path)) return {std::nullopt, 1};
    return {types::FileWorkItem{std::move(path), 0, types::FileOperation::index}, 0};
}

// The pool is kept by pointer and must outlive this object; `metrics` may be null.
Discover::Discover(base::Sender<types::FileWorkItem> work, base::TaskPool& parallel, std::shared_ptr<service::Metrics> metrics)
    : work_(std::move(work)), parallel_(&parallel), metrics_(std::move(metrics)) {}

// Slot i of the answer belongs to path i, and the paths are left moved from. An empty answer for a
// non-empty input means a task ended without finishing, and then no counts are added.
std::vector<Processed> Discover::process_all(std::vector<fs::path>& paths, const filter::FileFilter& filter,
                                             std::stop_token stop, DiscoverStats& stats) const {
    // Sized before any task starts, so each task writes its own slots without a lock and nothing
    // moves under it.
    std::vector<Processed> results(paths.size());
    std::atomic<std::uint64_t> found{0};
    std::vector<base::OneshotReceiver<std::monostate>> tasks;
    for (std::size_t begin = 0; begin < paths.size(); begin += chunk) {
        const std::size_t end = std::min(paths.size(), begin + chunk);
        // 600 paths make the ranges 0-255, 256-511 and 512-599. The bounds are captured by value
        // since they change each turn; the rest are locals captured by reference, so no task may
        // outlast this call.
        tasks.push_back(parallel_->submit([&, begin, end] {
            for (std::size_t i = begin; i < end; ++i) {
                // After a stop the remaining slots stay without an item, but the answer keeps its
                // full size and still counts as complete.
                if (stop.stop_requested()) continue;
                // Counted before the filter is asked, so files_found includes skipped files.
                // Relaxed order is enough, as the total is read only after the waits.
                found.fetch_add(1, std::memory_order_relaxed);
                results[i] = process_file(filter, std::move(paths[i]));
            }
        }));
    }
    bool all_done = true;
    // wait() must stand left of `&&`: the other way round, one failed task would end the waiting
    // while others still use these locals.
    for (auto& task : tasks) all_done = task.wait().has_value() && all_done;
    if (!all_done) return {};
    stats.files_found += found.load();
    for (const auto& result : results) stats.skipped += result.skipped;
    return results;
}

bool Discover::send_processed(std::vector<fs::path>& paths, const filter::FileFilter& filter, std::stop_token stop,
                              DiscoverStats& stats) {
    std::vector<Processed> results = process_all(paths, filter, stop, stats);
    // `paths` keeps its length after its elements are moved out, so this tells a broken run from
    // an empty one, where both sizes are 0.
    if (results.size() != paths.size()) return false;
    for (auto& result : results) {
        if (!result.item) continue;
        // A failed send is counted and the loop goes on; it does not make the run fail.
        if (auto sent = work_.send(std::move(*result.item)); !sent) {
            base::log::error(log_target, "Failed to send work item: {}", sent.error().message);
            ++stats.errors;
        } else if (metrics_) {
            metrics_->files_discovered.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return true;
}

// Fails only when a filter task broke off. Walk errors and failed sends appear in the stats of a
// scan that succeeds.
base::Result<DiscoverStats> Discover::scan_directory(const fs::path& root,
                                                     std::shared_ptr<const filter::FileFilter> filter,
                                                     std::stop_token stop) {
    base::log::info(log_target, "Starting scan of directory: {:?}", shown(root));
    const auto start = std::chrono::steady_clock::now();
    DiscoverStats stats;
    bool whole = true;
    std::uint64_t collected_paths = 0;
    const auto hand_on = [&](std::vector<fs::path>& paths) {
        collected_paths += paths.size();
        // After one broken run, `&&` keeps later runs from being tested or sent, though the walk
        // continues and its paths are still counted.
        whole = whole && send_processed(paths, *filter, stop, stats);
    };
    Collected collected = Walk(root, *filter, hand_on).run(stop);
    // The last paths, fewer than run_length, never reached the callback inside the walk.
    hand_on(collected.paths);
    base::log::info(log_target, "Collected {} files from {:?}", collected_paths, shown(root));
    if (!whole) return base::fail(base::ErrorKind::internal, "Parallel scanner task failed: a file test broke off");
    stats.directories = collected.directories;
    // Added, not assigned: the runs have already put their own skips and errors into `stats`.
    stats.skipped += collected.skipped;
    stats.errors += collected.errors;
    stats.seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    base::log::info(log_target, "Completed scan of {:?}: {} files found, {} skipped, {} errors in {}s", shown(root),
                    stats.files_found, stats.skipped, stats.errors, stats.seconds);
    return stats;
}

std::vector<std::pair<fs::path, DiscoverStats>> Discover::scan_directories(
    const std::vector<config::ScanDirectory>& roots, std::shared_ptr<const filter::FileFilter> filter,
    base::BlockingPool& blocking, std::stop_token stop) {
    std::vector<std::pair<fs::path, base::OneshotReceiver<base::Result<DiscoverStats>>>> tasks;
    for (const auto& root : roots) {
        if (!root.enabled) continue;
        // The path is copied into the task, but `this` is a bare pointer, so the waits below must
        // finish while this object lives.
        tasks.emplace_back(root.path, blocking.submit([this, path = root.path, filter, stop] {
            return scan_directory(path, filter, stop);
        }));
    }
    std::vector<std::pair<fs::path, DiscoverStats>> walked;
    for (auto& [root, task] : tasks) {
        auto result = task.wait();
        // Two layers: the outer is empty when the task gave no answer, the inner holds the scan's
        // own error. Either way the root is left out of the result.
        if (!result) {
            base::log::error(log_target, "Discover task panicked: {}", "the task ended without an answer");
        } else if (!*result) {
            base::log::error(log_target, "Failed to scan {:?}: {}", shown(root), result->error().message);
        } else {
            walked.emplace_back(root, **result);
        }
    }
    return walked;
}

}  // namespace korvex::scanner::discover
