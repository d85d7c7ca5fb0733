#pragma once
// The stand-in service on 127.0.0.1 for the client's tests, in this process or
// as its program, with accounts signed in by phone on it (test mode: every code
// is the fixed one), and a client configuration with timings scaled down.

#include "morva/client/blocking.hpp"
#include "morva/client/connection.hpp"
#include "morva/client/session.hpp"
#include "morva/standin/server.hpp"

#include "velk_testing/reporting_child.hpp"
#include "velk_testing/support.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <memory>
#include <string>
#include <thread>

namespace morva::client::testing {

namespace v0 = proto::v0;
using namespace std::chrono_literals;

inline constexpr const char* test_code = "424242";

struct Account {
    std::string token;
    std::string account_id;
};

inline Timings scaled_timings() {
    return Timings{.handshake_timeout = 5s, .answer_timeout = 5s, .ping_every = 10s};
}

// Configuration of a client for `account` on the stand-in at `url`.
inline Config config_for(const std::string& url, const Account& account) {
    Config config;
    config.hosts = {url};
    config.auth.set_session().token = account.token;
    config.backoff = 20ms;
    config.backoff_cap = 200ms;
    config.gap_grace = 100ms;
    config.deadline = 5s;
    config.timings = scaled_timings();
    return config;
}

// Signs accounts in by phone, over connections on a network thread of its own.
class SignIns {
public:
    ~SignIns() {
        work_.reset();
        io_.stop();
    }

    // A new device of the account with this number, signed in on the stand-in at `url`.
    Account sign_in(const std::string& url, const std::string& phone) {
        auto opened = wait(connection::connect(io_.get_executor(), url, anonymous_hello(), scaled_timings()));
        if (!opened) {
            ADD_FAILURE() << opened.error().debug();
            return {};
        }
        v0::Request::Kind code;
        code.set_request_code().phone = phone;
        EXPECT_TRUE(wait(opened->connection->request(std::move(code))));
        v0::Request::Kind verify;
        auto& ask = verify.set_verify_code();
        ask.phone = phone;
        ask.code = test_code;
        ask.device = v0::DeviceInfo{.kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = "desk", .platform = "linux"};
        auto answer = wait(opened->connection->request(std::move(verify)));
        const auto* done = answer ? answer->signed_in() : nullptr;
        if (!done) {
            ADD_FAILURE() << (answer ? v0::debug_string(*answer) : answer.error().debug());
            return {};
        }
        return {done->session_token, done->account->account_id};
    }

    static v0::Hello anonymous_hello() {
        v0::Hello hello;
        hello.auth.set_anonymous();
        return hello;
    }

private:
    template <class T>
    T wait(boost::asio::awaitable<T> work) {
        return *spawn_for_thread(io_.get_executor(), std::move(work)).wait();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{boost::asio::make_work_guard(io_)};
    std::jthread network_{[this] { io_.run(); }};
};

// The stand-in in this process, scriptable from the test.
class StandIn {
public:
    StandIn() { start(0); }
    ~StandIn() { server_.reset(); }

    standin::Server& server() { return *server_; }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v0/ws"; }

    void stop() { server_.reset(); }

    Account sign_in(const std::string& phone) { return sign_ins_.sign_in(url(), phone); }
    Config config(const Account& account) const { return config_for(url(), account); }

private:
    void start(std::uint16_t port) {
        auto started = standin::Server::start({.database = temp_.temp.path() / "standin.db",
                                               .port = port,
                                               .service = {.fixed_code = test_code},
                                               .record_frames = true});
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
        port_ = server_->port();
    }

    velk_testing::TempFiles temp_;
    std::unique_ptr<standin::Server> server_;
    std::uint16_t port_ = 0;
    SignIns sign_ins_;
};

// The stand-in program as a child process in test mode, its database in a
// temporary folder; it can be killed as a crash would end it.
class StandInProgram {
public:
    StandInProgram() { start("0"); }

    const std::string& url() const { return url_; }
    // Its object storage, "http://127.0.0.1:PORT", from its second line.
    const std::string& storage_address() const { return storage_address_; }
    std::filesystem::path database() const { return temp_.temp.path() / "standin.db"; }

    // Ends the program at once with SIGKILL and reaps it.
    void kill() {
        child_->kill_group(SIGKILL);
        (void)child_->wait();
    }
    // Starts it again on the same port and database.
    void start_again() { start(port_); }

    Account sign_in(const std::string& phone) { return sign_ins_.sign_in(url(), phone); }
    Config config(const Account& account) const { return config_for(url(), account); }

private:
    void start(const std::string& port) {
        auto started = velk_testing::start_reporting(
            MORVA_STANDIN_PROGRAM, {"--test-code", test_code, (temp_.temp.path() / "standin.db").string(), port});
        ASSERT_TRUE(started) << "the stand-in program did not start";
        child_.emplace(std::move(started->first));
        url_ = std::move(started->second);
        storage_address_ = velk_testing::first_line(*child_, 20s).value_or("");
        // "ws://127.0.0.1:PORT/v0/ws"
        const auto after_host = url_.rfind(':') + 1;
        port_ = url_.substr(after_host, url_.find('/', after_host) - after_host);
    }

    velk_testing::TempFiles temp_;
    std::optional<base::process::Child> child_;
    std::string url_;
    std::string storage_address_;
    std::string port_;
    SignIns sign_ins_;
};

}  // namespace morva::client::testing
