#pragma once
// An HTTP proxy on 127.0.0.1 port 0 that answers every CONNECT by tunnelling
// to one loopback port, whatever host was asked: a web engine that cannot be
// told where a name lies reaches a test's server under real-looking names so,
// and nothing leaves the machine. It records the hosts asked, in order; a
// request the engine never made (a blocked one) is missing there. Given a
// plain port, it also sends every plain-http request (absolute-form, head
// and all) to that port, so "http://any.name/" pages load too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk_testing {

class ConnectProxy {
public:
    explicit ConnectProxy(std::uint16_t target_port, std::uint16_t plain_port = 0)
        : target_port_(target_port), plain_port_(plain_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~ConnectProxy() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (auto& tunnel : tunnels_) tunnel.join();
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:PORT", for the engine's proxy setting.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> hosts() const {
        const std::lock_guard lock(mutex_);
        return hosts_;
    }

private:
    void accept_all() {
        while (!stopping_) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            tunnels_.emplace_back([this, client] { tunnel(client); });
        }
    }

    void tunnel(int client) {
        std::string head;
        char byte = 0;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && ::read(client, &byte, 1) == 1)
            head += byte;
        const auto space = head.find(' ');
        const auto colon = head.find(':', space + 1);
        const bool tunnel = head.starts_with("CONNECT ") && colon != std::string::npos;
        if (!tunnel && (plain_port_ == 0 || head.find(" http://") == std::string::npos)) {
            ::close(client);
            return;
        }
        if (tunnel) {
            const std::lock_guard lock(mutex_);
            hosts_.push_back(head.substr(space + 1, colon - space - 1));
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(tunnel ? target_port_ : plain_port_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";
            const std::string_view first = tunnel ? established : std::string_view(head);
            const int to = tunnel ? client : server;
            if (::write(to, first.data(), first.size()) == ssize_t(first.size())) pipe_both(client, server);
        }
        ::close(server);
        ::close(client);
    }

    // Until either side closes, or the proxy stops (checked every 100 ms).
    void pipe_both(int a, int b) const {
        char buffer[16384];
        while (!stopping_) {
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(fds, 2, 100) < 0) return;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) return;
                for (ssize_t sent = 0; sent < got;) {
                    const ssize_t wrote = ::write(fds[1 - i].fd, buffer + sent, static_cast<std::size_t>(got - sent));
                    if (wrote <= 0) return;
                    sent += wrote;
                }
            }
        }
    }

    std::uint16_t target_port_;
    std::uint16_t plain_port_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> tunnels_;  // the acceptor's alone until it is joined
    mutable std::mutex mutex_;
    std::vector<std::string> hosts_;
};

}  // namespace velk_testing
