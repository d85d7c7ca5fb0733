#pragma once
// The ordering state of one messaging session. The service numbers the account's
// updates with a pts and each chat's entries with a gap-free seq; pushes can be
// lost, early or repeated. Sync turns what arrives into events that hold every
// update once in pts order and every chat entry once in seq order with nothing
// missing: entries that arrive above a gap are held until the gap is filled (by
// pushes, by history asked for overdue holes, or by a listing that moves the chat
// past them). Everything here is synchronous and never waits; `now` is the
// caller's reading of a monotonic clock.

#include "morva/client/event.hpp"
#include "morva/v0/chat.morva.hpp"
#include "morva/v0/entry.morva.hpp"
#include "morva/v0/update.morva.hpp"

#include "base/clock.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morva::client {

using Instant = base::Clock::time_point;
using Duration = base::Clock::duration;

// An entry received ahead of its turn, with the pts of the update that brought
// it (0 when it came from history).
struct Held {
    v0::Entry entry;
    std::uint64_t pts = 0;
};

struct Chat {
    std::uint64_t seq = 0;                   // last seq delivered, 0 for none
    std::map<std::uint64_t, Held> ahead;     // by seq, so the lowest is found at once
    std::optional<Instant> gap_since;        // set exactly while `ahead` is not empty
};

// Delivers the chat's held entries that are next in turn, appending one
// Event::Message each to `out`, and drops the held ones already delivered. The only
// way entries reach the application. The gap clock starts when the chat first
// holds something and keeps running until it holds nothing, however much of the
// gap is filled meanwhile.
void release(Chat& chat, Instant now, std::vector<Event>& out);

// How many entries lie missing below the lowest held one; 0 when nothing is held.
std::uint64_t missing(const Chat& chat);

// One overdue gap, asked for as one history request.
struct Hole {
    std::string chat_id;
    std::uint64_t before_seq = 0;  // the lowest seq held
    std::uint32_t limit = 0;       // the entries missing below it, at most max_hole_limit

    friend bool operator==(const Hole&, const Hole&) = default;
};

inline constexpr std::uint32_t max_hole_limit = 200;

class Sync {
public:
    // Every chat of `from` delivered up to its seq, nothing held.
    explicit Sync(const Resume& from);

    // Applies one update, whatever its pts: the caller decides which updates are
    // due. The pts counts as applied even when the arm or its payload is absent.
    std::vector<Event> apply(const v0::Update& update, Instant now);

    struct Page {
        std::vector<Event> events;
        bool more = false;
    };
    // Applies the page's updates above the applied pts, in the order given.
    Page page(const v0::Updates& answer, Instant now);

    // Holds a history answer's entries of this chat above its delivered seq and
    // releases what they make deliverable. Entries of other chats are dropped.
    std::vector<Event> fill(std::string_view chat_id, const std::vector<v0::Entry>& entries, Instant now);

    // After a full chat listing: moves each listed chat's delivered seq up to its
    // last_seq and releases what follows. Unlisted chats are left as they are.
    std::vector<Event> reload(const std::vector<v0::ChatSummary>& chats, Instant now);

    // The chats whose gap has lasted at least `grace`, sorted by the bytes of their ids.
    std::vector<Hole> holes(Instant now, Duration grace) const;

    // The resume point: the applied pts, lowered to just below the oldest update
    // whose entry is still held (so a client started from it is sent that update
    // again), and every chat's delivered seq.
    Resume state() const;

    std::uint64_t pts() const { return pts_; }
    // A jump of the stream (never backwards); answers the pts now applied.
    std::uint64_t advance_to(std::uint64_t pts);

    const Chat* chat(std::string_view chat_id) const;

private:
    Chat& chat_of(std::string_view chat_id);
    void hold(Chat& chat, v0::Entry entry, std::uint64_t pts);

    // Chat records are only ever added.
    std::unordered_map<std::string, Chat> chats_;
    std::uint64_t pts_ = 0;
};

// Sync behind the session's ordering lock. with() runs one step under the lock;
// steps never wait, so network requests and hand-overs happen outside it.
class Ordering {
public:
    explicit Ordering(const Resume& from) : sync_(from) {}

    template <class Step>
    decltype(auto) with(Step&& step) {
        const std::lock_guard lock(mutex_);
        return std::forward<Step>(step)(sync_);
    }

private:
    std::mutex mutex_;
    Sync sync_;
};

}  // namespace morva::client
