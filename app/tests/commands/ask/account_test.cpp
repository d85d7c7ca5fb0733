#include "velk_terminal/commands/ask/account.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "account_link.hpp"
#include "base/runtime.hpp"
#include "morva/standin/chat_side.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace ask = velk_terminal::commands::ask;
namespace team = velk_terminal::commands::team;
namespace v0 = morva::proto::v0;
using Case = v0::Request::Kind::Case;
using velk_testing::ok;

const std::string card = "4111 1111 1111 1111";
const std::string aws_key = "AKIA" + std::string(16, 'Q');

// A fact holding a card number and a secret, as it stands on this machine.
ask::Fact telling_fact() {
    return ask::Fact{.path = "/home/ann/pay.txt",
                     .name = "pay " + card + ".txt",
                     .shown = "~/pay",
                     .snippet = "card " + card + " key " + aws_key,
                     .why = {"words"},
                     .maybe = false,
                     .copies = {}};
}

TEST(AccountRefusals, ARateLimitIsWordedInWholeMinutes) {
    struct Wait {
        std::int64_t retry_after_ms;
        std::string text;
    };
    const Wait cases[] = {{0, "velk limit, again in 1 min"},      {1, "velk limit, again in 1 min"},
                          {60'000, "velk limit, again in 1 min"}, {60'001, "velk limit, again in 2 min"},
                          {150'000, "velk limit, again in 3 min"}};
    for (const auto& c : cases) {
        const v0::Status status{.code = v0::Status::Code::CODE_RATE_LIMITED, .message = "slow down",
                                .retry_after_ms = c.retry_after_ms};
        EXPECT_EQ(ask::refused(status), c.text) << c.retry_after_ms;
    }
    EXPECT_EQ(ask::refused({.code = v0::Status::Code::CODE_UNAVAILABLE, .message = "no model answers here"}),
              "chosen model not answering: no model answers here");
    EXPECT_EQ(ask::refused({.code = v0::Status::Code::CODE_FORBIDDEN, .message = "not for you"}), "not for you");
}

TEST(AccountPieces, PiecesReachTheirTurnUntilTheLastAndNoneAfter) {
    velk_testing::LogCapture log;
    std::vector<ask::Answering> seen;
    const ask::EmitAnswering emit = [&seen](const ask::Answering& a) { seen.push_back(a); };
    ask::velk_asks().insert("ask-1", "turn-1");
    ask::velk_piece(emit, {.ask_id = "stranger", .seq = 1, .text = "not ours", .done = false, .error = {}});
    ask::velk_piece(emit, {.ask_id = "ask-1", .seq = 1, .text = "From ", .done = false, .error = {}});
    ask::velk_piece(emit, {.ask_id = "ask-1", .seq = 2, .text = "", .done = true, .error = "the model fell over"});
    ask::velk_piece(emit, {.ask_id = "ask-1", .seq = 3, .text = "late", .done = false, .error = {}});
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].to_json().dump(), R"({"turn":"turn-1","text":"From ","done":false,"failed":false})");
    EXPECT_EQ(seen[1].to_json().dump(), R"({"turn":"turn-1","text":"","done":true,"failed":true})");
    EXPECT_EQ(log.count("[velk] the Velk model did not answer: the model fell over"), 1U);
    EXPECT_EQ(ask::velk_asks().take_by_turn("turn-1"), std::nullopt);
}

TEST(AccountReports, WhatIsReportedIsMaskedAndTheFactsWordsSecretsLeaveTheAnswer) {
    const ask::LocalAsk local{.question = "what is on card " + card + "?",
                              .facts = {telling_fact(), ask::Fact{.name = "weak", .maybe = true}},
                              .earlier = {{"and " + card + "?", "It is " + card + " with " + aws_key}},
                              .model = "llama3:8b"};
    const auto report = ask::local_report(local, "Card " + card + ", key " + aws_key + ".", 1'797'336'000'000);
    const std::string all = report.question + report.answer + report.earlier.at(0).question +
                            report.earlier.at(0).answer + report.facts.at(0).name + report.facts.at(0).words;
    EXPECT_EQ(all.find(card), std::string::npos) << all;
    EXPECT_EQ(all.find(aws_key), std::string::npos) << all;
    EXPECT_NE(report.answer.find("1111"), std::string::npos) << "a masked card keeps its last four";
    EXPECT_EQ(report.facts.size(), 1U) << "weak facts stay home";
    EXPECT_EQ(report.model, "llama3:8b");
    EXPECT_EQ(report.at_ms, 1'797'336'000'000);
    EXPECT_TRUE(report.prompt.empty());
    EXPECT_EQ(report.ask_id.size(), 36U);
}

// The account's side over a real link to the stand-in service, scripted per request.
class AccountAsks : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void sign_in() { account_.sign_in(harness_); }
    team::HeldLink held() const { return account_.held(); }
    template <class Arm>
    std::vector<Arm> sent(Case kind, const Arm* (v0::Request::Kind::*arm)() const) {
        std::vector<Arm> out;
        for (const auto& frame : account_.server().received())
            if (const auto* request = frame.body.request(); request && request->kind.which() == kind)
                out.push_back(*(request->kind.*arm)());
        return out;
    }
    void answer_asks_with(v0::Response::Kind kind) {
        v0::Response response;
        response.kind = std::move(kind);
        account_.server().arm(Case::ask, {.answer = std::move(response)});
    }

    std::mutex answered_lock_;
    std::vector<ask::Answering> answered_;  // what pushed pieces became
    velk_testing::AccountLink account_{temp.path(), "http://127.0.0.1:11434", [this](const v0::AnswerPiece& piece) {
        ask::velk_piece(
            [this](const ask::Answering& a) {
                const std::lock_guard lock(answered_lock_);
                answered_.push_back(a);
            },
            piece);
    }};
    velk_testing::CommandHarness harness_;
};

TEST_F(AccountAsks, AnAskLeavesMaskedAndItsStopReachesTheService) {
    sign_in();
    v0::Response::Kind asking;
    asking.set_asking({.ask_id = "whatever", .model = "velk-large"});
    answer_asks_with(std::move(asking));
    const auto accepted = ask::ask_velk(held(), "whose card is " + card + "?", {telling_fact()},
                                        {{"and " + card + "?", "the card " + card}}, {"Ann works at Acme"}, "turn-7");
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(accepted->model, "velk-large");
    EXPECT_TRUE(accepted->masked);

    const auto asks = sent(Case::ask, &v0::Request::Kind::ask);
    ASSERT_EQ(asks.size(), 1U);
    const auto& out = asks[0];
    for (const std::string& text : {out.prompt, out.question, out.facts.at(0).name, out.facts.at(0).words,
                                    out.earlier.at(0).question, out.earlier.at(0).answer}) {
        EXPECT_EQ(text.find(card), std::string::npos) << text;
        EXPECT_EQ(text.find(aws_key), std::string::npos) << text;
    }
    EXPECT_NE(out.prompt.find("Ann works at Acme"), std::string::npos) << "the known lines go into the prompt";
    EXPECT_TRUE(out.lang.empty());

    EXPECT_TRUE(ask::stop_velk(held(), "turn-7"));
    EXPECT_FALSE(ask::stop_velk(held(), "turn-7")) << "a stopped ask is gone";
    ASSERT_TRUE(velk_testing::eventually([&] { return sent(Case::stop_ask, &v0::Request::Kind::stop_ask).size() == 1; }));
    EXPECT_EQ(sent(Case::stop_ask, &v0::Request::Kind::stop_ask)[0].ask_id, out.ask_id);
}

// The service may push a piece before its answer to the ask has come.
TEST_F(AccountAsks, APieceBeforeTheAnswerFindsItsTurn) {
    using namespace std::chrono_literals;
    sign_in();
    const auto account = ok(account_.holder()->held())->principal_id;
    v0::Response asking;
    asking.kind.set_asking({.ask_id = "whatever", .model = "velk-large"});
    account_.server().arm(Case::ask, {.answer = asking, .delay = 2s});
    std::jthread pusher([&] {
        ASSERT_TRUE(velk_testing::eventually([&] { return !sent(Case::ask, &v0::Request::Kind::ask).empty(); }));
        v0::Push push;
        push.kind.set_answer_piece(
            {.ask_id = sent(Case::ask, &v0::Request::Kind::ask)[0].ask_id, .seq = 1, .text = "early", .done = true});
        account_.server().push(account, push);
    });
    ASSERT_TRUE(ask::ask_velk(held(), "q", {}, {}, {}, "turn-e").has_value());
    pusher.join();
    ASSERT_TRUE(velk_testing::eventually([&] {
        const std::lock_guard lock(answered_lock_);
        return !answered_.empty();
    }));
    const std::lock_guard lock(answered_lock_);
    EXPECT_EQ(answered_[0].to_json().dump(), R"({"turn":"turn-e","text":"early","done":true,"failed":false})");
}

TEST_F(AccountAsks, RefusalsAndStrayAnswersLeaveNothingRegistered) {
    sign_in();
    struct Scripted {
        v0::Response::Kind answer;
        std::string error;
    };
    std::vector<Scripted> cases;
    auto limited = morva::standin::refusal(v0::Status::Code::CODE_RATE_LIMITED, "slow");
    limited.kind.error()->retry_after_ms = 150'000;  // past the client's patience, so not tried again
    cases.push_back({limited.kind, "velk limit, again in 3 min"});
    cases.push_back({morva::standin::refusal(v0::Status::Code::CODE_FORBIDDEN, "asking is not in this plan").kind,
                     "asking is not in this plan"});
    cases.push_back({morva::standin::ok().kind, "unexpected answer: "});
    for (auto& c : cases) {
        answer_asks_with(c.answer);
        const auto accepted = ask::ask_velk(held(), "a question", {}, {}, {}, "turn-r");
        ASSERT_FALSE(accepted.has_value());
        EXPECT_TRUE(accepted.error().starts_with(c.error)) << accepted.error();
        EXPECT_FALSE(ask::stop_velk(held(), "turn-r"));
    }
}

TEST_F(AccountAsks, SignedOutNothingIsSentAndAStopStillCountsAsAStop) {
    EXPECT_EQ(ask::ask_velk(held(), "a question", {}, {}, {}, "turn-s").error(), "This computer is not signed in.");
    EXPECT_EQ(ask::known_lines(held()), std::nullopt);
    ask::velk_asks().insert("ask-s", "turn-s");
    EXPECT_TRUE(ask::stop_velk(held(), "turn-s"));
    EXPECT_TRUE(sent(Case::stop_ask, &v0::Request::Kind::stop_ask).empty());
}

TEST_F(AccountAsks, KnownLinesAreTheTextsTheAccountKeeps) {
    sign_in();
    v0::Response lines;
    lines.kind.set_profile_lines(
        {.lines = {{.line_id = "1", .text = "Ann works at Acme"}, {.line_id = "2", .text = "Ann likes tea"}},
         .building = false});
    account_.server().arm(Case::get_profile_lines, {.answer = lines});
    EXPECT_EQ(ask::known_lines(held()), (std::vector<std::string>{"Ann works at Acme", "Ann likes tea"}));
    account_.server().arm(Case::get_profile_lines, {.answer = morva::standin::ok()});
    EXPECT_EQ(ask::known_lines(held()), std::nullopt);
}

TEST_F(AccountAsks, AnAnswerWrittenHereIsReportedOnlyWhenSignedInWithoutATeamFile) {
    sign_in();
    base::Runtime runtime(1);
    const ask::LocalAsk local{.question = "q", .facts = {}, .earlier = {}, .model = "llama3:8b"};
    struct When {
        bool signed_in;
        bool team;
        std::string answer;
    };
    for (const When& c : {When{false, false, "an answer"}, When{true, true, "an answer"}, When{true, false, " \n "}})
        ask::report_local(runtime, held(), {.signed_in = [&] { return c.signed_in; }, .team_in_force = [&] {
                                                return c.team;
                                            }},
                          local, c.answer);
    ask::report_local(runtime, held(), {.signed_in = [] { return true; }, .team_in_force = [] { return false; }},
                      local, "the answer");
    ASSERT_TRUE(velk_testing::eventually(
        [&] { return !sent(Case::report_ask, &v0::Request::Kind::report_ask).empty(); }));
    const auto reports = sent(Case::report_ask, &v0::Request::Kind::report_ask);
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0].answer, "the answer");
}

}  // namespace
