// The board, thought, chat-search and kept-list commands through the router,
// as the page calls them, against the stand-in service on 127.0.0.1 and a
// real velk.db in a temp folder.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../velk_chat/chat_accounts.hpp"
#include "command_harness.hpp"
#include "platform/secret_store.hpp"
#include "velk_terminal/commands/velk_chat/account.hpp"
#include "velk_terminal/commands/velk_chat/board.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/velk_chat/account_link/failure.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_terminal/velk_chat/chats/chats.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"
#include "velk_terminal/velk_chat/chats/thoughts.hpp"
#include "velk_testing/support.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace v0 = morva::proto::v0;
namespace chat = velk_terminal::velk_chat;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Case = v0::Request::Kind::Case;
using Code = v0::Status::Code;
using velk_testing::ok;

// An error answer to arm the service with. The code and the wording are set apart, so a test can
// make them contradict each other.
v0::Response refusal(Code code, std::string message) {
    v0::Response response;
    response.kind.set_error(v0::Status{.code = code, .message = std::move(message)});
    return response;
}

v0::Response board_answer(v0::Board board) {
    v0::Response response;
    response.kind.set_board(std::move(board));
    return response;
}

// Each test gets its own service, secret store and velk.db, with the account, sign-in and board
// commands registered on one router. Tests act through the commands and then check the outcome
// from outside: the service's recorded frames, the own chat's entries and the thoughts still
// waiting in the database.
class BoardCommands : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        url_ = "ws://127.0.0.1:" + std::to_string(accounts_.server()->port()) + "/v0/ws";
        holder_ = Holder::create({.store = store_,
                                  .hosts = [this] { return std::vector<std::string>{url_}; },
                                  .client = settings::client_info(),
                                  .emit = [](std::string_view, const nlohmann::ordered_json&) {}});
        // The commands share this opener with the tests, so a count or a failure set on the
        // fixture reaches the account, sign-in and board commands alike.
        const auto db = [this] { return open_db(); };
        ASSERT_TRUE(register_account_commands(harness_.router, {.holder = holder_, .open_db = db}));
        ASSERT_TRUE(register_signin_commands(
            harness_.router, {.holder = holder_,
                              .open_db = db,
                              .machine_name = [] { return std::string("desk"); },
                              .after_sign_in = [] {},
                              .timings = {.handshake_timeout = 5s, .answer_timeout = 5s, .ping_every = 25s}}));
        // The clock moves on by one at every reading, so no two readings are equal; the first
        // gives 1001.
        ASSERT_TRUE(register_board_commands(
            harness_.router, {.holder = holder_, .open_app_db = db, .now_ms = [this] { return ++now_; }}));
    }
    // The held link sits in a slot outside the fixture, so it has to be dropped here, or it would
    // reach into the next test while this one's service and stores go away.
    void TearDown() override { live::let_go(); }

    // Counts each attempt, also one that is made to fail, so a test can prove that a command never
    // touched the database.
    base::Result<base::sqlite::Connection> open_db() {
        ++opened_;
        if (db_broken_) return base::fail(base::ErrorKind::database, "unable to open database file");
        return base::sqlite::Connection::open(temp.path() / "velk.db", {.busy_timeout = 5000ms});
    }
    std::string sign_in() {
        // The code only has meaning after a number was sent, so the two commands must run in this
        // order.
        harness_.value("velk_signin_send", {{"phone", "+447700900123"}});
        return harness_.value("velk_signin_code", {{"code", velk_testing::ChatAccounts::code}})["account_id"];
    }
    // Opens the link when there is none and otherwise returns the one held. Fails the test when
    // nobody is signed in.
    std::shared_ptr<live::Held> link() { return ok(holder_->held()); }
    // Finds the chat an account has with itself by its kind, "self". When there is none it records
    // a failure and returns an empty id instead of dereferencing the end iterator.
    std::string own_chat() {
        const auto rows = ok(chat::chats::chats::load(*link()->client, link()->principal_id, 0));
        const auto own = std::ranges::find(rows, "self", &chat::chats::chats::Row::kind);
        EXPECT_NE(own, rows.end());
        return own == rows.end() ? std::string() : own->chat_id;
    }
    // The own chat's texts, oldest first.
    std::vector<std::string> own_texts() {
        auto entries = ok(chat::chats::messages::entries(*link()->client, own_chat(), 0));
        // Sequence numbers give the order of the chat, whatever order the page of entries came in.
        std::ranges::sort(entries, {}, &v0::Entry::seq);
        std::vector<std::string> texts;
        for (const auto& entry : entries)
            if (entry.body && entry.body->kind.text()) texts.push_back(entry.body->kind.text()->text);
        return texts;
    }
    // Reads the queue through a connection of its own, so it sees what the commands have
    // committed. It goes through open_db, so it adds to opened_ and fails while db_broken_ is set.
    std::vector<std::string> waiting() {
        auto db = ok(open_db());
        std::vector<std::string> texts;
        for (const auto& thought : ok(chat::chats::thoughts::waiting(db))) texts.push_back(thought.text);
        return texts;
    }
    // Counts over the whole life of the service. A test that cares about one step takes the count
    // before it and compares after.
    std::size_t requests_of(Case kind) {
        std::size_t count = 0;
        for (const auto& frame : accounts_.server()->received())
            if (const auto* request = frame.body.request(); request && request->kind.which() == kind) ++count;
        return count;
    }
    // Leaves cameFrom out of the arguments altogether when none is given, rather than passing
    // null.
    json sent(const std::string& text, std::optional<std::string> came_from = std::nullopt) {
        json args = {{"text", text}};
        if (came_from) args["cameFrom"] = *came_from;
        return harness_.value("thought_keep", args);
    }

    // Declared first and so destroyed last: the service outlives the holder and the router that
    // talk to it.
    velk_testing::ChatAccounts accounts_;
    std::string url_;
    // The keychain is built over this store and the read-once store over the keychain, so the
    // three must stay in this order.
    platform::MemorySecretStore platform_store_;
    chat::account_link::session::Keychain keychain_{platform_store_};
    chat::account_link::session::ReadOnce store_{keychain_};
    std::shared_ptr<Holder> holder_;
    std::atomic<std::int64_t> now_{1'000};
    // Atomic, as are the clock and the failure switch, because commands run on two threads in one
    // of the tests and both open the database.
    std::atomic<int> opened_{0};
    std::atomic<bool> db_broken_{false};
    velk_testing::CommandHarness harness_;
};

TEST_F(BoardCommands, ThoughtsWaitWhileSignedOutAndGoOutOldestFirst) {
    EXPECT_EQ(harness_.error("thought_keep", {{"text", " \n "}}), "A thought needs words.");
    // One character over the limit, so this pins the boundary: 8192 still fits and 8193 does not.
    EXPECT_EQ(harness_.error("thought_keep", {{"text", std::string(8193, 'x')}}),
              "That is 8193 characters; a message holds 8192.");
    // Keeping a thought succeeds while signed out; "sent" only tells whether it also went out.
    EXPECT_EQ(sent("first, while signed out", " box "), (json{{"sent", false}}));
    EXPECT_EQ(waiting(), std::vector<std::string>{"first, while signed out"});

    sign_in();
    EXPECT_EQ(sent("second"), (json{{"sent", true}}));
    // Sending the second thought first delivers the one that waited. Where it came from is
    // trimmed, " box " to "box", and follows the text on a line of its own.
    EXPECT_EQ(own_texts(), (std::vector<std::string>{"first, while signed out\nbox", "second"}));
    EXPECT_TRUE(waiting().empty());
}

TEST_F(BoardCommands, TwoThrowsAtOnceDeliverEachThoughtOnce) {
    sign_in();
    {
        auto db = ok(open_db());
        // Put straight into the table, past the command, so that three thoughts are already queued
        // when both callers start to send.
        for (const char* text : {"a", "b", "c"}) ok(chat::chats::thoughts::throw_thought(db, text, "", 1));
    }
    // Both calls find a, b and c waiting. If each sent the whole queue without regard to the
    // other, some texts would show up twice in the chat.
    std::jthread other([&] { sent("d"); });
    sent("e");
    // The join has to come before the chat is read, or "d" might still be on its way.
    other.join();
    auto texts = own_texts();
    // Which caller gets ahead is open, so the texts are compared as a sorted list: each one
    // present, and present once.
    std::ranges::sort(texts);
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(waiting().empty());
}

TEST_F(BoardCommands, AThoughtSentButNotMarkedGoesAgainUnderItsIdAndIsStoredOnce) {
    sign_in();
    std::string id;
    {
        auto db = ok(open_db());
        // The id made when the thought is queued is the one passed to the send below, which is
        // what lets the service know the repeat as the same message.
        id = ok(chat::chats::thoughts::throw_thought(db, "went out", "", 1));
    }
    // The service took it, and the link dropped before it was marked.
    ok(chat::chats::messages::send(*link()->client, own_chat(), "went out", {}, 0, id));
    // The row is still unmarked, so this run sends it a second time. One entry in the chat and an
    // empty queue show that the repeat was absorbed and then marked.
    send_waiting(
        *link()->client, own_chat(), [this] { return open_db(); }, [] { return 5; });
    EXPECT_EQ(own_texts(), std::vector<std::string>{"went out"});
    EXPECT_TRUE(waiting().empty());
}

TEST_F(BoardCommands, ARefusalForGoodPassesOverAThoughtAndAnyOtherStopsTheRun) {
    sign_in();
    const auto own = own_chat();
    {
        auto db = ok(open_db());
        // All four share the time 1, so the order they go out in cannot come from the time alone;
        // it has to follow the order they were thrown in.
        for (const char* text : {"one", "two", "three", "four"})
            ok(chat::chats::thoughts::throw_thought(db, text, "", 1));
    }
    // "two" is refused for good, "four" for now.
    accounts_.server()->arm(Case::send_message, {});
    // Plans are used up one for each send. The empty one before lets "one" through, this one
    // refuses "two", the next empty one passes "three", and the last refuses "four".
    accounts_.server()->arm(Case::send_message, {.answer = refusal(Code::CODE_TOO_LARGE, "too large")});
    accounts_.server()->arm(Case::send_message, {});
    accounts_.server()->arm(Case::send_message, {.answer = refusal(Code::CODE_FORBIDDEN, "not now")});
    send_waiting(
        *link()->client, own, [this] { return open_db(); }, [] { return 5; });
    // "three" went out although "two" before it was refused: a refusal for good does not block the
    // queue. The refused thought is not deleted either, it stays waiting.
    EXPECT_EQ(own_texts(), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(waiting(), (std::vector<std::string>{"two", "four"}));

    // A transient failure holds back the thoughts after it.
    accounts_.server()->arm(Case::send_message, {.answer = refusal(Code::CODE_TOO_LARGE, "too large")});
    // The queue is now two, four, five. "two" takes the first refusal and is passed over, "four"
    // takes this one and ends the run, so "five" is never tried even though no refusal is armed
    // for it.
    accounts_.server()->arm(Case::send_message, {.answer = refusal(Code::CODE_FORBIDDEN, "not now")});
    {
        auto db = ok(open_db());
        ok(chat::chats::thoughts::throw_thought(db, "five", "", 2));
    }
    send_waiting(
        *link()->client, own, [this] { return open_db(); }, [] { return 6; });
    EXPECT_EQ(waiting(), (std::vector<std::string>{"two", "four", "five"}));
    EXPECT_TRUE(chat::account_link::failure::refused_for_good(
        chat::account_link::failure::of(morva::client::Error::status({.code = Code::CODE_INVALID, .message = "no"}))));
    // A failed connection whose text happens to be "CODE_INVALID" is no refusal: the kind of the
    // error counts, not the words in it.
    EXPECT_FALSE(chat::account_link::failure::refused_for_good(
        chat::account_link::failure::of(morva::client::Error::connect("CODE_INVALID"))));
}

// The service's words cannot pass a thought over, nor hold one back.
TEST_F(BoardCommands, TheRefusalsKindNotItsWordingDecidesWhetherAThoughtIsPassedOver) {
    sign_in();
    const auto own = own_chat();
    struct Refusal {
        Code code;
        const char* says;
        bool passed_over;
    };
    // The wordings pull against the codes on purpose. "try again in a minute" comes with a code
    // that is final, and "CODE_INVALID: never" with one that is not.
    const Refusal refusals[] = {
        {Code::CODE_INVALID, "try again in a minute", true},
        {Code::CODE_TOO_LARGE, "", true},
        {Code::CODE_FORBIDDEN, "CODE_INVALID: never", false},
        {Code::CODE_NOT_FOUND, "CODE_TOO_LARGE: no", false},
    };
    for (const auto& refused : refusals) {
        {
            auto db = ok(open_db());
            // Marks whatever the previous row left waiting as sent, so that each row starts from
            // an empty queue and its expectation holds only its own two thoughts.
            for (const auto& left : ok(chat::chats::thoughts::waiting(db)))
                ok(chat::chats::thoughts::sent(db, left.id, 1));
            for (const char* text : {"refused", "after"}) ok(chat::chats::thoughts::throw_thought(db, text, "", 1));
        }
        // Only one refusal is armed, so it meets "refused". Whether "after" leaves the queue then
        // depends on nothing but whether the run went on.
        accounts_.server()->arm(Case::send_message, {.answer = refusal(refused.code, refused.says)});
        send_waiting(
            *link()->client, own, [this] { return open_db(); }, [] { return 5; });
        // Passed over: "after" went out and the refused one remains. Stopped: both remain, in
        // their order.
        const std::vector<std::string> still =
            refused.passed_over ? std::vector<std::string>{"refused"} : std::vector<std::string>{"refused", "after"};
        EXPECT_EQ(waiting(), still) << refused.says;
    }
}

TEST_F(BoardCommands, WithoutAnOwnChatAThoughtWaits) {
    sign_in();
    (void)own_chat();  // the link is up before the list is scripted
    v0::Response no_chats;
    // Selects the chats answer with an empty list, so the account is signed in and linked but has
    // no chat of the kind "self" to send to.
    no_chats.kind.set_chats();
    accounts_.server()->arm(Case::list_chats, {.answer = no_chats});
    // No own chat is not an error to the page. The thought is kept and reported as unsent, as it
    // would be while signed out.
    EXPECT_EQ(sent("kept for later"), (json{{"sent", false}}));
    EXPECT_EQ(waiting(), std::vector<std::string>{"kept for later"});
}

TEST_F(BoardCommands, TheBoardIsFetchedKeptAndReadBack) {
    EXPECT_EQ(harness_.value("board_kept"), nullptr);
    EXPECT_EQ(harness_.value("velk_chat_kept", {{"key", "board"}}), nullptr);
    EXPECT_EQ(opened_, 0);  // signed out: velk.db is not opened
    // Reading a kept board while signed out gives null, but fetching one is an error, as it needs
    // the service.
    EXPECT_EQ(harness_.error("board_get", {{"utcOffsetMinutes", 60}}), not_signed_in_text);

    const auto account = sign_in();
    EXPECT_EQ(harness_.value("board_kept"), nullptr);
    // The first line of a thought becomes the story's title here, so "for the trip" must not show
    // up in it.
    sent("Pack the bags\nfor the trip");
    sent("Call the bank");
    // A null "before" means the page has no earlier board to compare with. Nothing counts as
    // landed then, although both stories are new.
    const auto got = harness_.value("board_get", {{"utcOffsetMinutes", 60}, {"before", nullptr}});
    const auto& stories = got["board"]["stories"];
    ASSERT_EQ(stories.size(), 2u) << got.dump();
    EXPECT_EQ(stories[0]["title"], "Call the bank");
    EXPECT_EQ(stories[1]["title"], "Pack the bags");
    EXPECT_EQ(stories[1]["thoughts"], 1);
    EXPECT_EQ(got["landed"], json::array());
    bool asked = false;
    // Walks the recorded frames to see that the page's offset of 60 minutes reached the service
    // unchanged.
    for (const auto& frame : accounts_.server()->received())
        if (const auto* request = frame.body.request(); request && request->kind.get_board())
            asked = request->kind.get_board()->utc_offset_minutes == 60;
    EXPECT_TRUE(asked);

    EXPECT_EQ(harness_.value("board_kept").dump(), got["board"].dump());
    // Both sides are parsed again into plain json, which sorts its keys, so only the content is
    // compared and not the order of the keys.
    EXPECT_EQ(json::parse(harness_.value("velk_chat_kept", {{"key", "board"}}).dump()),
              json::parse(got["board"].dump()));
    EXPECT_EQ(harness_.value("velk_chat_kept", {{"key", "nothing here"}}), nullptr);

    // Against a board that lacked the newest story, that one landed.
    auto before = json::parse(got["board"].dump());
    // The newest story stands first, so this removes "Call the bank" and leaves "Pack the bags" as
    // already seen.
    before["stories"].erase(0);
    const auto again = harness_.value("board_get", {{"utcOffsetMinutes", 0}, {"before", before}});
    EXPECT_EQ(again["landed"], json::array({"Call the bank"}));
    // Handing back the board just received must give no landed stories, or the page would announce
    // the same one at each fetch.
    const auto same = harness_.value("board_get", {{"utcOffsetMinutes", 0}, {"before", again["board"]}});
    EXPECT_EQ(same["landed"], json::array());

    // A kept board that no longer reads is none; its row stays.
    {
        auto db = ok(open_db());
        // Here "stories" is a number where a list belongs. board_kept reads the row as a board and
        // answers null, while velk_chat_kept hands out the stored value as it is.
        ok(chat::account_link::kept::put(db, account, "board", json{{"stories", 1}}, 5));
    }
    EXPECT_EQ(harness_.value("board_kept"), nullptr);
    EXPECT_EQ(harness_.value("velk_chat_kept", {{"key", "board"}}).dump(), R"({"stories":1})");
}

TEST_F(BoardCommands, AScriptedBoardIsShownAsSeenAndFailuresKeepTheOldCopy) {
    sign_in();
    // Each oddity here has its expectation below: the done story moves behind the open one, the
    // title loses its spaces, and the due date without leading zeros becomes empty.
    v0::Board scripted{.stories = {{.id = "done", .title = "Done", .sources = {1}, .done = true},
                                   {.id = "open", .title = "  Open ", .sources = {2, 5}, .due = "2026-1-2"}},
                       .chat_id = "own",
                       .upto_seq = 5,
                       .composed_at_ms = 77,
                       .behind = true,
                       .composing = true};
    accounts_.server()->arm(Case::get_board, {.answer = board_answer(scripted)});
    const auto got = harness_.value("board_get", {{"utcOffsetMinutes", -300}});
    EXPECT_EQ(got["board"]["stories"][0]["title"], "Open");
    // The newest source of the story: of 2 and 5, it is 5.
    EXPECT_EQ(got["board"]["stories"][0]["newest"], 5);
    EXPECT_EQ(got["board"]["stories"][0]["due"], "");
    EXPECT_EQ(got["board"]["stories"][1]["id"], "done");
    EXPECT_EQ(got["board"]["composing"], true);
    EXPECT_EQ(got["board"]["composed_at_ms"], 77);
    const auto kept = harness_.value("board_kept").dump();
    EXPECT_EQ(kept, got["board"].dump());

    accounts_.server()->arm(Case::get_board, {.answer = refusal(Code::CODE_FORBIDDEN, "no board for you")});
    EXPECT_EQ(harness_.error("board_get", {{"utcOffsetMinutes", 0}}), "CODE_FORBIDDEN: no board for you");
    v0::Response ok_answer;
    ok_answer.kind.set_ok();
    // An answer of the wrong kind is a failure as well, not an empty board.
    accounts_.server()->arm(Case::get_board, {.answer = ok_answer});
    EXPECT_EQ(harness_.error("board_get", {{"utcOffsetMinutes", 0}}),
              "unexpected answer: " + v0::debug_string(ok_answer.kind));
    // Neither the refusal nor the wrong kind of answer may overwrite the stored copy, so the page
    // can still show the last good board.
    EXPECT_EQ(harness_.value("board_kept").dump(), kept);

    // Without velk.db the fetched board is answered all the same.
    db_broken_ = true;
    // Storing is secondary to answering. With the database failing, the fetch still returns a
    // board, whereas board_kept has nothing else to read from and passes the error on.
    const auto unkept = harness_.value("board_get", {{"utcOffsetMinutes", 0}});
    EXPECT_TRUE(unkept["board"].is_object());
    EXPECT_EQ(harness_.error("board_kept"), "unable to open database file");
}

TEST_F(BoardCommands, ABeforeThatDoesNotReadIsRefusedBeforeAskingTheService) {
    sign_in();
    const auto story =
        json::parse(R"({"id":"s","title":"t","status":"","actions":[],"thoughts":1,"newest":1,"sources":[1],"due":"",)"
                    R"("topic":false,"next":"","days":[],"done":false})");
    // Builds a board that is valid but for the one key it changes, so an error can only come from
    // that key.
    const auto seen_with = [&](const char* key, json value) {
        auto changed = story;
        changed[key] = std::move(value);
        return json{{"stories", {changed}}, {"behind", false}, {"composing", false}, {"composed_at_ms", 0}};
    };
    struct Unread {
        const char* name;
        json before;
        std::string says;
    };
    auto exponent = json{{"stories", json::array()}, {"behind", false}, {"composing", false}};
    // Parsed from text because "1e3" makes a floating-point number in this library. Its value is
    // the whole number 1000, yet it must not pass for an integer.
    exponent["composed_at_ms"] = json::parse("1e3");
    const Unread cases[] = {
        {"a string", "board", "struct Seen: expected an object or an array of 4 elements, got string"},
        {"thoughts -1", seen_with("thoughts", -1), "struct Story: `thoughts` needs an integer from 0"},
        {"topic null", seen_with("topic", nullptr), "struct Story: `topic` needs true or false"},
        {"composed_at_ms 1e3", exponent, "struct Seen: `composed_at_ms` needs a signed 64-bit integer"},
    };
    // Taken before the loop and compared after it, which proves that the arguments are read in
    // full before a request goes out.
    const auto asked = requests_of(Case::get_board);
    for (const auto& c : cases) {
        const auto error = harness_.error("board_get", {{"utcOffsetMinutes", 0}, {"before", c.before}});
        // The prefix names the argument and the command, the text checked next names the field, so
        // the two together say where the fault lies.
        EXPECT_TRUE(error.starts_with("invalid args `before` for command `board_get`: ")) << c.name << ": " << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
    EXPECT_EQ(requests_of(Case::get_board), asked);
}

TEST_F(BoardCommands, SearchFindsWordsOfEveryChatAPageAtATime) {
    sign_in();
    auto& ann = accounts_.sign_in("+447700900777");
    v0::Request::Kind open;
    open.set_open_direct_chat().peer_account_id = link()->principal_id;
    const auto opened = velk_testing::got(ann.client->request(std::move(open)));
    ASSERT_NE(opened.chat_opened(), nullptr) << v0::debug_string(opened);
    const auto direct = opened.chat_opened()->chat_id;
    const auto say = [&](const std::string& chat_id, std::string text) {
        v0::Body body;
        body.kind.set_text().text = std::move(text);
        // Waits for each send to be answered, so the message is with the service before the search
        // runs.
        velk_testing::got(ann.client->send(chat_id, std::move(body)).wait());
    };
    say(direct, "The Lighthouse opens at nine");
    // A chat this account is not in is never searched.
    auto& bo = accounts_.sign_in("+447700900888");
    v0::Request::Kind elsewhere;
    elsewhere.set_open_direct_chat().peer_account_id = bo.id;
    say(velk_testing::got(ann.client->request(std::move(elsewhere))).chat_opened()->chat_id,
        "lighthouse between others");
    sent("lighthouse tickets");

    // The spaces around the query and its upper case must not matter. The thought sent last comes
    // first, and the two hits show the own chat and a direct chat side by side.
    const auto page = harness_.value("velk_chat_search", {{"query", "  LIGHTHOUSE  "}});
    ASSERT_EQ(page["hits"].size(), 2u) << page.dump();
    EXPECT_EQ(page["hits"][0]["line"], "lighthouse tickets");
    EXPECT_EQ(page["hits"][0]["who"], "You");
    EXPECT_EQ(page["hits"][0]["chat_kind"], "self");
    EXPECT_EQ(page["hits"][1]["chat_id"], direct);
    EXPECT_EQ(page["hits"][1]["chat_kind"], "direct");
    EXPECT_EQ(page["hits"][1]["line"], "The Lighthouse opens at nine");
    EXPECT_EQ(page["cursor"], "");
    // Every word has to match: "lighthouse tickets" has the first word but not "nine", so one hit
    // is left.
    EXPECT_EQ(harness_.value("velk_chat_search", {{"query", "lighthouse nine"}})["hits"].size(), 1u);
    EXPECT_EQ(harness_.value("velk_chat_search", {{"query", "nowhere"}})["hits"], json::array());

    // Nothing is asked for a text that cannot be searched.
    const auto searches = requests_of(Case::search_messages);
    EXPECT_EQ(harness_.error("velk_chat_search", {{"query", " \t "}}), "Type something to search for.");
    // At 65 characters this is one over the limit. It is refused here and, like the blank query,
    // never becomes a request.
    EXPECT_EQ(harness_.error("velk_chat_search", {{"query", std::string(65, 'x')}}),
              "A search is at most 64 characters.");
    EXPECT_EQ(requests_of(Case::search_messages), searches);

    // Pages of 20 under the service's cursor, passed back as given.
    for (int i = 0; i < 25; ++i) sent("page word " + std::to_string(i));
    const auto first = harness_.value("velk_chat_search", {{"query", "page word"}});
    ASSERT_EQ(first["hits"].size(), 20u);
    // The numbers run from 0 to 24 and the newest comes first. The first page therefore holds 24
    // down to 5, and the 5 messages left fill the second.
    EXPECT_EQ(first["hits"][0]["line"], "page word 24");
    ASSERT_NE(first["cursor"], "");
    const auto second = harness_.value("velk_chat_search", {{"query", "page word"}, {"cursor", first["cursor"]}});
    EXPECT_EQ(second["hits"].size(), 5u);
    // An empty cursor marks the last page.
    EXPECT_EQ(second["cursor"], "");
}

TEST_F(BoardCommands, SearchAsksEachUnnamedGroupOnceAndKeepsStrangeChats) {
    sign_in();
    v0::Request::Kind make;
    make.set_create_group().title = "Team";
    const auto made = velk_testing::got(link()->client->request(std::move(make)));
    ASSERT_NE(made.chat_opened(), nullptr) << v0::debug_string(made);
    const auto team = made.chat_opened()->chat_id;
    // Builds an entry from a bot that gives only its account id. The name has to come from the
    // group's member list.
    auto from_bot = [](std::uint64_t seq, std::string text) {
        v0::Entry entry{.seq = seq,
                        .producer_kind = v0::SenderKind::SENDER_KIND_BOT,
                        .created_at_ms = 10,
                        .producer_account_id = "bot-1"};
        entry.body.emplace().kind.set_text().text = std::move(text);
        return entry;
    };
    auto stranger = from_bot(1, "lost");
    stranger.producer_account_id = "zed";
    v0::Response hits;
    // Four hits go in and three come out. The one without an entry has nothing to show and is left
    // out, while the one from an unknown chat is kept.
    hits.kind.set_messages_found({.hits = {{.chat_id = team, .entry = from_bot(3, "bot news")},
                                           {.chat_id = team, .entry = std::nullopt},
                                           {.chat_id = team, .entry = from_bot(2, "older bot news")},
                                           {.chat_id = "nowhere", .entry = stranger}},
                                  .cursor = "opaque:7"});
    v0::Response group;
    group.kind.set_group(
        {.chat_id = team,
         .title = "Team",
         .members = {{.account_id = "bot-1", .kind = v0::SenderKind::SENDER_KIND_BOT, .name = "Helper"}}});
    // Opening the link or creating the group may already have asked for groups, so only the
    // difference counts.
    const auto groups = requests_of(Case::get_group);
    accounts_.server()->arm(Case::search_messages, {.answer = hits});
    accounts_.server()->arm(Case::get_group, {.answer = group});
    // The cursor is the service's own and not read here: "mine" goes in and "opaque:7" comes out,
    // both unchanged.
    const auto page = harness_.value("velk_chat_search", {{"query", "news"}, {"cursor", "mine"}});
    ASSERT_EQ(page["hits"].size(), 3u) << page.dump();
    EXPECT_EQ(page["hits"][0]["chat_name"], "Team");
    EXPECT_EQ(page["hits"][0]["chat_kind"], "group");
    EXPECT_EQ(page["hits"][0]["who"], "Helper");
    EXPECT_EQ(page["hits"][1]["who"], "Helper");
    EXPECT_EQ(page["hits"][1]["line"], "older bot news");
    // A chat missing from the account's list still gives a row, with the kind "other", no name,
    // and "Someone" for a sender nobody can name.
    EXPECT_EQ(page["hits"][2]["chat_kind"], "other");
    EXPECT_EQ(page["hits"][2]["chat_name"], "");
    EXPECT_EQ(page["hits"][2]["who"], "Someone");
    EXPECT_EQ(page["cursor"], "opaque:7");
    // The team was asked about once for its two hits.
    EXPECT_EQ(requests_of(Case::get_group) - groups, 1u);
    bool passed_on = false;
    // Each search overwrites the flag, so it ends up telling about the last search that was sent.
    for (const auto& frame : accounts_.server()->received())
        if (const auto* request = frame.body.request(); request && request->kind.search_messages())
            passed_on =
                request->kind.search_messages()->cursor == "mine" && request->kind.search_messages()->query == "news";
    EXPECT_TRUE(passed_on);

    v0::Response other;
    other.kind.set_ok();
    accounts_.server()->arm(Case::search_messages, {.answer = other});
    EXPECT_EQ(harness_.error("velk_chat_search", {{"query", "news"}}), "protocol: expected MessagesFound, got Ok(Ok)");
}

}  // namespace
}  // namespace velk_terminal::commands::velk_chat
