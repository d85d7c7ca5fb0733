#include "velk_terminal/fleet/keychain.hpp"

#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "tamsel/identity/keys.hpp"
#include "velk_terminal/core/paths.hpp"

namespace velk_terminal::fleet {
namespace {

using base::ErrorKind;
using base::Result;
using Bytes = SecretCache::Bytes;

void wipe(std::optional<Bytes>& value) {
    if (value) tamsel::identity::keys::wipe(value->data(), value->size());
}

// The keychain layer refuses an empty attribute before any call.
Result<void> check_name(std::string_view name) {
    if (name.empty()) return base::fail(ErrorKind::invalid_input, "Attribute account is invalid: empty");
    return {};
}

base::Error keychain_error(base::Error error) {
    error.message = (error.kind == ErrorKind::unavailable ? "Couldn't access platform secure storage: "
                                                          : "Platform secure storage failure: ") +
                    error.message;
    return error;
}

}  // namespace

SecretCache::~SecretCache() {
    for (auto& [name, value] : entries_) wipe(value);
}

std::optional<std::optional<Bytes>> SecretCache::find(std::string_view name) const {
    const std::lock_guard guard(lock_);
    const auto found = entries_.find(name);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

void SecretCache::record(std::string_view name, std::optional<Bytes> value) {
    const std::lock_guard guard(lock_);
    auto& entry = entries_[std::string(name)];
    wipe(entry);
    entry = std::move(value);
}

SecretCache& secret_cache() {
    static SecretCache cache;
    return cache;
}

Result<std::optional<Bytes>> KeychainStore::get(std::string_view name) {
    if (auto cached = cache_.find(name)) return std::move(*cached);
    if (auto named = check_name(name); !named) return base::failed(named);
    auto text = keychain_.get(keychain_service, name);
    if (!text) return std::unexpected(keychain_error(std::move(text.error())));
    std::optional<Bytes> value;
    if (*text) {
        const std::string& password = **text;
        const bool utf8 = base::is_valid_utf8(password);
        auto decoded = utf8 ? base::from_base64(password) : Result<Bytes>{};
        std::fill((*text)->begin(), (*text)->end(), '\0');
        if (!utf8) return base::fail(ErrorKind::invalid_input, "Data is not UTF-8 encoded");
        if (!decoded) return base::failed(decoded);
        value = std::move(*decoded);
    }
    cache_.record(name, value);
    return value;
}

Result<void> KeychainStore::set(std::string_view name, std::span<const std::uint8_t> value) {
    if (auto named = check_name(name); !named) return named;
    std::string text = base::to_base64(value);
    auto written = keychain_.put(keychain_service, name, text);
    std::fill(text.begin(), text.end(), '\0');
    if (!written) return std::unexpected(keychain_error(std::move(written.error())));
    cache_.record(name, Bytes(value.begin(), value.end()));
    return {};
}

Result<void> KeychainStore::remove(std::string_view name) {
    if (auto named = check_name(name); !named) return named;
    // Absent from now on in this process, even when the keychain refuses.
    cache_.record(name, std::nullopt);
    auto removed = keychain_.remove(keychain_service, name);
    if (!removed) return std::unexpected(keychain_error(std::move(removed.error())));
    return {};
}

Result<tamsel::state::CourierState> open_state(const std::filesystem::path& path, platform::SecretStore& keychain) {
    return tamsel::state::CourierState::open_with_secrets(path, std::make_unique<KeychainStore>(keychain));
}

Result<tamsel::state::CourierState> open_state(const std::filesystem::path& path) {
    return open_state(path, platform::session_secret_store(paths::data_root() / "secrets"));
}

}  // namespace velk_terminal::fleet
