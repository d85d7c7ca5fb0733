// The fleet commands on a large catalogue of three devices, through the
// router as the page calls them:
// - fleet_devices beside the sqlite3 shell running its GROUP BY on a copy of
//   the same korvex.db;
// - fleet_unlink (revoke, delete the device's rows, tell the relay stand-in)
//   beside the shell running its DELETE on another copy. Debian's shell
//   predates the name index's FTS5 options, so its copy has that index's
//   delete trigger dropped: the peer does less than ours.
// - joining: from fleet_join with a fresh offer to the joined device's first
//   "fleet_synced", p50 of 20 runs, each a new group of two installations.
// Prints each side and the ratio ours / peer (below 1: ours is faster).
//
// Run: build/bench/bench_fleet_commands [files]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "command_calls.hpp"
#include "drusk/manager.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "tamsel/auth.hpp"
#include "tamsel/client.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/identity/roster.hpp"
#include "tamsel/standin/server.hpp"
#include "tamsel/state.hpp"
#include "velk_terminal/core/app_state.hpp"
#include "velk_terminal/commands/fleet_sync.hpp"

namespace fs = std::filesystem;

namespace {

// Checked for existence at the top of main, so a machine without it stops before the catalogue is
// built.
constexpr const char* sqlite_shell = "/usr/bin/sqlite3";

// Times a single run on a monotonic clock, so a change of the system time cannot distort it. There
// is no repetition, since a deletion finds its rows only once.
template <class Run>
double seconds_of(Run&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both times are in seconds: ours 0.5 and peer 2.0 print a ratio of 0.25.
void ratio(const char* what, double ours, double peer) {
    std::printf("%-34s ours %9.3f s  peer %9.3f s  ours / peer: %.2f\n", what, ours, peer, ours / peer);
}

// Unwraps a result or ends the process with status 1, so set-up code can use the value directly.
// For Result<void> the last line is compiled out and only the error check remains.
template <class T>
T must(base::Result<T> result) {
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        std::exit(1);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Keeps secrets in a map that is shared, not owned: every store made over the same map sees the
// same entries, so a key saved through one store can be read through the next.
class MemorySecrets final : public tamsel::state::SecretStore {
public:
    explicit MemorySecrets(std::shared_ptr<std::map<std::string, std::vector<std::uint8_t>, std::less<>>> items)
        : items_(std::move(items)) {}
    base::Result<std::optional<std::vector<std::uint8_t>>> get(std::string_view name) override {
        const auto found = items_->find(name);
        // An unknown name is a success holding an empty optional, which callers can tell apart
        // from an error.
        if (found == items_->end()) return std::optional<std::vector<std::uint8_t>>();
        return std::optional(found->second);
    }
    base::Result<void> set(std::string_view name, std::span<const std::uint8_t> value) override {
        (*items_)[std::string(name)] = {value.begin(), value.end()};
        return {};
    }
    base::Result<void> remove(std::string_view name) override {
        // The map's std::less<> lets find take the string_view without building a std::string.
        // Removing a name that is absent also succeeds.
        if (const auto found = items_->find(name); found != items_->end()) items_->erase(found);
        return {};
    }

private:
    std::shared_ptr<std::map<std::string, std::vector<std::uint8_t>, std::less<>>> items_;
};

// Runs one statement in a new sqlite3 process and waits for it. The SQL goes as a single argument,
// so no command shell parses its quotes or semicolons. A process that could not start and one that
// returned a failure both end the benchmark.
void shell_runs(const fs::path& db, const std::string& sql) {
    auto ran = base::process::run({.program = sqlite_shell, .args = {db.string(), sql}});
    if (!ran || !ran->success()) {
        std::fprintf(stderr, "sqlite3: %s\n", ran ? ran->stderr_data.c_str() : ran.error().message.c_str());
        std::exit(1);
    }
}

using Items = std::shared_ptr<std::map<std::string, std::vector<std::uint8_t>, std::less<>>>;

// One installation for the join runs: its data folder, vault and commands.
struct Installation {
    fs::path home;
    velk_terminal::db::AppDatabase database;
    Items items = std::make_shared<Items::element_type>();
    // Counted by the emit callback and polled by join_times, hence atomic: the event may come from
    // another thread.
    std::atomic<int> synced = 0;
    // Declared last so that it is destroyed first: the callbacks registered on its router refer to
    // synced through this and share items.
    velk_bench::Commands commands;

    explicit Installation(const fs::path& folder) : home(folder), database{folder / "velk.db"} {
        fs::create_directories(home);
        // One id goes into the devices row marked current, the device id file and the vault; the
        // three must agree for this to be one device.
        const auto id = base::uuid_v4_simple();
        auto db = must(korvex::db::open_sync(home / "korvex.db"));
        must(korvex::db::schema::init(db));
        must(
            db.execute("INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
                       "VALUES (?1, ?1, 'desktop', 'linux', 1, 1, 1)",
                       id));
        must(base::write_file_atomic(korvex::db::device::device_id_file(home / "korvex.db"), id));
        // The lowest KDF costs keep set-up short: 20 runs build 40 vaults, all before their run's
        // clock starts.
        auto vault = drusk::manager::VaultManager::open_as(home / "vault.db", id,
                                                           {.kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}});
        if (!vault) std::exit(1);
        namespace fleet_sync = velk_terminal::commands::fleet_sync;
        must(fleet_sync::register_fleet_sync_commands(
            commands.router,
            std::make_shared<fleet_sync::Starter>(fleet_sync::Services{
                .host = {.state = must(velk_terminal::AppState::create(database)),
                         .vault = std::make_shared<velk_terminal::SharedVault>(std::move(*vault)),
                         .emit =
                             [this](std::string_view event, const nlohmann::ordered_json&) {
                                 // Other events are ignored. The lambda holds this, so an
                                 // Installation must stay at its address while its commands can
                                 // still emit.
                                 if (event == "fleet_synced") ++synced;
                             },
                         .secrets = [items = items] { return std::make_unique<MemorySecrets>(items); }},
                .data_root = home,
                .korvex_db = home / "korvex.db"})));
    }
};

void join_times(const fs::path& folder) {
    std::vector<double> millis;
    for (int run = 0; run < 20; ++run) {
        // New folders for each run (a0 and b0, then a1 and b1) mean that no run finds an earlier
        // group's state. Both objects live until the run ends, so A is still there while B joins.
        Installation a(folder / ("a" + std::to_string(run))), b(folder / ("b" + std::to_string(run)));
        if (!a.commands.call("fleet_start_fresh")) std::exit(1);
        auto offer = a.commands.call("fleet_create_offer");
        if (!offer) std::exit(1);
        // Started after the group and its offer exist, so only the join and the first sync are
        // timed.
        const auto start = std::chrono::steady_clock::now();
        if (!b.commands.call("fleet_join", {{"offerJson", *offer}})) std::exit(1);
        while (b.synced == 0) {
            // Without this limit a join that never syncs would hang the benchmark. fprintf returns
            // the number of characters written, so the comparison turns into exit status 1.
            if (std::chrono::steady_clock::now() - start > std::chrono::minutes(1))
                std::exit(std::fprintf(stderr, "the joined device never synced\n") > 0);
            // The event is noticed only on waking, so a sample can read about 0.2 ms long, or more
            // if the system oversleeps.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(millis);
    // Of 20 sorted samples, index 10 is the eleventh smallest, the upper of the two middle values.
    std::printf("%-34s p50 %.1f ms  (20 runs, fleet_join to the first fleet_synced)\n", "join", millis[10]);
}

}  // namespace

int main(int argc, char** argv) {
    const long files = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1'000'000;
    if (!fs::exists(sqlite_shell)) return std::fprintf(stderr, "needs %s\n", sqlite_shell), 1;
    auto temp = must(base::PrivateTempDir::create());
    const fs::path home = temp.path() / "home";
    fs::create_directories(home);
    const fs::path korvex_db = home / "korvex.db";
    // The first id is this device, the one marked current; the third is the one unlinked later.
    const std::string ids[] = {base::uuid_v4_simple(), base::uuid_v4_simple(), base::uuid_v4_simple()};
    {
        // The block closes this connection before the copies are made. copy_file takes only the
        // main file, and SQLite folds a write-ahead log into it when the last connection closes.
        auto db = must(korvex::db::open_sync(korvex_db));
        must(korvex::db::schema::init(db));
        auto transaction = must(db.begin_immediate());
        for (int i = 0; i < 3; ++i) {
            must(
                db.execute("INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
                           "VALUES (?1, ?1, 'desktop', 'linux', 1, 1, ?2)",
                           ids[i], i == 0 ? 1 : 0));
            // Each device gets files / 3 rows, rounded down: 1,000,000 gives 333,333 each, 999,999
            // in all. The recursion emits k = 1 before testing the limit, so even a count below 3
            // leaves one row per device.
            must(
                db.execute("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < ?2) "
                           "INSERT INTO files (id, device_id, uri, path, filename, file_type, indexed_at, source) "
                           "SELECT ?1 || '-' || k, ?1, 'file:///d/' || k, '/d/' || k, 'f' || k || '.txt', "
                           "'document', 5, 'auto_scan' FROM n",
                           ids[i], static_cast<std::int64_t>(files / 3)));
        }
        must(transaction.commit());
    }
    must(base::write_file_atomic(korvex::db::device::device_id_file(korvex_db), ids[0]));
    // Copied before any command runs, so fleet_unlink cannot change what the peer works on.
    const fs::path group_copy = temp.path() / "group.db", delete_copy = temp.path() / "delete.db";
    fs::copy_file(korvex_db, group_copy);
    fs::copy_file(korvex_db, delete_copy);
    shell_runs(delete_copy, "DROP TRIGGER file_names_fts_ad;");

    // Port 0 lets the system pick a free port, so the address is known only after the start.
    // Services carries no relay address; the environment variable is set here, ahead of every
    // command.
    auto relay = must(tamsel::standin::Server::start({.database = temp.path() / "relay.db", .port = 0}));
    ::setenv("VELK_SYNC_SERVER", relay->address().c_str(), 1);
    auto items = std::make_shared<std::map<std::string, std::vector<std::uint8_t>, std::less<>>>();
    // Each call makes a new store over the one map, so the commands can read the secrets saved by
    // the set-up below.
    const auto secrets = [items] { return std::make_unique<MemorySecrets>(items); };
    {
        // Enrols all three devices under one new profile, matching the catalogue's rows. The block
        // ends before the commands are registered, which closes this state first.
        auto state = must(tamsel::state::CourierState::open_with_secrets(home / "courier.db", secrets()));
        const auto identity = tamsel::identity::keys::ProfileIdentity::mint();
        must(state.save_profile_identity(identity));
        auto roster = tamsel::identity::roster::Roster::make(identity);
        for (const auto& id : ids) {
            // Only this device's key comes from the courier state, because the client below needs
            // it again. The other two never act here, so the roster needs just their public
            // halves.
            const auto key = id == ids[0] ? must(state.device_key(id)) : tamsel::auth::DeviceKey::generate(id);
            must(roster.enroll(identity, id, id, "desktop", key.pubkey_b64(), 1));
        }
        must(state.save_roster(identity.profile_id(), roster));
        const tamsel::client::TamselClient client(relay->address(), identity.profile_id(),
                                                  must(state.device_key(ids[0])));
        must(client.register_device());
    }

    // Unlike an Installation, this router gets no vault and an emit that does nothing; it serves
    // only the two commands timed below.
    velk_terminal::db::AppDatabase database{temp.path() / "velk.db"};
    velk_bench::Commands commands;
    namespace fleet_sync = velk_terminal::commands::fleet_sync;
    must(fleet_sync::register_fleet_sync_commands(
        commands.router, std::make_shared<fleet_sync::Starter>(fleet_sync::Services{
                             .host = {.state = must(velk_terminal::AppState::create(database)),
                                      .vault = nullptr,
                                      .emit = [](std::string_view, const nlohmann::ordered_json&) {},
                                      .secrets = secrets},
                             .data_root = home,
                             .korvex_db = korvex_db})));

    const std::string label = std::to_string(files) + " files";
    // Must come before fleet_unlink: afterwards our side would count a third fewer files than the
    // peer's copy.
    const double ours_devices = seconds_of([&] {
        if (!commands.call("fleet_devices")) std::exit(1);
    });
    // The peer's time includes starting the sqlite3 process and opening the copy, while ours is a
    // call within this process.
    const double peer_devices =
        seconds_of([&] { shell_runs(group_copy, "SELECT device_id, COUNT(*) FROM files GROUP BY device_id;"); });
    ratio(("fleet_devices, " + label).c_str(), ours_devices, peer_devices);

    const double ours_unlink = seconds_of([&] {
        if (auto answer = commands.call("fleet_unlink", {{"deviceId", ids[2]}}); !answer) {
            std::fprintf(stderr, "%s\n", answer.error().c_str());
            std::exit(1);
        }
    });
    // The id was generated above and holds no quote, so it can be spliced into the statement.
    const double peer_unlink =
        seconds_of([&] { shell_runs(delete_copy, "DELETE FROM files WHERE device_id = '" + ids[2] + "';"); });
    ratio(("fleet_unlink, " + label).c_str(), ours_unlink, peer_unlink);
    join_times(temp.path() / "joins");
    return 0;
}
