// Three devices of one profile, each with its own data folder (engine
// database, courier.db, file secret store, a vault of one account), synced
// through the relay stand-in on a loopback port by the real driver.

#include "velk_terminal/tamsel/driver.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/uuid.hpp"
#include "drusk/manager.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "korvex/search/service.hpp"
#include "platform/secret_store.hpp"
#include "tamsel/client.hpp"
#include "tamsel/identity/roster.hpp"
#include "tamsel/identity/rotation.hpp"
#include "tamsel/standin/server.hpp"
#include "velk_terminal/tamsel/keychain.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace driver = velk_terminal::tamsel::driver;
namespace keys = tamsel::identity::keys;
namespace roster = tamsel::identity::roster;
namespace rotation = tamsel::identity::rotation;
using driver::FleetDriver;
using tamsel::types::Retention;
using velk_testing::ok;

constexpr std::string_view master = "correct horse battery staple";
drusk::crypto::ByteView bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One device's data folder; its own secret cache, as a process has one.
struct Device {
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    std::string id = base::uuid_v4_simple();
    std::string name;
    driver::FleetConfig config;
    platform::FileSecretStore keychain{temp.path() / "secrets"};
    velk_terminal::tamsel::SecretCache cache;
    std::shared_ptr<velk_terminal::SharedVault> vault;

    Device(std::string name_, std::string server) : name(std::move(name_)) {
        config = {std::move(server), temp.path() / "korvex.db", temp.path() / "courier.db"};
        auto db = ok(korvex::db::open_sync(config.db_path));
        ok(korvex::db::schema::init(db));
        ok(
            db.execute("INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
                       "VALUES (?1, ?2, 'desktop', 'linux', 1, 1, 1)",
                       id, name));
        ok(base::write_file_atomic(korvex::db::device::device_id_file(config.db_path), id + "\n"));
    }

    tamsel::state::CourierState state() {
        return ok(tamsel::state::CourierState::open_with_secrets(
            config.state_path, std::make_unique<velk_terminal::tamsel::KeychainStore>(keychain, cache)));
    }
    std::optional<FleetDriver> open() { return ok(FleetDriver::open_with_state(config, state())); }

    void catalogue(std::string_view file, std::string_view text) {
        auto db = ok(korvex::db::open_sync(config.db_path));
        ok(
            db.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                       "VALUES (?1, ?2, ?1, ?1, ?1, 'document', 5, 'auto_scan')",
                       std::string(file), id));
        ok(
            db.execute("INSERT INTO file_content (file_id, full_text, extraction_type, indexed_at) "
                       "VALUES (?1, ?2, 'txt_read', 5)",
                       std::string(file), std::string(text)));
        ok(
            db.execute("INSERT INTO file_content_fts (rowid, full_text) "
                       "SELECT rowid, full_text FROM file_content WHERE file_id = ?1",
                       std::string(file)));
    }
    std::int64_t files_of(std::string_view device) {
        auto db = ok(korvex::db::open_sync(config.db_path));
        return ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM files WHERE device_id = ?1", std::string(device)))
            .value();
    }
    std::vector<std::string> logins() {
        std::vector<std::string> names;
        for (const auto& entry : ok(*vault->with([](auto& m) { return m.list_logins(); }))) names.push_back(entry.name);
        return names;
    }
};

class FleetDriverTest : public testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        tamsel::standin::ServerOptions options;
        options.database = temp.path() / "relay.db";
        options.port = 0;
        server_ = ok(tamsel::standin::Server::start(std::move(options)));
    }

    Device& device(std::string name) {
        auto& made = *devices_.emplace_back(std::make_unique<Device>(std::move(name), server_->address()));
        auto vault = ok(drusk::manager::VaultManager::open_as(made.temp.path() / "vault.db", made.id,
                                                              {.kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}}));
        if (!recovery_) {
            ok(vault.init(bytes(master)));
            recovery_ = ok(vault.export_recovery_key());
        } else {
            ok(vault.enroll(bytes(master), *recovery_));
        }
        ok(vault.unlock(bytes(master)));
        made.vault = std::make_shared<velk_terminal::SharedVault>(std::move(vault));
        return made;
    }
    // A member: the profile identity stored, then opened (and so enrolled).
    FleetDriver member(Device& device) {
        ok(device.state().save_profile_identity(identity_));
        auto opened = device.open();
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }
    // Another device's client, as its unlink command would use it.
    tamsel::client::TamselClient client_of(Device& device) {
        return tamsel::client::TamselClient(server_->address(), identity_.profile_id(),
                                            ok(device.state().device_key(device.id)));
    }
    std::vector<tamsel::client::Pulled> channel(Device& reader, std::string_view name) {
        return ok(client_of(reader).pull(name, 0));
    }
    // What an unlink does on the relay: revoke, tell the relay, publish the
    // roster, and rotate the key to the devices left.
    void unlink(Device& by, Device& removed, std::uint64_t epoch) {
        auto current = *ok(by.state().load_roster(identity_.profile_id()));
        ok(current.revoke(identity_, removed.id, 2'000'000'000));
        auto client = client_of(by);
        ok(client.put_membership(current.membership_view()));
        const auto sealed = ok(current.seal(identity_.profile_key()));
        ok(client.publish("roster", current.version, Retention::retain, base::byte_span(sealed)));
        std::vector<std::pair<std::string, std::string>> recipients;
        for (const auto* entry : current.active_devices()) recipients.emplace_back(entry->device_id, entry->pubkey_b64);
        const auto rotated = ok(rotation::KeyRotation::rotate(identity_, epoch, recipients));
        ok(client.publish("keys", epoch, Retention::retain,
                          base::byte_span(rotation::write_rotation(rotated.rotation))));
    }

    const keys::ProfileIdentity identity_ = keys::ProfileIdentity::mint();
    std::unique_ptr<tamsel::standin::Server> server_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::optional<std::string> recovery_;
};

TEST_F(FleetDriverTest, OpeningEnrolsOnceAndHealsARemovedDevice) {
    auto& a = device("Desk A");
    EXPECT_FALSE(a.open()) << "no identity: not in a fleet";

    auto first = member(a);
    auto roster_segments = channel(a, "roster");
    ASSERT_EQ(roster_segments.size(), 1u);
    EXPECT_EQ(roster_segments[0].seq, 1u);
    auto stored = *ok(a.state().load_roster(identity_.profile_id()));
    EXPECT_TRUE(stored.is_active(a.id));
    EXPECT_EQ(stored.version, 1u);

    // Already active: no second enrolment.
    EXPECT_TRUE(a.open());
    EXPECT_EQ(channel(a, "roster").size(), 1u);

    auto& b = device("Desk B");
    auto second = member(b);
    EXPECT_EQ(channel(a, "roster").size(), 2u);
    b.catalogue("b-only", "kept");
    {
        auto db = ok(korvex::db::open_sync(b.config.db_path));
        ok(
            db.execute("INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
                       "VALUES (?1, 'A', 'desktop', 'linux', 1, 1, 0)",
                       a.id));
    }
    a.catalogue("a-file", "foreign");
    ok(first.publish_own_partition());
    ok(second.sync_once(0, 0, nullptr));
    EXPECT_EQ(b.files_of(a.id), 1);

    ok(first.sync_once(0, 0, nullptr));
    unlink(a, b, 1);
    EXPECT_FALSE(b.open()) << "removed: healed, no driver";
    EXPECT_EQ(b.files_of(a.id), 0);
    EXPECT_EQ(b.files_of(b.id), 1);
    EXPECT_FALSE(std::filesystem::exists(b.config.state_path));
}

TEST_F(FleetDriverTest, ACatalogueAndALoginReachTheOthersAndARevokedDeviceIsLeftBehind) {
    auto& a = device("Desk A");
    auto& b = device("Desk B");
    auto& c = device("Desk C");
    auto da = member(a);
    auto db = member(b);
    auto dc = member(c);

    a.catalogue("report.txt", "quarterly zebra figures");
    ok(da.publish_own_partition());
    const auto published = channel(a, "catalog." + a.id).size();
    ok(da.publish_own_partition());
    EXPECT_EQ(channel(a, "catalog." + a.id).size(), published) << "unchanged: no second upload";

    auto report = ok(db.sync_once(0, 0, b.vault.get()));
    EXPECT_GE(report.applied, 1u);
    {
        auto [service, ready] = korvex::search::service::SearchService::start(
            {.db_path = b.config.db_path, .translate = false, .now = [] { return std::int64_t{1'797'336'000}; }});
        ok(ready.wait().value());
        const auto found = ok(service.query_with_filters("quarterly", 10, {}));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].origin_device, "Desk A");
    }

    drusk::entries::Login login;
    login.name = "Bank";
    login.username = "ann";
    login.password = "s3cret";
    login.urls = {"https://bank.example"};
    ok(*a.vault->with([&](auto& m) { return m.add_login(login); }));
    ok(da.publish_vault(*a.vault));
    (void)b.vault->with([](auto& m) { m.lock(); });
    report = ok(db.sync_once(report.event, 0, b.vault.get()));
    EXPECT_EQ(report.vaults_deferred, 1u);
    EXPECT_EQ(report.vaults_merged, 0u);
    ok(*b.vault->with([](auto& m) { return m.unlock(bytes(master)); }));
    report = ok(db.sync_once(0, 0, b.vault.get()));
    EXPECT_EQ(report.vaults_merged, 1u);
    EXPECT_EQ(b.logins(), std::vector<std::string>{"Bank"});
    EXPECT_EQ(ok(db.sync_once(0, 0, b.vault.get())).vaults_merged, 0u) << "cursor kept: merged once";

    // A's own channels are never pulled back into A.
    EXPECT_EQ(ok(da.sync_once(0, 0, a.vault.get())).vaults_merged, 0u);

    ok(dc.sync_once(0, 0, c.vault.get()));
    unlink(a, b, 1);
    report = ok(dc.sync_once(0, 0, c.vault.get()));
    EXPECT_TRUE(report.key_rotated);
    EXPECT_EQ(ok(c.state().load_key_epoch(identity_.profile_id())).value().epoch, 1u);
    ok(da.sync_once(0, 0, a.vault.get()));
    a.catalogue("later.txt", "after the rotation");
    ok(da.publish_own_partition());
    ok(dc.sync_once(0, 0, c.vault.get()));
    EXPECT_EQ(c.files_of(a.id), 2);

    EXPECT_FALSE(b.open());
    EXPECT_EQ(b.files_of(a.id), 0);
    EXPECT_FALSE(std::filesystem::exists(b.config.state_path));
}

}  // namespace
