// velk-terminal's peer network at start: the time from starting the program
// to its node listening, and to the first "trusted peer connected" of a
// trusted peer that dials it as soon as it listens; beside two bare ovro
// nodes doing the same (one created and listening, the other dialling it).
// Medians over the runs, and ours / peer (above 1: ours is slower; ours
// includes the whole application's start).
//
// The node listens on every interface and sends multicast, so the bench runs
// itself again inside network, mount and process namespaces of its own
// (testing/scripts/private_mdns.sh, without avahi).
//
// Run: build/bench/bench_peer_start [runs]

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/sqlite.hpp"
#include "ovro/network/client.hpp"
#include "private_network.hpp"

namespace {

namespace fs = std::filesystem;
namespace client = ovro::network::client;
using Clock = std::chrono::steady_clock;

// Only the presence of this variable counts, not its value: main measures when it is set and
// otherwise starts the program again inside the namespaces.
constexpr const char* inside_flag = "VELK_PEER_START_INSIDE";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// For an even count this is the upper of the two middle values: 4 samples give index 2, the third
// smallest. It needs at least one sample, which main's minimum of one run provides.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_peer_start: %s\n", why.c_str());
    std::exit(1);
}

// The child's stderr read line by line as it comes; waits for a line holding `text`.
class Lines {
public:
    // Borrows the descriptor and never closes it, so the child it belongs to must outlive this
    // object.
    explicit Lines(int fd) : fd_(fd) {}
    // Returns the first line holding the text and drops it with every line before it, so a later
    // call sees only what follows. Callers must therefore wait for lines in the order the program
    // logs them. Nothing is returned on the time limit, at end of stream or on a read error.
    std::optional<std::string> wait_for(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            // One read can bring several lines, so those already held are searched before the
            // deadline is checked or more input awaited.
            for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (line.find(text) != std::string::npos) return line;
            }
            if (Clock::now() > deadline) return std::nullopt;
            pollfd wait{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again; the 50 ms step is what lets the
            // deadline be noticed while the child is silent.
            if (::poll(&wait, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            // A read may stop in the middle of a line. The piece stays in pending_ until its
            // newline arrives, so a marker split over two reads is still found.
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string pending_;
};

// The marker must be in the line; callers pass a line that wait_for matched on the same text.
std::string after(const std::string& line, std::string_view marker) {
    return line.substr(line.find(marker) + marker.size());
}

// Both times count from the same start, in milliseconds, so connected includes listening. It stays
// 0 when no peer was asked to dial.
struct Times {
    double listening = 0;
    double connected = 0;
};

// A bare node on every interface without mDNS; its events in `events`.
struct BareNode {
    base::PrivateTempDir folder = [] {
        auto made = base::PrivateTempDir::create();
        if (!made) fail(made.error().message);
        return std::move(*made);
    }();
    std::optional<base::Receiver<client::OvroEvent>> events;
    std::optional<client::ClientHandle> handle;
    std::string address;
    // Declared last so that it is destroyed first: a jthread asks its thread to stop and joins it
    // while the handle, the events and the folder still exist.
    std::jthread loop;

    explicit BareNode(const ovro::network::Keypair& keypair) {
        auto [event_tx, event_rx] = base::bounded_channel<client::OvroEvent>(64);
        events.emplace(std::move(event_rx));
        auto built =
            client::Client::create(keypair, 0, std::move(event_tx), {.data_folder = folder.path(), .mdns = false});
        if (!built) fail(built.error().message);
        // The address must be read now, because the client is moved into its service thread below;
        // after that the node is reached through the handle.
        address = built->first.listen_address().to_text();
        handle.emplace(std::move(built->second));
        loop = client::start_network_service(std::move(built->first));
    }
    // Blocks until a peer connects and throws away other events on the way. A closed channel means
    // the node is gone, which ends the bench.
    void wait_connected() {
        for (;;) {
            auto event = events->recv();
            if (!event) fail("a bare node ended");
            if (std::holds_alternative<client::PeerConnected>(*event)) return;
        }
    }
};

// The same address on the loopback interface.
std::string on_loopback(std::string address) {
    const std::string every = "/ip4/0.0.0.0/";
    if (address.starts_with(every)) address.replace(0, every.size(), "/ip4/127.0.0.1/");
    return address;
}

Times bare_pair() {
    // Both keys are made before the clock starts, so key generation is not part of the times.
    const auto keypair = ovro::network::Keypair::generate();
    const auto dialler_key = ovro::network::Keypair::generate();
    const auto began = Clock::now();
    BareNode listener(keypair);
    Times times{.listening = ms(Clock::now() - began)};
    // Created after the listening time is taken, so the dialler's own start counts towards
    // connected only.
    BareNode dialler(dialler_key);
    // Trust is set on both nodes before the dial, so it does not have to catch up with the
    // connection.
    listener.handle->trust_peer(ovro::network::PeerId::from_public_key(dialler_key.public_key()));
    dialler.handle->trust_peer(ovro::network::PeerId::from_public_key(keypair.public_key()));
    if (!dialler.handle->send(client::DialAddr{on_loopback(listener.address)})) fail("the dial was not taken");
    // The listener's event ends the measurement, as terminal_start also takes the time on the side
    // that was dialled.
    listener.wait_connected();
    times.connected = ms(Clock::now() - began);
    return times;
}

std::vector<std::string> environment(const fs::path& home) {
    // The home and data folders lie under the given home, so runs sharing it share their state,
    // and measure finds the database under share. The log level matters too: the waits read the
    // program's log lines.
    return {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "share").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin", "VELK_LOG=info"};
}

// One start of velk-terminal on `home`; the trusted `peer` dials it once it listens.
Times terminal_start(const fs::path& home, BareNode* peer) {
    // The clock starts before the spawn, so creating the process and loading the program are
    // counted.
    const auto began = Clock::now();
    auto child =
        base::process::Child::spawn({.program = VELK_TERMINAL_PROGRAM, .args = {"--serve"}, .env = environment(home)});
    if (!child) fail(child.error().message);
    Lines lines(child->stderr_fd());
    const auto listening = lines.wait_for("network: listening on ");
    if (!listening) fail("velk-terminal's node did not listen");
    Times times{.listening = ms(Clock::now() - began)};
    if (peer) {
        // The port is known only from the log, so the address to dial is cut out of the line just
        // matched.
        if (!peer->handle->send(client::DialAddr{on_loopback(after(*listening, "network: listening on "))}))
            fail("the dial was not taken");
        if (!lines.wait_for("network: trusted peer connected peer=")) fail("the trusted peer never connected");
        times.connected = ms(Clock::now() - began);
    }
    // The whole process group is told to end and the child is waited for, so the next start on
    // this home does not overlap this one.
    child->kill_group(SIGTERM);
    (void)child->wait();
    return times;
}

// Starts the program once just to read its id from the log. measure relies on later starts with
// the same home keeping that id.
std::string peer_id_of(const fs::path& home) {
    auto child =
        base::process::Child::spawn({.program = VELK_TERMINAL_PROGRAM, .args = {"--serve"}, .env = environment(home)});
    if (!child) fail(child.error().message);
    Lines lines(child->stderr_fd());
    const auto line = lines.wait_for("network: local peer_id = ");
    if (!line) fail("velk-terminal logged no peer id");
    child->kill_group(SIGTERM);
    (void)child->wait();
    return after(*line, "network: local peer_id = ");
}

int measure(int runs) {
    base::log::init("warn");  // the bare nodes' lines would bury the table
    auto home = base::PrivateTempDir::create();
    if (!home) fail(home.error().message);
    // This first start must come before the insert below, which expects the database to have its
    // trusted_peers table already.
    const auto velk_id = peer_id_of(home->path());
    const auto peer_key = ovro::network::Keypair::generate();
    BareNode trusted(peer_key);
    // Trust has to hold both ways: here the bare node trusts velk-terminal, and the row stored
    // below makes velk-terminal trust the bare node.
    trusted.handle->trust_peer_str(velk_id);
    {
        // The path follows the XDG_DATA_HOME that environment() sets. The block closes the
        // connection before the timed starts begin.
        auto db = base::sqlite::Connection::open(home->path() / "share" / "Velk" / "velk.db");
        if (!db) fail(db.error().message);
        auto stored = db->execute(
            "INSERT INTO trusted_peers (peer_alias, public_key_fingerprint, peer_id) VALUES ('bench', 'pk_bench', ?1)",
            ovro::network::peer_id_from_keypair(peer_key));
        if (!stored) fail(stored.error().message);
    }
    std::vector<double> ours_listening, ours_connected, peer_listening, peer_connected;
    // The two kinds of start alternate, so a slow spell of the machine touches both rather than
    // just one.
    for (int i = 0; i < runs; ++i) {
        const auto ours = terminal_start(home->path(), &trusted);
        ours_listening.push_back(ours.listening);
        ours_connected.push_back(ours.connected);
        const auto peer = bare_pair();
        peer_listening.push_back(peer.listening);
        peer_connected.push_back(peer.connected);
    }
    const std::string heading = "median over " + std::to_string(runs) + " runs (ms)";
    std::printf("%-40s %12s %12s %8s\n", heading.c_str(), "velk-terminal", "bare nodes", "ratio");
    const auto row = [](const char* name, const std::vector<double>& ours, const std::vector<double>& peer) {
        // The ratio is taken between the medians, not as a median of each run's ratio: 120 ms
        // against 4 ms prints 30.0.
        std::printf("%-40s %12.2f %12.2f %8.1f\n", name, median(ours), median(peer), median(ours) / median(peer));
    };
    row("start to listening", ours_listening, peer_listening);
    row("start to first trusted peer connected", ours_connected, peer_connected);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (std::getenv(inside_flag)) return measure(runs);
    // The inner run gets the count already raised to at least 1, as its first argument.
    return bench::again_in_private_network(inside_flag, {std::to_string(runs)});
}
