#include "velk_terminal/velk_chat/account_link/live.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "velk_chat/chat_rows.hpp"
#include "morva/client/signin.hpp"
#include "morva/standin/server.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace live = velk_terminal::velk_chat::account_link::live;
namespace v0 = morva::proto::v0;
using morva::client::Event;
using namespace std::chrono_literals;

// ---- the rules over constructed events ----

TEST(ChatLiveRules, EachKindOfEventNamesTheChatItChanged) {
    const struct {
        Event event;
        std::optional<std::string> chat;
    } cases[] = {
        {{Event::Message{v0::Entry{.stream_id = "chat-m"}}}, "chat-m"},
        {{Event::ReadUpTo{"chat-r", "bob", 3}}, "chat-r"},
        {{Event::ChatCreated{v0::ChatSummary{.chat_id = "chat-c"}}}, "chat-c"},
        {{Event::ContactAdded{}}, ""},
        {{Event::ContactRemoved{"bob"}}, ""},
        {{Event::Blocked{}}, std::nullopt},
        {{Event::Unblocked{"bob"}}, std::nullopt},
        {{Event::ChatStateChanged{"chat-s", {}}}, "chat-s"},
        {{Event::MessageEdited{v0::Entry{.stream_id = "chat-e"}}}, "chat-e"},
        {{Event::MessageRedacted{"chat-x", 4}}, "chat-x"},
        {{Event::DeviceSignedIn{}}, std::nullopt},
        {{Event::Typing{"chat-t", "bob"}}, std::nullopt},
        {{Event::AnswerPiece{}}, std::nullopt},
        {{Event::Reload{9}}, ""},
    };
    std::set<morva::client::EventKind> kinds;
    for (const auto& [event, chat] : cases) {
        kinds.insert(event.kind());
        EXPECT_EQ(live::changed(event), chat) << static_cast<int>(event.kind());
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<Event::Value>);
}

TEST(ChatLiveRules, OnlyOthersTypingIsShown) {
    const Event bob_typing{Event::Typing{"chat-t", "bob"}};
    const auto now = live::typing(bob_typing, "alice");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->to_json().dump(), R"({"chat_id":"chat-t","member_id":"bob"})");
    EXPECT_EQ(live::typing(bob_typing, "bob"), std::nullopt);
    EXPECT_EQ(live::typing(Event{Event::ReadUpTo{"chat-t", "bob", 1}}, "alice"), std::nullopt);
    EXPECT_EQ(live::typing(Event{Event::Message{v0::Entry{.stream_id = "chat-t"}}}, "alice"), std::nullopt);
}

// What the page is told beside the chat's id: a line it may draw as it is, or nothing to merge.
TEST(ChatLiveRules, AChangeCarriesALineOnlyWhenItStandsAlone) {
    using velk_testing::chat_rows::text;
    constexpr std::int64_t now = 1'000'000;
    const velk_testing::chat_rows::InLanguage english(velk_terminal::velk_chat::chats::words::Language::english);
    const auto in_chat = [](v0::Entry entry) {
        entry.stream_id = "chat-1";
        return entry;
    };
    auto reply = in_chat(text(8, "bob", "yes", now));
    reply.body->reply_to = 7;
    auto notice = in_chat(text(9, "bob", "", now));
    notice.body->kind.set_notice().kind = v0::NoticeKind::NOTICE_KIND_JOINED;
    auto file = in_chat(text(10, "bob", "", now));
    file.body->kind.set_file().name = "notes.txt";
    auto gone = in_chat(text(11, "bob", "was here", now));
    gone.redacted = true;
    auto blank = in_chat(text(12, "bob", "", now));
    blank.body.reset();
    const struct {
        const char* what;
        Event event;
        nlohmann::json extra;  // the payload's keys beside chat_id
    } cases[] = {
        {"someone's text, nameless",
         {Event::Message{in_chat(text(5, "bob", "hello\nthere", now))}},
         {{"line", {{"seq", 5}, {"mine", false}, {"from", ""}, {"text", "hello\nthere"}, {"can_edit", false}}},
          {"list_line", "hello there"}}},
        {"the account's own text",
         {Event::Message{in_chat(text(6, "alice", "mine", now))}},
         {{"line", {{"seq", 6}, {"mine", true}, {"from", ""}, {"text", "mine"}, {"can_edit", true}}},
          {"list_line", "You: mine"}}},
        {"a file", {Event::Message{file}}, {{"line", {{"seq", 10}, {"mine", false}}}, {"list_line", "[File] notes.txt"}}},
        {"a reply quotes another line", {Event::Message{reply}}, nlohmann::json::object()},
        {"a notice names people", {Event::Message{notice}}, nlohmann::json::object()},
        {"a deleted line", {Event::Message{gone}}, nlohmann::json::object()},
        {"a line of no known kind", {Event::Message{blank}}, nlohmann::json::object()},
        {"an edit", {Event::MessageEdited{in_chat(text(5, "bob", "hi", now))}}, nlohmann::json::object()},
        {"the account's read mark", {Event::ReadUpTo{"chat-1", "alice", 6}}, {{"read", {{"seq", 6}, {"mine", true}}}}},
        {"another member's read mark", {Event::ReadUpTo{"chat-1", "bob", 4}}, {{"read", {{"seq", 4}, {"mine", false}}}}},
        {"a chat state", {Event::ChatStateChanged{"chat-1", {}}}, nlohmann::json::object()},
    };
    for (const auto& [what, event, extra] : cases) {
        const auto payload = nlohmann::json::parse(live::changed_payload(event, "alice", now).dump());
        EXPECT_EQ(payload.at("chat_id"), "chat-1") << what;
        EXPECT_EQ(payload.size(), 1 + extra.size()) << what << ": " << payload.dump();
        for (const auto& [key, wanted] : extra.items()) {
            ASSERT_TRUE(payload.contains(key)) << what << ": " << key;
            if (!wanted.is_object()) {
                EXPECT_EQ(payload[key], wanted) << what << ": " << key;
                continue;
            }
            for (const auto& [field, value] : wanted.items())
                EXPECT_EQ(payload[key].value(field, nlohmann::json()), value) << what << ": " << key << "." << field;
        }
    }
}

TEST(ChatLiveRules, AnArrivedLineHasTheMessagesCommandsKeys) {
    const auto payload =
        live::changed_payload(Event{Event::Message{velk_testing::chat_rows::text(3, "bob", "hi")}}, "alice", 0);
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload.at("line").items()) keys.push_back(key);
    nlohmann::ordered_json drawn = velk_terminal::velk_chat::chats::messages::Line{};
    std::vector<std::string> wanted;
    for (const auto& [key, value] : drawn.items()) wanted.push_back(key);
    EXPECT_EQ(keys, wanted);
}

TEST(ChatLiveRules, StartingFromNowTakesEachChatsLastSeq) {
    const std::vector<v0::ChatSummary> chats = {
        {.chat_id = "a", .last_seq = 3}, {.chat_id = "b", .last_seq = 5}, {.chat_id = "a", .last_seq = 2}};
    const auto resume = live::from_now(7, chats);
    EXPECT_EQ(resume.pts, 7u);
    EXPECT_EQ(resume.seqs, (decltype(resume.seqs){{"a", 2}, {"b", 5}}));
    EXPECT_TRUE(live::from_now(0, {}).seqs.empty());
}

// ---- against the stand-in service ----

constexpr const char* test_code = "424242";

struct Account {
    std::string token;
    std::string account_id;
};

// Signs accounts in by phone on a network thread of its own.
class SignIns {
public:
    ~SignIns() {
        work_.reset();
        io_.stop();
    }

    Account sign_in(const std::string& url, const std::string& phone) {
        auto signin = morva::client::signin::PhoneSignIn::create(io_.get_executor(), {url}, std::nullopt, {});
        if (!signin) return {};
        v0::Request::Kind code;
        code.set_request_code().phone = phone;
        EXPECT_TRUE(signin->call(std::move(code), 1));
        v0::Request::Kind verify;
        auto& ask = verify.set_verify_code();
        ask.phone = phone;
        ask.code = test_code;
        ask.device = v0::DeviceInfo{.kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = "desk", .platform = "linux"};
        const auto answer = signin->call(std::move(verify), 1);
        const auto* done = answer ? answer->signed_in() : nullptr;
        EXPECT_TRUE(done) << (answer ? v0::debug_string(*answer) : answer.error().debug());
        return done ? Account{done->session_token, done->account->account_id} : Account{};
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{boost::asio::make_work_guard(io_)};
    std::jthread network_{[this] { io_.run(); }};
};

struct Emitted {
    std::string event;
    std::string payload;  // its JSON text, which keeps the key order
};

// What a loop emitted and handed on, waited for across threads.
class Recorder {
public:
    live::Emit emit() {
        return [this](std::string_view event, const nlohmann::ordered_json& payload) {
            {
                std::lock_guard lock(lock_);
                emitted_.push_back({std::string(event), payload.dump()});
            }
            arrived_.notify_all();
            if (throws) throw std::runtime_error("the page is gone");
        };
    }
    live::PieceSink piece() {
        return [this](const v0::AnswerPiece& piece) {
            {
                std::lock_guard lock(lock_);
                pieces_.push_back(piece.text);
            }
            arrived_.notify_all();
        };
    }

    // What was emitted once `enough` holds for it, or so far when it does not within the bound.
    std::vector<Emitted> emitted_once(const std::function<bool(const std::vector<Emitted>&)>& enough) {
        std::unique_lock lock(lock_);
        arrived_.wait_for(lock, 20s, [&] { return enough(emitted_); });
        return emitted_;
    }
    std::vector<Emitted> of(std::string_view event, std::size_t count) {
        const auto matching = [event](const std::vector<Emitted>& all) {
            std::vector<Emitted> found;
            for (const auto& one : all) {
                if (one.event == event) found.push_back(one);
            }
            return found;
        };
        return matching(emitted_once([&](const auto& all) { return matching(all).size() >= count; }));
    }
    std::vector<std::string> pieces(std::size_t count) {
        std::unique_lock lock(lock_);
        arrived_.wait_for(lock, 20s, [&] { return pieces_.size() >= count; });
        return pieces_;
    }
    std::size_t count() {
        std::lock_guard lock(lock_);
        return emitted_.size();
    }

    std::atomic<bool> throws = false;

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Emitted> emitted_;
    std::vector<std::string> pieces_;
};

// How often a signed-out callback ran; shared with its detached thread.
struct SignOuts {
    std::mutex lock;
    std::condition_variable ran;
    int calls = 0;

    live::SignedOut callback(const std::shared_ptr<SignOuts>& self) {
        return [self] {
            live::let_go();
            {
                std::lock_guard held(self->lock);
                ++self->calls;
            }
            self->ran.notify_all();
        };
    }
    int calls_once_run() {
        std::unique_lock held(lock);
        ran.wait_for(held, 20s, [&] { return calls > 0; });
        return calls;
    }
};

class ChatLive : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        auto started = morva::standin::Server::start({.database = temp.path() / "standin.db",
                                                      .port = 0,
                                                      .service = {.fixed_code = test_code},
                                                      .record_frames = true});
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(*started);
        url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/v0/ws";
        alice = sign_ins.sign_in(url, "+447700900301");
        bob = sign_ins.sign_in(url, "+447700900302");
    }
    // The slot is the process's: nothing of one test is left for the next.
    void TearDown() override { live::let_go(); }

    morva::client::Started open(const Account& account, morva::client::Resume from = {}) {
        auto started = live::open({url}, info, account.token, false, std::move(from));
        EXPECT_TRUE(started) << started.error().debug();
        return std::move(*started);
    }

    // Opens `account`'s link with its loop and puts it in the slot; the test keeps no reference.
    std::weak_ptr<morva::client::Client> hold(const Account& account, live::SignedOut on_signed_out = {},
                                              morva::client::Resume from = {}) {
        auto [client, events] = open(account, std::move(from));
        EXPECT_TRUE(client->welcome());
        auto held = std::make_shared<live::Held>();
        held->principal_id = account.account_id;
        held->session_token = account.token;
        held->client = client;
        held->loop = live::LiveLoop::start({std::move(events), client, account.account_id, recorder.emit(),
                                            recorder.piece(), std::move(on_signed_out)});
        std::lock_guard lock(live::held_slot().lock);
        live::held_slot().held = std::move(held);
        return client;
    }

    static bool holding() {
        std::lock_guard lock(live::held_slot().lock);
        return live::held_slot().held != nullptr;
    }

    void push_typing(const std::string& chat_id, const std::string& member_id) {
        v0::Push push;
        push.kind.set_typing(v0::Typing{.chat_id = chat_id, .member_id = member_id});
        server->push(alice.account_id, push);
    }

    const v0::ClientInfo info{.app = "velk-terminal", .version = "0.0.0", .platform = "linux"};
    std::unique_ptr<morva::standin::Server> server;
    std::string url;
    SignIns sign_ins;
    Account alice;
    Account bob;
    Recorder recorder;
};

TEST_F(ChatLive, OpeningGreetsWithTheSessionAndTheApplication) {
    auto started = live::open({url}, info, alice.token, true, live::from_now(0, {}));
    ASSERT_TRUE(started) << started.error().debug();
    const auto welcome = started->client->welcome();
    ASSERT_TRUE(welcome) << welcome.error().debug();
    EXPECT_EQ(welcome->principal_id, alice.account_id);
    std::vector<v0::Hello> sessions;
    for (const auto& frame : server->received()) {
        if (const auto* hello = frame.body.hello(); hello && hello->auth.session()) sessions.push_back(*hello);
    }
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].auth.session()->token, alice.token);
    EXPECT_EQ(sessions[0].client, info);
    EXPECT_TRUE(sessions[0].asks_only);
    EXPECT_FALSE(live::open({}, info, alice.token, false, {}));
}

TEST_F(ChatLive, AMessageFromAnotherAccountNamesItsChat) {
    auto [sender, sender_events] = open(bob);
    v0::Request::Kind open_chat;
    open_chat.set_open_direct_chat(v0::OpenDirectChat{.peer_account_id = alice.account_id, .client_msg_id = "c-1"});
    const auto opened = sender->request(open_chat);
    ASSERT_TRUE(opened && opened->chat_opened());
    const std::string chat_id = opened->chat_opened()->chat_id;

    // Alice starts from now, as the page does once it has listed the chats.
    morva::client::Resume from;
    {
        auto [client, events] = open(alice);
        const auto welcome = client->welcome();
        const auto chats = client->chats();
        ASSERT_TRUE(welcome && chats);
        from = live::from_now(welcome->pts, *chats);
    }
    hold(alice, {}, std::move(from));

    v0::Body text;
    text.kind.set_text().text = "hello";
    ASSERT_TRUE(sender->send(chat_id, text).wait());
    const auto changed = recorder.of(live::changed_event, 1);
    ASSERT_FALSE(changed.empty());
    const auto told = nlohmann::json::parse(changed.front().payload);
    EXPECT_EQ(told.at("chat_id"), chat_id);
    // The line arrives whole, so the page need not ask for it.
    EXPECT_EQ(told.at("line").at("text"), "hello");
    EXPECT_EQ(told.at("line").at("mine"), false);
    EXPECT_EQ(told.at("list_line"), "hello");
}

TEST_F(ChatLive, OthersTypingAndAnswerPiecesGoOutInOrderPastAFailingPage) {
    hold(alice);
    recorder.throws = true;
    push_typing("chat-1", alice.account_id);
    push_typing("chat-1", bob.account_id);
    push_typing("chat-2", bob.account_id);
    v0::Push piece;
    piece.kind.set_answer_piece(v0::AnswerPiece{.ask_id = "ask-1", .seq = 1, .text = "part"});
    server->push(alice.account_id, piece);

    EXPECT_EQ(recorder.pieces(1), std::vector<std::string>{"part"});
    const auto typing = recorder.of(live::typing_event, 2);
    ASSERT_EQ(typing.size(), 2u);
    EXPECT_EQ(typing[0].payload, (live::TypingNow{"chat-1", bob.account_id}.to_json().dump()));
    EXPECT_EQ(typing[1].payload, R"({"chat_id":"chat-2","member_id":")" + bob.account_id + R"("})");
}

TEST_F(ChatLive, ARefusedSessionSignsOutOnceOffTheLoopsThread) {
    auto sign_outs = std::make_shared<SignOuts>();
    hold(alice, sign_outs->callback(sign_outs));
    std::string device_id;
    {
        std::lock_guard lock(live::held_slot().lock);
        device_id = live::held_slot().held->client->welcome()->device_id;
    }
    // The same account on another device revokes this one.
    const Account other_desk = sign_ins.sign_in(url, "+447700900301");
    auto [other, other_events] = open(other_desk);
    ASSERT_TRUE(other->revoke_device(device_id));
    server->drop_connections();

    // The callback's let_go joined the loop, so no second call can follow.
    EXPECT_EQ(sign_outs->calls_once_run(), 1);
    EXPECT_FALSE(holding());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sign_outs->calls_once_run(), 1);
}

TEST_F(ChatLive, LettingGoStopsTheLoopAndClosesTheClient) {
    auto sign_outs = std::make_shared<SignOuts>();
    const auto client = hold(alice, sign_outs->callback(sign_outs));
    push_typing("chat-1", bob.account_id);
    ASSERT_EQ(recorder.of(live::typing_event, 1).size(), 1u);

    live::let_go_of("another session");
    EXPECT_TRUE(holding());
    EXPECT_FALSE(client.expired());
    live::let_go_of(alice.token);
    EXPECT_FALSE(holding());
    EXPECT_TRUE(client.expired());

    const auto again = hold(alice, sign_outs->callback(sign_outs));
    live::let_go();
    EXPECT_FALSE(holding());
    EXPECT_TRUE(again.expired());
    const auto emitted = recorder.count();
    push_typing("chat-2", bob.account_id);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.count(), emitted);
    // A stop is not a sign-out.
    std::lock_guard lock(sign_outs->lock);
    EXPECT_EQ(sign_outs->calls, 0);
}

}  // namespace
