#pragma once
// A real name server for the tests' zone "test": dnsmasq as a child on
// 127.0.0.1, answering from the records of its configuration, NXDOMAIN for
// other names in the zone, and logging every query to a file in its folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/discover/team_fetch.hpp"
#include "velk_testing/support.hpp"

namespace korvex_testing {

namespace team = korvex::discover::team;

inline const std::filesystem::path dnsmasq_program = "/usr/sbin/dnsmasq";

// A free UDP port on 127.0.0.1 (the socket holding it is closed again).
inline std::uint16_t free_udp_port() {
    const base::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

class Dnsmasq {
public:
    explicit Dnsmasq(const std::vector<std::string>& records) {
        for (int attempt = 0; attempt < 5 && !child_; ++attempt) start(records);
    }

    bool running() const { return child_.has_value(); }
    team::ResolverOptions resolver() const { return {.name_server = team::NameServer{"127.0.0.1", port_}}; }

    std::string queries() const {
        std::ifstream in(folder_.temp.path() / "queries.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits until a query for `name` shows in the log, so a missing one is
    // not merely a late one.
    bool logged(std::string_view name) const {
        return velk_testing::eventually(
            [&] { return queries().find(fmt::format("]: query[TXT] {} ", name)) != std::string::npos; });
    }

private:
    void start(const std::vector<std::string>& records) {
        port_ = free_udp_port();
        const auto& folder = folder_.temp.path();
        // dnsmasq gives up root for this user: ourselves, root or not.
        const passwd* user = ::getpwuid(::geteuid());
        std::string conf = fmt::format(
            "no-resolv\nno-hosts\nport={}\nlisten-address=127.0.0.1\nbind-interfaces\nuser={}\n"
            "pid-file={}\nlocal=/test/\nlog-queries\nlog-facility={}\ntxt-record=ready.test,ready\n",
            port_, user != nullptr ? user->pw_name : "nobody", (folder / "dnsmasq.pid").string(),
            (folder / "queries.log").string());
        for (const auto& record : records) conf += record + "\n";
        const auto conf_path = folder_.write("dnsmasq.conf", conf);
        auto child = base::process::Child::spawn({.program = dnsmasq_program,
                                                  .args = {"--no-daemon", "--conf-file=" + conf_path.string()},
                                                  .discard_stderr = true});
        if (!child) return;
        const team::ResolverOptions options{.name_server = team::NameServer{"127.0.0.1", port_},
                                            .wait = std::chrono::seconds(1)};
        const bool answers = velk_testing::eventually(
            [&] {
                auto lines = team::txt_lines("ready.test", options);
                return (lines && !lines->empty()) || child->try_wait().has_value();
            },
            std::chrono::seconds(30));
        if (answers && !child->try_wait()) child_ = std::move(*child);
    }

    velk_testing::TempFiles folder_;
    std::uint16_t port_ = 0;
    std::optional<base::process::Child> child_;
};

}  // namespace korvex_testing
