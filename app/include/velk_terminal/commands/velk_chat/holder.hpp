#pragma once
// The one live link of this process for the kept session: opened when a
// command first needs it (or when the session changed), reused after that,
// and let go when the service refuses the session, which also forgets the
// session and tells the page with "velk-chat-signed-out".

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/device_words.hpp"
#include "morva/client/transport.hpp"
#include "morva/v0/frame.morva.hpp"
#include "velk_terminal/velk_chat/account_link/live.hpp"
#include "velk_terminal/velk_chat/account_link/session.hpp"

namespace velk_terminal::commands::velk_chat {

namespace live = velk_terminal::velk_chat::account_link::live;
namespace session = velk_terminal::velk_chat::account_link::session;

inline constexpr std::string_view signed_out_event = "velk-chat-signed-out";
// Both the error of a refused link and the payload of the event it causes.
inline const std::string signed_out_text =
    std::string(base::device_words::this_device_title) + " was signed out of Velk. Scan the code to sign in again.";
inline const std::string not_signed_in_text = std::string(base::device_words::this_device_title) + " is not signed in.";

// What the chat commands reach the service and the page through; it outlives them.
struct Services {
    session::SecretStore& store;
    std::function<std::expected<std::vector<std::string>, std::string>()> hosts;
    morva::proto::v0::ClientInfo client;
    live::Emit emit;
    // Where the account model's answer pieces go; none drops them.
    live::PieceSink piece{};
    morva::client::tls::Trust trust{};  // the public roots; tests hand in their own
    // Started on a thread of its own for each opened link, with a weak
    // reference to it and the jobs its live loop queues; none starts nothing.
    std::function<void(std::weak_ptr<live::Held>, base::Receiver<velk_terminal::velk_chat::devices_chat::landing::Job>,
                       std::stop_token)>
        lander{};
};

// A service error as the chat commands word it: a refused session is the
// signed-out text, anything else the client's own words.
std::string link_error_text(const morva::client::Error& error);

class Holder : public std::enable_shared_from_this<Holder> {
public:
    static std::shared_ptr<Holder> create(Services services);

    // The live link of the kept session, opened first when none is held for
    // its token or the one held has ended: a short probe learns the account and its chats, then the
    // live client starts from now, so past messages are not replayed.
    // Callers wait for one another; the first opens the link.
    std::expected<std::shared_ptr<live::Held>, std::string> held();

    // After the service ended the session opened with `token`: lets its link
    // go and, while that session is still the kept one, forgets it and tells
    // the page. A session replaced by a newer sign-in is left alone.
    void forget_ended(const std::string& token);

    const Services& services() const { return services_; }

private:
    explicit Holder(Services services) : services_(std::move(services)) {}
    std::expected<std::shared_ptr<live::Held>, morva::client::Error> open(const std::vector<std::string>& hosts,
                                                                          const std::string& token);
    void start_lander(const std::shared_ptr<live::Held>& held,
                      base::Receiver<velk_terminal::velk_chat::devices_chat::landing::Job> jobs);

    Services services_;
    // One per opened link; each ends once its link's loop has ended and its
    // queue is worked off. Those that ended are let go at the next opening.
    struct Lander {
        std::shared_ptr<std::atomic<bool>> ended;
        std::jthread thread;
    };
    std::mutex landers_lock_;
    std::vector<Lander> landers_;
};

}  // namespace velk_terminal::commands::velk_chat
