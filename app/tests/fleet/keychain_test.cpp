// The fleet's keychain store: the cache rules against a counting keychain,
// strict Base64 items, the failure texts, and opening the courier state over
// the file store and over the real Secret Service.

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/sqlite.hpp"
#include "platform/secret_store.hpp"
#include "tamsel/state.hpp"
#include "velk_terminal/fleet/keychain.hpp"
#include "velk_testing/secret_service.hpp"
#include "velk_testing/support.hpp"

namespace {

using platform::MemorySecretStore;
using velk_terminal::fleet::KeychainStore;
using velk_terminal::fleet::SecretCache;
using velk_testing::ok;
using Bytes = std::vector<std::uint8_t>;
using testing::StartsWith;

constexpr const char* inside_session_flag = "VELK_TEST_INSIDE_FLEET_KEYCHAIN";
constexpr std::string_view service = "velk-fleet";

// The memory keychain, counting the reads that reach it.
class CountingKeychain final : public platform::SecretStore {
public:
    base::Result<std::optional<std::string>> get(std::string_view s, std::string_view a) override {
        ++reads;
        return memory.get(s, a);
    }
    base::Result<void> put(std::string_view s, std::string_view a, std::string_view secret) override {
        return memory.put(s, a, secret);
    }
    base::Result<void> remove(std::string_view s, std::string_view a) override { return memory.remove(s, a); }
    std::string_view kind() const override { return "counting"; }

    MemorySecretStore memory;
    int reads = 0;
};

class KeychainStoreTest : public testing::Test {
protected:
    CountingKeychain keychain_;
    SecretCache cache_;
    KeychainStore store_{keychain_, cache_};
};

TEST_F(KeychainStoreTest, TheCacheAnswersEveryNameItHasSeen) {
    const Bytes blob = {'i', 'd', 0, 1, 0, 2};
    ok(store_.set("tamsel.device_key", blob));
    EXPECT_EQ(keychain_.memory.peek(service, "tamsel.device_key"), base::to_base64(blob));
    EXPECT_EQ(ok(store_.get("tamsel.device_key")), blob) << "zero bytes survive";
    EXPECT_EQ(keychain_.reads, 0);

    EXPECT_EQ(ok(store_.get("tamsel.profile_identity")), std::nullopt);
    ok(keychain_.memory.put(service, "tamsel.profile_identity", "AAEC"));  // made by someone else
    EXPECT_EQ(ok(store_.get("tamsel.profile_identity")), std::nullopt);
    EXPECT_EQ(keychain_.reads, 1);

    ok(store_.remove("tamsel.key_epoch"));
    EXPECT_EQ(ok(store_.get("tamsel.key_epoch")), std::nullopt);
    EXPECT_EQ(keychain_.reads, 1);

    // A refused delete leaves the name absent in this process all the same.
    ok(keychain_.memory.put(service, "tamsel.key_epochs", "AAEC"));
    keychain_.memory.fail(MemorySecretStore::Operation::remove, "the keyring is locked");
    const auto removed = store_.remove("tamsel.key_epochs");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, "Couldn't access platform secure storage: the keyring is locked");
    EXPECT_EQ(ok(store_.get("tamsel.key_epochs")), std::nullopt);
    EXPECT_EQ(keychain_.memory.peek(service, "tamsel.key_epochs"), "AAEC");

    // A refused write leaves the cache as it was.
    keychain_.memory.fail(MemorySecretStore::Operation::put, "no room");
    EXPECT_EQ(store_.set("tamsel.device_key", Bytes{9}).error().message,
              "Couldn't access platform secure storage: no room");
    EXPECT_EQ(ok(store_.get("tamsel.device_key")), blob);
}

TEST_F(KeychainStoreTest, ItemsThatAreNotPaddedBase64FailEveryRead) {
    struct Case {
        std::string name;
        std::string text;
        std::string says;
    };
    for (const auto& [name, text, says] : std::vector<Case>{
             {"unpadded", "AAE", "base64"},
             {"with a star", "AA*=", "base64"},
             {"stray bits", "AAF=", "base64"},
             {"not UTF-8", "\xff\xfe", "Data is not UTF-8 encoded"},
         }) {
        ok(keychain_.memory.put(service, name, text));
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto read = store_.get(name);
            ASSERT_FALSE(read) << name;
            EXPECT_THAT(read.error().message, testing::HasSubstr(says)) << name;
        }
        EXPECT_EQ(keychain_.memory.peek(service, name), text) << "a bad item is left as it is";
    }
    EXPECT_EQ(keychain_.reads, 8) << "nothing failed is cached";
}

TEST_F(KeychainStoreTest, AFailedReadIsAskedAgainAndAnEmptyNameIsRefused) {
    keychain_.memory.fail(MemorySecretStore::Operation::get, "no session bus");
    EXPECT_EQ(store_.get("tamsel.device_key").error().message,
              "Couldn't access platform secure storage: no session bus");
    keychain_.memory.clear_faults();
    EXPECT_EQ(ok(store_.get("tamsel.device_key")), std::nullopt);
    EXPECT_EQ(keychain_.reads, 2);

    for (const auto& error : {store_.get("").error(), store_.set("", Bytes{1}).error(), store_.remove("").error()})
        EXPECT_EQ(error.message, "Attribute account is invalid: empty");
    EXPECT_EQ(keychain_.memory.size(), 0u);
}

TEST(KeychainStateTest, OpeningOverTheFileStoreMovesTheFilesOwnKey) {
    auto temp = ok(base::PrivateTempDir::create());
    platform::FileSecretStore files(temp.path() / "secrets");
    const auto path = temp.path() / "courier.db";
    SecretCache first_run;
    {
        auto state = ok(
            tamsel::state::CourierState::open_with_secrets(path, std::make_unique<KeychainStore>(files, first_run)));
        auto db = ok(base::sqlite::Connection::open(path));
        ok(db.execute("INSERT INTO device_key (id, device_id, secret) VALUES (1, 'legacy', ?1)", Bytes(32, 5)));
    }
    SecretCache second_run;
    auto state =
        ok(tamsel::state::CourierState::open_with_secrets(path, std::make_unique<KeychainStore>(files, second_run)));
    EXPECT_EQ(ok(files.get(service, "tamsel.device_key")),
              base::to_base64(tamsel::state::make_blob("legacy", Bytes(32, 5))));
    EXPECT_EQ(ok(state.device_key("ignored")).device_id(), "legacy");
    auto db = ok(base::sqlite::Connection::open(path));
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT count(*) FROM device_key")), 0);

    // The next run reads the key back from the files.
    SecretCache third_run;
    KeychainStore again(files, third_run);
    EXPECT_EQ(ok(again.get("tamsel.device_key")), tamsel::state::make_blob("legacy", Bytes(32, 5)));
}

TEST(KeychainStateTest, OnTheSecretServiceInsideAPrivateSession) {
    if (const auto missing = velk_testing::secret_service::missing_tools()) SKIP_WITHOUT_SETUP(*missing);
    const auto session = velk_testing::secret_service::run_inside("FleetKeychainSession.*", inside_session_flag);
    EXPECT_TRUE(session.output.success()) << session.output.stdout_data << session.output.stderr_data;
    EXPECT_NE(session.output.stdout_data.find("[  PASSED  ] 1 test"), std::string::npos) << session.output.stdout_data;
}

TEST(FleetKeychainSession, KeepsSecretsInTheSecretService) {
    if (std::getenv(inside_session_flag) == nullptr)
        GTEST_SKIP() << "runs inside the session KeychainStateTest.OnTheSecretServiceInsideAPrivateSession starts";
    auto keychain = ok(platform::LibsecretStore::connect());
    auto temp = ok(base::PrivateTempDir::create());
    SecretCache cache;
    auto state = ok(tamsel::state::CourierState::open_with_secrets(
        temp.path() / "courier.db", std::make_unique<KeychainStore>(*keychain, cache)));
    const auto key = ok(state.device_key("0123456789abcdef0123456789abcdef"));
    const auto text = ok(keychain->get(service, "tamsel.device_key"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, base::to_base64(tamsel::state::make_blob(key.device_id(), key.secret())));
    SecretCache fresh;
    KeychainStore reread(*keychain, fresh);
    EXPECT_EQ(ok(reread.get("tamsel.device_key")), tamsel::state::make_blob(key.device_id(), key.secret()));
    ok(reread.remove("tamsel.device_key"));
    EXPECT_EQ(ok(keychain->get(service, "tamsel.device_key")), std::nullopt);
}

}  // namespace
