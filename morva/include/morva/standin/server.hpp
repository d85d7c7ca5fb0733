#pragma once
// The stand-in's WebSocket server: 127.0.0.1 only, path-agnostic, one Frame
// per binary message, run on a network thread of its own. In test mode a
// Script scripts it from the test's own code, never from the wire.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "morva/standin/service.hpp"
#include "morva/standin/storage.hpp"
#include "morva/v0/frame.morva.hpp"

namespace morva::standin {

struct ServerOptions {
    std::filesystem::path database{};
    std::uint16_t port = 8081;  // 0: any free port
    std::uint16_t storage_port = 0;  // of the object storage; 0: any free port
    ServiceOptions service;
    // How long a new connection may take to upgrade, and then again to send
    // its Hello; past either it is closed. Until its Hello is answered it is
    // one of the listener's capped unproven connections.
    std::chrono::milliseconds hello_deadline{10'000};
    // Keep every decoded frame for received(); off, nothing is kept, as a
    // server that runs for days must not.
    bool record_frames = false;
};

// What a scripted request gets in place of the service's answer.
struct Scripted {
    std::optional<proto::v0::Response> answer{};  // none with `silent` false: the service's own answer
    std::chrono::milliseconds delay{0};
    bool silent = false;  // never answered
};

class Server {
public:
    static base::Result<std::unique_ptr<Server>> start(ServerOptions options);
    ~Server();  // stops the thread and closes every connection

    std::uint16_t port() const;
    // The object storage beside the service; tests arm it directly.
    Storage& storage();

    // Test-mode scripting; each call returns once the network thread has done it.
    // The next request of this kind, on any connection, is answered as scripted;
    // scripts of one kind queue up, each taken by one request in turn.
    void arm(proto::v0::Request::Kind::Case kind, Scripted scripted);
    void drop_connections();
    void send_reconnect(std::uint32_t after_ms);
    // The next connection's first frame from the service is bytes that do not decode.
    void garble_next_welcome();
    void push(const std::string& account_id, const proto::v0::Push& push);
    // Every frame received so far, in order of arrival; empty unless the
    // options asked for them to be recorded.
    std::vector<proto::v0::Frame> received();
    // The requests among the frames received from index `from` on, without
    // the update polls: what a load asked.
    std::vector<proto::v0::Request::Kind> requests_since(std::size_t from);

    struct State;

private:
    explicit Server(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace morva::standin
