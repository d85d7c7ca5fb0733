// The outbox against the stand-in service on 127.0.0.1. Each test publishes the
// link itself; a relay in front of the service can keep its answers back, so a
// test sees what the client puts on the wire while nothing comes back.

#include "morva/client/outbox.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/uuid.hpp"
#include "client/fake_service.hpp"
#include "morva/client/link.hpp"
#include "morva/proto/ids.hpp"
#include "client/standin_accounts.hpp"

namespace morva::client::outbox {
namespace {

using namespace std::chrono_literals;
using testing::ClientLoop;
namespace net = boost::asio;
namespace v0 = proto::v0;
using tcp = net::ip::tcp;
using Code = v0::Status::Code;
using connection::RequestKind;
using connection::ResponseKind;

constexpr auto no_throw = net::as_tuple(net::use_awaitable);
constexpr auto long_deadline = 20s;

// Answers may be held back for a while, and pings never get in the way.
Timings patient(std::chrono::milliseconds answer_timeout = 30s) {
    Timings timings;
    timings.answer_timeout = answer_timeout;
    timings.ping_every = 1h;
    return timings;
}

v0::Response refusal(Code code, std::uint32_t retry_after_ms = 0) {
    v0::Response response;
    response.kind.set_error(v0::Status{.code = code, .message = "scripted", .retry_after_ms = retry_after_ms});
    return response;
}

// A TCP relay in front of the stand-in. While held, what the service sends is
// kept back, though the end of a connection still goes through at once.
class Relay {
public:
    Relay(net::any_io_executor executor, std::uint16_t service_port)
        : state_(std::make_shared<State>(executor, service_port)), port_(state_->acceptor.local_endpoint().port()) {
        net::co_spawn(executor, accept(state_), net::detached);
    }

    std::uint16_t port() const { return port_; }
    void hold() { state_->held = true; }
    // Forwards what was kept back, and everything after it at once.
    void release() {
        state_->held = false;
        net::post(state_->acceptor.get_executor(), [state = state_] {
            for (const auto& pipe : state->answers)
                if (auto open = pipe.lock()) forward(*open);
        });
    }
    // Ends every relayed connection, and with it what was kept back.
    void cut() {
        net::post(state_->acceptor.get_executor(), [state = state_] {
            for (const auto& pipe : state->answers)
                if (auto open = pipe.lock()) close(*open);
        });
    }

private:
    // One direction of one relayed connection; the two directions share their sockets.
    struct Pipe {
        std::shared_ptr<tcp::socket> from;
        std::shared_ptr<tcp::socket> to;
        std::string kept;
    };
    struct State {
        State(const net::any_io_executor& executor, std::uint16_t port)
            : acceptor(executor, {net::ip::address_v4::loopback(), 0}), service_port(port) {}
        tcp::acceptor acceptor;
        std::uint16_t service_port;
        std::atomic<bool> held{false};
        std::vector<std::weak_ptr<Pipe>> answers;  // the service-to-client directions
    };

    // Synchronous, on the loop: a few small frames on loopback, and never beside another write.
    static bool forward(Pipe& pipe) {
        boost::system::error_code error;
        net::write(*pipe.to, net::buffer(pipe.kept), error);
        pipe.kept.clear();
        return !error;
    }

    static net::awaitable<void> accept(std::shared_ptr<State> state) {
        const auto executor = state->acceptor.get_executor();
        for (;;) {
            auto [error, client] = co_await state->acceptor.async_accept(no_throw);
            if (error) co_return;
            auto near = std::make_shared<tcp::socket>(std::move(client));
            auto far = std::make_shared<tcp::socket>(executor);
            auto [refused] =
                co_await far->async_connect({net::ip::address_v4::loopback(), state->service_port}, no_throw);
            if (refused) continue;
            auto answers = std::make_shared<Pipe>(Pipe{far, near, {}});
            state->answers.push_back(answers);
            net::co_spawn(executor, pump(state, std::make_shared<Pipe>(Pipe{near, far, {}}), false), net::detached);
            net::co_spawn(executor, pump(state, answers, true), net::detached);
        }
    }

    static net::awaitable<void> pump(std::shared_ptr<State> state, std::shared_ptr<Pipe> pipe, bool holdable) {
        std::array<char, 16 * 1024> buffer;
        for (;;) {
            auto [error, size] = co_await pipe->from->async_read_some(net::buffer(buffer), no_throw);
            if (error) break;
            pipe->kept.append(buffer.data(), size);
            if (holdable && state->held) continue;
            if (!forward(*pipe)) break;
        }
        // Either side's end is the connection's: the held bytes go with it.
        close(*pipe);
    }

    static void close(Pipe& pipe) {
        boost::system::error_code ignored;
        pipe.from->close(ignored);
        pipe.to->close(ignored);
    }

    std::shared_ptr<State> state_;
    std::uint16_t port_;
};

// A stand-in with two accounts signed in by phone and a direct chat between
// them, into which the outbox sends as the first.
class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        token_ = standin_.sign_in("+44 7700 900001").token;
        const std::string peer = standin_.sign_in("+44 7700 900002").account_id;

        RequestKind open;
        open.set_open_direct_chat(v0::OpenDirectChat{.peer_account_id = peer, .client_msg_id = new_id()});
        auto opened = ask(std::move(open));
        ASSERT_TRUE(opened && opened->chat_opened());
        chat_id_ = opened->chat_opened()->chat_id;
    }

    void TearDown() override {
        outbox_.reset();
        publisher_.reset();
        opened_.clear();
    }

    static std::string new_id() { return base::uuid_text(proto::ids::new_id()); }

    connection::Opened open(std::uint16_t port, v0::Hello::Auth auth, Timings timings = patient()) {
        v0::Hello hello;
        hello.auth = std::move(auth);
        const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/v0/ws";
        auto opened = loop_.run(connection::connect(loop_.executor(), url, std::move(hello), timings));
        if (!opened) throw std::runtime_error(opened.error().display());
        return std::move(*opened);
    }

    v0::Hello::Auth session() const {
        v0::Hello::Auth auth;
        auth.set_session().token = token_;
        return auth;
    }

    // One request on a connection of its own, as the sending account.
    Result<ResponseKind> ask(RequestKind kind) {
        auto opened = open(standin_.server().port(), session());
        return loop_.run(opened.connection->request(std::move(kind)));
    }

    // A new outbox on a link of its own, which starts out Connecting.
    void start(std::size_t width) {
        outbox_.reset();
        auto [publisher, watcher] = link_watch();
        publisher_.emplace(std::move(publisher));
        outbox_ = std::make_unique<Outbox>(watcher, Settings{.width = width, .executor = loop_.executor()});
    }

    void publish(connection::Opened opened) {
        publisher_->publish(Link{Link::Connected{opened.connection, opened.welcome}});
        opened_.push_back(std::move(opened));  // its signal stream stays open, so pushes do not end it
    }

    // Opens a connection as the sending account through `port` and publishes it.
    void publish_connected(std::uint16_t port, Timings timings = patient()) { publish(open(port, session(), timings)); }

    Sending send(const std::string& text, std::chrono::milliseconds deadline = long_deadline) {
        v0::Body body;
        body.kind.set_text().text = text;
        v0::SendMessage message{.chat_id = chat_id_, .client_msg_id = new_id(), .body = std::move(body)};
        ids_[text] = message.client_msg_id;
        return outbox_->send(std::move(message), base::system_clock().now() + deadline);
    }

    // The texts of the SendMessage frames the service got, in order, past the
    // first `skip`; every attempt must carry the client_msg_id it was queued with.
    std::vector<std::string> wire(std::size_t skip = 0) {
        std::vector<std::string> texts;
        for (const auto& frame : standin_.server().received()) {
            const auto* request = frame.body.request();
            const auto* message = request ? request->kind.send_message() : nullptr;
            if (!message) continue;
            texts.push_back(message->body->kind.text()->text);
            EXPECT_EQ(message->client_msg_id, ids_[texts.back()]) << texts.back();
        }
        texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min(skip, texts.size())));
        return texts;
    }

    bool wire_reaches(std::size_t count) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (wire().size() < count) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The chat's texts in stream order, as the service keeps them.
    std::vector<std::string> history() {
        RequestKind kind;
        kind.set_get_history(v0::GetHistory{.chat_id = chat_id_, .limit = 200});
        auto answer = ask(std::move(kind));
        if (!answer || !answer->history()) return {};
        auto entries = answer->history()->entries;
        std::ranges::sort(entries, {}, &v0::Entry::seq);
        std::vector<std::string> texts;
        for (const auto& entry : entries) texts.push_back(entry.body->kind.text()->text);
        return texts;
    }

    testing::StandIn standin_;
    ClientLoop loop_;
    std::string token_;
    std::string chat_id_;
    std::optional<LinkPublisher> publisher_;
    std::vector<connection::Opened> opened_;
    std::unique_ptr<Outbox> outbox_;
    std::map<std::string, std::string> ids_;  // text -> client_msg_id
};

// The send's result, waiting a generous while at most, so that a send never
// settled fails the test instead of hanging it.
Result<v0::Sent> settled(Sending& sending) {
    std::stop_source give_up;
    std::jthread bound([&give_up](std::stop_token done) {
        if (base::system_clock().sleep_for(30s, done)) give_up.request_stop();
    });
    auto result = sending.wait(give_up.get_token());
    if (give_up.stop_requested()) return std::unexpected(Error::protocol("never settled"));
    return result;
}

std::string shown(Sending& sending) {
    const auto result = settled(sending);
    return result ? "Sent" : result.error().debug();
}

TEST_F(OutboxTest, KeepsAtMostWidthSendsOnTheWire) {
    for (const auto& [width, on_wire] : {std::pair<std::size_t, std::size_t>{2, 2}, {0, 1}}) {
        SCOPED_TRACE("width " + std::to_string(width));
        Relay relay(loop_.executor(), standin_.server().port());
        start(width);
        publish_connected(relay.port());
        relay.hold();
        const std::size_t before = wire().size();
        std::vector<std::string> texts;
        std::vector<Sending> sendings;
        for (int i = 1; i <= 5; ++i) {
            texts.push_back("width " + std::to_string(width) + " #" + std::to_string(i));
            sendings.push_back(send(texts.back()));
        }
        ASSERT_TRUE(wire_reaches(before + on_wire));
        std::this_thread::sleep_for(100ms);  // room for a send too many to arrive
        EXPECT_EQ(wire(before).size(), on_wire);

        relay.release();
        std::set<std::string> stored;
        for (auto& sending : sendings) {
            auto sent = settled(sending);
            ASSERT_TRUE(sent) << sent.error().debug();
            stored.insert(sent->message_id);
        }
        EXPECT_EQ(stored.size(), texts.size());
        EXPECT_EQ(wire(before), texts);
    }
}

TEST_F(OutboxTest, ASendWaitsForAConnectionOrTimesOutWithoutOne) {
    start(32);
    publisher_->publish(Link{Link::Connecting{}});
    auto waits = send("waits");
    auto gives_up = send("gives up", 300ms);
    EXPECT_EQ(shown(gives_up), Error::timeout().debug());

    publish_connected(standin_.server().port());
    EXPECT_EQ(shown(waits), "Sent");
    EXPECT_EQ(wire(), std::vector<std::string>{"waits"});
}

TEST_F(OutboxTest, SettlesOrSendsAgainAsTheAnswerSays) {
    const v0::Response long_pause = refusal(Code::CODE_RATE_LIMITED, 60'000);
    const v0::Response invalid = refusal(Code::CODE_INVALID);
    v0::Response ok;
    ok.kind.set_ok();
    struct Case {
        std::string name;
        standin::Scripted first_answer;
        std::string settled;  // the first send's
        bool sent_again = false;
        std::chrono::milliseconds pause{0};  // the least time before the first send is settled
        std::chrono::milliseconds deadline = long_deadline;
        std::chrono::milliseconds answer_timeout = 30s;
    };
    const Case cases[] = {
        {.name = "rate limited for 50 ms",
         .first_answer = {.answer = refusal(Code::CODE_RATE_LIMITED, 50)},
         .settled = "Sent",
         .sent_again = true,
         .pause = 50ms},
        {.name = "unavailable, no pause named",
         .first_answer = {.answer = refusal(Code::CODE_UNAVAILABLE)},
         .settled = "Sent",
         .sent_again = true},
        {.name = "no answer in time",
         .first_answer = {.silent = true},
         .settled = "Sent",
         .sent_again = true,
         .answer_timeout = 300ms},
        {.name = "a pause past the deadline",
         .first_answer = {.answer = long_pause},
         .settled = Error::status(*long_pause.kind.error()).debug(),
         .deadline = 5s},
        {.name = "invalid",
         .first_answer = {.answer = invalid},
         .settled = Error::status(*invalid.kind.error()).debug()},
        {.name = "another arm",
         .first_answer = {.answer = ok},
         .settled = Error::protocol("expected Sent, got Ok(Ok)").debug()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(1);
        publish_connected(standin_.server().port(), patient(c.answer_timeout));
        standin_.server().arm(v0::Request::Kind::Case::send_message, c.first_answer);
        const std::size_t before = wire().size();
        const std::string first = c.name + " #1";
        const std::string second = c.name + " #2";
        const auto started = std::chrono::steady_clock::now();
        auto first_sending = send(first, c.deadline);
        auto second_sending = send(second);

        EXPECT_EQ(shown(first_sending), c.settled);
        EXPECT_GE(std::chrono::steady_clock::now() - started, c.pause);
        EXPECT_EQ(shown(second_sending), "Sent");
        const auto expected =
            c.sent_again ? std::vector<std::string>{first, first, second} : std::vector<std::string>{first, second};
        EXPECT_EQ(wire(before), expected);
    }
}

TEST_F(OutboxTest, AfterSignOutEverySendFailsAndNothingIsSent) {
    start(32);
    auto waiting = send("waiting");
    const Error refused = Error::status({.code = Code::CODE_UNAUTHENTICATED, .message = "the session was revoked"});
    publisher_->publish(Link{Link::SignedOut{refused}});
    EXPECT_EQ(shown(waiting), refused.debug());

    // Taken in after the link change, so a wrongly followed connection would have it.
    publish_connected(standin_.server().port());
    auto later = send("later");
    EXPECT_EQ(shown(later), refused.debug());
    EXPECT_TRUE(wire().empty());
}

TEST_F(OutboxTest, ANewConnectionSendsEveryUnsettledSendAgainInQueueOrder) {
    start(32);
    Relay relay(loop_.executor(), standin_.server().port());
    publish_connected(relay.port());
    relay.hold();
    const std::vector<std::string> texts{"one", "two", "three"};
    std::vector<Sending> sendings;
    for (const auto& text : texts) sendings.push_back(send(text));
    ASSERT_TRUE(wire_reaches(texts.size()));

    // The service stored all three, but its answers went down with the connection.
    standin_.server().drop_connections();
    publisher_->publish(Link{Link::Connecting{}});
    publish_connected(standin_.server().port());
    std::set<std::string> stored;
    for (auto& sending : sendings) {
        auto sent = settled(sending);
        ASSERT_TRUE(sent) << sent.error().debug();
        stored.insert(sent->message_id);
    }
    EXPECT_EQ(stored.size(), texts.size());
    EXPECT_EQ(wire(), (std::vector<std::string>{"one", "two", "three", "one", "two", "three"}));
    EXPECT_EQ(history(), texts);
}

TEST_F(OutboxTest, ANewConnectionSendsAgainAtOnceAndTheOldOnesFailuresAreDropped) {
    start(32);
    Relay old_relay(loop_.executor(), standin_.server().port());
    publish_connected(old_relay.port());
    old_relay.hold();
    const std::vector<std::string> texts{"one", "two", "three"};
    std::vector<Sending> sendings;
    for (const auto& text : texts) sendings.push_back(send(text));
    ASSERT_TRUE(wire_reaches(texts.size()));

    // The old connection is still open and owes every answer.
    Relay new_relay(loop_.executor(), standin_.server().port());
    auto opened = open(new_relay.port(), session());
    new_relay.hold();
    publish(std::move(opened));
    ASSERT_TRUE(wire_reaches(2 * texts.size()));

    // Its end fails the first attempts, while the second ones are out.
    old_relay.cut();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(wire().size(), 2 * texts.size());

    new_relay.release();
    for (auto& sending : sendings) EXPECT_EQ(shown(sending), "Sent");
    EXPECT_EQ(wire(), (std::vector<std::string>{"one", "two", "three", "one", "two", "three"}));
    EXPECT_EQ(history(), texts);
}

TEST_F(OutboxTest, PendingSendsYieldClosedWhenTheOutboxOrItsLinkEnds) {
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"the outbox is destroyed", [this] { outbox_.reset(); }},
        {"the link's publisher goes", [this] { publisher_.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(1);
        Relay relay(loop_.executor(), standin_.server().port());
        publish_connected(relay.port());
        relay.hold();
        const std::size_t before = wire().size();
        auto on_the_wire = send(std::string(c.name) + " #1");
        auto queued = send(std::string(c.name) + " #2");
        ASSERT_TRUE(wire_reaches(before + 1));

        c.end();
        EXPECT_EQ(shown(on_the_wire), Error::closed().debug());
        EXPECT_EQ(shown(queued), Error::closed().debug());
        if (outbox_) {
            auto after = send("after the end");
            EXPECT_EQ(shown(after), Error::closed().debug());
        }
        // The held answer now reaches an answer wait that outlived its outbox's thread.
        relay.release();
    }
}

}  // namespace
}  // namespace morva::client::outbox
