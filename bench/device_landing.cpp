// Landing a file that another of the person's devices drops into the devices
// chat, as the running application lands it (the lander's land_now: the
// sender checked against the account's devices, the bytes fetched from the
// storage stand-in and checked against their message's size and SHA-256 as
// they stream into the hidden temporary, then linked under
// Documents/<device>), beside `curl -o` of the same bytes from the same
// signed address. Ours is a process of its own that connects, says it is
// ready and lands the next file its link hears of: it is timed from the
// phone sending the message to the file having its name, which is what a
// person waits for, since the application is running when a file comes
// (its start is printed apart, once per run). curl is timed as a process
// run to its end, as a person runs it. CPU time and peak resident size are
// each whole process's own. Then a line the phone says, shown as a
// notification on a private session bus: the lander's tell (the sender
// checked against the account's devices, then Notify) in this process, as
// the running application shows it, beside `notify-send` showing the same
// title and body, a process each. Medians of the runs; a table, not a test.
//   build/bench/bench_device_landing [runs] [megabytes]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "child_measure.hpp"
#include "platform/notifications.hpp"
#include "standin_accounts.hpp"
#include "velk_terminal/velk_chat/devices_chat/devices.hpp"
#include "velk_terminal/velk_chat/devices_chat/landing.hpp"
#include "velk_terminal/velk_chat/account_link/live.hpp"
#include "velk_testing/desktop_servers.hpp"
#include "velk_testing/notification_server.hpp"

namespace fs = std::filesystem;
namespace landing = velk_terminal::velk_chat::devices_chat::landing;
namespace live = velk_terminal::velk_chat::account_link::live;
namespace devices = velk_terminal::velk_chat::devices_chat::devices;
using bench_support::give_up;
using bench_support::needed;

namespace {

constexpr const char* phone_number = "+447700900123";

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
    return bytes;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The child: this computer's side, signed in with `token`. Once connected it
// makes the file `ready`, then lands the first file of the devices chat past
// message `after` that its link hears of, into `home`, and prints when it
// was linked (the steady clock, which every process on the machine shares)
// and how long its start took.
int land_mode(char** argv) {
    const auto began = std::chrono::steady_clock::now();
    base::log::init("warn");
    const std::string port = argv[2], token = argv[3], principal = argv[4], chat_id = argv[5];
    const std::uint64_t after = std::strtoull(argv[6], nullptr, 10);
    const fs::path home = argv[7], ready = argv[8];
    morva::client::Config config;
    config.hosts = {"ws://127.0.0.1:" + port + "/v0/ws"};
    config.auth.set_session().token = token;
    auto started = morva::client::Client::start(config, {});
    if (!started || !started->client->welcome()) give_up("the client did not connect");
    const live::Held held{.principal_id = principal, .session_token = token, .client = started->client, .loop = {}};
    // A landing reaches only the folders, velk.db for its mark and the clock.
    landing::Services services;
    services.open_app_db = [&] { return base::sqlite::Connection::open(home / "velk.db", {}); };
    services.pictures_dir = [&] { return std::optional(home / "Pictures"); };
    services.documents_dir = [&] { return std::optional(home / "Documents"); };
    services.now_ms = [] { return base::unix_millis(); };
    const double start_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::ofstream{ready};
    for (;;) {
        auto event = started->events.next();
        if (!event) give_up("the link ended before the file came");
        const auto arrival = landing::lands(*event, principal);
        if (!arrival || arrival->chat_id != chat_id || arrival->seq <= after) continue;
        if (const auto landed = landing::land_now(services, held, *arrival); !landed) give_up(landed.error());
        std::printf("%lld %.6f\n", static_cast<long long>(steady_ns()), start_seconds);
        return 0;
    }
}

void row(const std::string& what, double ours, double peer, const char* better, const char* peer_name = "curl -o") {
    std::printf("%-34s %10.2f %10.2f %8.2fx  (%s, ours / %s)\n", what.c_str(), ours, peer, ours / peer, better,
                peer_name);
}

// Milliseconds per notification: the lander's tell of a phone's line beside
// notify-send, both to one recording server on a private bus.
std::pair<double, double> notification_ms(const bench_support::StandinAccounts& accounts,
                                          const bench_support::StandinAccounts::Session& desk,
                                          const std::string& devices_chat, int runs) {
    auto bus = velk_testing::PrivateBus::start();
    if (!bus) give_up("no private session bus (dbus-daemon)");
    const auto server = velk_testing::NotificationServer::start(bus->address);
    if (!server) give_up("the notification server did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
    const auto here = accounts.start(desk);
    const auto rows = devices::load(*here.client, base::unix_millis());
    if (!rows) give_up(rows.error().message);
    const auto phone = std::ranges::find(*rows, std::string("phone"), &devices::DeviceRow::name);
    if (phone == rows->end()) give_up("the phone is not among the account's devices");
    const live::Held held{
        .principal_id = desk.account_id, .session_token = desk.token, .client = here.client, .loop = {}};
    landing::Services services;
    services.notifier = std::make_shared<platform::notifications::DesktopNotifier>(bus->address);
    services.any_window_focused = [] { return false; };
    services.now_ms = [] { return base::unix_millis(); };
    const landing::Told told{.chat_id = devices_chat,
                             .from_device = phone->device_id,
                             .to_device = {},
                             .line = "the train is ten minutes late"};
    std::vector<double> ours, peer;
    for (int run = 0; run < runs; ++run) {
        const auto began = std::chrono::steady_clock::now();
        if (auto shown = landing::tell(services, held, told); !shown) give_up(shown.error());
        ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        const auto sent = bench::measured({"/usr/bin/notify-send", "phone", told.line});
        if (sent.status != 0) give_up("notify-send failed (is libnotify-bin installed?)");
        peer.push_back(sent.seconds * 1000.0);
    }
    if (server->wait_for(2 * static_cast<std::size_t>(runs)).size() != 2 * static_cast<std::size_t>(runs))
        give_up("not every notification was shown");
    return {median(ours), median(peer)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 9 && std::string_view(argv[1]) == "--land") return land_mode(argv);
    base::log::init("warn");  // the stand-in's lines would run into the table
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
    const std::size_t size = megabytes << 20;
    auto temp = base::PrivateTempDir::create();
    if (!temp) give_up(temp.error().message);
    const fs::path self = fs::canonical("/proc/self/exe");

    // This computer ("desk") and the person's phone, one account.
    bench_support::StandinAccounts accounts;
    const auto desk = accounts.sign_in(phone_number, "desk");
    const auto phone = accounts.sign_in(phone_number, "phone");
    const auto sender = accounts.start(phone);
    const auto devices_chat = needed(sender.client->open_devices_chat());
    const std::string bytes = pattern(size);
    const auto uploaded = needed(sender.client->upload(bytes, "application/octet-stream"));
    const auto sent = needed(sender.client->send(devices_chat, uploaded.as_file("large.bin")).wait());
    const std::string get_url = accounts.server().storage().media_url(uploaded.media_id).get_url;

    const fs::path home = temp->path() / "home";
    const fs::path landed = home / "Documents" / "phone" / "large.bin";
    const fs::path fetched = temp->path() / "curl.bin";
    const fs::path said = temp->path() / "landed";
    const fs::path ready = temp->path() / "ready";
    std::uint64_t newest = sent.seq;
    std::vector<double> wait_seconds, start_seconds, curl_seconds, our_cpu, curl_cpu, our_kib, curl_kib;
    for (int run = 0; run < runs; ++run) {
        fs::remove(ready);
        bench::Measured ours;
        std::thread lander([&] {
            ours =
                bench::measured({self.string(), "--land", std::to_string(accounts.port()), desk.token, desk.account_id,
                                 devices_chat, std::to_string(newest), home.string(), ready.string()},
                                said.string());
        });
        const auto asked = std::chrono::steady_clock::now();
        while (!fs::exists(ready) && std::chrono::steady_clock::now() - asked < std::chrono::minutes(1))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::int64_t sent_at = steady_ns();
        const auto again = sender.client->send(devices_chat, uploaded.as_file("large.bin")).wait();
        lander.join();
        if (!again) give_up(again.error().display());
        newest = again->seq;
        long long landed_at = 0;
        std::ifstream(said) >> landed_at >> start_seconds.emplace_back();
        wait_seconds.push_back(static_cast<double>(landed_at - sent_at) / 1e9);
        std::error_code size_error;
        if (ours.status != 0 || fs::file_size(landed, size_error) != size) give_up("the file did not land whole");
        fs::remove_all(home);
        const auto curl = bench::measured({"/usr/bin/curl", "-s", "-f", "-o", fetched.string(), get_url});
        if (curl.status != 0 || fs::file_size(fetched, size_error) != size) give_up("curl -o did not fetch it whole");
        fs::remove(fetched);
        curl_seconds.push_back(curl.seconds);
        our_cpu.push_back(ours.cpu_seconds);
        curl_cpu.push_back(curl.cpu_seconds);
        our_kib.push_back(static_cast<double>(ours.max_rss_kib));
        curl_kib.push_back(static_cast<double>(curl.max_rss_kib));
    }

    const double mb = static_cast<double>(size) / 1e6;
    std::printf("%d runs, medians\n%-34s %10s %10s %9s\n", runs, "", "ours", "peer", "ratio");
    row(fmt::format("land {} MiB from a device (MB/s)", megabytes), mb / median(wait_seconds),
        mb / median(curl_seconds), "higher is better");
    row("time, message to its name (s)", median(wait_seconds), median(curl_seconds), "lower is better");
    row("CPU, user and system (s)", median(our_cpu), median(curl_cpu), "lower is better");
    row("peak RSS (MiB)", median(our_kib) / 1024.0, median(curl_kib) / 1024.0, "lower is better");
    std::printf("%-34s %10.2f  (the lander's process, connected; a person's runs once)\n", "start (s)",
                median(start_seconds));
    const auto [our_ms, peer_ms] = notification_ms(accounts, desk, devices_chat, std::max(runs, 20));
    row("a phone's line shown (ms)", our_ms, peer_ms, "lower is better", "notify-send");
    return 0;
}
