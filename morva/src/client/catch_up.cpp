/*
 * Brings the client's state level with the service in two ways: catch_up pages through the update
 * stream from a given pts, and fill_holes asks for history entries missing inside single chats.
 * Both send requests through context.ask, apply the answers to Sync inside context.ordering.with,
 * and pass the resulting events to emit, returning early when emit fails. Throttled update
 * requests are repeated after growing waits, while HoleBackoff spaces out repeated asks for a hole
 * that stays open.
 */
#include "morva/client/catch_up.hpp"

#include "morva/client/answer.hpp"
#include "morva/client/pages.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

namespace morva::client {
namespace {

using namespace std::chrono_literals;
using Code = v0::Status::Code;

constexpr Duration throttle_first = 100ms;
constexpr Duration throttle_cap = 30s;
constexpr std::uint32_t throttle_doublings = 19;  // 100 ms << 19 is far past the cap
constexpr Duration hole_first = 1s;
constexpr Duration hole_cap = 60s;

std::unexpected<Outcome> lost(Error why) { return std::unexpected(Outcome::lost(std::move(why))); }

// Decides which refusals catch_up waits out; with any other error it gives up as lost.
bool is_throttle(const v0::Status& status) {
    return status.code == Code::CODE_RATE_LIMITED || status.code == Code::CODE_UNAVAILABLE;
}

v0::Request::Kind updates_request(std::uint64_t since_pts) {
    v0::Request::Kind request;
    request.set_get_updates(v0::GetUpdates{.since_pts = since_pts, .limit = 0});  // the service's page size
    return request;
}

v0::Request::Kind chats_request(std::string cursor) {
    v0::Request::Kind request;
    request.set_list_chats(v0::ListChats{.cursor = std::move(cursor)});
    return request;
}

v0::Request::Kind history_request(const Hole& hole) {
    v0::Request::Kind request;
    request.set_get_history(v0::GetHistory{.chat_id = hole.chat_id, .before_seq = hole.before_seq, .limit = hole.limit});
    return request;
}

// The stream jumped to `pts`: tell the application, then move every chat up to
// where the service's listing says it stands.
Finished reload(std::uint64_t pts, Context& context) {
    // The position moves before the Reload event goes out, so the event carries the pts that Sync
    // really reached.
    const std::uint64_t reached = context.ordering.with([&](Sync& sync) { return sync.advance_to(pts); });
    if (auto sent = emit({Event{Event::Reload{reached}}}, context.ordering, context.batches, context.stop); !sent) {
        return sent;
    }
    auto chats = list_chats(context.ask);
    if (!chats) return lost(std::move(chats.error()));
    auto events = context.ordering.with([&](Sync& sync) { return sync.reload(*chats, context.clock.now()); });
    return emit(std::move(events), context.ordering, context.batches, context.stop);
}

}  // namespace

// The wait doubles from 100 ms: retries 3 gives 800 ms, 8 gives 25.6 s, and 9 would give 51.2 s
// but is cut to 30 s. Bounding the shift keeps a long run of retries from overflowing. A longer
// retry_after_ms wins, even past the 30 s cap.
Duration throttle_delay(std::uint32_t retries, std::uint32_t retry_after_ms) {
    const Duration doubled = std::min<Duration>(throttle_first * (1LL << std::min(retries, throttle_doublings)), throttle_cap);
    return std::max<Duration>(doubled, std::chrono::milliseconds(retry_after_ms));
}

Finished catch_up(std::uint64_t from, Context& context) {
    std::uint64_t since = from;
    std::uint32_t retries = 0;
    while (true) {
        auto answer = context.ask(updates_request(since));
        if (!answer) {
            const auto* status = answer.error().service_status();
            if (!status || !is_throttle(*status)) return lost(std::move(answer.error()));
            // since has not moved, so the next round repeats the same request. An interrupted
            // sleep ends as a stop, not as lost.
            if (!context.clock.sleep_for(throttle_delay(retries++, status->retry_after_ms), context.stop)) {
                return std::unexpected(Outcome::stop());
            }
            continue;
        }
        if (const auto* jump = answer->difference_too_long()) return reload(jump->pts, context);
        const auto* updates = answer->updates();
        if (!updates) return lost(unexpected("Updates", *answer));

        // A real page ends the run of throttles, so a later one waits from 100 ms again.
        retries = 0;
        // pts is read in the same ordering step that applies the page, so no other step can come
        // between them.
        auto [page, reached] = context.ordering.with([&](Sync& sync) {
            auto applied = sync.page(*updates, context.clock.now());
            return std::pair{std::move(applied), sync.pts()};
        });
        if (auto sent = emit(std::move(page.events), context.ordering, context.batches, context.stop); !sent) {
            return sent;
        }
        if (!page.more) return {};
        // Asking again from the same point would get the same page, back to back, forever.
        if (reached <= since) {
            return lost(Error::protocol("the update stream did not move past pts " + std::to_string(since)));
        }
        since = reached;
    }
}

Result<std::vector<v0::ChatSummary>> list_chats(const Ask& ask) {
    return follow_pages(
        "chat", "Chats", [&](std::string cursor) { return ask(chats_request(std::move(cursor))); },
        [](v0::Response::Kind& answer) { return answer.chats(); }, &v0::Chats::chats);
}

HoleBackoff::HoleBackoff(std::uint64_t seed) : random_(seed) {}

// The first miss costs no wait. After that the ceiling doubles from 1 s and the wait is drawn from
// its upper half: 2 misses give 0.5 to 1 s, 5 give 4 to 8 s, and 8 or more give 30 to 60 s. The
// early return also keeps unfilled - 2 from wrapping around.
Duration HoleBackoff::delay(std::uint32_t unfilled) {
    if (unfilled <= 1) return Duration::zero();
    const std::uint32_t doublings = std::min<std::uint32_t>(unfilled - 2, 6);  // 1 s << 6 passes the cap
    const Duration ceiling = std::min<Duration>(hole_first * (1LL << doublings), hole_cap);
    std::uniform_int_distribution<Duration::rep> draw(ceiling.count() / 2, ceiling.count());
    return Duration(draw(random_));
}

// Drops the count of a chat with no hole in the list, so a later hole there starts without a wait.
void HoleBackoff::keep_only(const std::vector<Hole>& holes) {
    std::erase_if(chats_, [&](const auto& chat) {
        return std::none_of(holes.begin(), holes.end(), [&](const Hole& hole) { return hole.chat_id == chat.first; });
    });
}

// A chat with no recorded miss is due at once.
bool HoleBackoff::due(const std::string& chat_id, Instant now) const {
    const auto found = chats_.find(chat_id);
    return found == chats_.end() || found->second.ask_after <= now;
}

// The count is raised before the delay is drawn, so a chat's first miss is counted as 1 and leaves
// it due immediately.
void HoleBackoff::unfilled(const std::string& chat_id, Instant now) {
    Tries& tries = chats_[chat_id];
    ++tries.unfilled;
    tries.ask_after = now + delay(tries.unfilled);
}

void HoleBackoff::filled(const std::string& chat_id) { chats_.erase(chat_id); }

Finished fill_holes(Context& context, Duration gap_grace, HoleBackoff& backoff) {
    const Instant started = context.clock.now();
    const auto holes = context.ordering.with([&](const Sync& sync) { return sync.holes(started, gap_grace); });
    backoff.keep_only(holes);
    for (const Hole& hole : holes) {
        if (!backoff.due(hole.chat_id, started)) continue;
        auto answer = context.ask(history_request(hole));
        if (!answer) {
            // An error without a service status ends the whole pass; a refusal by the service
            // delays this chat alone and the other holes are still asked for.
            if (!answer.error().service_status()) return lost(std::move(answer.error()));
            backoff.unfilled(hole.chat_id, context.clock.now());  // refused: only postponed
            continue;
        }
        const auto* history = answer->history();
        if (!history) return lost(unexpected("History", *answer));

        bool nearer = false;
        auto events = context.ordering.with([&](Sync& sync) {
            // Copied before fill, which may move seq, so the two can be compared afterwards.
            const std::uint64_t delivered = sync.chat(hole.chat_id)->seq;
            auto released = sync.fill(hole.chat_id, history->entries, context.clock.now());
            const Chat& chat = *sync.chat(hole.chat_id);
            // Progress is a higher seq, nothing left waiting ahead, or a lower first waiting
            // entry. With before_seq 21, getting 16 to 20 while 11 to 15 are still missing leaves
            // seq at 10 but moves the first waiting entry to 16, which clears the backoff.
            nearer = chat.seq > delivered || chat.ahead.empty() || chat.ahead.begin()->first < hole.before_seq;
            return released;
        });
        if (nearer) {
            backoff.filled(hole.chat_id);
        } else {
            backoff.unfilled(hole.chat_id, context.clock.now());
        }
        if (auto sent = emit(std::move(events), context.ordering, context.batches, context.stop); !sent) return sent;
    }
    return {};
}

}  // namespace morva::client
