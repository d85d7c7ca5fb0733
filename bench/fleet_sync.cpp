// One file catalogued on device A reaching device B through the relay
// stand-in, for catalogues of 10,000, 100,000 and 1,000,000 files (or the
// numbers given), each file with a short text:
// - from the file's row written on A to its row on B: A's driver publishing
//   its catalogue (export, seal, upload) and B's driver running one pass
//   (pull, open, apply);
// - the bytes uploaded for that one-file change (every segment it added);
// - the peak resident size of a publish, run as a process of its own (this
//   program's --publish mode: the driver opened on A's folder, then one
//   publish), for one more changed file and for the whole catalogue (the
//   marks of what was sent cleared first, as after an unfinished publish).
// The peer is `rsync --no-whole-file --stats` bringing B's copy of A's
// korvex.db up to date with the same change: its time, the bytes it sent
// ("Total bytes sent") and the peak resident size of its first process. It
// runs with --ignore-times: the copy and the change fall in one second and
// often leave the size as it was, so its quick check would pass the file over.
// Prints each side and the ratio ours / peer (below 1: ours takes less).
//
// Run: build/bench/bench_fleet_sync [files ...]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "child_measure.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "platform/secret_store.hpp"
#include "tamsel/client.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/standin/server.hpp"
#include "tamsel/state.hpp"
#include "velk_terminal/fleet/driver.hpp"
#include "velk_terminal/fleet/keychain.hpp"

namespace fs = std::filesystem;
namespace driver = velk_terminal::fleet::driver;
using driver::FleetDriver;

namespace {

[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(base::Result<T> result, std::string_view what) {
    if (!result) give_up(fmt::format("{}: {}", what, result.error().message));
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// One device's data folder, as the application keeps it: korvex.db with its
// device id file, courier.db, the file secret store.
struct Device {
    fs::path folder;
    driver::FleetConfig config;
    platform::FileSecretStore keychain{folder / "secrets"};
    velk_terminal::fleet::SecretCache cache;

    Device(fs::path folder_, std::string server)
        : folder(std::move(folder_)), config{std::move(server), folder / "korvex.db", folder / "courier.db"} {}

    std::string id() const {
        auto text = must(base::read_file(korvex::db::device::device_id_file(config.db_path), 64), "device id");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    tamsel::state::CourierState state() {
        return must(tamsel::state::CourierState::open_with_secrets(
                        config.state_path, std::make_unique<velk_terminal::fleet::KeychainStore>(keychain, cache)),
                    "courier state");
    }
    FleetDriver open() {
        auto opened = must(FleetDriver::open_with_state(config, state()), "opening");
        if (!opened) give_up("no driver");
        return std::move(*opened);
    }
};

// A new device of `name` with an empty catalogue.
void make_device(const Device& device, std::string_view name) {
    fs::create_directories(device.folder);
    auto db = must(korvex::db::open_sync(device.config.db_path), "open");
    must(korvex::db::schema::init(db), "schema");
    const std::string id = base::uuid_v4_simple();
    must(db.execute("INSERT INTO devices (id, name, type, os, created_at, last_seen_at, is_current) "
                    "VALUES (?1, ?2, 'desktop', 'linux', 1, 1, 1)",
                    id, std::string(name)),
         "device row");
    must(base::write_file_atomic(korvex::db::device::device_id_file(device.config.db_path), id + "\n"), "id file");
}

// Files `from` .. `to` - 1 of the device, with their text, written by SQL in
// one transaction.
void catalogue(const Device& device, std::size_t from, std::size_t to) {
    auto db = must(korvex::db::open_sync(device.config.db_path), "open");
    auto transaction = must(db.begin_immediate(), "begin");
    const std::string owner = device.id();
    const auto first = static_cast<std::int64_t>(from);
    const auto end = static_cast<std::int64_t>(to);
    must(db.execute("WITH RECURSIVE n(i) AS (SELECT ?2 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?3) "
                    "INSERT INTO files (id, device_id, uri, path, filename, parent_dir, file_type, file_extension, "
                    "size_bytes, indexed_at, source) SELECT printf('%032x', i), ?1, "
                    "'/home/me/docs/' || printf('%032x', i) || '.txt', '/home/me/docs/' || printf('%032x', i) || "
                    "'.txt', printf('%032x', i) || '.txt', '/home/me/docs', 'document', 'txt', 150, 1000 + i, "
                    "'auto_scan' FROM n",
                    owner, first, end),
         "files");
    must(db.execute("WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
                    "INSERT INTO file_content (file_id, full_text, extraction_type, indexed_at) "
                    "SELECT printf('%032x', i), 'Notes ' || i || ' on the quarterly figures, the harbour survey "
                    "and the lease.', 'txt_read', 1000 + i FROM n",
                    first, end),
         "content");
    must(db.execute("INSERT INTO file_content_fts (rowid, full_text) SELECT c.rowid, c.full_text FROM file_content c "
                    "WHERE c.file_id >= printf('%032x', ?1) AND c.file_id < printf('%032x', ?2)",
                    first, end),
         "text index");
    must(transaction.commit(), "commit");
    // Everything in the main file, for rsync to see.
    must(db.query_row<std::int64_t, std::int64_t, std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

bool has_file(const Device& device, std::size_t file) {
    auto db = must(korvex::db::open_sync(device.config.db_path), "open");
    return must(db.query_row<std::int64_t>("SELECT COUNT(*) FROM files WHERE id = ?1", fmt::format("{:032x}", file)),
                "count")
               .value_or(0) == 1;
}

// The child: A's driver opened on its folder, one publish; a whole one when
// `whole`.
int publish_mode(const char* folder, const char* server, bool whole) {
    base::log::init("warn");
    Device device(folder, server);
    if (whole) {
        auto state = device.state();
        const auto identity = must(state.load_profile_identity(), "identity");
        if (!identity) give_up("no identity");
        const std::string channel = "catalog." + device.id();
        for (const auto& mark : {channel, channel + "/parts"})
            must(state.set_published_mark(identity->profile_id(), mark, ""), "mark");
    }
    auto opened = device.open();
    must(opened.publish_own_partition(), "publish");
    return 0;
}

std::uint64_t bytes_sent(const fs::path& stats) {
    std::ifstream in(stats);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch found;
    const std::string all = text.str();
    if (!std::regex_search(all, found, std::regex("Total bytes sent: ([0-9,]+)"))) give_up("rsync printed no stats");
    std::string digits;
    for (const char c : found[1].str())
        if (c != ',') digits += c;
    return std::strtoull(digits.c_str(), nullptr, 10);
}

void row(const std::string& what, double ours, double peer, const char* unit) {
    std::printf("%-44s %12.2f %12.2f %8.2fx  (%s)\n", what.c_str(), ours, peer, ours / peer, unit);
}

void run(std::size_t files, const fs::path& self) {
    auto temp = must(base::PrivateTempDir::create(), "temporary folder");
    tamsel::standin::ServerOptions options;
    options.database = temp.path() / "relay.db";
    options.port = 0;
    const auto relay = must(tamsel::standin::Server::start(std::move(options)), "relay stand-in");

    Device a(temp.path() / "a", relay->address());
    Device b(temp.path() / "b", relay->address());
    make_device(a, "Desk A");
    make_device(b, "Desk B");
    const auto identity = tamsel::identity::keys::ProfileIdentity::mint();
    must(a.state().save_profile_identity(identity), "identity");
    must(b.state().save_profile_identity(identity), "identity");
    auto da = a.open();
    auto db = b.open();
    catalogue(a, 0, files);
    const auto first_began = std::chrono::steady_clock::now();
    must(da.publish_own_partition(), "first publish");
    const auto first = must(db.sync_once(0, 0, nullptr), "first pass");
    const double first_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_began).count();
    if (!has_file(b, files - 1)) give_up("B did not take A's catalogue");
    const fs::path copy = temp.path() / "copy.db";
    if (bench::measured({"/usr/bin/rsync", a.config.db_path.string(), copy.string()}).status != 0)
        give_up("rsync made no copy");

    // The one-file change, both ways.
    tamsel::client::TamselClient reader(relay->address(), identity.profile_id(),
                                        must(b.state().device_key(b.id()), "key"));
    const auto before = must(reader.pull("catalog." + a.id(), 0), "pull");
    const std::uint64_t head_before = before.empty() ? 0 : before.back().seq;
    catalogue(a, files, files + 1);
    const auto began = std::chrono::steady_clock::now();
    must(da.publish_own_partition(), "publish");
    must(db.sync_once(first.event, 0, nullptr), "pass");
    const double our_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!has_file(b, files)) give_up("the new file did not reach B");
    std::size_t uploaded = 0;
    for (const auto& segment : must(reader.pull("catalog." + a.id(), head_before), "pull"))
        uploaded += segment.payload.size();
    if (uploaded == 0) give_up("nothing published");

    const fs::path stats = temp.path() / "rsync.txt";
    const auto rsync = bench::measured(
        {"/usr/bin/rsync", "--no-whole-file", "--ignore-times", "--stats", a.config.db_path.string(), copy.string()},
        stats.string());
    if (rsync.status != 0) give_up("rsync failed");
    if (bench::measured({"/usr/bin/cmp", "-s", a.config.db_path.string(), copy.string()}).status != 0)
        give_up("rsync left the copy unlike A's korvex.db");

    catalogue(a, files + 1, files + 2);
    const auto publish = bench::measured({self.string(), "--publish", a.folder.string(), relay->address()});
    if (publish.status != 0) give_up("the publishing process failed");
    const auto whole = bench::measured({self.string(), "--publish-whole", a.folder.string(), relay->address()});
    if (whole.status != 0) give_up("the whole publishing process failed");

    std::printf("\n%zu files%37s %12s %12s %9s\n", files, "", "ours", "rsync", "ratio");
    row("one file catalogued on A to its row on B (ms)", our_seconds * 1e3, rsync.seconds * 1e3, "lower is better");
    row("bytes sent for the change (KiB)", uploaded / 1024.0, bytes_sent(stats) / 1024.0, "lower is better");
    row("peak RSS (MiB)", publish.max_rss_kib / 1024.0, rsync.max_rss_kib / 1024.0, "a publish; rsync's first process");
    row("peak RSS, whole catalogue (MiB)", whole.max_rss_kib / 1024.0, rsync.max_rss_kib / 1024.0,
        "a whole publish; rsync's first process");
    std::printf("%-44s %12.2f %12s  (whole catalogue, seconds)\n", "A's first publish and B's first pass (s)",
                first_seconds, "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--publish") return publish_mode(argv[2], argv[3], false);
    if (argc == 4 && std::string_view(argv[1]) == "--publish-whole") return publish_mode(argv[2], argv[3], true);
    base::log::init("error");  // B's first pass warns of A's older roster, as it should
    const fs::path self = fs::canonical("/proc/self/exe");
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10'000, 100'000, 1'000'000};
    for (const auto files : sizes) run(files, self);
    return 0;
}
