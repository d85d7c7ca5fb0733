#pragma once
// The real velk-terminal in served mode on a home of its own, and a page
// signed in to it that calls commands as the interface does.

#include <unistd.h>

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

// A home of its own for each run: data folder, databases and settings.
struct Home {
    base::PrivateTempDir folder = ok(base::PrivateTempDir::create());
    fs::path data() const { return folder.path() / "share" / "Velk"; }
    std::vector<std::string> environment() const {
        return {"HOME=" + folder.path().string(), "XDG_DATA_HOME=" + (folder.path() / "share").string(),
                "XDG_CONFIG_HOME=" + (folder.path() / "config").string(), "PATH=/usr/bin:/bin",
                // No peer node outside a network namespace of the test's own.
                "VELK_P2P=off", "VELK_LOG=warn"};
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

// velk-terminal --serve on a home, with a page signed in to it; the
// application's process group is stopped with the object.
class ServedApp {
public:
    // `more` is added to the home's environment.
    explicit ServedApp(const Home& home, const std::vector<std::string>& more = {})
        : child_(ok(base::process::Child::spawn({.program = velk_terminal_binary,
                                                 .args = {"--serve"},
                                                 .env = with(home.environment(), more),
                                                 .discard_stderr = true}))) {}
    ~ServedApp() {
        child_.kill_group(SIGTERM);
        (void)child_.wait();
    }
    ServedApp(const ServedApp&) = delete;
    ServedApp& operator=(const ServedApp&) = delete;

    // False when no address was printed or the sign-in failed.
    bool sign_in() {
        const auto address = velk_testing::first_line(child_, std::chrono::seconds(60));
        return address && signed_in(page, served_address(*address));
    }

    velk_testing::Page page;

private:
    static std::vector<std::string> with(std::vector<std::string> environment, const std::vector<std::string>& more) {
        environment.insert(environment.end(), more.begin(), more.end());
        return environment;
    }

    base::process::Child child_;
};

// Everything a child writes to its stderr, gathered as it comes.
class StderrLog {
public:
    explicit StderrLog(int fd)
        : reader_([this, fd] {
              char buffer[4096];
              for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                  const std::lock_guard hold(lock_);
                  text_.append(buffer, static_cast<std::size_t>(n));
              }
          }) {}
    std::string text() const {
        const std::lock_guard hold(lock_);
        return text_;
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
    std::jthread reader_;
};

}  // namespace velk_testing::served
