// The stand-in's answers to what an account does to a chat or a message after
// it was sent, over real connections: listing changes and their pushes,
// reactions and deletions of messages, a bot's approvals decided, and the
// rules a body and a reaction are held to.

#include <functional>

#include <gtest/gtest.h>

#include "morva/standin/message_side.hpp"
#include "standin_fixture.hpp"

namespace {

using namespace standin_testing;

// `fill` gets the request's kind by reference and sets one arm of it, so a test can build a
// request inside the call that sends it.
v0::Request asking(auto fill) {
    v0::Request request;
    fill(request.kind);
    return request;
}

// A new id for each request keeps the service from taking it for a retry of an earlier one.
std::string fresh_id() { return base::uuid_v4_simple(); }

// Two accounts share one direct chat, and the tests lean on the order of its messages: `theirs_`
// is sent last, so it is the newest number in the chat until a test sends more.
class MessageSide : public StandinTest {
protected:
    // The account's own connection and a chat with another account holding one message of each.
    void SetUp() override {
        // The base's set-up comes first, as the sign-ins below already talk to the service.
        StandinTest::SetUp();
        auto [token, id] = sign_in("+447700900801");
        me_ = id;
        auto [bea_token, bea] = sign_in("+447700900802");
        bea_ = bea;
        wire_ = greeted(session_hello(token));
        bea_wire_ = greeted(session_hello(bea_token));
        chat_ =
            wire_
                ->ask(asking([&](auto& kind) {
                    kind.set_open_direct_chat(v0::OpenDirectChat{.peer_account_id = bea, .client_msg_id = fresh_id()});
                }))
                .kind.chat_opened()
                ->chat_id;
        // `chat_` must be set by now, since `send` reads it. Swapping these two sends would break
        // the listing test, which expects the marks to stop at `theirs_`.
        mine_ = send(*wire_, "mine");
        theirs_ = send(*bea_wire_, "theirs");
    }
    // Gives the stored message's number, or 0 when the service refuses the send.
    std::uint64_t send(Wire& wire, const std::string& text) {
        const auto answer = wire.ask(asking([&](auto& kind) {
            auto& message = kind.set_send_message();
            message.chat_id = chat_;
            message.client_msg_id = fresh_id();
            message.body.emplace().kind.set_text().text = text;
        }));
        return answer.kind.sent() ? answer.kind.sent()->seq : 0;
    }
    // Looks the chat up in this connection's own listing. When it is missing the test is marked as
    // failed and an empty summary returned, so the caller's comparison still runs.
    v0::ChatSummary listed(Wire& wire) {
        const auto answer = wire.ask(asking([](auto& kind) { kind.set_list_chats(); }));
        for (const auto& chat : answer.kind.chats()->chats)
            if (chat.chat_id == chat_) return chat;
        ADD_FAILURE() << "the chat is not listed";
        return {};
    }

    std::string me_, bea_, chat_;
    std::unique_ptr<Wire> wire_, bea_wire_;
    std::uint64_t mine_ = 0, theirs_ = 0;
};

TEST_F(MessageSide, AListingChangeIsTheAccountsOwnAndIsPushed) {
    // Signing in again with the same number gives a second session of the same account. It is
    // connected before the change is made, so that the push has somewhere to go.
    auto other_device = greeted(session_hello(sign_in("+447700900801").first));
    // `set` picks the arm of the change, and everything else in the request is the same for each
    // call.
    const auto change = [&](auto set) {
        return wire_->ask(asking([&](auto& kind) {
            auto& ask = kind.set_set_chat_state();
            ask.chat_id = chat_;
            ask.client_msg_id = fresh_id();
            set(ask.change);
        }));
    };
    // A change with no arm set is refused. It must cause no push either, because the first push
    // read below has to be the archiving.
    EXPECT_EQ(refusal_code(change([](auto&) {})), Code::CODE_INVALID);
    const auto archived = change([](auto& arm) { arm.set_archived(true); });
    ASSERT_TRUE(archived.kind.chat_state());
    EXPECT_TRUE(archived.kind.chat_state()->archived);
    // Archiving records the newest message at that moment, which is the other account's.
    EXPECT_EQ(archived.kind.chat_state()->archived_seq, theirs_);
    const auto pushed = other_device->next_push();
    ASSERT_TRUE(pushed && pushed->kind.update() && pushed->kind.update()->kind.chat_state_changed());
    EXPECT_EQ(pushed->kind.update()->kind.chat_state_changed()->state, *archived.kind.chat_state());

    // Deleting does not take the chat out of the account's listing: it is still found below, with
    // everything up to `theirs_` marked as cleared.
    const auto deleted = change([](auto& arm) { arm.set_deleted(true); });
    EXPECT_EQ(deleted.kind.chat_state()->cleared_seq, theirs_);
    EXPECT_EQ(listed(*wire_).state, std::optional(*deleted.kind.chat_state()));
    EXPECT_EQ(listed(*bea_wire_).state, std::optional(v0::ChatState{})) << "the other member's listing is untouched";
}

TEST_F(MessageSide, AReactionIsOnePerMemberAndADeletionTheSendersAlone) {
    const auto react = [&](Wire& wire, std::uint64_t seq, std::string emoji) {
        return wire.ask(asking([&](auto& kind) {
            kind.set_react_message(
                v0::ReactMessage{.chat_id = chat_, .seq = seq, .emoji = emoji, .client_msg_id = fresh_id()});
        }));
    };
    EXPECT_TRUE(react(*wire_, theirs_, "\U0001F44D").kind.ok());
    // The same member reacts a second time to the same message, which is accepted and takes the
    // place of the first emoji.
    EXPECT_TRUE(react(*wire_, theirs_, "\U0001F602").kind.ok());
    EXPECT_TRUE(react(*bea_wire_, theirs_, "\U0001F44D").kind.ok());
    EXPECT_EQ(refusal_code(react(*wire_, theirs_, std::string(33, 'x'))), Code::CODE_INVALID);
    // The chat holds only the two messages from the set-up, so no message has this number.
    EXPECT_EQ(refusal_code(react(*wire_, 99, "\U0001F44D")), Code::CODE_NOT_FOUND);
    const auto history = wire_->ask(asking([&](auto& kind) { kind.set_get_history().chat_id = chat_; }));
    const auto& entries = history.kind.history()->entries;
    // Searches by the entry's number and not by position, and the iterator is checked before it is
    // read.
    const auto at = std::ranges::find(entries, theirs_, &v0::Entry::seq);
    ASSERT_NE(at, entries.end());
    // Three reactions were accepted but two remain, one per member, with the first account's later
    // emoji kept. The refused ones left nothing behind.
    EXPECT_EQ(at->reactions, (std::vector<v0::Reaction>{{.member_id = me_, .emoji = "\U0001F602"},
                                                        {.member_id = bea_, .emoji = "\U0001F44D"}}));

    const auto remove = [&](Wire& wire, std::uint64_t seq) {
        return wire.ask(asking([&](auto& kind) {
            kind.set_delete_message(v0::DeleteMessage{.chat_id = chat_, .seq = seq, .client_msg_id = fresh_id()});
        }));
    };
    // Deleting another member's message gets the same answer as deleting one that does not exist.
    EXPECT_EQ(refusal_code(remove(*wire_, theirs_)), Code::CODE_NOT_FOUND);
    EXPECT_TRUE(remove(*wire_, mine_).kind.ok());
    EXPECT_EQ(refusal_code(react(*bea_wire_, mine_, "\U0001F44D")), Code::CODE_NOT_FOUND)
        << "a deleted message takes none";
}

TEST_F(MessageSide, ABotsApprovalIsDecidedOnceByItsOwner) {
    const auto made = wire_->ask(asking([](auto& kind) {
        kind.set_create_bot(v0::CreateBot{.name = "Helper", .about = "asks", .client_msg_id = fresh_id()});
    }));
    ASSERT_TRUE(made.kind.bot_created()) << v0::debug_string(made.kind);
    const auto bot_chat = made.kind.bot_created()->bot->chat_id;
    // The bot connects with the token handed out when it was created, through its own arm of the
    // greeting, and then sends over an ordinary connection.
    v0::Hello::Auth auth;
    auth.set_bot().token = made.kind.bot_created()->token;
    auto bot = greeted(hello_with(auth));
    const auto ask_approval = [&](Wire& wire, const std::string& chat_id) {
        return wire.ask(asking([&](auto& kind) {
            auto& message = kind.set_send_message();
            message.chat_id = chat_id;
            message.client_msg_id = fresh_id();
            message.body.emplace().kind.set_approval(v0::Approval{.summary = "Deploy?", .action = "deploy"});
        }));
    };
    EXPECT_EQ(refusal_code(ask_approval(*wire_, chat_)), Code::CODE_INVALID) << "only a bot asks";
    EXPECT_EQ(refusal_code(ask_approval(*bot, chat_)), Code::CODE_NOT_FOUND) << "a bot writes in its own chat only";
    const auto asked = ask_approval(*bot, bot_chat);
    ASSERT_TRUE(asked.kind.sent()) << v0::debug_string(asked.kind);
    const auto& sent = *asked.kind.sent();
    // 36 characters is the length of a UUID written with its hyphens.
    EXPECT_EQ(sent.approval_id.size(), 36u);
    // 600 s when the bot names no time; the expiry is set a moment before the message's time.
    EXPECT_LE(sent.expires_at_ms - sent.created_at_ms, std::int64_t{morva::standin::approval_default_ttl_s} * 1000);
    // With the default of 600 s the two bounds allow a span above 540,000 ms and up to 600,000 ms,
    // which leaves a minute for the gap between the two clock readings.
    EXPECT_GT(sent.expires_at_ms - sent.created_at_ms,
              std::int64_t{morva::standin::approval_default_ttl_s - 60} * 1000);

    const auto decide = [&](Wire& wire, std::string id, bool approve) {
        return wire.ask(asking([&](auto& kind) {
            kind.set_decide_approval(v0::DecideApproval{
                .chat_id = bot_chat, .approval_id = id, .approve = approve, .client_msg_id = fresh_id()});
        }));
    };
    // Neither an account that does not own the bot nor an unknown approval id learns more than
    // that nothing was found.
    EXPECT_EQ(refusal_code(decide(*bea_wire_, sent.approval_id, true)), Code::CODE_NOT_FOUND);
    EXPECT_EQ(refusal_code(decide(*wire_, "no-such", true)), Code::CODE_NOT_FOUND);
    EXPECT_TRUE(decide(*wire_, sent.approval_id, false).kind.ok());
    // The second decision is the opposite of the first, and it is refused instead of overwriting
    // it.
    EXPECT_EQ(refusal_code(decide(*wire_, sent.approval_id, true)), Code::CODE_CONFLICT) << "the first decision counts";

    const auto history = wire_->ask(asking([&](auto& kind) { kind.set_get_history().chat_id = bot_chat; }));
    // History comes newest first, so the decision just made is at the front and the bot's question
    // behind it.
    const auto& newest = history.kind.history()->entries.front();
    ASSERT_TRUE(newest.body && newest.body->kind.approval_decision());
    // `approved` is left at its default of false, which matches the refusal the owner sent. The
    // decision is stored as the owner's own message, replying to the bot's question.
    EXPECT_EQ(*newest.body->kind.approval_decision(), (v0::ApprovalDecision{.approval_id = sent.approval_id}));
    EXPECT_EQ(newest.producer_account_id, me_);
    EXPECT_EQ(newest.body->reply_to, sent.seq);
}

// Characters, not bytes, count toward a text's length: each "é" is two bytes.
std::string chars(std::size_t n) {
    // With n = 8192 the result is 16,384 bytes long, so a limit counted in bytes would refuse a
    // text that the test expects to be sent.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\u00e9";
    return out;
}

TEST_F(MessageSide, ABodyOrAReactionTheProtocolRulesOutIsRefused) {
    const auto made = wire_->ask(asking([](auto& kind) {
        kind.set_create_bot(v0::CreateBot{.name = "Helper", .about = "asks", .client_msg_id = fresh_id()});
    }));
    ASSERT_TRUE(made.kind.bot_created());
    const auto bot_chat = made.kind.bot_created()->bot->chat_id;
    v0::Hello::Auth auth;
    auth.set_bot().token = made.kind.bot_created()->token;
    auto bot = greeted(hello_with(auth));
    // Returns a function that fills a body later. It holds its own copy of the words, as the table
    // of cases outlives the argument.
    const auto text = [](std::string words) { return [words](v0::Body& body) { body.kind.set_text().text = words; }; };
    const auto with_buttons = [](std::vector<v0::Button> buttons) {
        return [buttons](v0::Body& body) {
            body.kind.set_text().text = "choose";
            body.buttons = buttons;
        };
    };
    const v0::Button yes{.label = "Yes", .data = "y"};
    // One body to send, who sends it and the expected outcome.
    struct Case {
        const char* name;
        bool by_bot;
        std::function<void(v0::Body&)> fill;
        Code code;  // CODE_UNSPECIFIED: sent
    };
    const std::vector<Case> cases{
        {"a text of 8,192 characters", false, text(chars(8192)), Code::CODE_UNSPECIFIED},
        {"a text of 8,193 characters", false, text(chars(8193)), Code::CODE_INVALID},
        {"an empty text", false, text(""), Code::CODE_INVALID},
        {"a text holding NUL", false, text(std::string("a\0b", 3)), Code::CODE_INVALID},
        {"a person's approval decision", false,
         [](v0::Body& body) {
             // Refused from a person and, in the next case, from a bot: a decision enters a chat
             // through the request for deciding, not as a message someone writes.
             body.kind.set_approval_decision(v0::ApprovalDecision{.approval_id = "a", .approved = true});
         },
         Code::CODE_INVALID},
        {"a bot's approval decision", true,
         [](v0::Body& body) {
             body.kind.set_approval_decision(v0::ApprovalDecision{.approval_id = "a", .approved = true});
         },
         Code::CODE_INVALID},
        {"a person's buttons", false, with_buttons({yes}), Code::CODE_INVALID},
        {"a bot's six buttons", true, with_buttons(std::vector<v0::Button>(6, yes)), Code::CODE_UNSPECIFIED},
        {"a bot's seven buttons", true, with_buttons(std::vector<v0::Button>(7, yes)), Code::CODE_INVALID},
        {"a label on two lines", true, with_buttons({{.label = "Ye\ns", .data = "y"}}), Code::CODE_INVALID},
        {"a label of 33 characters", true, with_buttons({{.label = chars(33), .data = "y"}}), Code::CODE_INVALID},
        {"no data", true, with_buttons({{.label = "Yes", .data = ""}}), Code::CODE_INVALID},
        {"65 bytes of data", true, with_buttons({{.label = "Yes", .data = std::string(65, 'd')}}), Code::CODE_INVALID},
    };
    for (const auto& c : cases) {
        const auto answer = (c.by_bot ? *bot : *wire_).ask(asking([&](auto& kind) {
            auto& message = kind.set_send_message();
            // Each sender writes in a chat it may write in, so a refusal can only come from the
            // body.
            message.chat_id = c.by_bot ? bot_chat : chat_;
            message.client_msg_id = fresh_id();
            c.fill(message.body.emplace());
        }));
        EXPECT_EQ(refusal_code(answer), c.code) << c.name << ": " << v0::debug_string(answer.kind);
        // Ties both signs together: a message number is present exactly when no refusal was
        // expected.
        EXPECT_EQ(answer.kind.sent() != nullptr, c.code == Code::CODE_UNSPECIFIED) << c.name;
    }

    // Edits are held to the same length limits as new messages, and 8,192 characters is again the
    // longest text that passes.
    const auto edit = [&](std::string words) {
        return wire_->ask(asking([&](auto& kind) {
            auto& ask = kind.set_edit_message();
            ask.chat_id = chat_;
            ask.seq = mine_;
            ask.client_msg_id = fresh_id();
            ask.body.emplace().kind.set_text().text = std::move(words);
        }));
    };
    EXPECT_EQ(refusal_code(edit(chars(8193))), Code::CODE_INVALID);
    EXPECT_EQ(refusal_code(edit("")), Code::CODE_INVALID);
    EXPECT_TRUE(edit(chars(8192)).kind.ok());

    // The limit is one emoji, not one code point: the heart with its variation selector is two
    // code points and passes, while two thumbs are refused. An empty emoji is accepted as well.
    for (const auto& [emoji, code] :
         std::vector<std::pair<std::string, Code>>{{"<script>x</script>", Code::CODE_INVALID},
                                                   {"x", Code::CODE_INVALID},
                                                   {"\U0001F44D\U0001F44D", Code::CODE_INVALID},
                                                   {"\u2764\uFE0F", Code::CODE_UNSPECIFIED},
                                                   {"", Code::CODE_UNSPECIFIED}}) {
        const auto answer = wire_->ask(asking([&](auto& kind) {
            kind.set_react_message(
                v0::ReactMessage{.chat_id = chat_, .seq = theirs_, .emoji = emoji, .client_msg_id = fresh_id()});
        }));
        EXPECT_EQ(refusal_code(answer), code) << emoji;
    }
}

}  // namespace
