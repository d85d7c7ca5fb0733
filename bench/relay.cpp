// The relay client against the relay stand-in on loopback:
// - publish and pull of 1 MB segments through TamselClient, beside
//   /usr/bin/curl sending the same signed requests (headers and bodies made
//   the same way) in one run;
// - how soon a held long-poll answers once a publish lands (p50, p99);
// - next_publish_seq beside the sqlite3 shell running the same statement.
// Prints each side and the ratio ours / peer (below 1: ours is faster).
//
// Run: build/bench/bench_relay [segments]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "tamsel/client.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/standin/server.hpp"
#include "tamsel/state.hpp"
#include "tamsel/types.hpp"

namespace fs = std::filesystem;
using tamsel::types::Retention;

namespace {

constexpr const char* curl = "/usr/bin/curl";
constexpr const char* sqlite_shell = "/usr/bin/sqlite3";
constexpr std::size_t segment_bytes = 1 << 20;

template <class Run>
double seconds_of(Run&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ratio(const char* what, double ours, double peer) {
    std::printf("%-34s ours %9.3f s  peer %9.3f s  ours / peer: %.2f\n", what, ours, peer, ours / peer);
}

// A curl config that sends one signed request per entry, one after another.
std::string curl_request(const tamsel::client::TamselClient& client, const std::string& path, const std::string& query,
                         const fs::path& body_file, const std::string& body) {
    const std::int64_t ts = base::unix_seconds();
    std::string entry = "url = \"" + client.base_url() + path + query + "\"\n";
    entry += "header = \"x-tamsel-device: " + client.key().device_id() + "\"\n";
    entry += "header = \"x-tamsel-ts: " + std::to_string(ts) + "\"\n";
    entry += "header = \"x-tamsel-sig: " + client.key().sign(path, body, ts) + "\"\n";
    if (!body_file.empty()) {
        entry += "header = \"Content-Type: application/json\"\n";
        entry += "header = \"Expect:\"\n";  // as ours: no 100-continue wait before the body
        entry += "data-binary = \"@" + body_file.string() + "\"\n";
    }
    entry += "output = \"/dev/null\"\nfail\nsilent\nshow-error\n";
    return entry;
}

bool run_curl(const fs::path& config) {
    auto ran = base::process::run({.program = curl, .args = {"--config", config.string()}});
    if (!ran || !ran->success()) {
        std::fprintf(stderr, "curl failed: %s\n", ran ? ran->stderr_data.c_str() : ran.error().message.c_str());
        return false;
    }
    return true;
}

void transfer(const tamsel::client::TamselClient& client, const fs::path& folder, std::size_t segments) {
    std::vector<std::uint8_t> payload(segment_bytes);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    const std::string path = "/v1/" + client.profile_id() + "/channels/keys/segments";

    const double ours_publish = seconds_of([&] {
        for (std::size_t seq = 1; seq <= segments; ++seq)
            if (!client.publish("keys", seq, Retention::retain, payload)) std::abort();
    });
    std::string publishes;
    for (std::size_t seq = segments + 1; seq <= 2 * segments; ++seq) {
        const std::string body = tamsel::types::write_publish({seq, Retention::retain, base::to_base64(payload)});
        const fs::path file = folder / ("body-" + std::to_string(seq));
        if (!base::write_file_atomic(file, body)) std::abort();
        publishes += (publishes.empty() ? "" : "next\n") + curl_request(client, path, "", file, body);
    }
    if (!base::write_file_atomic(folder / "publish.curl", publishes)) std::abort();
    const double peer_publish = seconds_of([&] { run_curl(folder / "publish.curl"); });
    ratio(("publish " + std::to_string(segments) + " x 1 MB").c_str(), ours_publish, peer_publish);

    // Each pull asks for the newest segment; ours also reads the JSON and
    // decodes the payload, curl only receives it.
    const std::string cursor = std::to_string(2 * segments - 1);
    const double ours_pull = seconds_of([&] {
        for (std::size_t i = 0; i < segments; ++i)
            if (!client.pull("keys", 2 * segments - 1)) std::abort();
    });
    std::string pulls;
    for (std::size_t i = 0; i < segments; ++i)
        pulls += (pulls.empty() ? "" : "next\n") + curl_request(client, path, "?after_seq=" + cursor, {}, "");
    if (!base::write_file_atomic(folder / "pull.curl", pulls)) std::abort();
    const double peer_pull = seconds_of([&] { run_curl(folder / "pull.curl"); });
    ratio(("pull " + std::to_string(segments) + " x 1 MB").c_str(), ours_pull, peer_pull);
}

void wake_latency(const tamsel::client::TamselClient& client, const tamsel::standin::Server& server) {
    constexpr int rounds = 200;
    std::vector<double> millis;
    std::uint64_t event = client.wait(0, 0)->event;
    for (int round = 0; round < rounds; ++round) {
        std::chrono::steady_clock::time_point woken;
        std::jthread waiter([&] {
            if (!client.wait(event, 30)) std::abort();
            woken = std::chrono::steady_clock::now();
        });
        while (server.waiting() == 0) std::this_thread::yield();
        const auto published = std::chrono::steady_clock::now();
        if (!client.publish("roster", event + 1000, Retention::retain, {})) std::abort();
        waiter.join();
        millis.push_back(std::chrono::duration<double, std::milli>(woken - published).count());
        ++event;
    }
    std::ranges::sort(millis);
    std::printf("%-34s p50 %.2f ms  p99 %.2f ms (%d rounds, from the publish call to the answer)\n",
                "long-poll wake after a publish", millis[rounds / 2], millis[rounds * 99 / 100], rounds);
}

void publish_numbers(const fs::path& folder) {
    constexpr int calls = 2000;
    const fs::path ours_db = folder / "ours-courier.db";
    const fs::path peer_db = folder / "peer-courier.db";
    class NoSecrets final : public tamsel::state::SecretStore {
        base::Result<std::optional<std::vector<std::uint8_t>>> get(std::string_view) override {
            return std::optional<std::vector<std::uint8_t>>{};
        }
        base::Result<void> set(std::string_view, std::span<const std::uint8_t>) override { return {}; }
        base::Result<void> remove(std::string_view) override { return {}; }
    };
    auto state = tamsel::state::CourierState::open_with_secrets(ours_db, std::make_unique<NoSecrets>());
    if (!state) std::abort();
    const double ours = seconds_of([&] {
        for (int i = 0; i < calls; ++i)
            if (!state->next_publish_seq("p", "catalog.a")) std::abort();
    });
    if (!tamsel::state::CourierState::open_with_secrets(peer_db, std::make_unique<NoSecrets>())) std::abort();
    std::string script;
    for (int i = 0; i < calls; ++i)
        script +=
            "INSERT INTO publish_seq (profile, channel, seq) VALUES ('p', 'catalog.a', 1) "
            "ON CONFLICT (profile, channel) DO UPDATE SET seq = seq + 1 RETURNING seq;\n";
    if (!base::write_file_atomic(folder / "seq.sql", script)) std::abort();
    const double peer = seconds_of([&] {
        auto ran = base::process::run(
            {.program = sqlite_shell, .args = {peer_db.string(), ".read '" + (folder / "seq.sql").string() + "'"}});
        if (!ran || !ran->success()) std::abort();
    });
    ratio(("next_publish_seq x " + std::to_string(calls)).c_str(), ours, peer);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t segments = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
    for (const char* tool : {curl, sqlite_shell})
        if (!fs::exists(tool)) return std::fprintf(stderr, "needs %s\n", tool), 1;
    auto temp = base::PrivateTempDir::create();
    if (!temp) return std::fprintf(stderr, "%s\n", temp.error().message.c_str()), 1;
    auto server = tamsel::standin::Server::start({.database = temp->path() / "relay.db", .port = 0});
    if (!server) return std::fprintf(stderr, "%s\n", server.error().message.c_str()), 1;
    const auto identity = tamsel::identity::keys::ProfileIdentity::mint();
    const tamsel::client::TamselClient client((*server)->address(), identity.profile_id(),
                                              tamsel::auth::DeviceKey::generate(base::uuid_v4_simple()));
    if (!client.register_device()) return std::fprintf(stderr, "could not register\n"), 1;

    transfer(client, temp->path(), segments);
    wake_latency(client, **server);
    publish_numbers(temp->path());
    return 0;
}
