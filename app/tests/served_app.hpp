#pragma once
// The real velk-terminal in served mode on a home of its own, and a page
// signed in to it that calls commands as the interface does.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/reporting_child.hpp"
#include "velk_testing/served_page.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing::served {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

inline const fs::path velk_terminal_binary = fs::path(VELK_BINARY_DIR) / "app" / "velk-terminal";

// The model hub for an application a test starts: a port on this machine that
// refuses, so that no model download leaves it.
inline const std::vector<std::string> loopback_model_hub{"VELK_MODEL_ENDPOINT=http://127.0.0.1:9",
                                                         "HF_ENDPOINT=http://127.0.0.1:9"};

// A home of its own for each run: data folder, databases and settings.
struct Home {
    base::PrivateTempDir folder = ok(base::PrivateTempDir::create());
    fs::path data() const { return folder.path() / "share" / "Velk"; }
    // The log filter comes last, so that a test can widen it in place.
    std::vector<std::string> environment() const {
        std::vector<std::string> environment{"HOME=" + folder.path().string(),
                                             "XDG_DATA_HOME=" + (folder.path() / "share").string(),
                                             "XDG_CONFIG_HOME=" + (folder.path() / "config").string(),
                                             "PATH=/usr/bin:/bin"};
        environment.insert(environment.end(), loopback_model_hub.begin(), loopback_model_hub.end());
        // No peer node outside a network namespace of the test's own.
        environment.insert(environment.end(), {"VELK_P2P=off", "VELK_LOG=warn"});
        return environment;
    }
};

// The served address's parts: http://127.0.0.1:<port>/#key=<key>
struct ServedAddress {
    std::uint16_t port = 0;
    std::string key;
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

inline ServedAddress served_address(const std::string& address) {
    const auto port_start = address.find(':', 5) + 1;
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(port_start)));
    return {port, address.substr(address.find("#key=") + 5)};
}

// Connects the page to the served application and shows it the key.
inline ::testing::AssertionResult signed_in(velk_testing::Page& page, const ServedAddress& served) {
    if (page.connect(served.port, served.origin(), "127.0.0.1:" + std::to_string(served.port))) {
        return ::testing::AssertionFailure() << "the page did not connect";
    }
    page.send({{"type", "auth"}, {"key", served.key}});
    const ordered_json answer = page.next();
    if (answer.value("type", "") != "auth" || answer.value("ok", false) != true)
        return ::testing::AssertionFailure() << answer;
    return ::testing::AssertionSuccess();
}

// A call's reply, past the events that arrive before it.
inline ordered_json call(velk_testing::Page& page, int id, std::string_view cmd, ordered_json args = nullptr) {
    ordered_json message{{"type", "call"}, {"id", id}, {"cmd", cmd}};
    if (!args.is_null()) message["args"] = std::move(args);
    page.send(message);
    ordered_json reply;
    do {
        reply = page.next();
    } while (reply["type"] == "event");
    return reply;
}

// Everything a child writes to its stderr, gathered as it comes. The reader
// looks up from the pipe now and then, so that a process of another group
// still holding it open cannot keep the test from ending.
class StderrLog {
public:
    explicit StderrLog(int fd)
        : reader_([this, fd](const std::stop_token& stop) {
              char buffer[4096];
              pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
              while (!stop.stop_requested()) {
                  const int ready = ::poll(&watched, 1, 100);
                  if (ready < 0 && errno != EINTR) break;
                  if (ready <= 0) continue;
                  const ssize_t n = ::read(fd, buffer, sizeof buffer);
                  if (n <= 0) break;
                  const std::lock_guard hold(lock_);
                  text_.append(buffer, static_cast<std::size_t>(n));
              }
              ended_ = true;
          }) {}
    std::string text() const {
        const std::lock_guard hold(lock_);
        return text_;
    }
    // Everything, once every process holding its stderr ended (or ten seconds passed).
    std::string whole() const {
        for (int i = 0; i < 100 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return text();
    }
    // The text from `needle` on, once it was written; none after a minute.
    std::optional<std::string> after(std::string_view needle) const {
        for (int i = 0; i < 600; ++i) {
            const std::string all = text();
            if (const auto at = all.find(needle); at != std::string::npos) return all.substr(at + needle.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }

private:
    mutable std::mutex lock_;
    std::string text_;
    std::atomic<bool> ended_ = false;
    std::jthread reader_;
};

// The hosts the application's log says it fetches models from.
inline std::vector<std::string> model_hosts_in(std::string_view log) {
    std::vector<std::string> hosts;
    for (std::size_t at = 0; (at = log.find("[VectorService] ", at)) != std::string_view::npos;) {
        const std::size_t end = std::min(log.find('\n', at), log.size());
        const std::string_view line = log.substr(at, end - at);
        at = end;
        if (line.find("fetching") == std::string_view::npos && line.find(": downloading ") == std::string_view::npos)
            continue;
        if (const auto from = line.rfind(" from "); from != std::string_view::npos)
            hosts.emplace_back(line.substr(from + 6));
    }
    return hosts;
}

inline bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host.starts_with("127.0.0.1:") || host == "[::1]" || host.starts_with("[::1]:");
}

// velk-terminal --serve on a home, with a page signed in to it; the
// application's process group is stopped with the object.
class ServedApp {
public:
    // `more` is added to the home's environment.
    explicit ServedApp(const Home& home, const std::vector<std::string>& more = {})
        : child_(ok(base::process::Child::spawn(
              {.program = velk_terminal_binary, .args = {"--serve"}, .env = with(home.environment(), more)}))),
          log_(child_.stderr_fd()) {}
    // However the test went, a model fetched from past this machine fails it.
    ~ServedApp() {
        child_.kill_group(SIGTERM);
        (void)child_.wait();
        for (const std::string& host : model_hosts_in(log_.whole()))
            EXPECT_TRUE(is_loopback_host(host)) << "the application fetched models from " << host;
    }
    ServedApp(const ServedApp&) = delete;
    ServedApp& operator=(const ServedApp&) = delete;

    // False when no address was printed or the sign-in failed.
    bool sign_in() {
        const auto address = velk_testing::first_line(child_, std::chrono::seconds(60));
        return address && signed_in(page, served_address(*address));
    }

    // Ends it as a crash would: SIGKILL to its group, nothing tidied.
    void kill_hard() {
        child_.kill_group(SIGKILL);
        (void)child_.wait();
    }

    velk_testing::Page page;
    const StderrLog& log() const { return log_; }

private:
    static std::vector<std::string> with(std::vector<std::string> environment, const std::vector<std::string>& more) {
        environment.insert(environment.end(), more.begin(), more.end());
        return environment;
    }

    base::process::Child child_;
    StderrLog log_;
};

}  // namespace velk_testing::served
