// Sending a 100 MiB file into a chat as the page does it: velk_chat_send_file
// called over served mode's wire of a real velk-terminal --serve (signed in
// on the account stand-in in this process), which reads, hashes, uploads the
// file to the stand-in's object storage and sends the message; against
// `curl -T` of the same file to a signed address of the same storage.
// Prints each side's MB/s, time, CPU time (ours: velk-terminal's during the
// call) and peak resident size (ours: velk-terminal's peak from just before
// the call, its earlier peak cleared), and the ratios.
//
// Run: build/bench/bench_chat_send_file [megabytes]

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "child_measure.hpp"
#include "morva/client/media.hpp"
#include "morva/standin/server.hpp"
#include "velk_testing/reporting_child.hpp"
#include "velk_testing/served_page.hpp"

namespace fs = std::filesystem;
namespace v0 = morva::proto::v0;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view code = "424242";

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
    return bytes;
}

// A page signed in to velk-terminal --serve: calls and their replies, past the events.
class Caller {
public:
    bool sign_in(const std::string& address) {
        // http://127.0.0.1:<port>/#key=<key>
        const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':', 5) + 1)));
        const std::string origin = fmt::format("http://127.0.0.1:{}", port);
        if (page_.connect(port, origin, origin.substr(7))) return false;
        page_.send({{"type", "auth"}, {"key", address.substr(address.find("#key=") + 5)}});
        const ordered_json reply = page_.next();
        return reply.value("type", "") == "auth" && reply.value("ok", false);
    }
    ordered_json call(std::string_view cmd, ordered_json args) {
        page_.send({{"type", "call"}, {"id", ++last_id_}, {"cmd", cmd}, {"args", std::move(args)}});
        ordered_json reply;
        for (reply = page_.next(); reply.value("type", "") == "event"; reply = page_.next()) {}
        return reply;
    }

private:
    velk_testing::Page page_;
    int last_id_ = 0;
};

// CPU seconds, user and system, the process has used so far.
double cpu_seconds_of(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int n = 3; fields >> field && n <= 15; ++n)
        if (n >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Forgets the process's peak resident size, so that the next one read is of what follows.
void clear_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

bool answered(const ordered_json& reply, std::string_view what) {
    if (reply.value("ok", false)) return true;
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), reply.dump().c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const std::size_t size = megabytes << 20;
    auto temp = base::PrivateTempDir::create();
    if (!temp) return std::fprintf(stderr, "%s\n", temp.error().message.c_str()), 1;
    const fs::path terminal = fs::canonical("/proc/self/exe").parent_path().parent_path() / "app" / "velk-terminal";

    auto service = morva::standin::Server::start(
        {.database = temp->path() / "standin.db", .port = 0, .service = {.fixed_code = std::string(code)}});
    if (!service) return std::fprintf(stderr, "%s\n", service.error().message.c_str()), 1;
    const fs::path home = temp->path() / "home";
    fs::create_directories(home);
    auto child = base::process::Child::spawn(
        {.program = terminal,
         .args = {"--serve"},
         .env = std::vector<std::string>{"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "share").string(),
                                         "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin",
                                         "VELK_P2P=off", "VELK_LOG=warn",
                                         fmt::format("VELK_MORVA_HOSTS=ws://127.0.0.1:{}/v0/ws", (*service)->port())},
         .discard_stderr = true});
    if (!child) return std::fprintf(stderr, "velk-terminal did not start: %s\n", child.error().message.c_str()), 1;
    const auto stop = [&] {
        ::kill(child->pid(), SIGTERM);
        (void)child->wait();
    };
    const auto address = velk_testing::first_line(*child, std::chrono::minutes(1));
    Caller page;
    if (!address || !page.sign_in(*address))
        return stop(), std::fprintf(stderr, "the served page did not sign in\n"), 1;
    if (!answered(page.call("velk_signin_send", {{"phone", "+447700900601"}}), "velk_signin_send")) return stop(), 1;
    const auto signed_in = page.call("velk_signin_code", {{"code", code}});
    if (!answered(signed_in, "velk_signin_code")) return stop(), 1;
    const std::string me = signed_in["value"]["account_id"];
    // The account's own chat: nobody else has to be there for the file to be sent.
    const auto chat = page.call("velk_chat_open_with", {{"accountId", me}});
    if (!answered(chat, "velk_chat_open_with")) return stop(), 1;

    const fs::path file = temp->path() / "large.bin";
    const std::string bytes = pattern(size);
    {
        // On disk before either side runs: its write-back would otherwise
        // share the disk with the stand-in's sync of the first upload only.
        const base::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out || !base::write_all(out.get(), bytes) || ::fsync(out.get()) != 0)
            return stop(), std::fprintf(stderr, "the file to send was not written\n"), 1;
    }
    clear_peak(child->pid());
    const double cpu_before = cpu_seconds_of(child->pid());
    const auto started = std::chrono::steady_clock::now();
    const auto sent = page.call("velk_chat_send_file", {{"chatId", chat["value"]}, {"path", file.string()}});
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double our_cpu = cpu_seconds_of(child->pid()) - cpu_before;
    const double our_peak_mib = static_cast<double>(bench::high_water_kib(child->pid())) / 1024.0;
    stop();
    if (!answered(sent, "velk_chat_send_file")) return 1;

    auto upload =
        (*service)->storage().start_upload("bench", v0::StartUpload{.bytes = size,
                                                                    .mime = "application/octet-stream",
                                                                    .sha256 = morva::client::media::sha256_of(bytes),
                                                                    .client_msg_id = "curl"});
    if (!upload || !std::holds_alternative<v0::Upload>(*upload)) return std::fprintf(stderr, "no signed address\n"), 1;
    // Without "Expect:" curl waits a second for a 100 Continue the stand-in never sends.
    const auto curl = bench::measured({"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", "-H", "Expect:", "-T",
                                       file.string(), std::get<v0::Upload>(*upload).put_url});
    if (curl.status != 0) return std::fprintf(stderr, "curl -T failed\n"), 1;

    const double mb = static_cast<double>(size) / 1e6;
    const auto line = [](const std::string& what, double our_value, double curl_value) {
        fmt::print("{:<44} {:>10.2f} {:>10.2f} {:>8.2f}\n", what, our_value, curl_value, our_value / curl_value);
    };
    fmt::print("{:<44} {:>10} {:>10} {:>8}\n", "", "ours", "curl -T", "ratio");
    line(fmt::format("velk_chat_send_file {} MiB, served (MB/s)", megabytes), mb / ours, mb / curl.seconds);
    line("time (s)", ours, curl.seconds);
    line("CPU, user and system (s)", our_cpu, curl.cpu_seconds);
    line("peak RSS (MiB)", our_peak_mib, static_cast<double>(curl.max_rss_kib) / 1024.0);
    return 0;
}
