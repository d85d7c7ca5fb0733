#pragma once
// The relay stand-in's HTTP side: one listener on 127.0.0.1 speaking the
// relay's routes, each request handed to the Relay rules. A long-poll is held
// until a publish moves the profile's event counter past its after_event, or
// its wait (at most `longest_wait`) runs out. The network runs on a thread of
// its own.
//
// For tests, a route can be told to misbehave for every request until told
// otherwise: answer 403 or 500, answer malformed JSON or JSON with a
// repeated key, stall (read the request, then answer nothing until the
// client leaves) or drop (close without answering).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tamsel/standin/relay.hpp"

namespace tamsel::standin {

enum class Route { register_device, membership, publish, pull, wait };
enum class Fault { forbidden, server_error, malformed, duplicate_key, stall, drop };

// "register", "membership", "publish", "pull", "wait"
std::optional<Route> route_from(std::string_view word);
// "403", "500", "malformed", "duplicate-key", "stall", "drop"
std::optional<Fault> fault_from(std::string_view word);

struct ServerOptions {
    std::filesystem::path database{};
    std::uint16_t port = 7900;  // 0: any free port
    RelayOptions relay{};
    std::chrono::seconds longest_wait{300};
    std::uint64_t max_request_bytes = std::uint64_t{256} << 20;
    std::map<Route, Fault> faults{};
};

class Server {
public:
    static base::Result<std::unique_ptr<Server>> start(ServerOptions options);
    ~Server();  // stops the thread and closes every connection
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    std::string address() const;  // "http://127.0.0.1:PORT"

    // Test hooks: the route misbehaves from now on; none restores it.
    void set_fault(Route route, std::optional<Fault> fault);
    // How many long-polls are being held now.
    std::size_t waiting() const;

    struct State;

private:
    explicit Server(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tamsel::standin
