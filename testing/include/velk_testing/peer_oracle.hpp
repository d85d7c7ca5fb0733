#pragma once
// The interoperability oracle: a js-libp2p node (testing/oracle/node.mjs, its
// packages pinned in the lock file beside it) run as a child process on
// 127.0.0.1. Commands go as JSON lines on its stdin; answers and events come
// back the same way on its stdout.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"

namespace velk_testing {

class PeerOracle {
public:
    // Starts the node, with the key pair of `seed_hex` when given, and waits
    // for its ready line. Its flags: "--mdns" listens on every IPv4 interface
    // and discovers by mDNS (only inside a network namespace of the test's
    // own); "--kad" runs Kademlia in server mode.
    static base::Result<PeerOracle> start(const std::filesystem::path& source_dir, std::string seed_hex = {},
                                          std::vector<std::string> flags = {}) {
        const auto script = source_dir / "testing/oracle/node.mjs";
        if (!std::filesystem::exists(source_dir / "testing/oracle/node_modules/libp2p"))
            return base::fail(base::ErrorKind::unavailable, "the oracle's packages are missing: run scripts/setup");
        std::vector<std::string> args{script.string()};
        args.insert(args.end(), flags.begin(), flags.end());
        if (!seed_hex.empty()) args.push_back(seed_hex);
        auto child = base::process::Child::spawn(
            {.program = "/usr/bin/node", .args = args, .working_dir = script.parent_path(), .inherit_stderr = true});
        if (!child) return base::failed(child);
        PeerOracle oracle(std::move(*child));
        auto ready = oracle.next_line();
        if (!ready || ready->value("event", "") != "ready")
            return base::fail(base::ErrorKind::unavailable, "the oracle did not start");
        oracle.peer_ = ready->at("peer").get<std::string>();
        oracle.address_ = ready->at("addrs").at(0).get<std::string>();
        return oracle;
    }

    const std::string& peer() const { return peer_; }
    // "/ip4/127.0.0.1/tcp/P/p2p/ID"
    const std::string& address() const { return address_; }

    // Sends one command and answers its reply; events met on the way are kept.
    nlohmann::json ask(nlohmann::json command) {
        command["id"] = ++last_id_;
        const auto line = command.dump() + "\n";
        const base::process::SigpipeBlock no_sigpipe;
        if (::write(child_.stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return {{"ok", false}, {"error", "the oracle is gone"}};
        for (;;) {
            auto reply = next_line();
            if (!reply) return {{"ok", false}, {"error", "the oracle is gone"}};
            if (reply->contains("event")) {
                events_.push_back(*reply);
                continue;
            }
            if (reply->value("id", 0) == last_id_) return *reply;
        }
    }

    // The peer of the oracle's first connection event, waiting for it.
    std::optional<std::string> connected_peer() {
        for (;;) {
            for (const auto& event : events_)
                if (event.value("event", "") == "connected") return event.at("peer").get<std::string>();
            auto line = next_line();
            if (!line) return std::nullopt;
            events_.push_back(*line);
        }
    }

    // The first event, kept or still to come, that `matches` takes; it is
    // then used up, so a later wait finds the next.
    std::optional<nlohmann::json> wait_for_event(const std::function<bool(const nlohmann::json&)>& matches) {
        for (std::size_t seen = 0;; ++seen) {
            while (seen == events_.size()) {
                auto line = next_line();
                if (!line) return std::nullopt;
                events_.push_back(*line);
            }
            if (events_[seen].value("used", false) || !matches(events_[seen])) continue;
            events_[seen]["used"] = true;
            return events_[seen];
        }
    }

private:
    explicit PeerOracle(base::process::Child child) : child_(std::move(child)) {}

    std::optional<nlohmann::json> next_line() {
        std::string line;
        for (char c = 0; ::read(child_.stdout_fd(), &c, 1) == 1;) {
            if (c == '\n') {
                auto parsed = nlohmann::json::parse(line, nullptr, false);
                if (parsed.is_discarded()) return std::nullopt;
                return parsed;
            }
            line.push_back(c);
        }
        return std::nullopt;
    }

    base::process::Child child_;
    std::string peer_;
    std::string address_;
    int last_id_ = 0;
    std::vector<nlohmann::json> events_;
};

}  // namespace velk_testing
