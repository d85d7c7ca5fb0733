#pragma once
// The walk of one root: collect every path depth first (folder links not
// followed) and, every few thousand paths as the walk goes on, test them in
// parallel and hand the kept ones to the cataloguer in the walk's order, so
// that it starts on them before the walk ends. A file or folder whose name is not valid UTF-8 is
// passed over with its reason (skipped.hpp); file links go on to the
// cataloguer, which judges where they lead. Stopping ends a walk at its next
// entry; what was made by then is still sent.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "korvex/scanner/file_filter.hpp"
#include "korvex/scanner/config.hpp"
#include "korvex/scanner/metrics.hpp"
#include "korvex/scanner/types.hpp"

namespace korvex::scanner::discover {

struct DiscoverStats {
    std::uint64_t files_found = 0;  // paths handed to per-file processing
    std::uint64_t directories = 0;  // folders met, the root and those the rules skip included
    std::uint64_t skipped = 0;      // paths the filter's file test rejected, names not UTF-8
    std::uint64_t errors = 0;       // unreadable entries and failed sends
    std::uint64_t seconds = 0;
    bool operator==(const DiscoverStats&) const = default;
};

struct Collected {
    std::vector<std::filesystem::path> paths;
    std::uint64_t directories = 0;
    std::uint64_t skipped = 0;  // files and folders whose name is not valid UTF-8
    std::uint64_t errors = 0;
};

struct Processed {
    std::optional<types::FileWorkItem> item;
    std::uint64_t skipped = 0;  // 0 or 1
};

// The sequential walk.
Collected collect_files_from_directory(const std::filesystem::path& root, const filter::FileFilter& filter,
                                       std::stop_token stop);
// One collected path: a work item, which takes the path, or a skip.
Processed process_file(const filter::FileFilter& filter, std::filesystem::path path);

class Discover {
public:
    // `parallel` runs the per-file tests; metrics may be absent.
    Discover(base::Sender<types::FileWorkItem> work, base::TaskPool& parallel,
             std::shared_ptr<service::Metrics> metrics = nullptr);

    // Blocks for the whole walk: run it on the blocking pool. The error is
    // "Parallel scanner task failed: ..." when the per-file work broke.
    base::Result<DiscoverStats> scan_directory(const std::filesystem::path& root,
                                               std::shared_ptr<const filter::FileFilter> filter, std::stop_token stop);

    // Walks every enabled root at once, one task each on `blocking`; answers
    // the roots that were walked, in the given order.
    std::vector<std::pair<std::filesystem::path, DiscoverStats>> scan_directories(
        const std::vector<config::ScanDirectory>& roots, std::shared_ptr<const filter::FileFilter> filter,
        base::BlockingPool& blocking, std::stop_token stop);

private:
    // The paths kept move into their items: a copy of each path, its parts
    // listed anew, cost the walk's threads more than testing it.
    std::vector<Processed> process_all(std::vector<std::filesystem::path>& paths, const filter::FileFilter& filter,
                                       std::stop_token stop, DiscoverStats& stats) const;
    // Tests one run of paths, taking them, and sends the kept ones; false when a test broke off.
    bool send_processed(std::vector<std::filesystem::path>& paths, const filter::FileFilter& filter,
                        std::stop_token stop, DiscoverStats& stats);

    base::Sender<types::FileWorkItem> work_;
    base::TaskPool* parallel_;
    std::shared_ptr<service::Metrics> metrics_;
};

}  // namespace korvex::scanner::discover
