#pragma once
// Model servers the person added: any server with the chat-completions
// interface (a models list under its base address and a streamed
// "/chat/completions"), on this machine or out on the internet.
//
// An address must pass one rule before it is kept or asked: https, or plain
// http to this machine only, stored as origin and path without user, query
// or fragment. Rows live in `model_endpoints` of velk.db; a server's API key
// never does: it is a login in the vault at the server's origin, and the row
// keeps at most that login's id. Calls to added servers never follow a
// redirect, so a key cannot be carried to another host or down to plain http.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/device_words.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/core/shared_vault.hpp"

namespace velk_terminal::commands::socket {

using base::sqlite::Connection;

inline constexpr std::string_view not_an_address = "That is not an address.";
inline const std::string address_rule =
    "A model's address is https, or http on " + std::string(base::device_words::this_device) + ".";
inline constexpr std::string_view model_needed = "Name the model the endpoint should answer with.";
inline constexpr std::string_view vault_unavailable = "The vault is not available.";
inline constexpr std::string_view unlock_to_add = "Unlock the vault first: the key is kept there.";
inline constexpr std::string_view not_own_address = "That address is not the endpoint's own.";
inline constexpr std::string_view key_username = "api-key";
// A line of a streamed answer may not grow past this without a line feed.
inline constexpr std::size_t max_pending_line = std::size_t{1} << 20;

// One added server; `added_at` is stored but not carried.
struct Endpoint {
    std::string id;
    std::string name;
    std::string base_url;  // in checked form
    std::string model;
    std::optional<std::string> key_id;  // the vault login holding its key
    bool operator==(const Endpoint&) const = default;
};

// A server found running on this machine.
struct Found {
    std::string name;
    std::string base_url;
    std::vector<std::string> models;
    nlohmann::ordered_json to_json() const;  // {"name", "base_url", "models"}
};

// The address rule: trimmed, https or http to this machine, kept as origin
// and path with every trailing slash dropped. Errors are the texts to show.
std::expected<std::string, std::string> checked_base(std::string_view text);
// Whether the address's host is "localhost", "127.0.0.1" or "[::1]"; no trimming.
bool is_local(std::string_view address);
// The host as the address writes it ("[::1]" keeps its brackets); "" when unreadable.
std::string host_of(std::string_view address);

// The table, and its late `key_id` column on a table made before it.
base::Result<void> ensure(Connection& connection);
// In the order they were added.
base::Result<std::vector<Endpoint>> endpoints(Connection& connection);
using OpenDb = std::function<base::Result<Connection>()>;
// The listing from a connection of its own; empty on any failure.
std::vector<Endpoint> endpoints_now(const OpenDb& open_db);
// The new row's id.
base::Result<std::string> add(Connection& connection, std::string_view name, std::string_view base_url,
                              std::string_view model, const std::optional<std::string>& key_id,
                              std::uint64_t added_at);
// An id that is not there is no error.
base::Result<void> remove(Connection& connection, std::string_view id);

// The key an endpoint answers with: its own login, else an "api-key" login
// at exactly its origin; none when neither opens. A locked vault gives no
// key for a server on this machine and asks to be unlocked for any other.
std::expected<std::optional<std::string>, std::string> key_for(SharedVault& vault, const Endpoint& endpoint);

// How calls reach added servers. Empty in the application; tests route a
// public name to their loopback server and trust their own authority.
struct Reach {
    std::vector<std::string> connect_to{};
    std::optional<std::filesystem::path> trusted_roots{};
};

// The model ids a server lists, newest "created" first (ties by id), and
// how long its answer's head took. Errors: "no answer" (out of time), "not
// reachable", "the key was refused", "answered <status>", or the client's text.
struct Listed {
    std::vector<std::string> ids;
    std::uint64_t ms = 0;
};
std::expected<Listed, std::string> models_at(std::string_view base_url, const std::optional<std::string>& key,
                                             std::chrono::milliseconds limit, const Reach& reach = {});
// The ids of a models list answer, in that order.
std::vector<std::string> model_ids(const nlohmann::json& answer);

// The server-sent-event lines of one streamed answer: each chunk is added,
// each complete "data:" line read for its content delta or the end marker.
// Partial lines wait for the next chunk, up to max_pending_line.
class Deltas {
public:
    struct Step {
        std::vector<std::string> pieces;
        bool finished = false;
        bool overflowed = false;  // a line grew past the cap: the answer should end
    };
    Step take(std::string_view chunk);

private:
    std::string pending_;
};

// One streamed answer of an added server: every piece, its failure messages
// included, goes to `piece` (text, done). Ends early once `stop` is asked.
void stream(const Endpoint& endpoint, const std::optional<std::string>& key, const std::string& prompt,
            const Reach& reach, const std::function<void(std::string_view text, bool done)>& piece,
            std::stop_token stop);

struct EndpointServices {
    std::shared_ptr<SharedVault> vault;
    std::shared_ptr<AppState> app;  // for the fleet-sync wake after a key is kept
    OpenDb open_db;
    Reach reach{};
    // The servers looked for on this machine, in order.
    std::vector<std::pair<std::string, std::string>> here = {{"LM Studio", "http://127.0.0.1:1234/v1"},
                                                              {"llama.cpp / MLX", "http://127.0.0.1:8080/v1"}};
};

// model_endpoint_add, model_endpoint_remove, model_list, model_servers_here.
base::Result<void> register_endpoint_commands(router::Router& router, EndpointServices services);

}  // namespace velk_terminal::commands::socket
