/*
 * Gives a test a running relay, a freshly minted profile identity and a roster made from it, and
 * builds clients from the relay's current address, that identity and a device key. Enrolling or
 * revoking changes the local roster alone, so the relay learns of it when the test uploads the
 * membership document.
 */
#pragma once
// A relay stand-in on 127.0.0.1 port 0 over a temp database, and devices of
// one test profile that talk to it with the real client.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "tamsel/auth.hpp"
#include "tamsel/client.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/identity/roster.hpp"
#include "tamsel/standin/server.hpp"
#include "velk_testing/support.hpp"

namespace tamsel_testing {

using tamsel::auth::DeviceKey;
using tamsel::client::TamselClient;
namespace roster = tamsel::identity::roster;
namespace keys = tamsel::identity::keys;

class RelayTest : public testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override { start({}); }

    // The old server is destroyed before the new one opens the same file, so a second call is a
    // restart that keeps the stored data but may change the address.
    void start(tamsel::standin::ServerOptions options) {
        server_.reset();
        options.database = temp.path() / "relay.db";
        options.port = 0;
        server_ = velk_testing::ok(tamsel::standin::Server::start(std::move(options)));
    }

    TamselClient client_for(const DeviceKey& key, tamsel::client::Limits limits = {}) const {
        return TamselClient(server_->address(), identity_.profile_id(), key, limits);
    }
    static DeviceKey new_key() { return DeviceKey::generate(base::uuid_v4_simple()); }

    void enroll(const DeviceKey& key) {
        ASSERT_TRUE(roster_.enroll(identity_, key.device_id(), "Desk", "desktop", key.pubkey_b64(),
                                   static_cast<std::int64_t>(roster_.version) + 1));
    }
    void revoke(const DeviceKey& key) {
        ASSERT_TRUE(roster_.revoke(identity_, key.device_id(), static_cast<std::int64_t>(roster_.version) + 1));
    }

    const keys::ProfileIdentity identity_ = keys::ProfileIdentity::mint();
    // Built from identity_, which must therefore stay declared above it.
    roster::Roster roster_ = roster::Roster::make(identity_);
    std::unique_ptr<tamsel::standin::Server> server_;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace tamsel_testing
