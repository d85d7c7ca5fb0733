#pragma once
// The one door through which the application asks for a page's media. A
// handle sends commands over a bounded channel to one reactor thread, which
// serves them strictly in order: from its answer cache when it holds a fresh
// answer for the exact address text, else by running the extractors. Only
// successes are cached. Every extraction is bounded by the extractors' own
// limits, so no page stalls the service for longer than those.
//
// Failures reach the caller as base::Error whose message is the stream
// error's text, or "stream service reactor dropped" (nothing receives
// commands any more) or "stream service reactor dropped reply" (the command
// was queued when the reactor ended).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/hash.hpp"
#include "ovro/stream/error.hpp"
#include "ovro/stream/extractor.hpp"
#include "ovro/stream/types.hpp"

namespace ovro::stream {

inline constexpr const char* log_target = "ovro::stream";
inline constexpr const char* service_log_target = "ovro::stream::service";

// Answers by address text, each fresh for `ttl` after it was stored (an
// entry exactly that old still is). Storing into a full cache first evicts
// the entry stored earliest, also when the key is already there. Owned by
// one thread.
class Cache {
public:
    Cache(std::size_t capacity, std::chrono::nanoseconds ttl, const base::Clock& clock = base::system_clock());

    void insert(const std::string& key, VideoInfo info);
    // A copy of a fresh answer; a stale one is removed. A hit does not
    // refresh the entry.
    std::optional<VideoInfo> get_fresh(const std::string& key);
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        VideoInfo info;
        base::Clock::time_point inserted_at;
    };
    // Keyed by a seed drawn for each cache, so that no set of addresses
    // lands in one bucket of every cache.
    struct SeededHash {
        base::Blake3 seeded;
        std::size_t operator()(const std::string& key) const;
    };
    std::size_t capacity_;
    std::chrono::nanoseconds ttl_;
    const base::Clock* clock_;
    std::unordered_map<std::string, Entry, SeededHash> entries_;
};

// The dispatch: trims Unicode white space, parses the rest as a URL, then
// asks each extractor that supports it in turn, with the untrimmed text; the
// first success answers. Failures are logged and the next one tried.
Result<VideoInfo> extract(std::string_view text, const Extractors& extractors);

struct ServiceSetup {
    const base::Clock* clock = &base::system_clock();
    // Called for each extraction; registry() with the default reach.
    std::function<Extractors()> extractors = [] { return registry(); };
};

// Copyable; the reactor ends when the last copy goes (after the extraction
// it is running) or on shutdown().
class StreamService {
public:
    // channel_capacity 0 is taken as 1. Returns at once.
    static StreamService start(std::size_t cache_capacity, std::size_t channel_capacity,
                               std::chrono::seconds cache_ttl, ServiceSetup setup = {});

    // From the cache when fresh, else extracted. Waits for room when the
    // channel is full.
    base::Result<VideoInfo> extract(std::string_view address) const;
    // Extracted without looking in the cache; a success replaces the entry.
    base::Result<VideoInfo> refresh(std::string_view address) const;
    // Ends the reactor; commands still queued are dropped.
    base::Result<void> shutdown() const;

    struct Core;

private:
    explicit StreamService(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace ovro::stream
