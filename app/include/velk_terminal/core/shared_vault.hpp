#pragma once
// The application's one vault manager behind one lock, shared by the vault
// commands, the vault routes, page filling and fleet sync. Work that fails
// abnormally while holding it (an exception) marks the lock broken for the
// rest of the run: the session it held may be half changed.

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "drusk/manager.hpp"

namespace velk_terminal {

class SharedVault {
public:
    explicit SharedVault(drusk::manager::VaultManager manager) : manager_(std::move(manager)) {}

    struct Unavailable {
        bool broken_before = false;  // else this work failed: `failure` says how
        std::string failure;
    };

    template <class F>
    auto with(F&& work) -> std::expected<std::invoke_result_t<F, drusk::manager::VaultManager&>, Unavailable> {
        std::scoped_lock lock(mutex_);
        if (broken_) return std::unexpected(Unavailable{true, {}});
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F, drusk::manager::VaultManager&>>) {
                std::forward<F>(work)(manager_);
                return {};
            } else {
                return std::forward<F>(work)(manager_);
            }
        } catch (const std::exception& failure) {
            broken_ = true;
            return std::unexpected(Unavailable{false, failure.what()});
        }
    }

private:
    std::mutex mutex_;
    bool broken_ = false;
    drusk::manager::VaultManager manager_;
};

}  // namespace velk_terminal
