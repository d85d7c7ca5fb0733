/*
 * Runs FleetStore against a database file in a temporary folder, so the SQL and the column
 * conversions are exercised for real. Rows go in through upsert_peer; where a test needs a state
 * the store does not produce by itself, such as a fixed time, a revoked row or a column of the
 * wrong type, it changes the table with plain SQL on the same connection. The store is then read
 * back to see which rows, values and errors come out. Each test has its own fixture and so starts
 * with its own database.
 */
#include "velk_terminal/commands/fleet_store.hpp"

#include <gtest/gtest.h>

#include "velk_terminal/core/db.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_terminal::commands::fleet_store::FleetStore;
using velk_testing::ok;

// The members build on one another in declaration order: the folder, the database in it, the open
// connection, then the store that works on that connection. Reordering them would hand a later
// member something not yet constructed.
struct TrustedPeerStore : ::testing::Test {
    velk_testing::TempFiles temp;
    velk_terminal::db::AppDatabase app{temp.temp.path() / "velk.db"};
    // The schema has to be set up before the connection is opened for the store, so both steps run
    // inside this one initialiser.
    base::sqlite::Connection db = [this] {
        ok(app.init());
        return ok(app.open());
    }();
    FleetStore store{db};

    // Overwrites the stored time, so that checks on order or on a kept value do not depend on how
    // fast the upserts ran.
    void age(std::string_view fingerprint, std::int64_t added_at) {
        ok(db.execute("UPDATE trusted_peers SET added_at = ?1 WHERE public_key_fingerprint = ?2", added_at,
                      fingerprint));
    }
};

TEST_F(TrustedPeerStore, RePairingKeepsIdAndAddedTimeAndReplacesTheRest) {
    const auto first = ok(store.upsert_peer("Laptop", "pk_ab12...cd34", std::string("10.0.0.2"), std::string("12D3A")));
    EXPECT_EQ(first.trust_state, "active");
    EXPECT_EQ(first.last_seen_at, std::nullopt);
    EXPECT_EQ(first.last_known_ip, "10.0.0.2");
    // 1000 is far from the present time, so reading it back after the second upsert shows that the
    // time was kept and not written anew.
    age("pk_ab12...cd34", 1000);
    // The nulls are deliberate: leaving out the address and the peer id on a second pairing clears
    // the stored ones.
    const auto again = ok(store.upsert_peer("Work laptop", "pk_ab12...cd34", std::nullopt, std::nullopt));
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.added_at, 1000);
    EXPECT_EQ(again.alias, "Work laptop");
    EXPECT_EQ(again.last_known_ip, std::nullopt);
    EXPECT_EQ(again.peer_id, std::nullopt);
    EXPECT_TRUE(again.last_seen_at.has_value());
    // Comparing the dumped text also fixes the order of the keys, and that empty fields appear as
    // null instead of being left out.
    EXPECT_EQ(again.to_json().dump(), nlohmann::ordered_json({{"id", first.id},
                                                              {"alias", "Work laptop"},
                                                              {"fingerprint", "pk_ab12...cd34"},
                                                              {"peer_id", nullptr},
                                                              {"last_known_ip", nullptr},
                                                              {"trust_state", "active"},
                                                              {"added_at", 1000},
                                                              {"last_seen_at", *again.last_seen_at}})
                                          .dump());
}

TEST_F(TrustedPeerStore, OnlyActiveRowsAreListedLatestFirstAndOnlyThoseWithAPeerIdLoaded) {
    ok(store.upsert_peer("Old", "pk_old", std::nullopt, std::string("12D3Old")));
    ok(store.upsert_peer("New", "pk_new", std::nullopt, std::string("12D3New")));
    ok(store.upsert_peer("No id", "pk_noid", std::nullopt, std::nullopt));
    ok(store.upsert_peer("Revoked", "pk_revoked", std::nullopt, std::string("12D3Revoked")));
    age("pk_old", 100);
    age("pk_new", 300);
    age("pk_noid", 200);
    // This row has a peer id and the newest time, so its trust state alone can keep it out of both
    // results.
    ok(db.execute("UPDATE trusted_peers SET trust_state = 'revoked' WHERE public_key_fingerprint = 'pk_revoked'"));

    std::vector<std::string> listed;
    for (const auto& peer : ok(store.list_active())) listed.push_back(peer.alias);
    EXPECT_EQ(listed, (std::vector<std::string>{"New", "No id", "Old"}));
    auto loaded = ok(store.load_active_peer_ids());
    // Sorted here because the order of the loaded pairs is not part of what is checked.
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, (std::vector<std::pair<std::string, std::string>>{{"12D3New", "New"}, {"12D3Old", "Old"}}));
}

TEST_F(TrustedPeerStore, ReconnectAndDeleteAnswerWhatTheRowHolds) {
    ok(store.upsert_peer("Laptop", "pk_laptop", std::nullopt, std::string("12D3Laptop")));
    ok(store.upsert_peer("No id", "pk_noid", std::nullopt, std::nullopt));
    EXPECT_EQ(ok(store.reconnect_lookup("pk_laptop")), (std::pair<std::string, std::string>("12D3Laptop", "Laptop")));
    EXPECT_EQ(ok(store.reconnect_lookup("pk_unknown")), std::nullopt);
    // An active row without a peer id fails the read with the conversion error.
    const auto no_id = store.reconnect_lookup("pk_noid");
    ASSERT_FALSE(no_id.has_value());
    EXPECT_EQ(no_id.error().kind, base::ErrorKind::database);

    EXPECT_EQ(ok(store.delete_by_fingerprint("pk_laptop")), "12D3Laptop");
    // An empty answer covers both a deleted row that had no peer id and a fingerprint with no row,
    // so a caller cannot tell the two apart.
    EXPECT_EQ(ok(store.delete_by_fingerprint("pk_noid")), std::nullopt);
    EXPECT_EQ(ok(store.delete_by_fingerprint("pk_unknown")), std::nullopt);
    EXPECT_TRUE(ok(store.list_active()).empty());
    // Unlike reconnect_lookup, which answers an unknown fingerprint with an empty value, this
    // lookup treats a missing row as an error.
    const auto gone = store.find_by_fingerprint("pk_laptop");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message, "Query returned no rows");
}

TEST_F(TrustedPeerStore, AColumnOfTheWrongTypeFailsTheRead) {
    ok(store.upsert_peer("Laptop", "pk_laptop", std::nullopt, std::string("12D3Laptop")));
    // SQLite accepts the text here, so the mismatch shows up only when a row is converted on
    // reading.
    ok(db.execute("UPDATE trusted_peers SET added_at = 'yesterday'"));
    EXPECT_FALSE(store.list_active().has_value());
    EXPECT_FALSE(store.find_by_fingerprint("pk_laptop").has_value());
}

}  // namespace
