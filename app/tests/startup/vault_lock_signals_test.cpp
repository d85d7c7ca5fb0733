/*
 * Drives an unlocked in-memory vault through the ways it gets locked: a direct call with a reason,
 * a sleep signal on a private bus, and an idle timer. Each test checks both the vault's state and
 * the vault_locked event, whose payload carries the reason. A vault that is already closed must
 * add no further event.
 */
#include "velk_terminal/startup/vault_lock_signals.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shell_fake.hpp"
#include "velk_testing/desktop_servers.hpp"
#include "velk_testing/support.hpp"

namespace {

using drusk::manager::VaultManager;
using platform::shell::EmittedEvent;
using platform::shell::Json;
using velk_testing::ok;

constexpr std::string_view password = "correct horse battery staple";

drusk::crypto::ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::shared_ptr<velk_terminal::SharedVault> open_vault() {
    // The key derivation is set to 8 KiB, one pass and one lane, so building a vault costs each
    // test little.
    VaultManager manager = ok(VaultManager::open_in_memory({.kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}}));
    ok(manager.init(bytes_of(password)));
    ok(manager.unlock(bytes_of(password)));
    return std::make_shared<velk_terminal::SharedVault>(std::move(manager));
}

bool is_unlocked(velk_terminal::SharedVault& vault) {
    // When with() yields no value, the vault counts as not unlocked.
    return vault.with([](VaultManager& manager) { return manager.is_unlocked(); }).value_or(false);
}

TEST(VaultLockSignals, OnlyAnOpenVaultIsReported) {
    platform::shell::FakeShell shell;
    auto vault = open_vault();
    velk_terminal::vault_lock_signals::lock_for(shell, *vault, "screen-lock");
    // The first call has closed the vault, so this one emits nothing and the only payload stays
    // "screen-lock".
    velk_terminal::vault_lock_signals::lock_for(shell, *vault, "screensaver");
    EXPECT_FALSE(is_unlocked(*vault));
    const auto events = shell.emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "vault_locked");
    EXPECT_EQ(events[0].payload, Json("screen-lock"));
    EXPECT_EQ(events[0].label, std::nullopt);
}

TEST(VaultLockSignals, SleepOnTheBusLocksTheVault) {
    auto bus = velk_testing::PrivateBus::start();
    if (!bus) SKIP_WITHOUT_SETUP("needs dbus-daemon");
    platform::shell::FakeShell shell;
    auto vault = open_vault();
    // Both addresses name the private bus, so signals from the machine's own buses play no part.
    auto watching = velk_terminal::vault_lock_signals::install(shell, vault, {bus->address, bus->address});
    ASSERT_TRUE(watching) << watching.error().message;
    // logind sends true before going to sleep and false after waking, so this is the signal for a
    // coming sleep.
    ASSERT_TRUE(bus->emit_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForSleep", {"true"}));
    for (int i = 0; i < 400 && shell.emitted().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(is_unlocked(*vault));
    ASSERT_EQ(shell.emitted().size(), 1u);
    EXPECT_EQ(shell.emitted()[0].payload, Json("sleep"));
}

// With no page to ask, the core's own timer locks a vault left idle.
TEST(VaultLockSignals, AnIdleVaultIsLockedByTheCore) {
    platform::shell::FakeShell shell;
    auto vault = open_vault();
    // One clock reading serves for arming and checking, which keeps the sums exact however slow
    // the test is: with a limit of 300 seconds, armed_at + 299 is still too early.
    const std::int64_t armed_at = drusk::vault::unix_now();
    ASSERT_TRUE(vault->with([&](VaultManager& m) { return m.arm_auto_lock(300, armed_at).has_value(); }).value());
    EXPECT_FALSE(velk_terminal::vault_lock_signals::lock_if_idle(shell, *vault, armed_at + 299));
    EXPECT_TRUE(is_unlocked(*vault));
    EXPECT_TRUE(shell.emitted().empty());

    // Declared outside the block because the timer's clock captures it by reference and must not
    // outlive it. The value stands still at one second past the limit, so no real waiting for
    // idleness is needed.
    std::atomic<std::int64_t> now = armed_at + 301;
    {
        const auto timer = velk_terminal::vault_lock_signals::keep_locking_when_idle(
            shell, vault, std::chrono::milliseconds(5), [&now] { return now.load(); });
        // The timer is given a 5 ms interval and this loop allows about 4 s, leaving room for a
        // slow machine.
        for (int i = 0; i < 400 && shell.emitted().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(is_unlocked(*vault));
    ASSERT_EQ(shell.emitted().size(), 1u) << "a vault already locked is not reported again";
    EXPECT_EQ(shell.emitted()[0].event, "vault_locked");
    EXPECT_EQ(shell.emitted()[0].payload, Json("idle"));
}

}  // namespace
