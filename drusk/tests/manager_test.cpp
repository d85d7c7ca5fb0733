#include "drusk/manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "drusk/biometric.hpp"
#include "vault_testing.hpp"

namespace drusk::manager {
namespace {

using base::byte_span;
using drusk::testing::error_of;
using drusk::testing::ok;
using vault::VaultErrorKind;

const crypto::KdfParams small{.m_kib = 8, .t_cost = 1, .p_lanes = 1};
constexpr std::string_view master_password = "correct horse battery staple";
constexpr std::int64_t start = 1'800'000'000;
constexpr std::uint64_t no_idle_limit = std::numeric_limits<std::uint64_t>::max();

Login login_named(std::string name, std::string url) {
    Login login;
    login.name = std::move(name);
    login.username = "ada";
    login.password = "s3cret";
    login.urls = {std::move(url)};
    return login;
}

class VaultManagerTest : public ::testing::Test {
protected:
    Options options() {
        return Options{.clock = [this] { return now_; }, .kdf = small};
    }
    void at(std::int64_t offset) { now_ = start + offset; }
    void unlock_now() { ok(manager_.unlock(byte_span(master_password))); }

    std::int64_t now_ = start;
    VaultManager manager_ = [this] {
        VaultManager made = ok(VaultManager::open_in_memory(options()));
        ok(made.init(byte_span(master_password)));
        return made;
    }();
};

TEST_F(VaultManagerTest, EveryGuardedOperationAnswersLockedWithoutASession) {
    manager_.lock();
    const crypto::SecretKey key = crypto::keys::generate_biometric_key();
    const std::vector<std::pair<std::string, std::function<VaultErrorKind()>>> operations = {
        {"add_login", [&] { return error_of(manager_.add_login(login_named("a", "https://a.example"))); }},
        {"get_login", [&] { return error_of(manager_.get_login("id")); }},
        {"update_login", [&] { return error_of(manager_.update_login("id", login_named("a", "https://a.example"))); }},
        {"delete_login", [&] { return error_of(manager_.delete_login("id")); }},
        {"list_logins", [&] { return error_of(manager_.list_logins()); }},
        {"match_origin", [&] { return error_of(manager_.match_origin("https://a.example")); }},
        {"save_login", [&] { return error_of(manager_.save_login("https://a.example", "ada", "pw", {})); }},
        {"entry_history", [&] { return error_of(manager_.entry_history("id")); }},
        {"restore_history", [&] { return error_of(manager_.restore_history("id", "h")); }},
        {"export_recovery_key", [&] { return error_of(manager_.export_recovery_key()); }},
        {"arm_auto_lock", [&] { return error_of(manager_.arm_auto_lock(60, now_)); }},
        {"arm_max_lifetime", [&] { return error_of(manager_.arm_max_lifetime(60)); }},
        {"reprove", [&] { return error_of(manager_.reprove(byte_span(master_password))); }},
        {"enroll_biometric", [&] { return error_of(manager_.enroll_biometric(key.bytes())); }},
        {"disenroll_biometric", [&] { return error_of(manager_.disenroll_biometric()); }},
        {"import_logins",
         [&] { return error_of(manager_.import_logins({login_named("a", "https://a.example")}, true)); }},
        {"audit", [&] { return error_of(manager_.audit(now_)); }},
        {"verify", [&] { return error_of(manager_.verify()); }},
        {"migrate_to",
         [&] { return error_of(manager_.migrate_to("/nonexistent/copy.db", byte_span(master_password))); }},
    };
    for (const auto& [name, call] : operations) {
        EXPECT_EQ(call(), VaultErrorKind::locked) << name;
    }
    EXPECT_EQ(manager_.get_login("id").error().text(), "session is locked");
    manager_.touch(now_);
    manager_.lock();
    EXPECT_FALSE(manager_.is_unlocked());
    EXPECT_FALSE(manager_.authenticated_within(300));
    EXPECT_FALSE(manager_.enforce_auto_lock(now_));
    EXPECT_EQ(manager_.last_proof(), std::nullopt);
    EXPECT_TRUE(ok(manager_.is_initialized()));
}

TEST_F(VaultManagerTest, SessionExpiresExactlyAtItsIdleAndLifetimeLimits) {
    struct Case {
        std::string what;
        std::uint64_t idle_limit;  // armed at the start
        std::int64_t touched_at;   // 0: never touched
        std::int64_t checked_at;
        bool unlocked;
    };
    const Case cases[] = {
        {"idle one second short", 900, 0, 899, true},
        {"idle reached", 900, 0, 900, false},
        {"touch moves the idle window", 900, 800, 1'699, true},
        {"lifetime one second short", no_idle_limit, 43'198, 43'199, true},
        {"lifetime reached though just touched", no_idle_limit, 43'199, 43'200, false},
        {"clock gone back", 900, 0, -1, false},
    };
    for (const Case& c : cases) {
        at(0);
        unlock_now();
        ok(manager_.arm_auto_lock(c.idle_limit, now_));
        if (c.touched_at != 0) {
            at(c.touched_at);
            manager_.touch(now_);
        }
        at(c.checked_at);
        EXPECT_EQ(manager_.is_unlocked(), c.unlocked) << c.what;
        EXPECT_EQ(manager_.list_logins().has_value(), c.unlocked) << c.what;
    }
}

TEST_F(VaultManagerTest, ArmedLimitsApplyToTheNextPassAndResetOnUnlock) {
    ok(manager_.arm_auto_lock(0, now_));
    EXPECT_EQ(error_of(manager_.list_logins()), VaultErrorKind::locked);

    unlock_now();
    ok(manager_.arm_max_lifetime(10));
    at(10);
    EXPECT_FALSE(manager_.is_unlocked());

    // A new session gets 900 / 43,200 whatever the previous one was armed with.
    unlock_now();
    ok(manager_.arm_auto_lock(5, now_));
    ok(manager_.arm_max_lifetime(5));
    unlock_now();
    at(10 + 899);
    EXPECT_TRUE(manager_.is_unlocked());
}

TEST_F(VaultManagerTest, EnforceAutoLockUsesTheCallersTime) {
    struct Case {
        std::string what;
        std::int64_t enforced_at;
        bool locks;
    };
    const Case cases[] = {
        {"within limits", 899, false},
        {"idle limit reached", 900, true},
        {"time before the last activity", -1, true},
    };
    for (const Case& c : cases) {
        at(0);
        unlock_now();
        EXPECT_EQ(manager_.enforce_auto_lock(start + c.enforced_at), c.locks) << c.what;
        EXPECT_EQ(manager_.is_unlocked(), !c.locks) << c.what;
    }
}

TEST_F(VaultManagerTest, StepUpWindowCountsFromTheLastProof) {
    EXPECT_TRUE(manager_.authenticated_within(300));
    EXPECT_TRUE(manager_.authenticated_within(1));
    EXPECT_FALSE(manager_.authenticated_within(0));
    at(299);
    manager_.touch(now_);
    EXPECT_TRUE(manager_.authenticated_within(300));
    at(300);
    EXPECT_FALSE(manager_.authenticated_within(300));
    EXPECT_TRUE(manager_.is_unlocked());  // the session itself lives on

    ok(manager_.reprove(byte_span(master_password)));
    EXPECT_TRUE(manager_.authenticated_within(300));
    EXPECT_EQ(manager_.last_proof(), (Proof{start + 300, ProofKind::password}));

    // The lifetime window restarted with the proof.
    ok(manager_.arm_auto_lock(no_idle_limit, now_));
    at(300 + 43'199);
    EXPECT_TRUE(manager_.is_unlocked());
}

TEST_F(VaultManagerTest, FailedProofsLeaveTheSessionAsItWas) {
    at(100);
    EXPECT_EQ(error_of(manager_.reprove(byte_span("wrong password"))), VaultErrorKind::wrong_password);
    EXPECT_EQ(manager_.last_proof(), (Proof{start, ProofKind::password}));

    EXPECT_EQ(error_of(manager_.unlock(byte_span("wrong password"))), VaultErrorKind::wrong_password);
    EXPECT_EQ(manager_.last_proof(), (Proof{start, ProofKind::password}));

    manager_.lock();
    EXPECT_EQ(error_of(manager_.unlock(byte_span("wrong password"))), VaultErrorKind::wrong_password);
    EXPECT_FALSE(manager_.is_unlocked());
}

TEST_F(VaultManagerTest, ChangingThePasswordNeedsNoSessionAndKeepsOne) {
    constexpr std::string_view next = "another long passphrase entirely";
    ok(manager_.change_master_password(byte_span(master_password), byte_span(next)));
    EXPECT_TRUE(manager_.is_unlocked());
    manager_.lock();
    ok(manager_.change_master_password(byte_span(next), byte_span(master_password)));
    EXPECT_FALSE(manager_.is_unlocked());
    unlock_now();
}

TEST_F(VaultManagerTest, RecoveryKeyResetsThePasswordAndUnlocks) {
    const std::string recovery = ok(manager_.export_recovery_key());
    manager_.lock();
    constexpr std::string_view next = "another long passphrase entirely";
    ok(manager_.reset_master_password(recovery, byte_span(next)));
    EXPECT_EQ(manager_.last_proof(), (Proof{start, ProofKind::recovery_key}));
    EXPECT_EQ(error_of(manager_.unlock(byte_span(master_password))), VaultErrorKind::wrong_password);
    ok(manager_.unlock(byte_span(next)));
}

TEST_F(VaultManagerTest, BiometricProofsUseTheManagersClock) {
    const crypto::SecretKey key = crypto::keys::generate_biometric_key();
    ok(manager_.enroll_biometric(key.bytes()));
    EXPECT_TRUE(ok(manager_.has_biometric()));

    at(60);
    ok(manager_.reprove_with_biometric(key.bytes()));
    EXPECT_EQ(manager_.last_proof(), (Proof{start + 60, ProofKind::biometric}));

    manager_.lock();
    at(1'209'599);
    ok(manager_.unlock_with_biometric(key.bytes()));
    EXPECT_EQ(manager_.last_proof(), (Proof{start + 1'209'599, ProofKind::biometric}));

    manager_.lock();
    at(1'209'600);
    EXPECT_EQ(error_of(manager_.unlock_with_biometric(key.bytes())), VaultErrorKind::biometric_expired);
    EXPECT_FALSE(ok(manager_.has_biometric()));
}

TEST_F(VaultManagerTest, SaveLoginAddsOnceForEachOriginAndUsername) {
    const SaveOutcome first = ok(manager_.save_login(" https://shop.example/login ", " ada ", " pw ", {}));
    const auto* added = std::get_if<Added>(&first);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->name, "shop.example");
    const Login stored = ok(manager_.get_login(added->id));
    EXPECT_EQ(stored.username, "ada");
    EXPECT_EQ(stored.password, " pw ");  // exactly as typed
    EXPECT_EQ(stored.urls, std::vector<std::string>{"https://shop.example/login"});

    const SaveOutcome again = ok(manager_.save_login("https://shop.example/account", "ada", "other", "Shop"));
    const auto* held = std::get_if<AlreadyHeld>(&again);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->match.entry.id, added->id);
    EXPECT_EQ(held->match.kind, entries::MatchKind::exact);

    const SaveOutcome other = ok(manager_.save_login("https://shop.example", "grace", "pw", "Shop"));
    ASSERT_TRUE(std::holds_alternative<Added>(other));
    EXPECT_EQ(std::get<Added>(other).name, "Shop");
    EXPECT_EQ(ok(manager_.list_logins()).size(), 2U);

    manager_.lock();
    const auto refused = manager_.save_login("https://ada:pw@shop.example", "ada", "pw", {});
    EXPECT_EQ(error_of(refused), VaultErrorKind::not_saveable);
    EXPECT_EQ(refused.error().text(), "the login was not saved: the url must not carry a credential");
}

TEST_F(VaultManagerTest, RestoringAPriorVersionMakesItCurrent) {
    const std::string id = ok(manager_.add_login(login_named("first", "https://a.example")));
    ok(manager_.update_login(id, login_named("second", "https://b.example")));
    const auto history = ok(manager_.entry_history(id));
    ASSERT_EQ(history.size(), 1U);
    ok(manager_.restore_history(id, history[0].id));
    EXPECT_EQ(ok(manager_.get_login(id)).name, "first");
    EXPECT_EQ(ok(manager_.match_origin("https://a.example")).size(), 1U);
    EXPECT_TRUE(ok(manager_.match_origin("https://b.example")).empty());
}

TEST(VaultManagerFile, OpensTheSameVaultAgainAndSetsUpAFurtherDevice) {
    const base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    const Options options{.kdf = small};
    std::string recovery;
    {
        VaultManager first = ok(VaultManager::open_as(dir.path() / "a.db", "device-a", options));
        EXPECT_FALSE(ok(first.is_initialized()));
        EXPECT_EQ(error_of(first.unlock(byte_span(master_password))), VaultErrorKind::not_initialized);
        ok(first.init(byte_span(master_password)));
        ok(first.add_login(login_named("kept", "https://a.example")));
        recovery = ok(first.export_recovery_key());
    }
    VaultManager reopened = ok(VaultManager::open_as(dir.path() / "a.db", "device-a", options));
    EXPECT_FALSE(reopened.is_unlocked());
    ok(reopened.unlock(byte_span(master_password)));
    EXPECT_EQ(ok(reopened.list_logins()).size(), 1U);

    VaultManager second = ok(VaultManager::open_as(dir.path() / "b.db", "device-b", options));
    EXPECT_EQ(error_of(second.enroll(byte_span(master_password), "abandon abandon")), VaultErrorKind::bad_recovery_key);
    ok(second.enroll(byte_span(master_password), recovery));
    EXPECT_EQ(second.last_proof()->kind, ProofKind::recovery_key);
}

TEST_F(VaultManagerTest, AFailureWhileHoldingTheSessionStopsLaterUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bool fail_clock = false;
    VaultManager manager = ok(VaultManager::open_in_memory(Options{.clock =
                                                                       [&] {
                                                                           if (fail_clock)
                                                                               throw std::runtime_error("clock failed");
                                                                           return now_;
                                                                       },
                                                                   .kdf = small}));
    ok(manager.init(byte_span(master_password)));
    fail_clock = true;
    EXPECT_THROW(manager.is_unlocked(), std::runtime_error);
    fail_clock = false;
    EXPECT_DEATH(manager.is_unlocked(), "session mutex is never held across a panic");
    EXPECT_DEATH(manager.lock(), "session mutex is never held across a panic");
}

}  // namespace
}  // namespace drusk::manager
