/*
 * Rows of a day's feed are built from two databases and an own chat, and these tests fix what
 * becomes a row, in which order and with which text. Kept searches come from the app database with
 * times in milliseconds, while facts come from the engine database with windows in seconds and
 * rows in milliseconds. The Feed cases call those sources directly over rows they insert. The
 * HomeToday cases run the registered commands, where home_today joins the sources by time and
 * thoughts_lately also stores its answer under the account. Windows include their start and
 * exclude their end.
 */
#include "velk_terminal/commands/today.hpp"

#include <set>

#include <gtest/gtest.h>

#include "account_link.hpp"
#include "command_harness.hpp"
#include "home_rows.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"

namespace {

namespace today = velk_terminal::commands::today;
using today::Row;
using today::Said;
using velk_testing::FileRow;
using velk_testing::ok;

// Kinds, titles and counts of a feed, in order: what the tests compare.
std::vector<std::string> shape(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.kind + ":" + r.title + ":" + std::to_string(r.count));
    return out;
}

class Feed : public ::testing::Test {
protected:
    // The bounds are in seconds, unlike those of today::searches. The rows that come back carry
    // milliseconds, so a mark made at 120 shows as 120'000.
    std::vector<Row> facts(std::int64_t start_s, std::int64_t end_s) {
        return ok(today::facts(rows_.db, start_s, end_s));
    }
    velk_testing::HomeRows rows_;
};

TEST(Rows, KeysComeInTheirOrderAndWhatIsAlwaysWritten) {
    // The dumped text is compared, so the order of the keys counts too; a plain nlohmann::json
    // would sort them by name. Fields left unset still appear, with count as 1 and what as null.
    const Row plain{.at_ms = 5, .kind = "read", .title = "t", .line = "l", .open = "o"};
    EXPECT_EQ(plain.to_json().dump(),
              R"({"at_ms":5,"kind":"read","title":"t","line":"l","open":"o","count":1,"what":null})");
    const Row kinded{.kind = "document", .what = today::What{"Receipt", std::nullopt}};
    EXPECT_EQ(kinded.to_json()["what"].dump(), R"({"label":"Receipt","label_zh":null})");
}

TEST(Stories, TheLastTurnGivesTheFoundLineAndCount) {
    struct Case {
        const char* name;
        const char* story;
        const char* line;
        std::int64_t count;
    };
    // The line and the count follow different rules. In the first case X belongs to an earlier
    // turn and is ignored, and A is left out of the line as a maybe, yet the count takes all five
    // facts and both pages, 7. Facts without a usable name are counted as well. A story that can't
    // be read gives an empty line and 0, not an error.
    const Case cases[] = {
        {"maybe facts are passed over, three names kept",
         R"({"turns":[{"facts":[{"name":"X"}]},{"facts":[{"name":"A","maybe":true},{"name":"B"},{"name":"C"},)"
         R"({"name":"D"},{"name":"E"}],"pages":[1,2]}]})",
         "B \u00b7 C \u00b7 D", 7},
        {"facts without a text name", R"({"turns":[{"facts":[{"name":3},{},{"name":"Q"}]}]})", "Q", 3},
        {"no facts array: pages alone", R"({"turns":[{"pages":[1,2,3]}]})", "", 3},
        {"empty turns", R"({"turns":[]})", "", 0},
        {"turns not an array", R"({"turns":{}})", "", 0},
        {"not JSON", "{turns", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(today::found_line(c.story), c.line) << c.name;
        EXPECT_EQ(today::found_count(c.story), c.count) << c.name;
    }
}

TEST_F(Feed, KeptSearchesAndFreshFindsOfTheWindow) {
    // The table has to exist before rows can be inserted, as nothing has called today::searches
    // yet, which would make it.
    rows_.kept_searches_table();
    // Exactly at the start, so it is inside the window. Its unreadable story costs it the line and
    // the count but not the row.
    rows_.kept_search("start", 1000, "at the start", "not json");
    rows_.kept_search("end", 2000, "at the end", "{}");
    // The search itself, at 10, lies before the window; the later time of its fresh finds, 1500,
    // lies inside. It therefore gives a fresh row and no search row.
    rows_.kept_search("f1", 10, "fresh nameless", "{}", R"([{"size":1}])", 1500);
    // All five finds are counted, the nameless one included, while the line stops at three names.
    rows_.kept_search("f2", 10, "fresh named", "{}", R"([{"name":"a"},{},{"name":"b"},{"name":"c"},{"name":"d"}])",
                      1400);
    // Fresh finds that are broken JSON, or an object where an array belongs, give no row at all.
    rows_.kept_search("f3", 10, "fresh broken", "{}", "[oops", 1300);
    rows_.kept_search("f4", 10, "fresh object", "{}", R"({"name":"x"})", 1200);
    const auto found = ok(today::searches(rows_.app, 1000, 2000));
    // Searches come first and fresh finds after them, even though the search at 1000 is the
    // oldest. Ordering by time across the groups is left to home_today.
    EXPECT_EQ(shape(found), (std::vector<std::string>{"search:at the start:0", "fresh:fresh nameless:1",
                                                      "fresh:fresh named:5"}));
    EXPECT_EQ(found[0].line, "");
    EXPECT_EQ(found[1].line, "");
    EXPECT_EQ(found[2].line, "a \u00b7 b \u00b7 c");
    EXPECT_EQ(found[2].at_ms, 1400);
    EXPECT_EQ(found[2].open, "f2");
}

TEST_F(Feed, OnlyTheThirtyNewestKeptSearchesOfAWindow) {
    rows_.kept_searches_table();
    // The times run from 100 to 130, all inside the window, so the limit of 30 drops the oldest,
    // s0.
    for (int i = 0; i < 31; ++i) rows_.kept_search("s" + std::to_string(i), 100 + i, "q", "{}");
    const auto found = ok(today::searches(rows_.app, 0, 1000));
    ASSERT_EQ(found.size(), 30u);
    EXPECT_EQ(found.front().open, "s30");
    EXPECT_EQ(found.back().open, "s1");
}

TEST_F(Feed, WithoutKeptSearchesTheTableIsMadeAndNothingIsFound) {
    EXPECT_TRUE(ok(today::searches(rows_.app, 0, 1'000'000)).empty());
    // This count would fail if the table were absent, so it proves that the call above made it.
    EXPECT_EQ(ok(rows_.app.query_row<std::int64_t>("SELECT COUNT(*) FROM kept_searches")), 0);
}

TEST_F(Feed, PagesReadWatchedAndKept) {
    rows_.page("https://a.org/1", "One", "a.org");
    // With an empty title the row falls back to the site, v.org.
    rows_.page("https://v.org/2", "", "v.org");
    rows_.page("https://p.org/3", "Pod", "p.org");
    rows_.reading("https://a.org/1", "page", 150);
    rows_.reading("https://v.org/2", "video", 140, "Chan");
    rows_.reading("https://p.org/3", "audio", 130);
    // Two bookmarks on one page make a single kept row, dated by the newer of them.
    rows_.mark("m1", "https://a.org/1", "bookmarking", 110);
    rows_.mark("m2", "https://a.org/1", "bookmarking", 120);
    // Marks of these other kinds leave no row, although they fall inside the window.
    for (const auto* other : {"assessing", "commenting", "highlighting"})
        rows_.mark(other, "https://v.org/2", other, 125);
    const auto found = facts(100, 200);
    EXPECT_EQ(shape(found), (std::vector<std::string>{"read:One:1", "watched:v.org:1", "watched:Pod:1",
                                                      "kept:One:1"}));
    EXPECT_EQ(found[0].line, "a.org");
    EXPECT_EQ(found[1].line, "Chan");
    EXPECT_EQ(found[2].line, "p.org");
    EXPECT_EQ(found[3].at_ms, 120'000);
}

TEST_F(Feed, DocumentsWorkedOnAndArrived) {
    // Saving within the first minute doesn't count as working on a document. This one was changed
    // 60 seconds after it was made and is left out; the next, at 61, is worked on. Both still
    // appear as documents that arrived.
    rows_.add({.id = "w60", .path = "/h/Docs/w60.pdf", .created_at = 100, .modified_at = 160});
    rows_.add({.id = "w61", .path = "/h/Docs/w61.pdf", .created_at = 1000, .modified_at = 1061});
    // Without a creation time there is no minute to measure, so the change counts as work. It also
    // can't be placed as an arrival, so it has no document row.
    rows_.add({.id = "nocreation", .path = "/h/Notes/n.md", .file_type = "md", .modified_at = 500});
    // Both of its times are in the window, yet this file type gives neither a worked nor a
    // document row.
    rows_.add({.id = "epub", .path = "/h/b.epub", .file_type = "epub", .created_at = 0, .modified_at = 900});
    // Files on another device stay out of the feed.
    rows_.add({.id = "away", .path = "/o/x.pdf", .created_at = 0, .modified_at = 700, .device = rows_.other_device});
    rows_.add({.id = "mail", .path = "/m/Inbox/1.eml", .file_type = "email", .indexed_at = 300});
    const auto receipt = rows_.kind("receipt", "Receipt", "收据");
    rows_.tag("w61", receipt);
    const auto found = facts(0, 2000);
    // Rows are grouped by kind, newest first within a group, so w61 appears twice and the email at
    // 300 precedes a document from 1000.
    EXPECT_EQ(shape(found), (std::vector<std::string>{"worked:w61.pdf:1", "worked:n.md:1", "email:1.eml:1",
                                                      "document:w61.pdf:1", "document:w60.pdf:1"}));
    EXPECT_EQ(found[0].line, "Docs");
    EXPECT_EQ(found[2].line, "Inbox");
    EXPECT_EQ(found[3].what, (today::What{"Receipt", "收据"}));
    EXPECT_EQ(found[4].what, std::nullopt);
}

TEST_F(Feed, RecordingsWithTextShowTheirFirstWords) {
    struct Case {
        const char* text;
        const char* line;  // null: no row
    };
    // Runs of white space become one space, then at most 12 words are kept, then at most 40
    // characters. The 13 single letters lose the last without an ellipsis. The twelve four-letter
    // words are cut after 40 characters, eight words with a space behind each, and that cut adds
    // one.
    const Case cases[] = {
        {"  \t\n ", nullptr},
        {"a b c d e f g h i j k l m", "a b c d e f g h i j k l"},
        {"aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll", "aaaa bbbb cccc dddd eeee ffff gggg hhhh \u2026"},
        {"exactly forty characters, all kept whole", "exactly forty characters, all kept whole"},
        {"\u00e9t\u00e9  \u00e9t\u00e9", "\u00e9t\u00e9 \u00e9t\u00e9"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "rec" + std::to_string(i);
        // Later cases get later times, so the feed returns them in reverse and the expected lines
        // are gathered from the back.
        rows_.add({.id = id, .path = "/r/" + id + ".m4a", .file_type = "audio", .modified_at = 100 + std::int64_t(i)});
        rows_.content(id, cases[i].text);
    }
    const auto found = facts(0, 1000);
    std::vector<std::string> lines;
    for (const auto& r : found) lines.push_back(r.line);
    std::vector<std::string> expected;
    for (auto c = std::rbegin(cases); c != std::rend(cases); ++c)
        if (c->line) expected.push_back(c->line);
    EXPECT_EQ(lines, expected);
}

TEST_F(Feed, PhotosByHourCountCopiesOnceAndTakeTheCommonestKind) {
    const auto receipt = rows_.kind("receipt", "Receipt");
    const auto card = rows_.kind("id_card", "Identity card");
    const std::int64_t ten = 3600 * 10;
    // p1 to p4 fall between 36000 and 39599, one hour, and p5 at 39600 opens the next. Copies are
    // recognised by content hash; p3 with an empty hash and p4 without one count as separate
    // photos, which gives 3 for the four files.
    rows_.add({.id = "p1", .path = "/p/1.jpg", .file_type = "photo", .captured_at = ten + 300, .content_hash = "h"});
    rows_.add({.id = "p2", .path = "/p/2.jpg", .file_type = "photo", .captured_at = ten + 3300, .content_hash = "h"});
    rows_.add({.id = "p3", .path = "/p/3.jpg", .file_type = "photo", .captured_at = ten + 3000, .content_hash = ""});
    rows_.add({.id = "p4", .path = "/p/4.jpg", .file_type = "photo", .captured_at = ten + 100});
    rows_.add({.id = "p5", .path = "/p/5.jpg", .file_type = "photo", .captured_at = ten + 3600});
    rows_.tag("p1", receipt);
    rows_.tag("p2", receipt);
    rows_.tag("p3", card);
    rows_.tag("p4", card);
    const auto found = facts(0, ten * 2);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].count, 1);
    EXPECT_EQ(found[0].open, "/p/5.jpg");
    EXPECT_EQ(found[1].count, 3);  // p1 and p2 share a hash
    // The newest photo of the hour gives the row its path and its time, here p2 at 39300 seconds.
    EXPECT_EQ(found[1].open, "/p/2.jpg");
    EXPECT_EQ(found[1].at_ms, (ten + 3300) * 1000);
    // Two of each; the receipt was met first, so the card wins the tie.
    EXPECT_EQ(found[1].what, (today::What{"Identity card", std::nullopt}));
}

TEST_F(Feed, PhotographedPapersStopAtSixtyDocuments) {
    const auto receipt = rows_.kind("receipt", "Receipt");
    // These thirty files take half of the sixty places, which leaves room for the thirty newest of
    // the forty papers: paper39 down to paper10.
    for (int i = 0; i < 30; ++i)
        rows_.add({.id = "d" + std::to_string(i), .path = "/d/" + std::to_string(i) + ".pdf", .created_at = 500 + i});
    for (int i = 0; i < 40; ++i) {
        const std::string id = "paper" + std::to_string(i);
        rows_.add({.id = id, .path = "/s/" + id + ".jpg", .file_type = "photo", .created_at = 100 + i});
        rows_.tag(id, receipt);
    }
    // A capture time makes it an ordinary photo, so the receipt tag doesn't turn it into a
    // document. The plain one below has no tag, and its missing capture time is not enough.
    rows_.add({.id = "dated", .path = "/s/dated.jpg", .file_type = "photo", .created_at = 900, .captured_at = 900});
    rows_.tag("dated", receipt);
    rows_.add({.id = "plain", .path = "/s/plain.jpg", .file_type = "photo", .created_at = 800});
    const auto found = facts(0, 1000);
    std::set<std::string> documents;
    for (const auto& r : found)
        if (r.kind == "document") documents.insert(r.open);
    EXPECT_EQ(documents.size(), 60u);
    EXPECT_TRUE(documents.contains("/s/paper39.jpg"));
    EXPECT_TRUE(documents.contains("/s/paper10.jpg"));
    for (const auto* left_out : {"/s/paper9.jpg", "/s/dated.jpg", "/s/plain.jpg"})
        EXPECT_FALSE(documents.contains(left_out)) << left_out;
}

TEST(Folders, TheParentFoldersName) {
    EXPECT_EQ(today::folder_of("/Users/me/Documents/a.pdf"), "Documents");
    EXPECT_EQ(today::folder_of("/a.pdf"), "");
    EXPECT_EQ(today::folder_of("a.pdf"), "");
    // Each invalid byte becomes U+FFFD. By default nlohmann's dump throws on text that isn't valid
    // UTF-8, so one odd file name could otherwise spoil a whole feed.
    EXPECT_EQ(today::folder_of("/x/\xff\xfe/a.pdf"), "\ufffd\ufffd");
}

class HomeToday : public ::testing::Test {
protected:
    HomeToday() {
        // channel_ is called through a lambda and not handed over, so a test can replace it after
        // the commands are registered.
        ok(today::register_today_commands(
            harness_.router, {.open_app_db = rows_.app_db(),
                              .open_korvex_db_ro = rows_.engine_db(),
                              .channel = [this] { return channel_(); },
                              .keep = today::keep_in(rows_.app_db(), [] { return std::int64_t{77}; })}));
    }
    // Empty when nothing has been stored for this account.
    std::optional<nlohmann::json> kept() {
        return ok(velk_terminal::velk_chat::account_link::kept::get(rows_.app, "acct", "thoughts:lately"));
    }

    velk_testing::HomeRows rows_;
    // A default-made expected holds a value, so this stands for a successful answer with no
    // account name and no lines, not for a failure.
    today::ChannelOf channel_ = [] { return std::expected<today::Channel, std::string>(); };
    velk_testing::CommandHarness harness_;
};

TEST_F(HomeToday, BadWindowsAreRefusedBeforeAnyWork) {
    // In turn: the start is missing, is a fraction, is a string, and the end is missing. Numbers
    // in strings are refused, not converted.
    for (const auto& args : {nlohmann::json{{"toMs", 5}}, nlohmann::json{{"fromMs", 1.5}, {"toMs", 5}},
                             nlohmann::json{{"fromMs", "0"}, {"toMs", 5}}, nlohmann::json{{"fromMs", 0}}}) {
        EXPECT_FALSE(harness_.error("home_today", args).empty()) << args.dump();
    }
}

TEST_F(HomeToday, EqualTimesKeepTheSourceOrderAndBoundsRoundDown) {
    rows_.kept_searches_table();
    rows_.kept_search("k", 0, "q", "{}", R"([{"name":"n"}])", 0);
    rows_.page("https://a.org/", "A", "a.org");
    rows_.reading("https://a.org/", "page", 0);
    rows_.page("https://c.org/", "C", "c.org");
    rows_.reading("https://c.org/", "page", -1);  // -1 ms reaches the engine as -1 s
    rows_.page("https://b.org/", "B", "b.org");
    rows_.reading("https://b.org/", "page", 1);  // 1999 ms as 1 s, the excluded end
    // Dividing -1 by 1000 with plain integer division would give 0 and lose the page C; rounding
    // down gives -1 and keeps it.
    const auto feed = harness_.value("home_today", {{"fromMs", -1}, {"toMs", 1999}});
    std::vector<std::string> kinds;
    for (const auto& row : feed) kinds.push_back(std::string(row["kind"]) + ":" + std::string(row["title"]));
    // The first three rows share time 0 and stay in source order: searches, fresh finds, then
    // engine facts. C is a second older and comes last.
    EXPECT_EQ(kinds, (std::vector<std::string>{"search:q", "fresh:q", "read:A", "read:C"}));
}

TEST_F(HomeToday, AnEndNotAfterTheStartIsAnEmptyFeed) {
    rows_.add({.id = "d", .path = "/d/a.pdf", .created_at = 10});
    EXPECT_EQ(harness_.value("home_today", {{"fromMs", 20'000}, {"toMs", 20'000}}), nlohmann::json::array());
    EXPECT_EQ(harness_.value("home_today", {{"fromMs", 20'000}, {"toMs", 0}}), nlohmann::json::array());
    // The same document, made at 10'000 ms, is found by a proper window, so the empty answers
    // above come from the bounds and not from missing data.
    EXPECT_EQ(harness_.value("home_today", {{"fromMs", 0}, {"toMs", 20'000}}).size(), 1u);
}

TEST(Thoughts, NoticesAndBlankLinesNeverBecomeThoughts) {
    // The first line sits on the start and is kept, with its text trimmed; the last sits on the
    // end, 200, and is left out. The seq becomes the text in open.
    const std::vector<Said> said{{"  first  ", 1, 100, false}, {"notice", 2, 150, true}, {" \t ", 3, 160, false},
                                 {"at the end", 4, 200, false}};
    const auto rows = today::thoughts_of(said, 100, 200);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].to_json().dump(),
              R"({"at_ms":100,"kind":"thought","title":"first","line":"","open":"1","count":1,"what":null})");
}

TEST_F(HomeToday, LatelyAnswersTheNewestThreeAndKeepsThem) {
    channel_ = [] {
        std::vector<Said> said;
        // All lines share time 0, so the newest are told apart by seq.
        for (std::uint64_t seq = 1; seq <= 5; ++seq) said.push_back({"t" + std::to_string(seq), seq, 0, false});
        return std::expected<today::Channel, std::string>(today::Channel{"acct", said});
    };
    const auto rows = harness_.value("thoughts_lately");
    std::vector<std::string> opens;
    for (const auto& row : rows) opens.push_back(row["open"]);
    EXPECT_EQ(opens, (std::vector<std::string>{"5", "4", "3"}));
    // Reparsing turns the answer into a plain nlohmann::json, so the order of keys plays no part
    // in the comparison.
    EXPECT_EQ(kept(), nlohmann::json::parse(rows.dump()));
}

TEST_F(HomeToday, SignedOutFailsBothAndLeavesTheKeptValue) {
    // A value stored beforehand shows that a failed call neither clears nor overwrites it.
    ok(velk_terminal::velk_chat::account_link::kept::put(rows_.app, "acct", "thoughts:lately", nlohmann::json::array({1}), 1));
    channel_ = today::own_chat([] {
        return std::expected<std::shared_ptr<velk_terminal::velk_chat::account_link::live::Held>, std::string>(
            std::unexpected("This computer is not signed in."));
    });
    EXPECT_EQ(harness_.error("thoughts_lately"), "This computer is not signed in.");
    EXPECT_EQ(harness_.error("today_thoughts", {{"fromMs", 0}, {"toMs", 1}}), "This computer is not signed in.");
    EXPECT_EQ(kept(), nlohmann::json::array({1}));
}

// The own chat of an account at the stand-in, read page by page.
TEST_F(HomeToday, TheOwnChatsLinesAreTheThoughts) {
    // Declared before the account so that the folder outlives it.
    velk_testing::TempFiles files;
    velk_testing::AccountLink account(files.temp.path());
    account.sign_in(harness_);
    const auto link = ok(account.held()());
    channel_ = today::own_chat(account.held());
    EXPECT_EQ(harness_.value("thoughts_lately"), nlohmann::json::array());  // an own chat, still empty

    auto listed = link->client->chats();
    ASSERT_TRUE(listed);
    const auto own = std::ranges::find(*listed, morva::proto::v0::ChatKind::CHAT_KIND_SELF,
                                       &morva::proto::v0::ChatSummary::kind);
    ASSERT_NE(own, listed->end());
    // Five more than a page forces a second read, so a reader that stopped after the first page
    // would fail the size check below.
    constexpr int sent = today::own_chat_page + 5;  // over one page
    for (int i = 1; i <= sent; ++i) {
        morva::proto::v0::Request::Kind send;
        send.set_send_message(morva::proto::v0::SendMessage{
            .chat_id = own->chat_id, .client_msg_id = "t" + std::to_string(i), .body = morva::proto::v0::Body{}});
        send.send_message()->body->kind.set_text().text = "thought " + std::to_string(i);
        ASSERT_TRUE(link->client->request(std::move(send)));
    }
    const auto all = ok(today::own_channel(account.held(), 1));
    ASSERT_EQ(all.said.size(), static_cast<std::size_t>(sent));
    EXPECT_EQ(all.said.front().text, "thought 1");
    // The lower bound is inclusive: seq 50 to 55 makes 6. The figure holds for a page of 50 and
    // changes with own_chat_page.
    EXPECT_EQ(ok(today::own_channel(account.held(), 50)).said.size(), 6u);
    const auto rows = harness_.value("thoughts_lately");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["title"], "thought " + std::to_string(sent));
    // The answer is stored under the principal of the link, not under the fixed "acct" that kept()
    // reads.
    EXPECT_EQ(ok(velk_terminal::velk_chat::account_link::kept::get(rows_.app, link->principal_id, "thoughts:lately")),
              nlohmann::json::parse(rows.dump()));
}

}  // namespace
