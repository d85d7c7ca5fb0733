#pragma once
// A loopback port that refuses every connection for as long as it is held:
// bound, never listening. A port bound and let go is soon another test's
// server, whose scripted answers a stray request would then take.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace velk_testing {

class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" with the scheme given.
    std::string url(std::string_view scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    base::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

}  // namespace velk_testing
