/*
 * Keeps the trusted peers in the trusted_peers table and turns its rows into TrustedPeer values
 * and JSON. The fingerprint is the key for finding, updating and deleting a peer, while the peer
 * id is optional. Queries for whole peers share one column list and one row reader, map_row; the
 * narrower lookups select only the columns they return. A missing row is an error, an empty value
 * or a plain success depending on the method, so callers must look at which they use.
 */
#include "velk_terminal/commands/fleet_store.hpp"

namespace velk_terminal::commands::fleet {

nlohmann::ordered_json TrustedPeer::to_json() const {
    // The return type is spelled out because null and the value are different types; without it
    // the lambda's two returns would not compile.
    const auto or_null = [](const auto& value) -> nlohmann::ordered_json {
        if (!value) return nullptr;
        return *value;
    };
    return {{"id", id},
            {"alias", alias},
            {"fingerprint", fingerprint},
            {"peer_id", or_null(peer_id)},
            {"last_known_ip", or_null(last_known_ip)},
            {"trust_state", trust_state},
            {"added_at", added_at},
            {"last_seen_at", or_null(last_seen_at)}};
}

}  // namespace velk_terminal::commands::fleet

namespace velk_terminal::commands::fleet_store {
namespace {

// map_row reads these columns by position, so a change of order or number here must be made there
// too. The trailing space lets a WHERE clause follow directly.
constexpr std::string_view select_list =
    "SELECT id, peer_alias, public_key_fingerprint, peer_id, last_known_ip, trust_state, added_at, last_seen_at "
    "FROM trusted_peers ";

std::string select_where(std::string_view rest) { return std::string(select_list) + std::string(rest); }

}  // namespace

// The types follow select_list's order. Only peer_id, last_known_ip and last_seen_at are read as
// optional, so those are the columns where a null is expected.
base::Result<TrustedPeer> map_row(const base::sqlite::Statement& row) {
    auto cells = row.row<std::int64_t, std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                         std::string, std::int64_t, std::optional<std::int64_t>>();
    if (!cells) return base::failed(cells);
    auto& [id, alias, fingerprint, peer_id, last_known_ip, trust_state, added_at, last_seen_at] = *cells;
    return TrustedPeer{id,
                       std::move(alias),
                       std::move(fingerprint),
                       std::move(peer_id),
                       std::move(last_known_ip),
                       std::move(trust_state),
                       added_at,
                       last_seen_at};
}

// Newest first by added_at; rows in any other trust state are left out.
base::Result<std::vector<TrustedPeer>> FleetStore::list_active() {
    std::vector<TrustedPeer> peers;
    auto walked = db_.for_each(select_where("WHERE trust_state = 'active' ORDER BY added_at DESC"),
                               [&peers](const base::sqlite::Statement& row) -> base::Result<void> {
                                   auto peer = map_row(row);
                                   if (!peer) return base::failed(peer);
                                   peers.push_back(std::move(*peer));
                                   return {};
                               });
    if (!walked) return base::failed(walked);
    return peers;
}

// One row per fingerprint: a known one is updated and made active again. Its id and added_at
// survive, being absent from the SET list. The other fields take the new values, nulls included.
// last_seen_at is set on an update only; a first insert leaves it to the table.
base::Result<TrustedPeer> FleetStore::upsert_peer(std::string_view alias, std::string_view fingerprint,
                                                  const std::optional<std::string>& last_known_ip,
                                                  const std::optional<std::string>& peer_id) {
    auto stored = db_.execute(
        "INSERT INTO trusted_peers (peer_alias, public_key_fingerprint, last_known_ip, trust_state, peer_id) "
        "VALUES (?1, ?2, ?3, 'active', ?4) "
        "ON CONFLICT(public_key_fingerprint) DO UPDATE SET peer_alias = excluded.peer_alias, "
        "last_known_ip = excluded.last_known_ip, trust_state = 'active', peer_id = excluded.peer_id, "
        "last_seen_at = CAST(strftime('%s', 'now') AS INTEGER)",
        alias, fingerprint, last_known_ip, peer_id);
    if (!stored) return base::failed(stored);
    // Read back because the caller needs id and added_at, which the insert doesn't supply.
    return find_by_fingerprint(fingerprint);
}

// Looks at the fingerprint alone, so it also finds rows that aren't active.
base::Result<TrustedPeer> FleetStore::find_by_fingerprint(std::string_view fingerprint) {
    std::optional<TrustedPeer> found;
    auto walked = db_.for_each(
        select_where("WHERE public_key_fingerprint = ?1"),
        [&found](const base::sqlite::Statement& row) -> base::Result<void> {
            auto peer = map_row(row);
            if (!peer) return base::failed(peer);
            found = std::move(*peer);
            return {};
        },
        fingerprint);
    if (!walked) return base::failed(walked);
    // No row is an error here, whereas reconnect_lookup reports it as an empty value.
    if (!found) return base::fail(base::ErrorKind::not_found, "Query returned no rows");
    return std::move(*found);
}

// An empty optional means the fingerprint is unknown or its row isn't active; an error means the
// query itself failed. The pair is peer id first, alias second.
base::Result<std::optional<std::pair<std::string, std::string>>> FleetStore::reconnect_lookup(
    std::string_view fingerprint) {
    auto row = db_.query_row<std::string, std::string>(
        "SELECT peer_id, peer_alias FROM trusted_peers WHERE public_key_fingerprint = ?1 AND trust_state = 'active'",
        fingerprint);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<std::pair<std::string, std::string>>{};
    auto& [peer, alias] = **row;
    return std::optional(std::pair(std::move(peer), std::move(alias)));
}

// peer_id is read as a plain string, so the query itself has to leave out rows where it is null.
base::Result<std::vector<std::pair<std::string, std::string>>> FleetStore::load_active_peer_ids() {
    auto rows = db_.query_all<std::string, std::string>(
        "SELECT peer_id, peer_alias FROM trusted_peers WHERE trust_state = 'active' AND peer_id IS NOT NULL");
    if (!rows) return base::failed(rows);
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(rows->size());
    for (auto& [peer, alias] : *rows) pairs.emplace_back(std::move(peer), std::move(alias));
    return pairs;
}

// Returns the deleted peer's id so the caller can clean up memory and network.
base::Result<std::optional<std::string>> FleetStore::delete_by_fingerprint(std::string_view fingerprint) {
    // Must come before the delete, after which the id can no longer be read.
    auto peer = db_.query_row<std::optional<std::string>>(
        "SELECT peer_id FROM trusted_peers WHERE public_key_fingerprint = ?1", fingerprint);
    if (!peer) return base::failed(peer);
    if (auto deleted = db_.execute("DELETE FROM trusted_peers WHERE public_key_fingerprint = ?1", fingerprint);
        !deleted)
        return base::failed(deleted);
    // The outer optional tells whether a row existed, the inner one whether it had a peer id.
    // Either one empty gives the caller an empty result, and deleting an unknown fingerprint
    // succeeds.
    if (!*peer) return std::optional<std::string>{};
    return std::move(**peer);
}

}  // namespace velk_terminal::commands::fleet_store
