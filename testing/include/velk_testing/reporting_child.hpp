#pragma once
// A child process that reports where it listens as its first line of output,
// as test servers do.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace velk_testing {

// The child's first line of output, waiting at most `limit`.
inline std::optional<std::string> first_line(const base::process::Child& child, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{child.stdout_fd(), POLLIN, 0};
        if (::poll(&wait, 1, 100) <= 0) continue;
        char c = 0;
        if (::read(child.stdout_fd(), &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

// Starts `program` and waits for its first line; nullopt when it is missing,
// does not start or says nothing.
inline std::optional<std::pair<base::process::Child, std::string>> start_reporting(
    const std::filesystem::path& program, std::vector<std::string> args) {
    if (!std::filesystem::exists(program)) return std::nullopt;
    auto child = base::process::Child::spawn({.program = program, .args = std::move(args)});
    if (!child) return std::nullopt;
    auto line = first_line(*child, std::chrono::seconds(20));
    if (!line || line->empty()) return std::nullopt;
    return std::pair{std::move(*child), std::move(*line)};
}

}  // namespace velk_testing
