#pragma once
// The account stand-in on 127.0.0.1, in this process (scriptable, its frames
// recorded) or as its program, with accounts signed in by phone on it and a
// running messaging client for each: for the tests of what the chat rows read
// from the service. Everything is stopped when the fixture goes.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/process.hpp"
#include "morva/client/client.hpp"
#include "morva/client/signin.hpp"
#include "morva/standin/server.hpp"
#include "velk_testing/reporting_child.hpp"
#include "velk_testing/support.hpp"

namespace velk_testing {

// The value of a messaging client's result that must have succeeded.
template <class T>
T got(morva::client::Result<T> result) {
    if (!result) throw std::runtime_error(result.error().display());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

class ChatAccounts {
public:
    static constexpr const char* code = "424242";

    struct Account {
        std::string id;
        std::shared_ptr<morva::client::Client> client;
        morva::client::Events events;
    };

    // The stand-in in this process, its frames recorded.
    ChatAccounts() {
        server_ = ok(morva::standin::Server::start({.database = temp_.temp.path() / "standin.db",
                                                    .port = 0,
                                                    .service = {.fixed_code = code},
                                                    .record_frames = true}));
        url_ = "ws://127.0.0.1:" + std::to_string(server_->port()) + "/v0/ws";
    }
    // The stand-in program, in test mode.
    explicit ChatAccounts(const std::filesystem::path& program) {
        auto started =
            start_reporting(program, {"--test-code", code, (temp_.temp.path() / "standin.db").string(), "0"});
        if (!started) {
            ADD_FAILURE() << "the stand-in program did not start";
            return;
        }
        child_.emplace(std::move(started->first));
        url_ = std::move(started->second);
    }
    // Accounts on a stand-in that runs already, at `url`.
    struct Running {
        std::string url;
    };
    explicit ChatAccounts(Running running) : url_(std::move(running.url)) {}
    ~ChatAccounts() {
        bot_events_.clear();
        accounts_.clear();
        if (child_) {
            child_->kill_group(SIGKILL);
            (void)child_->wait();
        }
        work_.reset();
        io_.stop();
    }
    ChatAccounts(const ChatAccounts&) = delete;
    ChatAccounts& operator=(const ChatAccounts&) = delete;

    // A new account with this number, signed in, its client running with
    // these object-storage limits.
    Account& sign_in(const std::string& phone, morva::client::media::Limits media = {}) {
        namespace v0 = morva::proto::v0;
        const morva::client::Timings timings{.handshake_timeout = std::chrono::seconds(5),
                                             .answer_timeout = std::chrono::seconds(5),
                                             .ping_every = std::chrono::seconds(10)};
        auto signing =
            got(morva::client::signin::PhoneSignIn::create(io_.get_executor(), {url_}, std::nullopt, timings));
        v0::Request::Kind ask_code;
        ask_code.set_request_code().phone = phone;
        EXPECT_TRUE(signing.call(std::move(ask_code), 1));
        v0::Request::Kind verify;
        auto& ask = verify.set_verify_code();
        ask.phone = phone;
        ask.code = code;
        ask.device = v0::DeviceInfo{.kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = "desk", .platform = "linux"};
        auto answer = got(signing.call(std::move(verify), 1));
        const auto* done = answer.signed_in();
        EXPECT_NE(done, nullptr) << v0::debug_string(answer);
        morva::client::Config config;
        config.hosts = {url_};
        config.auth.set_session().token = done ? done->session_token : std::string();
        config.deadline = std::chrono::seconds(5);
        config.timings = timings;
        config.media = media;
        auto started = got(morva::client::Client::start(std::move(config), {}));
        accounts_.push_back(std::make_unique<Account>(Account{.id = done ? done->account->account_id : std::string(),
                                                              .client = std::move(started.client),
                                                              .events = std::move(started.events)}));
        return *accounts_.back();
    }

    // Null for the program.
    morva::standin::Server* server() { return server_.get(); }
    const std::string& url() const { return url_; }
    // Where the stand-in keeps its database ("standin.db") and objects ("standin.db.media").
    const std::filesystem::path& folder() const { return temp_.temp.path(); }

    // A client that signs in with a bot's token; its welcome says whether the
    // service took it.
    std::shared_ptr<morva::client::Client> connect_bot(const std::string& token) {
        morva::client::Config config;
        config.hosts = {url_};
        config.auth.set_bot().token = token;
        config.deadline = std::chrono::seconds(5);
        config.timings = {.handshake_timeout = std::chrono::seconds(5),
                          .answer_timeout = std::chrono::seconds(5),
                          .ping_every = std::chrono::seconds(10)};
        auto started = got(morva::client::Client::start(std::move(config), {}));
        // Dropped events end the session: the bot stays online while the fixture holds them.
        bot_events_.push_back(std::move(started.events));
        return std::move(started.client);
    }

private:
    TempFiles temp_;
    std::unique_ptr<morva::standin::Server> server_;
    std::optional<base::process::Child> child_;
    std::string url_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{boost::asio::make_work_guard(io_)};
    std::jthread network_{[this] { io_.run(); }};
    std::vector<std::unique_ptr<Account>> accounts_;
    std::vector<morva::client::Events> bot_events_;
};

}  // namespace velk_testing
