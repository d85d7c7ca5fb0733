// Answers of added model servers and of the account's model, through
// ask_answer as the view calls it: the stand-in model server over plain http
// here and over HTTPS under an outside name, the account stand-in forwarding
// to it, the real team gate, a real velk.db and vault.

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/url.hpp"
#include "account_link.hpp"
#include "korvex/scanner/never_read.hpp"
#include "velk_terminal/commands/ask/answer.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/model_server.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace ask = velk_terminal::commands::ask;
namespace socket = velk_terminal::commands::socket;
namespace team = velk_terminal::commands::team;
namespace v0 = morva::proto::v0;
using base::sqlite::Connection;
using drusk::manager::VaultManager;
using nlohmann::json;
using nlohmann::ordered_json;
using velk_testing::ModelTurn;
using velk_testing::ok;

constexpr std::string_view password = "correct horse battery staple";
// Given to both model servers and kept in the vault by add_server, so the header a server receives
// can be compared with it.
constexpr std::string_view key = "sk-standin-key";
constexpr std::string_view outside = "models.example.com";
// Stands in the questions and in one fact. Whether a prompt contains it whole shows if masking
// took place.
const std::string card = "4111 1111 1111 1111";

// A view and not a copy, so the text must outlive its use.
drusk::crypto::ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes facts in the form ask returns them, going through text to get plain json.
json facts_json(const std::vector<ask::Fact>& facts) {
    json list = json::array();
    for (const auto& fact : facts) list.push_back(json::parse(korvex::ask::to_json(fact).dump()));
    return list;
}

// The temporary folder comes from a base class and so exists before the members that use its path
// are built.
class Answerers : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        here_.set_key(std::string(key));
        away_.set_key(std::string(key));
        {
            // The inner block closes the file, so the certificate is fully written before a
            // connection reads it.
            std::ofstream roots(temp.path() / "roots.pem");
            roots << authority_.certificate();
        }
        // Key derivation runs with 8 KiB, one pass and one lane, so making a vault costs each test
        // little.
        VaultManager manager = ok(VaultManager::open_in_memory({.kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}}));
        ok(manager.init(bytes_of(password)));
        vault_ = std::make_shared<velk_terminal::SharedVault>(std::move(manager));

        ASSERT_TRUE(ask::register_ask_commands(
            harness_.router,
            {.app = nullptr,
             .mail = {},
             .korvex_db_path = [this] { return temp.path() / "korvex.db"; },
             .home = [] { return std::optional<std::filesystem::path>("/home/ann"); },
             .local = {.names = [] { return std::vector<std::string>{}; },
                       .all_names = [] { return std::vector<std::string>{}; },
                       .generate = [](const std::string&, const std::string&,
                                      const std::function<bool(std::string_view, bool)>&,
                                      std::stop_token) -> std::optional<ask::NotBegun> { return std::nullopt; }},
             .gate = [this](std::string_view question, const std::vector<ask::Fact>& facts, std::string_view label,
                            bool local, std::int64_t now_ms) -> std::expected<ask::MayGo, std::string> {
                 // The team file is read at each call, so a test can set it after SetUp. While it
                 // is empty, no team is in force.
                 auto gated = team::gated(team_file_, question, facts, label, local,
                                          [](std::string_view) { return std::vector<std::string>{}; }, now_ms);
                 if (!gated) return std::unexpected(std::move(gated.error()));
                 return ask::MayGo{std::move(gated->question), std::move(gated->facts)};
             },
             .emit = [this](std::string_view event, const ordered_json& payload) { record(event, payload); },
             .open_db = [this] { return Connection::open(temp.path() / "velk.db", {}); },
             .vault = vault_,
             .reach = {.connect_to = {away_.connect_to(std::string(outside))},
                       .trusted_roots = temp.path() / "roots.pem"},
             .signed_in = [this] { return socket::signed_in(account_.store()); },
             .held = account_.held(),
             .team_in_force = [this] { return team_file_.has_value(); },
             .runtime = &runtime_}));
    }
    // The never-read list belongs to the process and not to the fixture, so it is emptied or the
    // next test would inherit it.
    void TearDown() override { korvex::scanner::never_read::set({}); }

    // Takes events both from the commands and from the account link, which is why the lock is
    // taken here and not by the callers.
    void record(std::string_view event, const ordered_json& payload) {
        const std::lock_guard lock(events_lock_);
        EXPECT_EQ(event, ask::answer_event);
        // Plain json sorts its keys, so a recorded event dumps as done, failed, text, turn, unlike
        // the order in which it was sent.
        events_.push_back(json::parse(payload.dump()));
        events_changed_.notify_all();
    }
    // The turn's events once its last has come.
    std::vector<json> answer_of(const std::string& turn) {
        // Other turns' events are left out. When time runs out this returns what has come, which
        // may be nothing, so callers check before they use the last one.
        std::unique_lock lock(events_lock_);
        // Reads events_ without locking. Both uses, in the wait's condition and in the return,
        // have the lock held.
        const auto of_turn = [&] {
            std::vector<json> out;
            for (const auto& e : events_)
                if (e["turn"] == turn) out.push_back(e);
            return out;
        };
        events_changed_.wait_for(lock, velk_testing::patience, [&] {
            const auto seen = of_turn();
            return !seen.empty() && seen.back()["done"] == true;
        });
        return of_turn();
    }
    static std::string joined(const std::vector<json>& events) {
        std::string text;
        for (const auto& e : events) text += e["text"].get<std::string>();
        return text;
    }

    // Puts the key in the vault first, because the server's row in velk.db refers to it by id. The
    // result is the name under which ask_answer takes this server as its model.
    std::string add_server(const std::string& base_url, std::string_view model = "qwen-plus") {
        drusk::entries::Login login;
        login.name = "key";
        login.username = "api-key";
        login.password = std::string(key);
        login.urls = {ok(base::Url::parse(base_url)).origin()};
        const auto key_id = vault_->with([&](VaultManager& m) { return ok(m.add_login(login)); }).value();
        // Opens the same file as the open_db callback, so the commands find the row added here.
        auto db = ok(Connection::open(temp.path() / "velk.db", {}));
        return "endpoint:" + ok(socket::add(db, "Qwen", base_url, model, key_id, 1));
    }

    void sign_in() { account_.sign_in(harness_); }

    // The first lies in the folder a team can forbid and the second holds the card number, so one
    // pair tests both withholding and masking. The order matters for the numbers in the answers.
    std::vector<ask::Fact> facts() const {
        return {ask::Fact{.path = "/srv/hr/pay.txt", .name = "pay.txt", .shown = "HR",
                          .snippet = "zephyrine salaries", .why = {"words"}},
                ask::Fact{.path = "/home/ann/card.txt", .name = "card.txt", .shown = "~",
                          .snippet = "the card " + card + " pays the zephyrine bill", .why = {"words"}}};
    }

    velk_testing::CertificateAuthority authority_;
    velk_testing::ModelServer here_{{"qwen-plus"}};
    // Needs authority_ for its certificate, so it must be declared after it.
    velk_testing::ModelServer away_{{"qwen-plus"}, authority_.issue({std::string(outside)})};
    // Answers for the account: the link forwards to it, and the commands do not know it as a local
    // model.
    velk_testing::ModelServer local_{{"llama3:8b"}};
    std::optional<team::TeamFile> team_file_;
    std::shared_ptr<velk_terminal::SharedVault> vault_;

    std::mutex events_lock_;
    std::condition_variable events_changed_;
    std::vector<json> events_;
    // After the events it sends to, so its link goes before they do.
    velk_testing::AccountLink account_{temp.path(), local_.url(), [this](const v0::AnswerPiece& piece) {
        // Pieces that come over the link are turned into the same answer events as those of added
        // servers, so answer_of waits for both alike.
        ask::velk_piece([this](const ask::Answering& a) { record(ask::answer_event, a.to_json()); }, piece);
    }};
    base::Runtime runtime_{2};  // reports go over the link, so they end before it does
    velk_testing::CommandHarness harness_;
};

TEST_F(Answerers, AServerHereAnswersWithItsKeyFromTheFactsAsTheyAre) {
    const auto id = add_server(here_.url() + "/v1");
    const auto answerer = harness_.value(
        "ask_answer", {{"question", "what pays the bill?"}, {"facts", facts_json(facts())}, {"model", id},
                       {"turn", "t1"}});
    // The reply names the server's model and not the endpoint id that was sent. The place is empty
    // because the server runs on this machine.
    EXPECT_EQ(answerer.dump(), R"({"model":"qwen-plus","at":"","masked":false})");
    const auto events = answer_of("t1");
    EXPECT_EQ(joined(events), "From fact [1]: pay.txt (HR). See also [2].");
    // The end is an event of its own without text, so joining the texts adds nothing to the
    // answer.
    EXPECT_EQ(events.back()["text"], "");
    for (const auto& e : events) EXPECT_EQ(e["failed"], false);
    const auto requests = here_.requests();
    ASSERT_EQ(requests.size(), 1U);
    // The path is added to the base address, so the /v1 given to add_server stays in front.
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].authorization, "Bearer " + std::string(key));
    EXPECT_EQ(requests[0].json["model"], "qwen-plus");
    EXPECT_EQ(requests[0].json["stream"], true);
    EXPECT_NE(velk_testing::ModelServer::last_user_content(requests[0].json).find(card), std::string::npos)
        << "a server on this machine gets the facts unmasked";
}

// Whatever goes wrong, the answer ends in one last piece that says what.
TEST_F(Answerers, AServerThatFailsEndsItsAnswerWithWhy) {
    const auto id = add_server(here_.url() + "/v1");
    // One way for a server to fail and the closing text it must lead to.
    struct Case {
        std::string name;
        ModelTurn turn;
        std::string last;  // the text of the last event; "prefix*" matches its start
    };
    // A reason starts with a line break where the answer had begun to stream, to stand apart from
    // its text, and without one where nothing came. The redirect is reported and not followed. The
    // endless line is ten bytes over the limit. The end marker finishes an answer normally even if
    // the body goes on.
    const Case cases[] = {
        {"a refused key", {.kind = ModelTurn::Kind::answer, .status = 401}, "(127.0.0.1 answered 401 Unauthorized)"},
        {"a server error", {.kind = ModelTurn::Kind::answer, .status = 503},
         "(127.0.0.1 answered 503 Service Unavailable)"},
        {"a redirect", {.kind = ModelTurn::Kind::redirect, .location = "https://elsewhere.example.com/v1"},
         "(127.0.0.1 answered 302 Found)"},
        {"a cut stream", {.cut_after = 2}, "\n(*"},
        {"a line that never ends", {.endless_line_bytes = socket::max_pending_line + 10},
         "\n(a line of the answer grew past 1 MiB)"},
        {"the end marker before the body ends", {.send_done = false, .raw_lines = {{2, "data: [DONE]\n\n"}}}, ""},
        {"a hang-up", {.kind = ModelTurn::Kind::hang_up}, "(127.0.0.1 could not be reached: *"},
    };
    int n = 0;
    for (const auto& c : cases) {
        here_.script(c.turn);
        // Each case has its own turn, so answer_of cannot return the events of an earlier one.
        const std::string turn = "f" + std::to_string(n++);
        harness_.value("ask_answer", {{"question", "q"}, {"facts", json::array()}, {"model", id}, {"turn", turn}});
        const auto events = answer_of(turn);
        ASSERT_FALSE(events.empty()) << c.name;
        const std::string last = events.back()["text"];
        if (c.last.ends_with('*')) {
            // Used where the rest of the message varies: "\n(*" only asks that the text begin with
            // a line break and a bracket.
            EXPECT_TRUE(last.starts_with(c.last.substr(0, c.last.size() - 1))) << c.name << ": " << last;
        } else {
            EXPECT_EQ(last, c.last) << c.name;
        }
        EXPECT_EQ(events.back()["done"], true) << c.name;
        // A failure must not be closed once by the error and again by the end of the stream.
        EXPECT_EQ(std::ranges::count_if(events, [](const json& e) { return e["done"] == true; }), 1) << c.name;
        here_.release();
    }
}

TEST_F(Answerers, AServerElsewhereGetsOnlyWhatTheTeamLetsGoAndThatMasked) {
    // The allowed entry "qwen" covers the model qwen-plus, while gpt-4o-mini further down matches
    // nothing. The folder of the first fact is forbidden.
    team_file_ = team::TeamFile{.name = "Acme", .domains = {"acme.example"}, .never_read = {"/srv/hr"},
                                .models = {.allowed = {"qwen"}, .never_leaves = {}}};
    korvex::scanner::never_read::set({"/srv/hr"});
    const auto id = add_server("https://" + std::string(outside) + "/v1");
    // The card is in the question, in the earlier exchange and in a fact, so masking has to cover
    // all three.
    const auto answerer = harness_.value(
        "ask_answer",
        {{"question", "whose card is " + card + "?"}, {"facts", facts_json(facts())}, {"model", id}, {"turn", "t2"},
         {"earlier", {{{"question", "and " + card + "?"}, {"answer", "it is " + card}}}}});
    EXPECT_EQ(answerer["at"], outside);
    EXPECT_EQ(answerer["masked"], true);
    const auto events = answer_of("t2");
    // Numbers are given after the gate: with pay.txt held back, card.txt moves from second place
    // to [1].
    EXPECT_TRUE(joined(events).starts_with("From fact [1]: card.txt")) << joined(events);

    const auto requests = away_.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].host, outside);
    EXPECT_EQ(requests[0].authorization, "Bearer " + std::string(key));
    const std::string prompt = velk_testing::ModelServer::last_user_content(requests[0].json);
    EXPECT_EQ(prompt.find("salaries"), std::string::npos) << "the never-read fact stays home: " << prompt;
    EXPECT_EQ(prompt.find(card), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("1111"), std::string::npos) << "masked, the card keeps its shape: " << prompt;

    // A model the team does not name is refused before anything goes.
    const auto other = add_server("https://" + std::string(outside) + "/v1", "gpt-4o-mini");
    EXPECT_FALSE(harness_.error("ask_answer", {{"question", "q"}, {"facts", json::array()}, {"model", other}}).empty());
    // The count is still one, so the refusal came before any request was made.
    EXPECT_EQ(away_.requests().size(), 1U);
}

TEST_F(Answerers, ALockedVaultKeepsAServerElsewhereSilent) {
    // The server is added while the vault is open, because its key has to be stored. Locking comes
    // after.
    const auto id = add_server("https://" + std::string(outside) + "/v1");
    ASSERT_TRUE(vault_->with([](VaultManager& m) { m.lock(); }).has_value());
    // The error names the server as it was added and comes from the call itself, so no answer is
    // started.
    EXPECT_EQ(harness_.error("ask_answer", {{"question", "q"}, {"facts", json::array()}, {"model", id}}),
              "Unlock the vault to answer with Qwen: its key is kept there.");
    EXPECT_TRUE(away_.requests().empty());
}

// No model is named, and being signed in leads the question to the account.
TEST_F(Answerers, TheAccountsModelAnswersFromTheQuestionMasked) {
    sign_in();
    const auto answerer = harness_.value(
        "ask_answer", {{"question", "whose card is " + card + "?"}, {"facts", facts_json(facts())}, {"turn", "t3"}});
    EXPECT_EQ(answerer.dump(), R"({"model":"llama3:8b","at":"Velk","masked":true})");
    const auto events = answer_of("t3");
    // No team is in force here, so pay.txt is let through and keeps number 1. Masking is still
    // done.
    EXPECT_TRUE(joined(events).starts_with("From fact [1]: pay.txt")) << joined(events);
    EXPECT_EQ(events.back()["done"], true);

    const auto prompts = local_.requests();
    ASSERT_FALSE(prompts.empty());
    // The last request is the one that asks for the answer, since a look at the model list can
    // come before it.
    const std::string prompt = prompts.back().json["prompt"];
    EXPECT_EQ(prompt.find(card), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("Question: whose card is"), std::string::npos) << prompt;

    // A stop under the turn reaches the account and closes the view's answer.
    local_.script({});  // the stand-in's look at the model list
    // Scripts are used up in order, so this one goes to the answer itself: it sends one piece and
    // then holds.
    local_.script({.hold_after = 1});
    harness_.value("ask_answer", {{"question", "again"}, {"facts", json::array()}, {"turn", "t4"}});
    // Waits until the server is holding, so that the stop arrives in the middle of a stream.
    ASSERT_TRUE(velk_testing::eventually([&] { return local_.holding() == 1; }));
    harness_.value("ask_stop", {{"turn", "t4"}});
    const auto stopped = answer_of("t4");
    // Text may have come before the stop, so only the last event is compared. It is empty and not
    // a failure.
    EXPECT_EQ(stopped.back().dump(), R"({"done":true,"failed":false,"text":"","turn":"t4"})");
    local_.release();
}

}  // namespace
