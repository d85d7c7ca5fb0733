/*
 * Runs the live event stream of a signed-in chat session and passes each event on to the receivers
 * in LoopParts. LiveLoop::start puts run on its own thread, run takes events one at a time, and
 * deliver sends out landing jobs, page events and answer pieces. When the stream ends by itself,
 * run asks the client why, and reports a sign-out only if the service refused the session. The
 * process-wide slot holds the current Held, and the two let_go functions empty it.
 */
#include "velk_terminal/velk_chat/account_link/live.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "velk_terminal/velk_chat/chats/chats.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"
#include "velk_terminal/velk_chat/chats/words.hpp"

namespace velk_terminal::velk_chat::account_link::live {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "velk_terminal::velk_chat::account_link::live";

// Every kind is named, so a new kind of event does not go unnoticed here.
struct ChangedChat {
    using Found = std::optional<std::string>;
    // The result has three meanings: a chat's id, an empty string for a change that belongs to no
    // single chat, and nullopt for an event that is not a change for the page.
    Found operator()(const Event::Message& event) const { return event.entry.stream_id; }
    Found operator()(const Event::MessageEdited& event) const { return event.entry.stream_id; }
    Found operator()(const Event::ReadUpTo& event) const { return event.chat_id; }
    Found operator()(const Event::ChatStateChanged& event) const { return event.chat_id; }
    Found operator()(const Event::MessageRedacted& event) const { return event.chat_id; }
    Found operator()(const Event::ChatCreated& event) const { return event.chat.chat_id; }
    Found operator()(const Event::ContactAdded&) const { return std::string(); }
    Found operator()(const Event::ContactRemoved&) const { return std::string(); }
    Found operator()(const Event::Reload&) const { return std::string(); }
    Found operator()(const Event::Blocked&) const { return std::nullopt; }
    Found operator()(const Event::Unblocked&) const { return std::nullopt; }
    Found operator()(const Event::DeviceSignedIn&) const { return std::nullopt; }
    Found operator()(const Event::Typing&) const { return std::nullopt; }
    Found operator()(const Event::AnswerPiece&) const { return std::nullopt; }
};

// A failing receiver must not end the loop: the next event still goes out.
template <class Deliver>
void quietly(std::string_view what, Deliver&& deliver) {
    // These calls run on the loop's thread, where an exception that left the thread's function
    // would end the whole process.
    try {
        deliver();
    } catch (const std::exception& error) {
        base::log::debug(log_target, "{} failed: {}", what, error.what());
    } catch (...) {
        base::log::debug(log_target, "{} failed", what);
    }
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A line stands on its own when drawing it needs no name and no other line:
// a notice names people and a reply quotes the line it answers.
bool stands_alone(const v0::Entry& entry) {
    // Entries that fail this are still announced, but without their text, so the page has to read
    // them itself.
    return entry.body && !entry.redacted && entry.body->kind.notice() == nullptr && entry.body->reply_to == 0 &&
           entry.body->pressed.empty();
}

// Landing jobs are sent first and do not depend on the page's callbacks. After that an event takes
// at most one of the three branches: a change, typing, or an answer piece.
void deliver(LoopParts& parts, const Event& event) {
    // A lander that is gone closed its end; the events still go to the page.
    if (parts.jobs)
        for (auto& job : devices_chat::landing::jobs_of(event, parts.own_id))
            (void)parts.jobs->try_send(std::move(job));
    // Tests whether there is a value, not whether the id is empty, so a Reload with its empty id
    // still reaches the page.
    if (const auto chat_id = changed(event)) {
        if (parts.emit)
            quietly(changed_event, [&] { parts.emit(changed_event, changed_payload(event, parts.own_id, now_ms())); });
    } else if (const auto now = typing(event, parts.own_id)) {
        if (parts.emit) quietly(typing_event, [&] { parts.emit(typing_event, now->to_json()); });
    } else if (const auto* answer = event.get<Event::AnswerPiece>(); answer && parts.piece) {
        quietly("an answer piece", [&] { parts.piece(answer->piece); });
    }
}

// The loop ends on a stop request or when the stream runs out. After a stop there is nothing to
// explain, so nobody is told of a sign-out.
void run(LoopParts& parts, std::stop_token stop) {
    while (const auto event = parts.events.next(stop)) deliver(parts, *event);
    if (stop.stop_requested() || !parts.client) return;
    // The session ends for good only when signed out; ask why it ended.
    const auto welcome = parts.client->welcome();
    // Both an open session and any failure other than a refusal end here with a log line, so a
    // network fault does not sign the person out.
    if (welcome || !refused_session(welcome.error())) {
        base::log::info(log_target, "the events ended: {}",
                        welcome ? std::string("the session is still open") : welcome.error().debug());
        return;
    }
    if (!parts.on_signed_out) return;
    // The callback may drop the Held whose destructor joins this thread.
    try {
        // std::thread copies the callback, so it stays valid after parts is destroyed along with
        // this loop.
        std::thread(parts.on_signed_out).detach();
    } catch (const std::system_error& error) {
        base::log::error(log_target, "the sign-out could not be handled: {}", error.what());
    }
}

}  // namespace

// Pairs the account's position with the last sequence number of each listed chat, so the stream
// can go on from where that list was read. A chat at 12 is entered as 12; if an id appears twice,
// the later entry wins.
morva::client::Resume from_now(std::uint64_t pts, const std::vector<v0::ChatSummary>& chats) {
    morva::client::Resume resume{.pts = pts, .seqs = {}};
    for (const auto& chat : chats) resume.seqs.insert_or_assign(chat.chat_id, chat.last_seq);
    return resume;
}

// The connection's timings are all set here, and open goes through this function, so a change
// applies to every session it starts.
morva::client::Config config(std::vector<std::string> hosts, v0::ClientInfo client, std::string session_token,
                             bool asks_only, morva::client::tls::Trust trust) {
    morva::client::Config config;
    config.hosts = std::move(hosts);
    config.client = std::move(client);
    config.auth.set_session().token = std::move(session_token);
    config.backoff = 200ms;
    config.backoff_cap = 5s;
    config.gap_grace = 1s;
    config.deadline = 10s;
    config.timings = {.handshake_timeout = 10s, .answer_timeout = 15s, .ping_every = 25s};
    config.outbox_width = 32;
    config.asks_only = asks_only;
    config.trust = std::move(trust);
    return config;
}

morva::client::Result<morva::client::Started> open(std::vector<std::string> hosts, v0::ClientInfo client,
                                                   std::string session_token, bool asks_only,
                                                   morva::client::Resume from, morva::client::tls::Trust trust) {
    return Client::start(
        config(std::move(hosts), std::move(client), std::move(session_token), asks_only, std::move(trust)),
        std::move(from));
}

// Only a status sent by the service can say this. Timeouts and lost connections carry no status
// and give false, which run relies on before it reports a sign-out.
bool refused_session(const morva::client::Error& error) {
    const auto* status = error.service_status();
    return status != nullptr && status->code == v0::Status::Code::CODE_UNAUTHENTICATED;
}

std::optional<std::string> changed(const Event& event) { return std::visit(ChangedChat{}, event.value); }

// Always carries chat_id, and adds more only when the page can use it without a further read. A
// read mark at 7 by this account adds "read" with seq 7 and mine true; a plain new message adds
// "line" and "list_line".
nlohmann::ordered_json changed_payload(const Event& event, std::string_view own_id, std::int64_t now_ms) {
    nlohmann::ordered_json payload;
    payload["chat_id"] = changed(event).value_or(std::string());
    if (const auto* read = event.get<Event::ReadUpTo>()) {
        payload["read"] = {{"seq", read->seq}, {"mine", read->member_id == own_id}};
        return payload;
    }
    const auto* message = event.get<Event::Message>();
    if (message == nullptr || !stands_alone(message->entry)) return payload;
    const auto& entry = message->entry;
    // One language for the line and the list's line, as a page's read has.
    const auto language = chats::words::language();
    // Not used by name, but it has to live until the function returns, so that the preview and the
    // line are built under it.
    const chats::words::InLanguage worded(language);
    const auto preview = chats::chats::preview(entry, own_id, {});
    // Without preview text neither line is added, so the page gets both or none.
    if (preview.empty()) return payload;
    // Exactly one entry goes in, and front takes the line made from it. No names are passed along,
    // which is why from is cleared next.
    auto line = chats::messages::lines({entry}, own_id, {}, false, now_ms).front();
    line.from.clear();
    payload["line"] = line;
    // The chat list marks the account's own messages, so the preview is worded as one's own there
    // while the line itself stays as it is.
    payload["list_line"] = line.mine ? chats::words::yours(language, preview) : preview;
    return payload;
}

nlohmann::ordered_json TypingNow::to_json() const {
    nlohmann::ordered_json out;
    out["chat_id"] = chat_id;
    out["member_id"] = member_id;
    return out;
}

std::optional<TypingNow> typing(const Event& event, std::string_view own_id) {
    const auto* typing = event.get<Event::Typing>();
    // The account's own typing is dropped, since its other devices may cause such events too.
    if (typing == nullptr || typing->member_id == own_id) return std::nullopt;
    return TypingNow{typing->chat_id, typing->member_id};
}

LiveLoop LiveLoop::start(LoopParts parts) {
    // The flag is shared between the thread and the handle, so it stays valid for both when the
    // LiveLoop is moved.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // parts moves into the thread, which alone uses it from then on. Destroying the jthread
    // requests a stop and joins, so next must return on a stop request.
    std::jthread thread([parts = std::move(parts), ended](std::stop_token stop) mutable {
        run(parts, stop);
        ended->store(true);
    });
    return LiveLoop(std::move(thread), std::move(ended));
}

// A handle without a flag, such as one that was moved from, has no loop and counts as ended.
bool LiveLoop::ended() const { return !ended_ || ended_->load(); }

// One slot for the whole process, built on first use, which the language makes thread-safe. Take
// its lock before touching held.
HeldSlot& held_slot() {
    static HeldSlot slot;
    return slot;
}

void let_go() {
    // Declared before the locked block so that it outlives the lock. Held's destructor joins the
    // loop's thread, and waiting for that with the lock taken could deadlock if the thread wanted
    // the slot.
    std::shared_ptr<Held> dropped;
    {
        std::lock_guard lock(held_slot().lock);
        dropped = std::move(held_slot().held);
    }
    // `dropped` goes here, outside the lock.
}

// Empties the slot only if it still holds the session with this token, so a late sign-out of an
// old session does not drop a newer one.
void let_go_of(std::string_view session_token) {
    std::shared_ptr<Held> dropped;
    {
        std::lock_guard lock(held_slot().lock);
        // Moving the pointer out leaves the slot empty. The Held itself goes after the lock is
        // released, or later if someone else still shares it.
        if (held_slot().held && held_slot().held->session_token == session_token) dropped = std::move(held_slot().held);
    }
}

}  // namespace velk_terminal::velk_chat::account_link::live
