/*
 * Hands out one shared link to the chat service for the signed-in account. A request reads the
 * kept session, then reuses the link in the slot if its token matches and its loop still runs;
 * otherwise it opens a new link and stores it there. An opened link carries a live loop for events
 * and, when a lander is supplied, a thread that takes jobs from that loop. A session the service
 * refuses, at opening or later through the loop's callback, is let go of, forgotten from the store
 * and announced through emit.
 */
#include "velk_terminal/commands/velk_chat/holder.hpp"

#include <mutex>

namespace velk_terminal::commands::velk_chat {

std::string link_error_text(const morva::client::Error& error) {
    return live::refused_session(error) ? std::string(signed_out_text) : error.display();
}

// open() calls weak_from_this(), which gives an empty pointer unless a shared_ptr already owns the
// object.
std::shared_ptr<Holder> Holder::create(Services services) {
    return std::shared_ptr<Holder>(new Holder(std::move(services)));
}

std::expected<std::shared_ptr<live::Held>, std::string> Holder::held() {
    auto kept = session::load(services_.store);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (!*kept) return std::unexpected(std::string(not_signed_in_text));
    auto hosts = services_.hosts();
    if (!hosts) return std::unexpected(std::move(hosts.error()));
    const std::string& token = (*kept)->session_token;

    auto& slot = live::held_slot();
    std::shared_ptr<live::Held> old;  // dropped after the lock: that joins its loop
    std::expected<std::shared_ptr<live::Held>, morva::client::Error> opened;
    {
        // The lock stays held while open() runs, so a second caller waits and then shares the new
        // link instead of opening another.
        std::lock_guard lock(slot.lock);
        // A link whose session ended for good is opened again rather than handed out dead.
        if (slot.held && slot.held->session_token == token && !slot.held->loop.ended()) return slot.held;
        // The slot is emptied before opening, so after a failure the next call tries afresh.
        old = std::move(slot.held);
        opened = open(*hosts, token);
        if (opened) slot.held = *opened;
    }
    if (opened) return std::move(*opened);
    if (live::refused_session(opened.error())) forget_ended(token);
    return std::unexpected(link_error_text(opened.error()));
}

std::expected<std::shared_ptr<live::Held>, morva::client::Error> Holder::open(const std::vector<std::string>& hosts,
                                                                              const std::string& token) {
    morva::proto::v0::Welcome welcome;
    std::vector<morva::proto::v0::ChatSummary> chats;
    {
        // This first link only reads the current position and the chats, and is gone at the end of
        // the block; the lasting link below starts from what it read.
        auto probe = live::open(hosts, services_.client, token, true, {}, services_.trust);
        if (!probe) return std::unexpected(std::move(probe.error()));
        auto welcomed = probe->client->welcome();
        if (!welcomed) return std::unexpected(std::move(welcomed.error()));
        welcome = std::move(*welcomed);
        auto listed = probe->client->chats();
        if (!listed) return std::unexpected(std::move(listed.error()));
        chats = std::move(*listed);
    }
    auto started = live::open(hosts, services_.client, token, false, live::from_now(welcome.pts, chats),
                              services_.trust);
    if (!started) return std::unexpected(std::move(started.error()));
    auto held = std::make_shared<live::Held>();
    held->principal_id = welcome.principal_id;
    held->session_token = token;
    held->client = started->client;
    std::optional<base::Sender<velk_terminal::velk_chat::devices_chat::landing::Job>> jobs;
    if (services_.lander) {
        auto [sender, receiver] = base::unbounded_channel<velk_terminal::velk_chat::devices_chat::landing::Job>();
        jobs = std::move(sender);
        start_lander(held, std::move(receiver));
    }
    held->loop = live::LiveLoop::start(
        live::LoopParts{.events = std::move(started->events),
                        .client = started->client,
                        .own_id = welcome.principal_id,
                        .emit = services_.emit,
                        .piece = services_.piece ? services_.piece : [](const morva::proto::v0::AnswerPiece&) {},
                        .on_signed_out =
                            [holder = weak_from_this(), token] {
                                // The slot can keep the loop running after this Holder is gone;
                                // the weak pointer then makes the callback do nothing.
                                if (auto alive = holder.lock()) alive->forget_ended(token);
                            },
                        .jobs = std::move(jobs)});
    return held;
}

void Holder::start_lander(const std::shared_ptr<live::Held>& held,
                          base::Receiver<velk_terminal::velk_chat::devices_chat::landing::Job> jobs) {
    // Declared before the guard, so destroyed after it: a jthread joins in its destructor, and
    // other callers need not wait for that.
    std::vector<Lander> finished;  // joined outside the lock
    std::lock_guard lock(landers_lock_);
    std::erase_if(landers_, [&](Lander& lander) {
        if (!lander.ended->load()) return false;
        finished.push_back(std::move(lander));
        return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The thread gets a weak pointer, so a running lander does not by itself keep the link alive.
    landers_.push_back({ended, std::jthread([lander = services_.lander, link = std::weak_ptr(held),
                                             jobs = std::move(jobs), ended](std::stop_token stop) mutable {
                            lander(std::move(link), std::move(jobs), std::move(stop));
                            // Set last, so a thread found with this flag has nothing left to run
                            // but its own cleanup.
                            ended->store(true);
                        })});
}

void Holder::forget_ended(const std::string& token) {
    live::let_go_of(token);
    // After a new sign-in the store holds another token, and a late report about the old one must
    // not erase it.
    if (!session::is_kept(services_.store, token)) return;
    auto forgotten = session::forget(services_.store);
    if (forgotten && *forgotten) services_.emit(signed_out_event, nlohmann::ordered_json(std::string(signed_out_text)));
}

}  // namespace velk_terminal::commands::velk_chat
