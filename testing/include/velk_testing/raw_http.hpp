#pragma once
// A raw HTTP/1.1 client for tests: sends bytes exactly as given over TCP on
// 127.0.0.1 or a Unix socket, reads until the server closes, and splits the
// answers. Hostile requests (repeated headers, bytes above 126, bodies never
// sent) need a client that does not tidy them up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"

namespace velk_testing::raw_http {

struct Reply {
    int status = 0;  // 0 when the server closed without answering
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::string raw;

    std::string header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return {};
    }
};

namespace detail {

inline std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

inline std::string talk(base::UniqueFd fd, std::string_view bytes) {
    if (!fd) return {};
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before reading everything
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string received;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// One answer from the front of `raw`, which loses it; bodies by Content-Length.
inline Reply take_reply(std::string& raw, bool head_only) {
    Reply reply;
    const auto end_of_head = raw.find("\r\n\r\n");
    if (end_of_head == std::string::npos) {
        reply.raw = std::exchange(raw, {});
        return reply;
    }
    const std::string head = raw.substr(0, end_of_head);
    std::size_t line_end = head.find("\r\n");
    reply.status = std::stoi(head.substr(9, 3));
    while (line_end != std::string::npos) {
        const std::size_t next = head.find("\r\n", line_end + 2);
        const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace_back(lower(line.substr(0, colon)), value);
        line_end = next;
    }
    std::size_t length = 0;
    if (!head_only && !reply.header("content-length").empty()) length = std::stoul(reply.header("content-length"));
    length = std::min(length, raw.size() - end_of_head - 4);
    reply.body = raw.substr(end_of_head + 4, length);
    reply.raw = raw.substr(0, end_of_head + 4 + length);
    raw.erase(0, end_of_head + 4 + length);
    return reply;
}

inline std::vector<Reply> split(std::string raw, bool head_only) {
    std::vector<Reply> replies;
    while (!raw.empty()) replies.push_back(take_reply(raw, head_only));
    return replies;
}

inline base::UniqueFd connect_tcp(std::uint16_t port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

inline base::UniqueFd connect_unix(const std::filesystem::path& path) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

inline bool is_head(std::string_view request) {
    return request.starts_with("HEAD ");
}

}  // namespace detail

inline std::vector<Reply> exchange_tcp_all(std::uint16_t port, std::string_view bytes) {
    return detail::split(detail::talk(detail::connect_tcp(port), bytes), detail::is_head(bytes));
}

inline Reply exchange_tcp(std::uint16_t port, std::string_view bytes) {
    auto replies = exchange_tcp_all(port, bytes);
    return replies.empty() ? Reply{} : replies.front();
}

// Everything the server sends on `fd` until it closes the connection, waiting
// at most `limit`; nothing when the connection is still open then, for tests
// of servers that must close a connection themselves.
inline std::optional<std::string> received_until_closed(int fd, std::chrono::milliseconds limit) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 100) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return received;  // closed, or reset after closing
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Sends `bytes` over a new connection, then as received_until_closed.
inline std::optional<std::string> exchange_tcp_within(std::uint16_t port, std::string_view bytes,
                                                      std::chrono::milliseconds limit) {
    const base::UniqueFd fd = detail::connect_tcp(port);
    if (!fd) return std::nullopt;
    if (!bytes.empty() && ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return std::nullopt;
    return received_until_closed(fd.get(), limit);
}

inline Reply exchange_unix(const std::filesystem::path& path, std::string_view bytes) {
    auto replies = detail::split(detail::talk(detail::connect_unix(path), bytes), detail::is_head(bytes));
    return replies.empty() ? Reply{} : replies.front();
}

}  // namespace velk_testing::raw_http
