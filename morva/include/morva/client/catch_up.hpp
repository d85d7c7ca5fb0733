#pragma once
// The session's network steps over its ordering state: the catch-up that pages
// the update stream after every connect and after a pts gap (with the chat-list
// reload that follows when the service says the client is too far behind), and
// the hole pass that asks a chat's history when one of its entries has been
// missing for too long. Each step reaches the service only through an Ask, so it
// runs over any connection (or a test's stand-in), and hands events to the
// application with emit, one batch per answer applied.

#include "morva/client/events.hpp"
#include "morva/client/order.hpp"
#include "morva/client/transport.hpp"
#include "morva/v0/chat.morva.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"

#include "base/channel.hpp"
#include "base/clock.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

namespace morva::client {

// One request on the current connection: the answer's arm, or the client Error
// (a Status when the service refused, else what kept the answer from coming).
// It waits for the answer and does not retry: the steps here decide what a
// failure means. The connection's own request operation has this shape.
using Ask = std::function<Result<v0::Response::Kind>(v0::Request::Kind)>;

// What a step works with on one connection.
struct Context {
    Ask ask;
    Ordering& ordering;
    base::Sender<Batch>& batches;
    const base::Clock& clock;  // monotonic: gap clocks and throttle waits
    std::stop_token stop{};    // the session is ending: waits give up, the step ends with Stop
};

// The wait before asking again after `retries` throttled answers in a row: 100 ms
// doubling up to 30 s, but never less than the service asked for.
Duration throttle_delay(std::uint32_t retries, std::uint32_t retry_after_ms);

// Pages the update stream from pts `from` until a page says no more follows. A
// throttled answer is waited out and asked again without limit; any other
// refusal, a transport failure, an unexpected answer, or a page that asks for
// more without moving the stream on ends with Lost. When the service says the
// client is too far behind, the stream jumps: one batch holding Event::Reload,
// then every chat is listed and its delivered seq moved up, as one more batch.
Finished catch_up(std::uint64_t from, Context& context);

// Every chat of the account, following the listing's cursors to the end. A cursor
// that comes back a second time is refused: the listing would never end.
Result<std::vector<v0::ChatSummary>> list_chats(const Ask& ask);

// Per-chat spacing of history asks for holes the service does not fill. The first
// unfilled ask is repeated at the next pass; after that the waits double from
// 1 s up to 60 s, each drawn from the upper half of its range so that chats that
// failed together drift apart. A chat back in order starts again from nothing.
class HoleBackoff {
public:
    explicit HoleBackoff(std::uint64_t seed = std::random_device{}());

    // The wait before the next ask after `unfilled` asks in a row that brought the
    // chat no nearer to in order (1 for the first).
    Duration delay(std::uint32_t unfilled);

    // Forgets chats absent from `holes` (they are in order again or not yet overdue).
    void keep_only(const std::vector<Hole>& holes);
    bool due(const std::string& chat_id, Instant now) const;
    void unfilled(const std::string& chat_id, Instant now);
    void filled(const std::string& chat_id);

private:
    struct Tries {
        std::uint32_t unfilled = 0;
        Instant ask_after{};
    };

    std::mt19937_64 random_;
    std::map<std::string, Tries, std::less<>> chats_;
};

// One hole pass: asks the history of every chat overdue by `gap_grace` (and due
// by `backoff`), in hole order, one after another. A refused ask only postpones
// its chat; a transport failure or an unexpected answer ends the pass with Lost.
Finished fill_holes(Context& context, Duration gap_grace, HoleBackoff& backoff);

}  // namespace morva::client
