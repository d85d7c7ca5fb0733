/*
 * Checks the two halves of a message search: accepting the typed text, and turning the service's
 * hits into rows that name the chat and the writer. Hits carry only ids, so `found` joins them
 * with the chat list, the viewer's id and a map of names, and these tests vary one of those inputs
 * at a time.
 */
#include "velk_terminal/velk_chat/chats/search.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk_chat/chat_rows.hpp"

namespace {

namespace search = velk_terminal::velk_chat::chats::search;
namespace chats = velk_terminal::velk_chat::chats::chats;
namespace v0 = morva::proto::v0;
using velk_terminal::velk_chat::chats::words::Language;
using velk_testing::chat_rows::InLanguage;
using velk_testing::chat_rows::text;

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Trimming happens before counting, so 64 letters with spaces around them pass. Length is in code
// points: "字" takes three bytes and "😀" four in UTF-8, yet 64 of either are accepted.
TEST(ChatSearch, CheckedCountsCharactersOfTheTrimmedText) {
    const std::string too_long = "A search is at most 64 characters.";
    struct Case {
        std::string typed;
        std::string searched;  // empty: refused with `says`
        std::string says;
    };
    const Case cases[] = {
        {"", "", "Type something to search for."},
        {" \t\n\u3000", "", "Type something to search for."},
        {"  milk  ", "milk", ""},
        {std::string(64, 'a'), std::string(64, 'a'), ""},
        {"  " + std::string(64, 'a') + " \n", std::string(64, 'a'), ""},
        {std::string(65, 'a'), "", too_long},
        {repeat("字", 64), repeat("字", 64), ""},
        {repeat("字", 65), "", too_long},
        {repeat("😀", 64), repeat("😀", 64), ""},
    };
    for (const auto& c : cases) {
        const auto got = search::checked(c.typed);
        if (c.searched.empty()) {
            ASSERT_FALSE(got) << c.typed;
            EXPECT_EQ(got.error(), (base::Error{base::ErrorKind::invalid_input, c.says}));
        } else {
            // A refusal turns into the text "refused", which no case expects, so it shows up as a
            // readable mismatch.
            EXPECT_EQ(got.value_or("refused"), c.searched);
        }
    }
}

// The viewer is "You", and others get their name from the map. If that is missing or blank, a
// direct chat lends its own name, as with "ann" shown as "Ann"; a group or an unlisted chat gives
// "Someone".
TEST(ChatSearch, FoundNamesTheChatAndWhoWrote) {
    const std::vector<chats::Row> rows = {
        {.chat_id = "direct", .kind = "direct", .name = "Ann"},
        {.chat_id = "team", .kind = "group", .name = "Team"},
        {.chat_id = "own", .kind = "self", .name = "Notes to myself"},
    };
    const chats::Names names = {{"bo", "Bo"}, {"gone", "Deleted account"}, {"blank", ""}};
    struct Case {
        const char* name;
        std::string chat_id;
        std::string writer;
        std::string who;
        std::string who_chinese;
    };
    const Case cases[] = {
        {"own words", "team", "me", "You", "你"},
        {"a named contact", "team", "bo", "Bo", "Bo"},
        {"a deleted account", "direct", "gone", "Deleted account", "已注销账号"},
        {"a stranger in a direct chat", "direct", "ann", "Ann", "Ann"},
        {"a stranger in a group", "team", "zed", "Someone", "某人"},
        {"a blank name in a group", "team", "blank", "Someone", "某人"},
        {"a blank name in a direct chat", "direct", "blank", "Ann", "Ann"},
        {"a chat not in the list", "elsewhere", "zed", "Someone", "某人"},
        {"a contact in a chat not in the list", "elsewhere", "bo", "Bo", "Bo"},
    };
    for (const auto& c : cases) {
        const std::vector<v0::Hit> hits = {{.chat_id = c.chat_id, .entry = text(7, c.writer, " a\nline ", 99)}};
        const auto found = search::found(hits, rows, "me", names);
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_EQ(found[0].who, c.who) << c.name;
        EXPECT_EQ(found[0].line, "a line") << c.name;
        // Declared after the English checks and gone at the end of the pass, so the next case
        // starts without it.
        InLanguage chinese(Language::chinese);
        EXPECT_EQ(search::found(hits, rows, "me", names).at(0).who, c.who_chinese) << c.name;
    }
}

// Three hits give two rows, in the order received, because the one without an entry is skipped. A
// chat missing from the list does not drop its hit: the row keeps the id, with an empty name and
// the kind "other".
TEST(ChatSearch, FoundKeepsTheHitsOrderAndDropsThoseWithoutAMessage) {
    const std::vector<chats::Row> rows = {{.chat_id = "team", .kind = "group", .name = "Team"}};
    const std::vector<v0::Hit> hits = {
        {.chat_id = "team", .entry = text(9, "me", "newest", 300)},
        {.chat_id = "team", .entry = std::nullopt},
        {.chat_id = "gone", .entry = text(2, "me", "older", 100)},
    };
    const auto found = search::found(hits, rows, "me", {});
    EXPECT_EQ(found, (std::vector<search::Found>{
                         {"team", "Team", "group", 9, "You", "newest", 300},
                         {"gone", "", "other", 2, "You", "older", 100},
                     }));
    EXPECT_EQ(nlohmann::ordered_json(search::Page{.hits = {found[1]}, .cursor = ""}).dump(),
              R"({"hits":[{"chat_id":"gone","chat_name":"","chat_kind":"other","seq":2,"who":"You",)"
              R"("line":"older","at_ms":100}],"cursor":""})");
}

}  // namespace
