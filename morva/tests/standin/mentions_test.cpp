/*
 * Signs in three accounts, puts them in one group and checks which message number each account's
 * chat summary gives as the latest one that mentions it. Requests go out over a new connection
 * opened with the asker's stored token, so summaries are read back from the service and not from a
 * live connection's pushes. The numbers handed back by `say` are the expected values that `listed`
 * is compared with before and after each round of messages.
 */
#include "morva/standin/mentions.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "standin_fixture.hpp"

namespace {

using standin_testing::session_hello;
using standin_testing::StandinTest;
namespace v0 = morva::proto::v0;

class StandinMentions : public StandinTest {
protected:
    // The chat's summary as each member lists it.
    std::map<std::string, v0::ChatSummary> listed(const std::string& chat_id) {
        // An account whose answer is refused, or whose list lacks the chat, gets no entry here, so
        // the size of the map shows how many members see the chat.
        std::map<std::string, v0::ChatSummary> out;
        for (const auto& [who, token] : tokens_) {
            v0::Request listing;
            listing.kind.set_list_chats();
            const auto answer = greeted(session_hello(token))->ask(listing);
            EXPECT_TRUE(answer.kind.chats()) << v0::debug_string(answer.kind);
            if (!answer.kind.chats()) continue;
            for (const auto& chat : answer.kind.chats()->chats)
                if (chat.chat_id == chat_id) out[who] = chat;
        }
        return out;
    }
    // Returns the number given to the stored message. A refused send fails the test and gives 0,
    // which is also the value of a summary that no message has mentioned.
    std::uint64_t say(const std::string& who, const std::string& chat_id, std::vector<v0::Mention> mentions) {
        v0::Request send;
        send.kind.set_send_message().chat_id = chat_id;
        send.kind.send_message()->body.emplace().kind.set_text(v0::Text{.text = "hi all", .mentions = mentions});
        const auto sent = greeted(session_hello(tokens_.at(who)))->ask(send);
        EXPECT_TRUE(sent.kind.sent()) << v0::debug_string(sent.kind);
        return sent.kind.sent() ? sent.kind.sent()->seq : 0;
    }

    std::map<std::string, std::string> tokens_;
    std::map<std::string, std::string> ids_;
};

TEST_F(StandinMentions, EachMembersSummaryCarriesTheLatestEntryThatNamesThem) {
    for (const auto& [who, phone] : std::map<std::string, std::string>{
             {"writer", "+15550000301"}, {"named", "+15550000302"}, {"other", "+15550000303"}}) {
        auto [token, id] = sign_in(phone);
        tokens_[who] = token;
        ids_[who] = id;
    }
    v0::Request make;
    make.kind.set_create_group() = {.title = "Trip", .member_ids = {ids_["named"], ids_["other"]}};
    const auto made = greeted(session_hello(tokens_["writer"]))->ask(make);
    ASSERT_TRUE(made.kind.chat_opened()) << v0::debug_string(made.kind);
    const auto chat = made.kind.chat_opened()->chat_id;

    auto before = listed(chat);
    // Checked before any lookup by name: `operator[]` would add a missing member with an empty
    // summary, whose 0 would look like a correct answer.
    ASSERT_EQ(before.size(), 3u);
    for (const auto& [who, summary] : before) {
        EXPECT_EQ(summary.mentioned_seq, 0u) << who;
        EXPECT_EQ(summary.state, v0::ChatState{}) << who << ": every summary has the member's state";
    }

    const auto named_seq = say("writer", chat, {{.offset = 0, .length = 2, .member_id = ids_["named"]}});
    // Sent after the message naming one member, so its higher number must replace `named_seq` in
    // that member's summary.
    const auto all_seq = say("writer", chat, {{.offset = 3, .length = 3, .all = true}});
    // Neither mention may move a summary: the first names the writer itself, the second names no
    // member and does not set `all`.
    say("writer", chat, {{.offset = 0, .length = 2, .member_id = ids_["writer"]}, {.offset = 0, .length = 2}});
    say("named", chat, {});
    auto after = listed(chat);
    EXPECT_EQ(after["writer"].mentioned_seq, 0u) << "the writer's own mentions";
    EXPECT_EQ(after["named"].mentioned_seq, all_seq);
    EXPECT_EQ(after["other"].mentioned_seq, all_seq);

    // The unknown member id does not get the message refused, and only the member who is really
    // named moves on to this number.
    const auto later = say("other", chat,
                           {{.offset = 0, .length = 2, .member_id = ids_["named"]},
                            {.offset = 0, .length = 2, .member_id = "not-a-member"}});
    after = listed(chat);
    EXPECT_GT(later, named_seq);
    EXPECT_EQ(after["named"].mentioned_seq, later);
    EXPECT_EQ(after["other"].mentioned_seq, all_seq);
    EXPECT_EQ(after["writer"].mentioned_seq, 0u);
}

}  // namespace
