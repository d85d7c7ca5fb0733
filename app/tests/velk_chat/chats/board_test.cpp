/*
 * Checks how a Seen record is written to and read from JSON, how board::seen turns the service's
 * Board into that record, and how board::landed compares two states of it. The reader tests start
 * from one valid story text, swap a piece of it and look at the result or the words of the
 * refusal. The later tests pass v0 stories through board::seen, whose output landed takes as its
 * newer state. Reading keeps what the text holds; trimming, sorting and counting belong to
 * board::seen.
 */
#include "velk_terminal/velk_chat/chats/board.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace board = velk_terminal::velk_chat::chats::board;
namespace v0 = morva::proto::v0;
using nlohmann::json;
using velk_testing::ok;

// A story object of the writer's form; `edit` changes its text before it is read.
constexpr const char* story_text =
    R"({"id":"s1","title":"Trip","status":"booked","actions":[{"text":"pack","done":false}],"thoughts":2,)"
    R"("newest":9,"sources":[4,9],"due":"2026-03-01","topic":false,"next":"","days":[],"done":false})";

// The story goes in unescaped, so it may be an object, an array or hold a wrong type. The time is
// fixed because the composed_at_ms cases replace exactly that text.
std::string seen_text(const std::string& story) {
    return R"({"stories":[)" + story + R"(],"behind":false,"composing":false,"composed_at_ms":1700000000000})";
}

// Swaps the first match only. A missing piece is reported by name, and replace then throws
// out_of_range for npos, so a case cannot quietly run on unchanged text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// The text has to be valid JSON, since parsing goes through ok; an error that comes back is
// board::read's own refusal.
std::expected<board::Seen, std::string> read_text(const std::string& text) {
    return board::read(ok(base::parse_json(text)));
}

TEST(BoardTest, TheWriterPutsEveryKeyInTheRecordsOrder) {
    // Status, due, topic, next and done are left out here and must still be written, as empty
    // texts and false. 18446744073709551615 is the largest unsigned 64-bit value, which a detour
    // through a double would change.
    const board::Seen seen{.stories = {{.id = "s",
                                        .title = "T",
                                        .actions = {{"a", true}},
                                        .thoughts = 1,
                                        .newest = 18446744073709551615u,
                                        .sources = {18446744073709551615u},
                                        .days = {{"2026-01-02", "x"}}}},
                           .behind = true,
                           .composing = true,
                           .composed_at_ms = -5};
    // ordered_json keeps the order in which keys were added, while plain json sorts them by name
    // and could not show the record's order.
    EXPECT_EQ(nlohmann::ordered_json(seen).dump(),
              R"({"stories":[{"id":"s","title":"T","status":"","actions":[{"text":"a","done":true}],"thoughts":1,)"
              R"("newest":18446744073709551615,"sources":[18446744073709551615],"due":"","topic":false,"next":"",)"
              R"("days":[{"day":"2026-01-02","text":"x"}],"done":false}],"behind":true,"composing":true,)"
              R"("composed_at_ms":-5})");
    // What the writer wrote reads back as the same record.
    EXPECT_EQ(ok(board::read(json::parse(nlohmann::ordered_json(seen).dump()))), seen);
}

TEST(BoardTest, TheReaderTakesBothFormsAndChecksTypesOnly) {
    const auto plain = ok(read_text(seen_text(story_text)));
    ASSERT_EQ(plain.stories.size(), 1u);
    EXPECT_EQ(plain.composed_at_ms, 1700000000000);
    EXPECT_EQ(plain.stories[0].sources, (std::vector<std::uint64_t>{4, 9}));

    struct Case {
        const char* name;
        std::string text;
        bool reads;
        std::string says;  // a part of the refusal
    };
    const std::string story = story_text;
    // In the array form the values stand in the writer's key order, 12 for a story and 4 for a
    // seen. The number cases sit at the type limits: 18446744073709551616 is one past the unsigned
    // range, 9223372036854775808 one past the signed, and -9223372036854775808 is the lowest that
    // still reads. 1.7e12 and 1700000000000.0 are whole values, yet are refused because JSON
    // parses them as floating point.
    const Case cases[] = {
        {"no sources reads as none", seen_text(replaced(story, R"("sources":[4,9],)", "")), true, ""},
        {"no thoughts is refused", seen_text(replaced(story, R"("thoughts":2,)", "")), false,
         "struct Story: missing key `thoughts`"},
        {"an unknown key is skipped", seen_text(replaced(story, R"({"text":"pack",)", R"({"why":{},"text":"pack",)")),
         true, ""},
        {"an action as an array", seen_text(replaced(story, R"({"text":"pack","done":false})", R"(["pack",false])")),
         true, ""},
        {"an action of one value", seen_text(replaced(story, R"({"text":"pack","done":false})", R"(["pack"])")), false,
         "struct Action: expected an object or an array of 2 elements, got an array of 1"},
        {"thoughts -1", seen_text(replaced(story, R"("thoughts":2)", R"("thoughts":-1)")), false,
         "struct Story: `thoughts` needs an integer from 0 to 18446744073709551615"},
        {"topic 0", seen_text(replaced(story, R"("topic":false)", R"("topic":0)")), false,
         "struct Story: `topic` needs true or false"},
        {"topic null", seen_text(replaced(story, R"("topic":false)", R"("topic":null)")), false, "`topic`"},
        {"composed_at_ms with an exponent", replaced(seen_text(story), "1700000000000", "1.7e12"), false,
         "struct Seen: `composed_at_ms` needs a signed 64-bit integer"},
        {"composed_at_ms with a fraction", replaced(seen_text(story), "1700000000000", "1700000000000.0"), false,
         "`composed_at_ms`"},
        {"composed_at_ms 1e3", replaced(seen_text(story), "1700000000000", "1e3"), false, "`composed_at_ms`"},
        {"composed_at_ms below zero", replaced(seen_text(story), "1700000000000", "-9223372036854775808"), true, ""},
        {"composed_at_ms past the signed range", replaced(seen_text(story), "1700000000000", "9223372036854775808"),
         false, "`composed_at_ms`"},
        {"a source past 64 bits", seen_text(replaced(story, "[4,9]", "[4,18446744073709551616]")), false,
         "`sources` needs an integer"},
        {"a source as text", seen_text(replaced(story, "[4,9]", R"([4,"9"])")), false, "`sources`"},
        {"a day that is no date reads", seen_text(replaced(story, R"("days":[])", R"("days":[["soon","x"]])")), true,
         ""},
        {"a story of 11 values", seen_text(R"(["s","t","",[],0,0,[],"",false,"",[]])"), false,
         "struct Story: expected an object or an array of 12 elements, got an array of 11"},
        {"a story of 12 values", seen_text(R"(["s","t","",[],0,0,[],"",false,"",[],true])"), true, ""},
        {"a seen as an array", R"([[],false,false,0])", true, ""},
        {"a seen of 5 values", R"([[],false,false,0,0])", false, "struct Seen: expected an object or an array of 4"},
        {"a seen as text", R"("board")", false,
         "struct Seen: expected an object or an array of 4 elements, got string"},
        {"null", "null", false, "got null"},
        {"stories not an array", R"({"stories":{},"behind":false,"composing":false,"composed_at_ms":0})", false,
         "struct Seen: `stories` needs an array"},
        {"a title as a number", seen_text(replaced(story, R"("title":"Trip")", R"("title":7)")), false,
         "struct Story: `title` needs a string"},
    };
    for (const auto& c : cases) {
        const auto got = read_text(c.text);
        EXPECT_EQ(got.has_value(), c.reads) << c.name << ": " << (got ? "" : got.error());
        // error() may be asked only when there is no value; a case that reads against expectation
        // has already failed above.
        if (!c.reads && !got) {
            EXPECT_NE(got.error().find(c.says), std::string::npos) << c.name << ": " << got.error();
        }
    }
}

TEST(BoardTest, TheReaderKeepsWhatItReadsAsItIs) {
    // The later of two ids counts; nothing is trimmed, sorted or recomputed.
    const auto text = seen_text(
        R"({"id":"first","id":"later","title":"  spaced  ","status":"","actions":[{"text":"b","done":true},)"
        R"({"text":"a","done":false}],"thoughts":7,"newest":1,"sources":[3],"due":"3/1","topic":true,"next":" ",)"
        R"("days":[{"day":"2026-01-01","text":"old"},{"day":"2026-02-01","text":"new"}],"done":true})");
    // The numbers contradict each other: one source but 7 thoughts, and newest 1 although the
    // source is 3. Recomputing them would give 1 and 3.
    const auto seen = ok(read_text(text));
    const auto& story = seen.stories.at(0);
    EXPECT_EQ(story.id, "later");
    EXPECT_EQ(story.title, "  spaced  ");
    EXPECT_EQ(story.actions, (std::vector<board::Action>{{"b", true}, {"a", false}}));
    EXPECT_EQ(story.thoughts, 7u);
    EXPECT_EQ(story.newest, 1u);
    EXPECT_EQ(story.due, "3/1");
    EXPECT_EQ(story.days.at(0).day, "2026-01-01");
}

// The title is the id with a space on each side, so trimming shows in the result. id is copied and
// not moved, because .title is initialized after .id and still reads it.
v0::BoardStory story(std::string id, std::vector<std::uint64_t> sources, bool done = false) {
    return {.id = id, .title = " " + id + " ", .sources = std::move(sources), .done = done};
}

TEST(BoardTest, SeenPutsOpenThingsFirstAndDropsBlankOnes) {
    // Two done stories come before the open one, so the open one has to move up while d1 and d2
    // keep their order.
    v0::Board from{.stories = {story("d1", {1}, true), story("d2", {}, true), story("open", {5, 2, 7})},
                   .chat_id = "own",
                   .upto_seq = 9,
                   .composed_at_ms = 42,
                   .behind = false,
                   .composing = true};
    auto& open = from.stories[2];
    // An action that is blank after trimming is dropped, and open ones go before done ones: B, C,
    // then A.
    open.actions = {{.text = "A", .done = true},
                    {.text = " B ", .done = false},
                    {.text = " \n", .done = false},
                    {.text = "C", .done = false}};
    // The newest day comes first, and equal days keep their given order, so sorting upwards and
    // reversing would swap the two of 2026-05-03. The 2026-05-04 entry is the latest but holds
    // only white space, so it goes.
    open.days = {{.day = "2026-05-01", .text = "first"},
                 {.day = "2026-05-03", .text = "third"},
                 {.day = "2026-05-02", .text = "second"},
                 {.day = "2026-05-04", .text = "\t "},
                 {.day = "2026-05-03", .text = "third again"}};
    open.due = "2026-05-09";
    open.next = "  go on ";
    const auto seen = board::seen(from);
    ASSERT_EQ(seen.stories.size(), 3u);
    EXPECT_EQ(seen.stories[0].id, "open");
    EXPECT_EQ(seen.stories[1].id, "d1");
    EXPECT_EQ(seen.stories[2].id, "d2");
    const auto& first = seen.stories[0];
    EXPECT_EQ(first.title, "open");
    EXPECT_EQ(first.next, "go on");
    EXPECT_EQ(first.actions, (std::vector<board::Action>{{"B", false}, {"C", false}, {"A", true}}));
    EXPECT_EQ(first.days, (std::vector<board::Day>{{"2026-05-03", "third"},
                                                   {"2026-05-03", "third again"},
                                                   {"2026-05-02", "second"},
                                                   {"2026-05-01", "first"}}));
    // Both numbers come from sources 5, 2 and 7: there are three, and 7 is the newest. The list
    // itself is not sorted.
    EXPECT_EQ(first.thoughts, 3u);
    EXPECT_EQ(first.newest, 7u);
    EXPECT_EQ(first.sources, (std::vector<std::uint64_t>{5, 2, 7}));
    EXPECT_EQ(first.due, "2026-05-09");
    EXPECT_EQ(seen.stories[2].thoughts, 0u);
    EXPECT_EQ(seen.stories[2].newest, 0u);
    // Composing without being behind is not composing.
    EXPECT_FALSE(seen.composing);
    EXPECT_EQ(seen.composed_at_ms, 42);
    // Only behind changes, so what now comes through is the composing flag already set in from.
    from.behind = true;
    EXPECT_TRUE(board::seen(from).composing);
}

TEST(BoardTest, DueOnlyWhenOpenAndShapedAsADay) {
    struct Case {
        const char* due;
        bool done;
        const char* shown;
    };
    // The check is on shape and not on the calendar, so 2026-13-99 passes. The last text starts
    // with a full-width digit, which is several bytes in UTF-8 and no ASCII digit. A done story
    // shows no due day even when the day is well formed.
    const Case cases[] = {
        {"2026-05-09", false, "2026-05-09"}, {"2026-5-9", false, ""},   {"2026-05-09", true, ""},
        {"2026/05/09", false, ""},           {"2026-05-0x", false, ""}, {"2026-13-99", false, "2026-13-99"},
        {"2026-05-091", false, ""},          {"", false, ""},           {"２026-05-09", false, ""},
    };
    for (const auto& c : cases) {
        auto s = story("s", {1}, c.done);
        s.due = c.due;
        EXPECT_EQ(board::seen({.stories = {s}}).stories.at(0).due, c.shown) << c.due << " done " << c.done;
    }
}

TEST(BoardTest, LandedNamesTheStoriesThatGainedThoughts) {
    // The thoughts compared below are source counts: grew 3, same 1, fell 1, new 1 and new-empty
    // 0.
    const auto now = board::seen({.stories = {story("grew", {1, 2, 3}), story("same", {4}), story("fell", {5}),
                                              story("new", {6}), story("new-empty", {})}});
    // With nothing before, a story is measured against 0, so new-empty is not named.
    EXPECT_EQ(board::landed({}, now), (std::vector<std::string>{"grew", "same", "fell", "new"}));
    // grew goes from 2 to 3 and is named, same stays at 1, and fell drops from 4 to 1. GREW is
    // another id since case counts; taken for grew, its 9 could hide the growth.
    const std::vector<board::Story> before{{.id = "grew", .thoughts = 2},
                                           {.id = "same", .thoughts = 1},
                                           {.id = "fell", .thoughts = 4},
                                           {.id = "GREW", .thoughts = 9}};
    EXPECT_EQ(board::landed(before, now), (std::vector<std::string>{"grew", "new"}));
    EXPECT_EQ(board::landed(now.stories, now), std::vector<std::string>{});
}

}  // namespace
