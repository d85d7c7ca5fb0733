#include "velk_terminal/commands/history.hpp"
#include "velk_terminal/commands/world.hpp"

#include <gtest/gtest.h>

#include "account_link.hpp"
#include "command_harness.hpp"
#include "morva/standin/chat_side.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace history = velk_terminal::commands::history;
namespace world = velk_terminal::commands::world;
namespace v0 = morva::proto::v0;
using Case = v0::Request::Kind::Case;
using nlohmann::json;
using velk_testing::ok;

TEST(DeviceNames, ADeviceIdIsShownAsAWord) {
    const std::vector<v0::Device> devices = {{.device_id = "d-here", .name = "desk", .current = true},
                                             {.device_id = "d-lap", .name = "  laptop  "},
                                             {.device_id = "d-blank", .name = " \t"},
                                             {.device_id = "d-lap", .name = "second of one id"}};
    const struct {
        std::string id;
        std::string name;
    } cases[] = {{"d-here", "here"}, {"d-lap", "laptop"}, {"d-blank", "device"}, {"gone", "device"},
                 {"D-HERE", "device"}};
    for (const auto& c : cases) EXPECT_EQ(history::device_name(c.id, devices), c.name) << c.id;

    const v0::ProfileLine line{.line_id = "l", .kind = "habit", .text = "t", .source = "velk", .rests_on = "r",
                               .refs = {"a", "b", "c"}, .at_ms = 5};
    EXPECT_EQ(history::line_of(line, devices).to_json().dump(),
              R"({"line_id":"l","kind":"habit","text":"t","from":"velk","rests_on":"r","asks":3,"at_ms":5})");
    for (const auto* kept : {"velk", "activity"}) {
        auto own = line;
        own.source = kept;
        EXPECT_EQ(history::line_of(own, devices).from, kept);
    }
}

TEST(WorldAnswers, OnlyWebAddressesReachThePage) {
    v0::WorldResults answer{.results = {{.url = "https://a.org/x", .title = "A", .snippet = "s", .site = "a.org",
                                         .kind = "page", .lang = "en", .published = ""},
                                        {.url = "http://b.org/", .title = "  "},
                                        {.url = "http://", .title = ""},
                                        {.url = "HTTP://c.org/", .title = "C"},
                                        {.url = "ftp://d.org/", .title = "D"},
                                        {.url = "javascript:alert(1)", .title = "E"}},
                            .as_of = "2026-12-19T00:00:00Z",
                            .type = "live",
                            .quotes = {{.symbol = "BTC", .price = "1", .currency = "USD", .as_of = "t", .source = "v",
                                        .market = "m", .url = "javascript:alert(1)"},
                                       {.symbol = "ETH", .url = "https://q.org/eth"}}};
    const auto got = world::world_of(answer).to_json();
    std::vector<std::string> urls, titles;
    for (const auto& link : got["links"]) {
        urls.push_back(link["url"]);
        titles.push_back(link["title"]);
    }
    EXPECT_EQ(urls, (std::vector<std::string>{"https://a.org/x", "http://b.org/", "http://"}));
    EXPECT_EQ(titles, (std::vector<std::string>{"A", "http://b.org/", "http://"}));
    EXPECT_EQ(got["reading"], "live");
    EXPECT_EQ(got["quotes"][0]["url"], "");
    EXPECT_EQ(got["quotes"][0]["symbol"], "BTC");
    EXPECT_EQ(got["quotes"][1]["url"], "https://q.org/eth");
    EXPECT_EQ(world::world_of({.results = {}, .as_of = "", .type = "", .quotes = answer.quotes}).to_json()["links"],
              json::array());
}

TEST(WorldAnswers, TheQuestionIsMaskedOnlyUnderATeamFile) {
    const std::string card = "4111 1111 1111 1111";
    velk_terminal::commands::team::TeamFile file;
    file.name = "Acme";
    file.domains = {"acme.com"};
    EXPECT_EQ(world::world_question("card " + card, std::nullopt), "card " + card);
    EXPECT_EQ(world::world_question("card " + card, file).find(card), std::string::npos);
}

// The commands over a real link to the stand-in, signed in as this machine.
class AccountHistory : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void install(bool signed_in = true) {
        ok(history::register_history_commands(
            harness_.router, {.held = account_.held(), .signed_in = [signed_in] { return signed_in; }}));
        ok(world::register_world_commands(harness_.router, {.held = account_.held(), .in_force = [] {
                                                                return std::optional<velk_terminal::commands::team::TeamFile>();
                                                            }}));
    }
    void sign_in() { account_.sign_in(harness_); }
    v0::Response::Kind ask(v0::Request::Kind kind) { return ok(history::request(account_.held(), std::move(kind))); }
    template <class Arm>
    std::vector<Arm> sent(Case kind, const Arm* (v0::Request::Kind::*arm)() const) {
        std::vector<Arm> out;
        for (const auto& frame : account_.server().received())
            if (const auto* request = frame.body.request(); request && request->kind.which() == kind)
                out.push_back(*(request->kind.*arm)());
        return out;
    }
    void report(std::string ask_id, std::int64_t at_ms) {
        v0::Request::Kind kind;
        kind.set_report_ask(v0::ReportAsk{.ask_id = std::move(ask_id), .question = "where?",
                                          .facts = {{.name = "a.txt"}, {.name = "b.txt"}}, .answer = "there",
                                          .model = "llama3",
                                          .at_ms = at_ms});
        EXPECT_TRUE(ask(std::move(kind)).ok());
    }

    velk_testing::CommandHarness harness_;
    velk_testing::AccountLink account_{temp.path()};
};

TEST_F(AccountHistory, AsksAreListedAndDeletedAtTheAccount) {
    sign_in();
    install();
    report("ask-1", 1000);
    report("ask-2", 2000);
    const auto listed = harness_.value("velk_history");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["ask_id"], "ask-2");
    EXPECT_EQ(listed[0]["facts"], json({"a.txt", "b.txt"}));
    EXPECT_FALSE(listed[0].contains("device_id"));
    const auto lists = sent(Case::list_history, &v0::Request::Kind::list_history);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].before_ms, 0);
    EXPECT_EQ(lists[0].limit, 50u);

    EXPECT_EQ(harness_.value("velk_history_delete", {{"askIds", json::array()}, {"all", false}}), nullptr);
    EXPECT_EQ(harness_.value("velk_history", {{"beforeMs", 1500}, {"limit", 10}}).size(), 1u);
    harness_.value("velk_history_delete", {{"askIds", {"ask-1"}}, {"all", false}});
    EXPECT_EQ(harness_.value("velk_history").size(), 1u);
    harness_.value("velk_history_delete", {{"askIds", json::array()}, {"all", true}});
    EXPECT_EQ(harness_.value("velk_history"), json::array());
    const auto deletes = sent(Case::delete_history, &v0::Request::Kind::delete_history);
    ASSERT_EQ(deletes.size(), 3u);
    EXPECT_TRUE(deletes[0].ask_ids.empty());
    EXPECT_FALSE(deletes[0].all);
}

TEST_F(AccountHistory, ThisMachinesLinesAreFromHereUntilItSendsNone) {
    sign_in();
    install();
    v0::Request::Kind lines;
    lines.set_set_device_lines(v0::SetDeviceLines{.lines = {{.kind = "interest", .text = "likes boats"},
                                                            {.kind = "place", .text = "lives by the sea"}}});
    EXPECT_TRUE(ask(std::move(lines)).ok());
    auto known = harness_.value("profile_lines");
    ASSERT_EQ(known["lines"].size(), 2u);
    EXPECT_EQ(known["lines"][0]["from"], "here");
    EXPECT_EQ(known["building"], false);

    harness_.value("profile_forget", {{"lineId", known["lines"][0]["line_id"]}});
    known = harness_.value("profile_lines");
    ASSERT_EQ(known["lines"].size(), 1u);
    EXPECT_EQ(known["lines"][0]["text"], "lives by the sea");
    EXPECT_EQ(harness_.error("profile_forget", {{"lineId", "no-such-line"}}), "no such line");

    EXPECT_EQ(harness_.value("profile_send", {{"lang", "en"}}), 0);
    EXPECT_EQ(harness_.value("profile_lines")["lines"], json::array());
    const auto cleared = sent(Case::set_device_lines, &v0::Request::Kind::set_device_lines);
    ASSERT_EQ(cleared.size(), 2u);
    EXPECT_TRUE(cleared[1].lines.empty());
}

TEST_F(AccountHistory, WithoutTheDeviceListEverySourceIsADevice) {
    sign_in();
    install();
    v0::Request::Kind lines;
    lines.set_set_device_lines(v0::SetDeviceLines{.lines = {{.kind = "habit", .text = "walks"}}});
    EXPECT_TRUE(ask(std::move(lines)).ok());
    account_.server().arm(Case::list_devices,
                          {.answer = morva::standin::refusal(v0::Status::Code::CODE_FORBIDDEN, "down")});
    EXPECT_EQ(harness_.value("profile_lines")["lines"][0]["from"], "device");
}

TEST_F(AccountHistory, FailuresReadAsTheirText) {
    sign_in();
    install();
    account_.server().arm(Case::list_history, {.answer = morva::standin::ok()});
    EXPECT_TRUE(harness_.error("velk_history").starts_with("unexpected answer: ")) << harness_.error("velk_history");
    account_.server().arm(Case::get_profile_lines,
                          {.answer = morva::standin::refusal(v0::Status::Code::CODE_FORBIDDEN, "lines are resting")});
    EXPECT_EQ(harness_.error("profile_lines"), "lines are resting");
}

TEST_F(AccountHistory, SignedOutOnlyProfileSendAnswersAndNothingIsSent) {
    install(false);
    EXPECT_EQ(harness_.value("profile_send", {{"lang", "en"}}), 0);
    EXPECT_EQ(harness_.error("velk_history"), "This computer is not signed in.");
    EXPECT_EQ(harness_.error("world_search", {{"q", "bitcoin price"}}), "This computer is not signed in.");
    EXPECT_TRUE(sent(Case::set_device_lines, &v0::Request::Kind::set_device_lines).empty());
}

TEST_F(AccountHistory, WorldSearchSendsOnlyTheTrimmedQuestion) {
    sign_in();
    install();
    EXPECT_EQ(harness_.error("world_search", {{"q", "  \t "}}), "ask something");
    EXPECT_TRUE(sent(Case::search_world, &v0::Request::Kind::search_world).empty());
    v0::Response scripted;
    scripted.kind.set_world_results(v0::WorldResults{
        .results = {{.url = "https://coins.example/btc", .title = "BTC"}, {.url = "file:///etc/passwd", .title = "x"}},
        .as_of = "2026-12-19T00:00:00Z", .type = "live", .quotes = {}});
    account_.server().arm(Case::search_world, {.answer = scripted});
    const auto found = harness_.value("world_search", {{"q", "  bitcoin price "}});
    EXPECT_EQ(found["links"].size(), 1u);
    EXPECT_EQ(found["as_of"], "2026-12-19T00:00:00Z");
    const auto searches = sent(Case::search_world, &v0::Request::Kind::search_world);
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].q, "bitcoin price");
    EXPECT_EQ(searches[0].lang, "");
    EXPECT_EQ(searches[0].limit, 0u);
    // Unscripted, the stand-in searches nothing and says so with no links.
    EXPECT_EQ(harness_.value("world_search", {{"q", "anything"}})["links"], json::array());
}

}  // namespace
