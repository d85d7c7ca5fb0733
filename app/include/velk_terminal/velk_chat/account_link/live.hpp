#pragma once
// The live link to the messaging service: the signed-in account's running
// client, and the loop that turns its events into the page's notices.
//
// The page is told which chat changed ("velk-chat-changed" {chat_id, ...}, an
// empty id for a change to the lists around the chats), with what arrived when
// it can draw that as it is, and who is typing ("velk-chat-typing" {chat_id,
// member_id}); it asks for the rest itself.
// The process holds at most one link, in the held slot. Dropping the last
// reference to a Held stops its loop and joins it, so only threads other than
// the loop's own may drop one; the loop therefore holds no Held, and runs the
// signed-out callback (which takes the slot) on a thread of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "morva/client/client.hpp"
#include "morva/client/event.hpp"
#include "morva/client/events.hpp"
#include "morva/client/transport.hpp"
#include "morva/v0/ask.morva.hpp"
#include "morva/v0/chat.morva.hpp"
#include "morva/v0/frame.morva.hpp"
#include "velk_terminal/velk_chat/devices_chat/landing.hpp"

namespace velk_terminal::velk_chat::account_link::live {

namespace v0 = morva::proto::v0;
using morva::client::Client;
using morva::client::Event;

inline constexpr std::string_view changed_event = "velk-chat-changed";
inline constexpr std::string_view typing_event = "velk-chat-typing";

// Where a client starts when the account's past is already shown: the stream
// at `pts` and every listed chat at its last seq (a chat listed twice: the later).
morva::client::Resume from_now(std::uint64_t pts, const std::vector<v0::ChatSummary>& chats);

// The account's client on `hosts` with the application's timings: reconnects
// from 200 ms up to 5 s apart, 1 s of grace for a chat's gap, 10 s per request,
// handshake 10 s, answers 15 s, a ping every 25 s, 32 sends at once.
morva::client::Config config(std::vector<std::string> hosts, v0::ClientInfo client, std::string session_token,
                             bool asks_only, morva::client::tls::Trust trust = {});
// Starts that client from `from`.
morva::client::Result<morva::client::Started> open(std::vector<std::string> hosts, v0::ClientInfo client,
                                                   std::string session_token, bool asks_only,
                                                   morva::client::Resume from, morva::client::tls::Trust trust = {});

// The service refused the session (UNAUTHENTICATED): this device is signed out.
bool refused_session(const morva::client::Error& error);

// The chat an event changed: its id, "" for the account's lists (contacts, a
// jump of the stream), none for events that change no chat.
std::optional<std::string> changed(const Event& event);

// The "velk-chat-changed" payload for an event that changed a chat: its
// "chat_id"; for a read mark also "read" {seq, mine}; for a new line that
// stands alone (neither a notice, which names people, nor a reply, which quotes
// another line) also "line", as the messages command gives it, and
// "list_line", the chat list's one line for it outside a group. The loop knows
// no names, so the line's "from" is empty: a view that shows who spoke asks.
nlohmann::ordered_json changed_payload(const Event& event, std::string_view own_id, std::int64_t now_ms);

struct TypingNow {
    std::string chat_id;
    std::string member_id;

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const TypingNow&, const TypingNow&) = default;
};

// Someone other than `own_id` typing.
std::optional<TypingNow> typing(const Event& event, std::string_view own_id);

using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
using PieceSink = std::function<void(const v0::AnswerPiece&)>;
using SignedOut = std::function<void()>;

struct LoopParts {
    morva::client::Events events;
    std::shared_ptr<Client> client;
    std::string own_id;  // the account's principal id
    Emit emit;
    PieceSink piece;
    SignedOut on_signed_out;
    // Where each event's lander jobs go, in the order they are worked; none: nowhere.
    std::optional<base::Sender<devices_chat::landing::Job>> jobs{};
};

// One thread reading a client's events in order: each event's lander jobs
// are queued (never waiting: the channel is unbounded), each change and typing
// notice is emitted (an emit that throws is ignored), answer pieces go to the
// sink. When the events end, a session the service refused as unauthenticated
// runs on_signed_out once, on a detached thread; any other end is quiet. A stop
// request ends the loop at once, without that check.
class LiveLoop {
public:
    LiveLoop() = default;  // not running
    static LiveLoop start(LoopParts parts);

    // Moving onto a running loop, and destroying one, stop it and join it.
    LiveLoop(LiveLoop&&) noexcept = default;
    LiveLoop& operator=(LiveLoop&&) noexcept = default;

    // True once the events ended (the client's session is over for good), or when never started.
    bool ended() const;

private:
    LiveLoop(std::jthread thread, std::shared_ptr<std::atomic<bool>> ended)
        : thread_(std::move(thread)), ended_(std::move(ended)) {}

    std::jthread thread_;
    std::shared_ptr<std::atomic<bool>> ended_;  // set by the loop's thread as it finishes
};

// The process's link. Members go in reverse order, so the loop is stopped and
// joined before the client goes.
struct Held {
    std::string principal_id;
    std::string session_token;
    std::shared_ptr<Client> client;
    LiveLoop loop;
};

struct HeldSlot {
    std::mutex lock;
    std::shared_ptr<Held> held;
};

HeldSlot& held_slot();

// Empties the slot; what it held is dropped after the lock is released, since
// dropping it joins the loop.
void let_go();
// The same, only when the held link was opened with `session_token`.
void let_go_of(std::string_view session_token);

}  // namespace velk_terminal::velk_chat::account_link::live
