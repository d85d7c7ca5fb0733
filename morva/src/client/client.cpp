/*
 * Turns blocking calls from plain threads into requests on whichever connection the session
 * currently holds. start builds the shared parts and launches two threads, one serving the
 * io_context and one running the session, which publishes the state of the link. Calls other than
 * sends go through request, which watches that link, sends on the live connection and retries
 * until a deadline; the typed methods build a request and check the kind of answer that comes
 * back. Sends go to the outbox instead, and media bytes travel over a separate HTTP client to an
 * address the service hands out. Teardown order matters, because the session and the outbox both
 * use the io_context.
 */
#include "morva/client/client.hpp"

#include "morva/client/pages.hpp"
#include "morva/proto/ids.hpp"

#include "base/runtime.hpp"
#include "base/uuid.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

namespace morva::client {
namespace {

using namespace std::chrono_literals;
using Code = v0::Status::Code;
namespace net = boost::asio;

constexpr std::chrono::milliseconds shortest_pause = 100ms;
// The service takes at most this many accounts per GetProfiles.
constexpr std::size_t profiles_per_request = 100;

// Called once per operation, before the request enters the retry loop. Calling it inside the loop
// would give each attempt a different id.
std::string new_client_msg_id() { return base::uuid_text(proto::ids::new_id()); }

// The two service codes worth repeating on the same connection; a status with another code ends
// the call.
bool is_throttle(const v0::Status& status) {
    return status.code == Code::CODE_RATE_LIMITED || status.code == Code::CODE_UNAVAILABLE;
}

// What an attempt's failure asks of the call.
enum class Next { give_up, pause, another_connection };

// A service status means the connection works, so it never leads to waiting for another one. A
// timeout is retried on the same connection while that is still open; on a finished one it falls
// through to the last line, as other connection errors do.
Next after_failure(const Error& error, const connection::Connection& connection) {
    if (const auto* status = error.service_status()) return is_throttle(*status) ? Next::pause : Next::give_up;
    if (std::holds_alternative<Error::Store>(error.value)) return Next::give_up;
    if (std::holds_alternative<Error::Timeout>(error.value) && connection.is_open()) return Next::pause;
    return Next::another_connection;
}

// Asks one page of a list whose request carries only a cursor; `arm` sets that request.
template <class List>
auto page_asker(const Client& client, List& (v0::Request::Kind::*arm)(List)) {
    // Holds the client by reference, so the callable must not outlive it; chats and contacts use
    // it up within their own call.
    return [&client, arm](std::string cursor) {
        v0::Request::Kind kind;
        (kind.*arm)(List{.cursor = std::move(cursor)});
        // Each page is a request with a full deadline of its own, so a long list may take longer
        // than one deadline.
        return client.request(std::move(kind));
    };
}

}  // namespace

// The floor keeps a status that names no delay from causing a tight retry loop: 0 gives 100 ms,
// while 250 stays 250 ms.
std::chrono::milliseconds retry_after(const v0::Status& status) {
    return std::max(std::chrono::milliseconds(status.retry_after_ms), shortest_pause);
}

// Lives on the heap and is never moved, since the network thread holds `this` and the connections
// refer to `io`. Members are declared in dependency order: they are built downwards and destroyed
// upwards.
struct Client::Parts {
    explicit Parts(const Config& config)
        : work(net::make_work_guard(io)),
          runner(net::use_service<connection::Runner>(io)),
          network([this] {
              base::name_this_thread("morva-network");
              runner.serve();
          }),
          deadline(config.deadline),
          trust(config.trust),
          media_limits(config.media) {}

    // The loop must still be running while the session and then the outbox shut down, as both were
    // given its executor. Only then is it ended: runner.stop makes serve leave its loop, and
    // io.stop releases a thread blocked inside a handler wait. Without both, joining `network`
    // afterwards could hang.
    ~Parts() {
        session = {};  // asks the session to stop and joins it
        outbox.reset();
        work.reset();
        runner.stop();
        io.stop();
    }

    // First, so that it is destroyed last, after the threads that run it have been joined.
    net::io_context io;
    // Keeps an idle context from running out of work. run_one would then stop it, and the runner
    // takes a stopped context as the end of the loop for good.
    net::executor_work_guard<net::io_context::executor_type> work;
    // A thread that asks runs the loop itself while nobody else does.
    connection::Runner& runner;
    // Starts during construction, before the members below are set, so its body may touch nothing
    // here but `runner`.
    std::jthread network;
    std::chrono::milliseconds deadline;
    tls::Trust trust;
    media::Limits media_limits;
    const base::Clock* clock = &base::system_clock();
    // Empty until start fills it, which happens before a Client exists; the methods therefore
    // dereference it unchecked.
    std::optional<LinkWatcher> link;  // each call reads a copy of its own
    std::unique_ptr<outbox::Outbox> outbox;
    std::jthread session;
};

// Returns once the session thread is launched, without waiting for a connection. A request made
// straight away waits on the link instead.
Result<Started> Client::start(Config config, Resume resume) {
    if (config.hosts.empty()) return std::unexpected(Error::connect("a client needs at least one host"));
    auto parts = std::make_unique<Parts>(config);
    auto [publisher, watcher] = link_watch(*parts->clock);
    auto [batches, events] = open_events(resume);
    parts->link = watcher;
    parts->outbox = std::make_unique<outbox::Outbox>(
        watcher, outbox::Settings{.width = static_cast<std::size_t>(config.outbox_width),
                                  .executor = parts->io.get_executor(),
                                  .clock = parts->clock});
    // `config` is moved from here, so Parts and the outbox settings have to read it earlier.
    SessionParts session{.config = std::move(config),
                         .link = std::move(publisher),
                         .batches = std::move(batches),
                         .ordering = std::make_shared<Ordering>(resume),
                         .executor = parts->io.get_executor(),
                         .clock = parts->clock};
    // Launched last, when the link and the outbox are in place. The lambda is mutable because
    // run_session takes the session parts by move.
    parts->session = std::jthread([session = std::move(session)](std::stop_token stop) mutable {
        base::name_this_thread("morva-session");
        run_session(std::move(session), std::move(stop));
    });
    return Started{std::shared_ptr<Client>(new Client(std::move(parts))), std::move(events)};
}

Client::Client(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Defined here, where Parts is a complete type, as unique_ptr needs to delete it.
Client::~Client() = default;

// One deadline covers all attempts and the waits between them. It is checked between attempts; ask
// itself runs on the connection's own answer timeout. The returned kind is never an error status,
// since ask has already turned that into an Error, but it may be a kind the caller did not expect.
Result<v0::Response::Kind> Client::request(v0::Request::Kind kind) const {
    const base::Clock& clock = *parts_->clock;
    const auto deadline = clock.now() + parts_->deadline;
    LinkWatcher watcher = *parts_->link;
    while (true) {
        // One snapshot per turn, so the state tested and the connection used belong together.
        const Link link = watcher.current();
        // Signed out is final: no later link is waited for.
        if (const auto* out = link.signed_out()) return std::unexpected(out->error);
        if (const auto* connected = link.connected()) {
            const auto& connection = connected->connection;
            // Each attempt sends a copy, so every attempt carries the same client_msg_id.
            auto attempt = connection->ask(kind);
            if (attempt) return std::move(*attempt);
            const Error& error = attempt.error();
            switch (after_failure(error, *connection)) {
                case Next::give_up: return std::unexpected(error);
                case Next::pause: {
                    const auto* status = error.service_status();
                    // A timeout carries no status and so no delay; the next attempt follows at
                    // once.
                    const auto pause = status ? retry_after(*status) : 0ms;
                    // Gives up now rather than sleep past the deadline. With 300 ms left and a
                    // requested pause of 500 ms, the caller gets the service's own error
                    // immediately.
                    if (clock.now() + pause >= deadline) return std::unexpected(status ? error : Error::timeout());
                    clock.sleep_for(pause);
                    continue;
                }
                // Leaves only the inner switch and goes on to wait for the link to change, whereas
                // `continue` above tries the same link again.
                case Next::another_connection: break;
            }
        }
        switch (watcher.changed(deadline)) {
            case LinkWait::changed: continue;
            case LinkWait::closed: return std::unexpected(Error::closed());
            case LinkWait::timeout: return std::unexpected(Error::timeout());
            case LinkWait::stopped: std::unreachable();  // no stop token was passed
        }
    }
}

// Waits out Connecting and returns the first other state, which may be signed out, so callers must
// check for that.
Result<Link> Client::settled_link(LinkWatcher& watcher, base::Clock::time_point deadline) const {
    while (true) {
        Link link = watcher.current();
        if (!std::holds_alternative<Link::Connecting>(link.state)) return link;
        switch (watcher.changed(deadline)) {
            case LinkWait::changed: continue;
            case LinkWait::closed: return std::unexpected(Error::closed());
            case LinkWait::timeout: return std::unexpected(Error::timeout());
            case LinkWait::stopped: std::unreachable();  // no stop token was passed
        }
    }
}

Result<v0::Welcome> Client::welcome() const {
    LinkWatcher watcher = *parts_->link;
    auto link = settled_link(watcher, parts_->clock->now() + parts_->deadline);
    if (!link) return std::unexpected(std::move(link.error()));
    if (const auto* out = link->signed_out()) return std::unexpected(out->error);
    // Dereferenced unchecked because Connecting and signed out have both been ruled out above.
    return link->connected()->welcome;
}

// For requests whose success carries no data. An answer of another kind becomes an error rather
// than passing as success.
Result<void> Client::ok(v0::Request::Kind kind) const {
    auto answer = request(std::move(kind));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->ok()) return std::unexpected(unexpected("Ok", *answer));
    return {};
}

Result<void> Client::revoke_device(std::string device_id) const {
    v0::Request::Kind kind;
    kind.set_revoke_device(v0::RevokeDevice{.device_id = std::move(device_id), .client_msg_id = new_client_msg_id()});
    return ok(std::move(kind));
}

Result<void> Client::edit_message(std::string chat_id, std::uint64_t seq, v0::Body body) const {
    v0::Request::Kind kind;
    kind.set_edit_message(v0::EditMessage{
        .chat_id = std::move(chat_id), .seq = seq, .body = std::move(body), .client_msg_id = new_client_msg_id()});
    return ok(std::move(kind));
}

Result<std::vector<v0::ChatSummary>> Client::chats() const {
    return follow_pages(
        "chat", "Chats", page_asker(*this, &v0::Request::Kind::set_list_chats),
        [](v0::Response::Kind& answer) { return answer.chats(); }, &v0::Chats::chats);
}

Result<std::vector<v0::Contact>> Client::contacts() const {
    return follow_pages(
        "contact", "Contacts", page_asker(*this, &v0::Request::Kind::set_list_contacts),
        [](v0::Response::Kind& answer) { return answer.contacts(); }, &v0::Contacts::contacts);
}

// Asks in batches and joins the results in request order. For 250 accounts the ranges are 0 to
// 100, 100 to 200 and 200 to 250. An empty list still sends one request, and a failed batch
// discards what earlier ones brought.
Result<std::vector<v0::Profile>> Client::profiles(const std::vector<std::string>& account_ids) const {
    std::vector<v0::Profile> all;
    std::size_t from = 0;
    do {
        const std::size_t to = std::min(account_ids.size(), from + profiles_per_request);
        v0::Request::Kind kind;
        kind.set_get_profiles().account_ids.assign(account_ids.begin() + from, account_ids.begin() + to);
        auto answer = request(std::move(kind));
        if (!answer) return std::unexpected(std::move(answer.error()));
        auto* page = answer->profiles();
        if (!page) return std::unexpected(unexpected("Profiles", *answer));
        std::move(page->profiles.begin(), page->profiles.end(), std::back_inserter(all));
        from = to;
    } while (from < account_ids.size());
    return all;
}

Result<v0::Group> Client::get_group(std::string chat_id) const {
    v0::Request::Kind kind;
    kind.set_get_group(v0::GetGroup{.chat_id = std::move(chat_id)});
    auto answer = request(std::move(kind));
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto* group = answer->group();
    if (!group) return std::unexpected(unexpected("Group", *answer));
    return std::move(*group);
}

Result<std::string> Client::open_devices_chat() const {
    v0::Request::Kind kind;
    kind.set_open_devices_chat();
    auto answer = request(std::move(kind));
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto* opened = answer->chat_opened();
    if (!opened) return std::unexpected(unexpected("ChatOpened", *answer));
    return std::move(opened->chat_id);
}

Result<std::string> Client::download(std::string chat_id, std::uint64_t seq,
                                     const media::Attachment& attachment) const {
    // Grown as bytes come, never sized from what the message claims.
    std::string received;
    // This sink never refuses a piece, so a failure comes from the fetch itself; the partial bytes
    // are then dropped.
    auto fetched = download_into(std::move(chat_id), seq, attachment, [&](std::string_view piece) -> base::Result<void> {
        received.append(piece);
        return {};
    });
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return received;
}

Result<void> Client::download_into(std::string chat_id, std::uint64_t seq, const media::Attachment& attachment,
                                   const media::Sink& sink) const {
    // Checked first, so an oversized attachment costs no request.
    if (auto refused = media::too_large(attachment)) return std::unexpected(std::move(*refused));
    v0::Request::Kind kind;
    kind.set_get_media(v0::GetMedia{.chat_id = std::move(chat_id), .seq = seq});
    auto answer = request(std::move(kind));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const auto* address = answer->media_url();
    if (!address) return std::unexpected(unexpected("MediaUrl", *answer));
    auto client = media::http(parts_->trust, parts_->media_limits);
    if (!client) return std::unexpected(std::move(client.error()));
    return media::fetch_checked(*client, address->get_url, attachment, sink);
}

Result<media::Uploaded> Client::upload(std::string bytes, std::string_view mime) const {
    // A separate statement on purpose: argument evaluation order is unspecified, so hashing inside
    // the call could read `bytes` after the move.
    auto sha256 = media::sha256_of(bytes);
    return upload(std::move(bytes), mime, std::move(sha256));
}

// The digest is passed on as given, so the caller must have taken it from these same bytes.
Result<media::Uploaded> Client::upload(std::string bytes, std::string_view mime,
                                       std::vector<std::uint8_t> sha256) const {
    // Reads the size before `bytes` is moved into the put below. The same values are declared to
    // the service and returned to the caller.
    media::Uploaded uploaded{
        .media_id = {}, .mime = media::normal_mime(mime), .bytes = bytes.size(), .sha256 = std::move(sha256)};
    v0::Request::Kind kind;
    kind.set_start_upload(v0::StartUpload{.bytes = uploaded.bytes,
                                          .mime = uploaded.mime,
                                          .sha256 = uploaded.sha256,
                                          .client_msg_id = new_client_msg_id()});
    auto answer = request(std::move(kind));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const auto* upload = answer->upload();
    if (!upload) return std::unexpected(unexpected("Upload", *answer));
    auto client = media::http(parts_->trust, parts_->media_limits);
    if (!client) return std::unexpected(std::move(client.error()));
    if (auto put = media::put(*client, upload->put_url, uploaded.mime, std::move(bytes)); !put)
        return std::unexpected(std::move(put.error()));
    // Set only after the put succeeded, so a returned Uploaded names media whose bytes were
    // delivered.
    uploaded.media_id = upload->media_id;
    return uploaded;
}

outbox::Sending Client::send(std::string chat_id, v0::Body body) const {
    return send_as(std::move(chat_id), std::move(body), new_client_msg_id());
}

// Lets the caller choose the id, for instance to repeat an earlier send under the same one. The
// deadline is fixed at the moment of this call.
outbox::Sending Client::send_as(std::string chat_id, v0::Body body, std::string client_msg_id) const {
    v0::SendMessage message;
    message.chat_id = std::move(chat_id);
    message.body = std::move(body);
    message.client_msg_id = std::move(client_msg_id);
    return parts_->outbox->send(std::move(message), parts_->clock->now() + parts_->deadline);
}

}  // namespace morva::client
