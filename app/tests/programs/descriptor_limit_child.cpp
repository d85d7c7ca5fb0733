// The served page and the service bus in one process under a low limit of open
// descriptors, for the tests of connection floods.
//
//   descriptor_limit_child <descriptor limit>
//
// Prints "served <port> <key>" and "bus <port> <token>", then obeys one command
// a line on stdin, answering each with a line on stdout:
//   exhaust   opens /dev/null until no descriptor is left  -> "exhausted <count>"
//   release   closes those again                          -> "released"
// and ends cleanly when stdin closes. The log goes to stderr. The served page
// answers the call "echo" with its arguments.

#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "platform/interface_assets.hpp"
#include "platform/served.hpp"
#include "velk_terminal/service_bus/bus.hpp"

namespace {

namespace bus = velk_terminal::service_bus;
using platform::shell::Call;

void answer(const std::string& line) {
    std::cout << line << std::endl;
}

bool lower_descriptor_limit(rlim_t descriptors) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = descriptors;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::vector<base::UniqueFd> every_free_descriptor() {
    std::vector<base::UniqueFd> taken;
    for (;;) {
        base::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd) return taken;
        taken.push_back(std::move(fd));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: descriptor_limit_child <descriptor limit>\n";
        return 2;
    }
    // Before anything opens: the listeners read the limit when they start.
    if (!lower_descriptor_limit(std::stoul(argv[1]))) {
        std::perror("setrlimit");
        return 1;
    }
    base::log::init("info");

    // The flood tests hold idle connections across several steps; closing idle
    // connections in time has tests of its own.
    auto shell = platform::shell::ServedShell::start(
        {.port = 0, .assets = platform::interface_assets(), .request_timeout = std::chrono::minutes(10)});
    if (!shell) {
        std::cerr << shell.error().message << '\n';
        return 1;
    }
    (*shell)->set_call_handler([](Call call) {
        if (call.command == "echo") call.respond.resolve(call.args);
        else call.respond.reject("unknown call");
    });
    std::jthread page_loop([&served = **shell] { served.run([](platform::shell::RunEvent) {}); });

    const std::string token(64, 'f');
    auto service_bus = bus::ServiceBus::start(token, bus::build_router(bus::Router{}, bus::Router{}));
    if (!service_bus) {
        std::cerr << service_bus.error().message << '\n';
        (*shell)->quit(1);
        return 1;
    }
    answer("served " + std::to_string((*shell)->port()) + " " + (*shell)->key());
    answer("bus " + std::to_string(service_bus->port()) + " " + token);

    std::vector<base::UniqueFd> taken;
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "exhaust") {
            taken = every_free_descriptor();
            answer("exhausted " + std::to_string(taken.size()));
        } else if (command == "release") {
            taken.clear();
            answer("released");
        } else {
            answer("unknown command " + command);
        }
    }
    (*shell)->quit(0);
    page_loop.join();
    return 0;
}
