/*
 * Sets up a vault through init and unlock, then lets a test add logins, lock it, unlock it and
 * move its time. The helpers reach the manager through SharedVault::with, on the same shared
 * pointer that tests can hand to the code they exercise.
 */
#pragma once
// A real vault in memory for the login tests: a fast key derivation, a
// Unix clock the test moves, unlocked (and so freshly proven) at the start.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "drusk/manager.hpp"
#include "velk_terminal/core/shared_vault.hpp"
#include "velk_testing/support.hpp"

namespace velk_terminal::testing {

class VaultLogins {
public:
    static constexpr std::string_view master = "correct horse battery staple";

    VaultLogins() {
        // The clock reads now_ through `this`, so this object has to outlive any use of the vault
        // that asks for the time.
        auto manager = velk_testing::ok(drusk::manager::VaultManager::open_in_memory(
            {.clock = [this] { return *now_; }, .kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}}));
        velk_testing::ok(manager.init(bytes(master)));
        velk_testing::ok(manager.unlock(bytes(master)));
        vault = std::make_shared<SharedVault>(std::move(manager));
    }

    std::string add(std::string name, std::string username, std::string url, std::string password = "s3cret") {
        drusk::entries::Login login;
        login.name = std::move(name);
        login.username = std::move(username);
        login.password = std::move(password);
        login.urls = {std::move(url)};
        // Two layers to unwrap: `*` takes what with() returns, ok() the result of add_login
        // itself.
        return velk_testing::ok(*vault->with([&](auto& manager) { return manager.add_login(login); }));
    }
    void lock() {
        (void)vault->with([](auto& manager) { manager.lock(); });
    }
    void unlock() {
        (void)vault->with([](auto& manager) { return manager.unlock(bytes(master)); });
    }
    void pass_seconds(std::int64_t seconds) { *now_ += seconds; }

    // A view of the caller's characters, not a copy: `text` must stay alive while it is used.
    static drusk::crypto::ByteView bytes(std::string_view text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }

    std::shared_ptr<SharedVault> vault;

private:
    // Time stands still at this value until pass_seconds() adds to it.
    std::shared_ptr<std::int64_t> now_ = std::make_shared<std::int64_t>(1'800'000'000);
};

}  // namespace velk_terminal::testing
