#pragma once
// The trusted peers of velk.db's trusted_peers table, keyed by the peer's
// public-key fingerprint as the interface gives it. "active" is the only
// state ever written; forgetting deletes the row. Errors are the database
// layer's own, a missing row included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velk_terminal::commands::fleet {

// One row as the interface sees it.
struct TrustedPeer {
    std::int64_t id = 0;
    std::string alias;
    std::string fingerprint;
    std::optional<std::string> peer_id;
    std::optional<std::string> last_known_ip;
    std::string trust_state;
    std::int64_t added_at = 0;
    std::optional<std::int64_t> last_seen_at;
    nlohmann::ordered_json to_json() const;  // every key, absent values as null
};

}  // namespace velk_terminal::commands::fleet

namespace velk_terminal::commands::fleet_store {

using fleet::TrustedPeer;

// A row whose columns come as id, alias, fingerprint, peer id, last known
// address, state, added, last seen.
base::Result<TrustedPeer> map_row(const base::sqlite::Statement& row);

// Over one borrowed velk.db connection, for one command.
class FleetStore {
public:
    explicit FleetStore(base::sqlite::Connection& db) : db_(db) {}

    // Latest added first.
    base::Result<std::vector<TrustedPeer>> list_active();
    // Inserts, or re-pairs the fingerprint's row (its id and added time kept,
    // everything else replaced), and reads it back.
    base::Result<TrustedPeer> upsert_peer(std::string_view alias, std::string_view fingerprint,
                                          const std::optional<std::string>& last_known_ip,
                                          const std::optional<std::string>& peer_id);
    base::Result<TrustedPeer> find_by_fingerprint(std::string_view fingerprint);
    // (peer id, alias) of the fingerprint's active row; a null peer id fails the read.
    base::Result<std::optional<std::pair<std::string, std::string>>> reconnect_lookup(std::string_view fingerprint);
    // (peer id, alias) of every active row that has a peer id.
    base::Result<std::vector<std::pair<std::string, std::string>>> load_active_peer_ids();
    // The deleted row's peer id, when it had a row and a peer id.
    base::Result<std::optional<std::string>> delete_by_fingerprint(std::string_view fingerprint);

private:
    base::sqlite::Connection& db_;
};

}  // namespace velk_terminal::commands::fleet_store
