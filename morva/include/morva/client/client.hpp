#pragma once
// A running messaging client: the session thread that keeps the account's one
// connection, the outbox that sends messages, and the network thread they share.
// Every request goes through `request`, which hides a reconnecting session's
// short gaps and the service's "try again later" answers within a deadline per
// call; the typed calls build one request each, check the answer's arm and hand
// back its content. All of them block the calling thread and may be called from
// any number of threads at once.

#include "morva/client/answer.hpp"
#include "morva/client/events.hpp"
#include "morva/client/link.hpp"
#include "morva/client/media.hpp"
#include "morva/client/outbox.hpp"
#include "morva/client/session.hpp"
#include "morva/client/transport.hpp"
#include "morva/v0/chat.morva.hpp"
#include "morva/v0/group.morva.hpp"
#include "morva/v0/people.morva.hpp"
#include "morva/v0/profile.morva.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::client {

// The pause a throttling refusal asks for: its retry_after_ms, at least 100 ms.
std::chrono::milliseconds retry_after(const v0::Status& status);

class Client;

struct Started {
    std::shared_ptr<Client> client;
    Events events;
};

class Client {
public:
    // Starts the network thread, the outbox and the session from `resume`. An
    // empty host list is the one error: "a client needs at least one host".
    static Result<Started> start(Config config, Resume resume);

    // Stops the session, then the outbox (their pending sends yield Closed), then
    // the network thread.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends `kind` on whatever connection the session holds and returns the answer
    // arm (never the error arm). Throttling refusals are asked again after the pause
    // they ask for, and a request whose connection was lost is sent again on the
    // next one, every attempt with the same content, until an answer, a refusal
    // retrying would not change, or the deadline. A signed-out session's error comes
    // back at once.
    Result<v0::Response::Kind> request(v0::Request::Kind kind) const;

    // The typed calls. Paged lists follow the cursor to the end; a cursor that
    // comes back a second time is a protocol error, since the list would never end.
    Result<void> ok(v0::Request::Kind kind) const;
    Result<void> revoke_device(std::string device_id) const;
    Result<void> edit_message(std::string chat_id, std::uint64_t seq, v0::Body body) const;
    Result<std::vector<v0::ChatSummary>> chats() const;
    Result<std::vector<v0::Contact>> contacts() const;
    // Asked at most 100 at a time, as the service takes them; answers in order.
    Result<std::vector<v0::Profile>> profiles(const std::vector<std::string>& account_ids) const;
    Result<v0::Group> get_group(std::string chat_id) const;
    Result<std::string> open_devices_chat() const;
    // The current connection's Welcome, waiting for one within the deadline.
    Result<v0::Welcome> welcome() const;

    // Queues a message for the outbox under a new client_msg_id; never waits.
    outbox::Sending send(std::string chat_id, v0::Body body) const;
    // The same with the caller's client_msg_id, for a message it sent before.
    outbox::Sending send_as(std::string chat_id, v0::Body body, std::string client_msg_id) const;

    // The picture or file of message `seq` of the chat, fetched from the
    // signed address GetMedia answers and checked against `attachment`: its
    // bytes, or an error. An attachment over media::max_bytes is refused
    // before anything is asked.
    Result<std::string> download(std::string chat_id, std::uint64_t seq, const media::Attachment& attachment) const;
    // The same, streamed: each piece handed to `sink` as it comes, hashed on
    // the way (media::fetch_checked); what the sink kept counts only when
    // this ends well.
    Result<void> download_into(std::string chat_id, std::uint64_t seq, const media::Attachment& attachment,
                               const media::Sink& sink) const;
    // Asks StartUpload for `bytes` under a new client_msg_id (asked again on
    // a new connection, it stays the same upload), then PUTs them to the
    // signed address it answers.
    Result<media::Uploaded> upload(std::string bytes, std::string_view mime) const;
    // The same for bytes whose SHA-256 the caller took as it read them.
    Result<media::Uploaded> upload(std::string bytes, std::string_view mime, std::vector<std::uint8_t> sha256) const;

    struct Parts;

private:
    explicit Client(std::unique_ptr<Parts> parts);
    // The Link once it is no longer Connecting, read on the caller's own watcher.
    Result<Link> settled_link(LinkWatcher& watcher, base::Clock::time_point deadline) const;

    std::unique_ptr<Parts> parts_;
};

}  // namespace morva::client
