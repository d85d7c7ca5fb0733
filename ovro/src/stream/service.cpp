/*
 * Serves extraction requests through one reactor thread that owns the cache, which therefore needs
 * no lock. A StreamService call becomes a command carrying a oneshot reply sender, goes into a
 * bounded channel and blocks its caller until the reply comes. The reactor handles one command at
 * a time, so a slow extraction holds up those behind it. It stops on a shutdown command or when
 * the channel closes, and later calls get a closed error.
 */
#include "ovro/stream/service.hpp"

#include <array>
#include <cstring>
#include <span>
#include <thread>
#include <variant>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "velk_text/chars.hpp"

namespace ovro::stream {

namespace {

// Limits only the room reserved up front; the cache can still grow to its own capacity.
constexpr std::size_t max_reserved_entries = 64;
constexpr const char* reactor_dropped = "stream service reactor dropped";
constexpr const char* reply_dropped = "stream service reactor dropped reply";

using Reply = base::OneshotSender<Result<VideoInfo>>;

// May be answered from the cache, unlike RefreshCmd, which has the same fields but always
// extracts.
struct ExtractCmd {
    std::string address;
    Reply reply;
};
struct RefreshCmd {
    std::string address;
    Reply reply;
};
struct ShutdownCmd {
    base::OneshotSender<std::monostate> reply;
};
using StreamCmd = std::variant<ExtractCmd, RefreshCmd, ShutdownCmd>;

class Reactor {
public:
    Reactor(std::size_t cache_capacity, std::chrono::seconds cache_ttl, ServiceSetup setup)
        : cache_(cache_capacity, cache_ttl, *setup.clock), extractors_(std::move(setup.extractors)) {
        base::log::info(service_log_target, "[ovro::stream::service] reactor started (cache_capacity={}, cache_ttl={}s)",
                        cache_capacity, cache_ttl.count());
    }

    // Owns the receiver, so returning after a shutdown also gives up the receiving end. Without a
    // shutdown the loop ends once recv has nothing more to give.
    void run(base::Receiver<StreamCmd> commands) {
        while (auto command = commands.recv()) {
            if (auto* extract_cmd = std::get_if<ExtractCmd>(&*command)) {
                if (auto hit = cache_.get_fresh(extract_cmd->address)) {
                    std::move(extract_cmd->reply).send(std::move(*hit));
                } else {
                    run_extract(extract_cmd->address, std::move(extract_cmd->reply));
                }
            } else if (auto* refresh_cmd = std::get_if<RefreshCmd>(&*command)) {
                run_extract(refresh_cmd->address, std::move(refresh_cmd->reply));
            } else {
                base::log::info(service_log_target, "[ovro::stream::service] shutdown");
                std::move(std::get<ShutdownCmd>(*command).reply).send(std::monostate{});
                return;
            }
        }
    }

private:
    void run_extract(const std::string& address, Reply reply) {
        // The extractors are asked for on each run, so a change in what the function returns takes
        // effect without a restart.
        auto result = stream::extract(address, extractors_());
        // Only successes are stored: a failure is tried again next time, and a failed refresh
        // leaves the older entry alone. The copy must be made before the result is moved into the
        // reply.
        if (result) cache_.insert(address, *result);
        std::move(reply).send(std::move(result));  // a caller that left just misses it
    }

    Cache cache_;
    std::function<Extractors()> extractors_;
};

base::Error dropped(const char* text) { return {base::ErrorKind::closed, text}; }

}  // namespace

// The thread first: members go in reverse, so the sender closes the channel
// before the thread is joined.
struct StreamService::Core {
    std::jthread reactor;
    base::Sender<StreamCmd> commands;
};

std::size_t Cache::SeededHash::operator()(const std::string& key) const {
    // Works on a copy, so the seeded state stays the same for each key and equal keys hash alike
    // within one cache.
    base::Blake3 hasher = seeded;
    hasher.update(key);
    const base::Blake3Digest digest = hasher.finalize();
    std::size_t hash = 0;
    std::memcpy(&hash, digest.data(), sizeof hash);
    return hash;
}

namespace {

// Each call draws a new random seed, so the placement of keys in buckets cannot be worked out from
// the addresses alone.
base::Blake3 seeded_hasher() {
    std::array<std::uint8_t, 32> seed{};
    base::random_bytes(seed);
    base::Blake3 hasher;
    hasher.update(std::span<const std::uint8_t>(seed));
    return hasher;
}

}  // namespace

// Only a pointer to the clock is kept, so the clock must outlive the cache.
Cache::Cache(std::size_t capacity, std::chrono::nanoseconds ttl, const base::Clock& clock)
    : capacity_(capacity),
      ttl_(ttl),
      clock_(&clock),
      entries_(std::min(capacity, max_reserved_entries), SeededHash{seeded_hasher()}) {}

void Cache::insert(const std::string& key, VideoInfo info) {
    // The empty test keeps erase from being given end() when the capacity is 0. Such a cache still
    // holds the latest entry.
    if (!entries_.empty() && entries_.size() >= capacity_) {
        auto earliest = entries_.begin();
        // A linear search for the oldest insertion; lookups do not renew an entry, so this is not
        // least-recently-used eviction.
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.inserted_at < earliest->second.inserted_at) earliest = it;
        }
        entries_.erase(earliest);
    }
    entries_.insert_or_assign(key, Entry{std::move(info), clock_->now()});
}

std::optional<VideoInfo> Cache::get_fresh(const std::string& key) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    // If the clock stepped back, the entry counts as brand new. An age equal to the ttl is still
    // fresh: with 60 s, an entry of 60 s is returned and one of 61 s is erased.
    const auto age = std::max(clock_->now() - found->second.inserted_at, base::Clock::duration::zero());
    if (age <= ttl_) return found->second.info;
    entries_.erase(found);
    return std::nullopt;
}

// Tries the supporting extractors in list order until one succeeds. Their errors are only logged,
// so the caller sees unsupported both when none fits and when those that fit all failed.
Result<VideoInfo> extract(std::string_view text, const Extractors& extractors) {
    const std::string trimmed = velk_text::trim_space(text);
    auto url = base::Url::parse(trimmed);
    if (!url) return std::unexpected(Error::bad_url(url.error().message));
    for (const auto& extractor : extractors) {
        if (!extractor->supports(*url)) continue;
        auto answer = extractor->extract(*url, text);
        if (answer) return answer;
        base::log::warn(log_target, "[ovro::stream] extractor failed: {}; trying next", answer.error().text());
    }
    return std::unexpected(Error::unsupported());
}

StreamService StreamService::start(std::size_t cache_capacity, std::size_t channel_capacity,
                                   std::chrono::seconds cache_ttl, ServiceSetup setup) {
    auto [sender, receiver] = base::bounded_channel<StreamCmd>(channel_capacity);
    // The reactor is built on the calling thread and then moved into the new one, which alone uses
    // it from there on. The lambda is mutable because run changes the cache and the receiver is
    // moved out.
    std::jthread thread([reactor = Reactor(cache_capacity, cache_ttl, std::move(setup)),
                         receiver = std::move(receiver)]() mutable {
        base::name_this_thread("stream-reactor");
        reactor.run(std::move(receiver));
    });
    return StreamService(std::make_shared<Core>(std::move(thread), std::move(sender)));
}

namespace {

template <class Cmd>
base::Result<VideoInfo> ask(base::Sender<StreamCmd>& commands, std::string_view address) {
    auto [reply, answer] = base::oneshot<Result<VideoInfo>>();
    if (!commands.send(Cmd{std::string(address), std::move(reply)})) return std::unexpected(dropped(reactor_dropped));
    auto result = answer.wait();
    // Two layers are unwrapped: the outer one fails when the reply sender went away unanswered,
    // the inner one holds the extraction's own error.
    if (!result) return std::unexpected(dropped(reply_dropped));
    if (!*result) return std::unexpected(result->error().to_error());
    return std::move(**result);
}

}  // namespace

base::Result<VideoInfo> StreamService::extract(std::string_view address) const {
    return ask<ExtractCmd>(core_->commands, address);
}

base::Result<VideoInfo> StreamService::refresh(std::string_view address) const {
    return ask<RefreshCmd>(core_->commands, address);
}

// Waits for the commands queued before it, then for the reactor's reply. The thread is joined
// later, when the last owner of the Core lets go.
base::Result<void> StreamService::shutdown() const {
    auto [reply, done] = base::oneshot<std::monostate>();
    if (!core_->commands.send(ShutdownCmd{std::move(reply)})) return std::unexpected(dropped(reactor_dropped));
    if (!done.wait()) return std::unexpected(dropped(reply_dropped));
    return {};
}

}  // namespace ovro::stream
