#pragma once
// The fleet's secret store: each secret a keychain item of the service
// "velk-fleet", its name the account, its bytes as padded Base64 text. One
// cache for the whole process sits in front of the keychain: every read that
// answered (the bytes, or "no such item"), every write and every delete
// leaves an entry, and nothing ever drops one, so a name once known is never
// asked of the keychain again in this process. A read that failed leaves no
// entry. The cache's lock is held for one lookup or one insertion, never
// across a keychain call; cached bytes are wiped when replaced.
//
// Failures are the keychain's own texts behind "Couldn't access platform
// secure storage: " (the keychain cannot be reached or used) or "Platform
// secure storage failure: " (a call into it failed).

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/secret_store.hpp"
#include "tamsel/state.hpp"

namespace velk_terminal::fleet {

inline constexpr std::string_view keychain_service = "velk-fleet";

class SecretCache {
public:
    using Bytes = std::vector<std::uint8_t>;
    SecretCache() = default;
    SecretCache(const SecretCache&) = delete;
    SecretCache& operator=(const SecretCache&) = delete;
    ~SecretCache();

    // None when the name has no entry; an entry is the bytes or absent.
    std::optional<std::optional<Bytes>> find(std::string_view name) const;
    void record(std::string_view name, std::optional<Bytes> value);

private:
    mutable std::mutex lock_;
    std::map<std::string, std::optional<Bytes>, std::less<>> entries_;
};

// SECRET_CACHE: the process's one cache.
SecretCache& secret_cache();

class KeychainStore final : public tamsel::state::SecretStore {
public:
    explicit KeychainStore(platform::SecretStore& keychain, SecretCache& cache = secret_cache())
        : keychain_(keychain), cache_(cache) {}

    base::Result<std::optional<std::vector<std::uint8_t>>> get(std::string_view name) override;
    base::Result<void> set(std::string_view name, std::span<const std::uint8_t> value) override;
    base::Result<void> remove(std::string_view name) override;

private:
    platform::SecretStore& keychain_;
    SecretCache& cache_;
};

// The courier state in `path` with a KeychainStore over `keychain`.
base::Result<tamsel::state::CourierState> open_state(const std::filesystem::path& path,
                                                       platform::SecretStore& keychain);
// The same over this session's keychain (the Secret Service, else the data
// folder's file store).
base::Result<tamsel::state::CourierState> open_state(const std::filesystem::path& path);

}  // namespace velk_terminal::fleet
