#pragma once
// One installation's data folder for fleet tests: its engine database and
// device id file, a file secret store with its own cache (a process has
// one), an unlocked vault, its AppState, and the fleet commands over them.

#include <filesystem>
#include <memory>
#include <string>

#include "base/uuid.hpp"
#include "drusk/manager.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "platform/secret_store.hpp"
#include "platform/shell_fake.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/commands/fleet_sync.hpp"
#include "velk_terminal/fleet/keychain.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing {

struct FleetHome {
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    std::string id = base::uuid_v4_simple();
    velk_terminal::db::AppDatabase database{temp.path() / "velk.db"};
    std::shared_ptr<velk_terminal::AppState> state = ok(velk_terminal::AppState::create(database));
    platform::FileSecretStore keychain{temp.path() / "secrets"};
    velk_terminal::fleet::SecretCache cache;
    platform::shell::FakeShell shell;
    std::shared_ptr<velk_terminal::SharedVault> vault;

    explicit FleetHome(const std::string& name) {
        auto db = ok(korvex::db::open_sync(korvex_db()));
        ok(korvex::db::schema::init(db));
        ok(
            db.execute("INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
                       "VALUES (?1, ?2, 'desktop', 'linux', 1, 1, 1)",
                       id, name));
        ok(base::write_file_atomic(korvex::db::device::device_id_file(korvex_db()), id + "\n"));
        auto manager = ok(drusk::manager::VaultManager::open_as(temp.path() / "vault.db", id,
                                                                {.kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}}));
        vault = std::make_shared<velk_terminal::SharedVault>(std::move(manager));
    }

    std::filesystem::path korvex_db() const { return temp.path() / "korvex.db"; }
    std::filesystem::path courier_db() const { return temp.path() / "courier.db"; }

    velk_terminal::fleet::fleet_loop::FleetHost host(const base::Clock& clock = base::system_clock()) {
        return {.state = state,
                .vault = vault,
                .emit = [this](std::string_view event,
                               const nlohmann::ordered_json& payload) { (void)shell.emit(event, payload); },
                .secrets = [this] { return std::make_unique<velk_terminal::fleet::KeychainStore>(keychain, cache); },
                .clock = &clock};
    }
    velk_terminal::commands::fleet_sync::Services services(const base::Clock& clock) {
        return {.host = host(clock), .data_root = temp.path(), .korvex_db = korvex_db()};
    }
    tamsel::state::CourierState courier() {
        return ok(tamsel::state::CourierState::open_with_secrets(
            courier_db(), std::make_unique<velk_terminal::fleet::KeychainStore>(keychain, cache)));
    }
    void add_files(const std::string& device, int count) {
        auto db = ok(korvex::db::open_sync(korvex_db()));
        ok(
            db.execute("INSERT OR IGNORE INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
                       "VALUES (?1, ?1, 'desktop', 'linux', 1, 1, 0)",
                       device));
        for (int i = 0; i < count; ++i)
            ok(
                db.execute("INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                           "VALUES (?1, ?2, ?1, ?1, ?1, 'document', 5, 'auto_scan')",
                           base::uuid_v4_simple(), device));
    }
    std::int64_t files_of(const std::string& device) {
        auto db = ok(korvex::db::open_sync(korvex_db()));
        return ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM files WHERE device_id = ?1", device)).value();
    }
    std::size_t events(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& event : shell.emitted()) n += event.event == name;
        return n;
    }
};

// Threads of this process named `name`.
inline std::size_t threads_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        auto comm = base::read_file(task.path() / "comm", 64);
        if (comm && std::string_view(*comm).substr(0, name.size()) == name) ++n;
    }
    return n;
}

}  // namespace velk_testing
