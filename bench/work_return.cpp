// The browser's return to a work sign-in while 100 idle connections (a
// browser's pre-connections) sit on the same loopback listener: from the
// return's connect to its whole answer, come_back beside Python's http.server
// (run as `python3 -m http.server`, a thread per connection) serving the same
// page for the same request. The idle connections are opened before the
// clock starts: for come_back anew with each sign-in's listener, for Python
// once, since its listener stays (and takes minutes to accept 100 connections
// at its backlog of 5).

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "morva/client/work.hpp"
#include "ratio_reporter.hpp"
#include "velk_testing/raw_http.hpp"

namespace {

namespace net = boost::asio;
namespace work = morva::client::work;
using net::ip::tcp;

constexpr int idle_connections = 100;
constexpr std::string_view return_request = "GET /back?state=s1&code=the-code HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "bench_work_return: %s\n", what.c_str());
    std::exit(1);
}

std::vector<base::UniqueFd> idle_on(std::uint16_t port) {
    std::vector<base::UniqueFd> idle;
    for (int i = 0; i < idle_connections; ++i) {
        auto fd = velk_testing::raw_http::detail::connect_tcp(port);
        if (!fd) give_up("an idle connection was refused");
        idle.push_back(std::move(fd));
    }
    return idle;
}

// The return sent, and its answer read to the close; the seconds it took.
double returned_in(std::uint16_t port) {
    const auto began = std::chrono::steady_clock::now();
    auto fd = velk_testing::raw_http::detail::connect_tcp(port);
    if (!fd || ::send(fd.get(), return_request.data(), return_request.size(), MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(return_request.size()))
        give_up("the return could not be sent");
    std::size_t answered = 0;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
        answered += static_cast<std::size_t>(got);
    if (answered < work::back_page.size()) give_up("the return was not answered whole");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void ComeBackAmongIdle(benchmark::State& state) {
    for (auto _ : state) {
        net::io_context io;
        tcp::acceptor listener(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
        const auto port = listener.local_endpoint().port();
        auto outcome = net::co_spawn(
            io, work::come_back(std::move(listener), {.total = std::chrono::seconds(60)}, "s1"), net::use_future);
        std::jthread loop([&io] { io.run(); });
        const auto idle = idle_on(port);
        // A browser's pre-connections come well before the return: they are
        // accepted and being read by then, as Python's are.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.SetIterationTime(returned_in(port));
        if (outcome.get() != "the-code") give_up("come_back did not give the code");
    }
}

// Python's server, once, serving a folder whose "back" holds the same page.
struct PythonServer {
    PythonServer() {
        auto made = base::PrivateTempDir::create();
        if (!made) give_up("no temporary folder");
        folder.emplace(std::move(*made));
        std::ofstream(folder->path() / "back") << work::back_page;
        auto started = base::process::Child::spawn(
            {.program = "/usr/bin/python3",
             .args = {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", folder->path().string()},
             .discard_stderr = true});
        if (!started) give_up("python3 did not start");
        child.emplace(std::move(*started));
        // "Serving HTTP on 127.0.0.1 port N (...)"
        std::string said;
        char byte;
        while (said.find(") ...") == std::string::npos && ::read(child->stdout_fd(), &byte, 1) == 1) said += byte;
        const auto at = said.find(" port ");
        if (at == std::string::npos) give_up("python3 named no port: " + said);
        port = static_cast<std::uint16_t>(std::stoi(said.substr(at + 6)));
        idle = idle_on(port);
    }
    std::optional<base::PrivateTempDir> folder;
    std::optional<base::process::Child> child;  // killed and reaped when it goes
    std::uint16_t port = 0;
    std::vector<base::UniqueFd> idle;  // each holds one of its threads waiting for a first line
};

void PythonHttpServerAmongIdle(benchmark::State& state) {
    static PythonServer server;
    for (auto _ : state) state.SetIterationTime(returned_in(server.port));
}

BENCHMARK(ComeBackAmongIdle)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(PythonHttpServerAmongIdle)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_support::run_with_ratio(argc, argv, "ComeBackAmongIdle", "PythonHttpServerAmongIdle");
}
