#pragma once
// The stand-in service on 127.0.0.1 for the client's tests, with accounts signed
// in by phone on it (test mode: every code is the fixed one), and a client
// configuration with timings scaled down for an account.

#include "morva/client/blocking.hpp"
#include "morva/client/connection.hpp"
#include "morva/client/session.hpp"
#include "morva/standin/server.hpp"

#include "velk_testing/support.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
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

class StandIn {
public:
    StandIn() { start(0); }
    ~StandIn() {
        server_.reset();
        work_.reset();
        io_.stop();
    }

    standin::Server& server() { return *server_; }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v0/ws"; }

    // Stops the service (every connection ends) and starts it again on the same port and data.
    void restart() {
        server_.reset();
        start(port_);
    }
    void stop() { server_.reset(); }
    void start_again() { start(port_); }

    // A new device of the account with this number, signed in by phone.
    Account sign_in(const std::string& phone) {
        auto opened = wait(connection::connect(io_.get_executor(), url(), anonymous_hello(), timings()));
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

    // The session's configuration for `account`, with durations scaled down.
    Config config(const Account& account) const {
        Config config;
        config.hosts = {url()};
        config.auth.set_session().token = account.token;
        config.backoff = 20ms;
        config.backoff_cap = 200ms;
        config.gap_grace = 100ms;
        config.deadline = 5s;
        config.timings = timings();
        return config;
    }

    static Timings timings() { return Timings{.handshake_timeout = 5s, .answer_timeout = 5s, .ping_every = 10s}; }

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

    void start(std::uint16_t port) {
        auto started = standin::Server::start(
            {.database = temp_.temp.path() / "standin.db", .port = port, .service = {.fixed_code = test_code}});
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
        port_ = server_->port();
    }

    velk_testing::TempFiles temp_;
    std::unique_ptr<standin::Server> server_;
    std::uint16_t port_ = 0;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{boost::asio::make_work_guard(io_)};
    std::jthread network_{[this] { io_.run(); }};
};

}  // namespace morva::client::testing
