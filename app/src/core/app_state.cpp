/*
 * Builds the shared application state once the database is ready, and guards the settings that
 * change later. Both `create` overloads pass their migration result through one helper, which
 * makes the token and then the state.
 */
#include "velk_terminal/core/app_state.hpp"

#include <array>

#include <sodium.h>

#include "base/encoding.hpp"
#include "base/sodium.hpp"

namespace velk_terminal {

base::Result<ServiceToken> new_service_token() {
    base::ensure_sodium();
    // 32 random bytes become 64 hex characters.
    std::array<std::uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    ServiceToken token = base::to_hex(bytes);
    // A plain memset before return could be optimised away. Only the raw bytes are wiped; the hex
    // form lives on in the token.
    sodium_memzero(bytes.data(), bytes.size());
    return token;
}

namespace {

// The migration is checked first, so a failed one makes neither token nor state. Its error kind is
// kept and only the message gains a prefix.
base::Result<std::shared_ptr<AppState>> after_migration(const base::Result<db::MigrationReport>& migrated,
                                                        std::shared_ptr<AppState> (*make)(ServiceToken)) {
    if (!migrated)
        return base::fail(migrated.error().kind, "Failed to initialize Database: " + migrated.error().message);
    auto token = new_service_token();
    if (!token) return std::unexpected(std::move(token.error()));
    return make(std::move(*token));
}

}  // namespace

std::shared_ptr<AppState> AppState::with_token(ServiceToken token) {
    return std::shared_ptr<AppState>(new AppState(std::move(token)));
}

base::Result<std::shared_ptr<AppState>> AppState::create() {
    return after_migration(db::init_database(), &AppState::with_token);
}

base::Result<std::shared_ptr<AppState>> AppState::create(db::AppDatabase& database) {
    return after_migration(database.init(), &AppState::with_token);
}

// Returns a copy taken under the lock, so a later set cannot change the text a caller holds.
std::string AppState::menu_language() const {
    std::shared_lock lock(menu_lock_);
    return menu_language_;
}

void AppState::set_menu_language(std::string language) {
    std::lock_guard lock(menu_lock_);
    menu_language_ = std::move(language);
}

std::uint16_t AppState::service_port() const {
    std::shared_lock lock(port_lock_);
    return service_port_;
}

void AppState::set_service_port(std::uint16_t port) {
    std::lock_guard lock(port_lock_);
    service_port_ = port;
}

}  // namespace velk_terminal
