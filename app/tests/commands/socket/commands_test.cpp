// The answerer commands as the interface calls them, against the stand-in
// model server (chat-completions under /v1, a key of its own), a real
// velk.db and a real vault.

#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "command_harness.hpp"
#include "velk_terminal/commands/socket/choice.hpp"
#include "velk_terminal/commands/socket/endpoints.hpp"
#include "velk_testing/model_server.hpp"
#include "velk_testing/support.hpp"
#include "velk_testing/refusing_port.hpp"

namespace {

namespace socket = velk_terminal::commands::socket;
using base::sqlite::Connection;
using drusk::manager::VaultManager;
using nlohmann::json;
using velk_testing::ok;

constexpr std::string_view password = "correct horse battery staple";
constexpr std::string_view key = "sk-standin-key";

drusk::crypto::ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

json plain(const nlohmann::ordered_json& value) { return json::parse(value.dump()); }

class AnswererCommands : public ::testing::Test {
protected:
    void SetUp() override {
        server_.set_key(std::string(key));
        VaultManager manager = ok(VaultManager::open_in_memory({.kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}}));
        ok(manager.init(bytes_of(password)));
        vault_ = std::make_shared<velk_terminal::SharedVault>(std::move(manager));
        const socket::OpenDb open_db = [this] { return Connection::open(folder_.path() / "velk.db", {}); };
        ASSERT_TRUE(socket::register_endpoint_commands(
            harness_.router,
            {.vault = vault_,
             .app = nullptr,
             .open_db = open_db,
             .reach = {},
             .here = {{"LM Studio", nobody_.url() + "/v1"},
                      {"llama.cpp / MLX", base()}}}));
        ASSERT_TRUE(socket::register_choice_commands(
            harness_.router,
            {.local_names =
                 [] {
                     return std::vector<std::string>{"llama3:8b", "nomic-embed-text"};
                 },
             .local_base = base(),
             .open_db = open_db,
             .signed_in = [] { return false; },
             .held = []() -> std::expected<std::shared_ptr<velk_terminal::velk_chat::account_link::live::Held>, std::string> {
                 return std::unexpected(std::string("This computer is not signed in."));
             },
             .vault = vault_,
             .reach = {}}));
    }

    std::string base() const { return server_.url() + "/v1"; }
    void lock() {
        ASSERT_TRUE(vault_->with([](VaultManager& m) { m.lock(); }).has_value());
    }
    std::vector<drusk::entries::EntrySummary> logins() {
        return vault_->with([](VaultManager& m) { return ok(m.list_logins()); }).value();
    }
    std::vector<socket::Endpoint> rows() {
        auto db = ok(Connection::open(folder_.path() / "velk.db", {}));
        return ok(socket::endpoints(db));
    }
    std::vector<std::optional<std::string>> keys_sent() {
        std::vector<std::optional<std::string>> sent;
        for (const auto& request : server_.requests()) sent.push_back(request.authorization);
        return sent;
    }

    velk_testing::ModelServer server_{{"qwen-plus", "qwen-max"}};
    const velk_testing::RefusingPort nobody_;  // where LM Studio would be
    base::PrivateTempDir folder_ = ok(base::PrivateTempDir::create());
    std::shared_ptr<velk_terminal::SharedVault> vault_;
    velk_testing::CommandHarness harness_;
};

TEST(AccountModelWord, ARefusalHoldsUntilItsTimeOrAnAcceptedQuestion) {
    using Clock = socket::AccountModelWord::Clock;
    const auto now = Clock::now();
    const auto minute = std::chrono::minutes(1);
    struct Case {
        const char* what;
        std::function<void(socket::AccountModelWord&)> told;
        Clock::time_point asked_at;
        bool refusing;
    };
    const std::vector<Case> cases = {
        {"nothing said", [](auto&) {}, now, false},
        {"refused for a minute, asked within it", [&](auto& w) { w.refused_until(now + minute); }, now, true},
        {"refused for a minute, asked after it", [&](auto& w) { w.refused_until(now + minute); }, now + minute, false},
        {"refused, then a question accepted",
         [&](auto& w) {
             w.refused_until(now + minute);
             w.answered();
         },
         now, false},
        {"refused with no wait", [&](auto& w) { w.refused_until(now); }, now, false},
    };
    for (const auto& c : cases) {
        socket::AccountModelWord word;
        c.told(word);
        EXPECT_EQ(word.refusing(c.asked_at), c.refusing) << c.what;
    }
}

TEST_F(AnswererCommands, AKeyGoesIntoTheVaultAndOnlyItsIdIntoTheTable) {
    const auto id = harness_.value("model_endpoint_add",
                                   {{"name", " Qwen "}, {"baseUrl", base() + "/"}, {"model", " qwen-plus "},
                                    {"key", "  " + std::string(key) + "  "}});
    const auto kept = rows();
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].id, id.get<std::string>());
    EXPECT_EQ(kept[0].name, "Qwen");
    EXPECT_EQ(kept[0].base_url, base());
    EXPECT_EQ(kept[0].model, "qwen-plus");
    ASSERT_TRUE(kept[0].key_id);
    const auto login = vault_->with([&](VaultManager& m) { return ok(m.get_login(*kept[0].key_id)); }).value();
    EXPECT_EQ(login.name, "Qwen \u2014 model key");
    EXPECT_EQ(login.username, "api-key");
    EXPECT_EQ(login.password, key);
    EXPECT_EQ(login.urls, std::vector<std::string>{server_.url()});
    EXPECT_EQ(login.note, "The key Velk answers with through qwen-plus at 127.0.0.1.");

    // The stored server's key goes with its own address only.
    EXPECT_EQ(harness_.value("model_list", {{"baseUrl", base()}, {"endpoint", id}}), json({"qwen-max", "qwen-plus"}));
    EXPECT_EQ(harness_.error("model_list", {{"baseUrl", "https://api.example.com/v1"}, {"endpoint", id}}),
              socket::not_own_address);
    EXPECT_EQ(keys_sent(), (std::vector<std::optional<std::string>>{"Bearer " + std::string(key)}));

    // Removed, its key stays in the vault, where a server at the same place finds it again.
    harness_.value("model_endpoint_remove", {{"id", id}});
    harness_.value("model_endpoint_remove", {{"id", "never-there"}});
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(logins().size(), 1U);
    const auto again = harness_.value("model_endpoint_add", {{"name", ""}, {"baseUrl", base()}, {"model", "qwen-max"}});
    EXPECT_EQ(rows().at(0).name, "127.0.0.1");
    EXPECT_EQ(rows().at(0).key_id, std::nullopt);
    EXPECT_EQ(harness_.value("model_ping", {{"id", "endpoint:" + again.get<std::string>()}})["ok"], true);
}

TEST_F(AnswererCommands, NothingIsKeptWhenAnyPartOfAnAddIsWrong) {
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"name", "n"}, {"baseUrl", "http://192.168.1.9:1234/v1"}, {"model", "m"}}, std::string(socket::address_rule)},
        {{{"name", "n"}, {"baseUrl", "not an address"}, {"model", "m"}}, std::string(socket::not_an_address)},
        {{{"name", "n"}, {"baseUrl", "https://api.example.com/v1"}, {"model", "  "}}, std::string(socket::model_needed)},
    };
    for (const auto& c : cases) EXPECT_EQ(harness_.error("model_endpoint_add", c.args), c.error) << c.args;
    lock();
    EXPECT_EQ(harness_.error("model_endpoint_add",
                             {{"name", "n"}, {"baseUrl", "https://api.example.com/v1"}, {"model", "m"}, {"key", "k"}}),
              socket::unlock_to_add);
    EXPECT_TRUE(rows().empty());
    // A blank key leaves the locked vault alone.
    harness_.value("model_endpoint_add",
                   {{"name", "n"}, {"baseUrl", "https://api.example.com/v1"}, {"model", "m"}, {"key", " "}});
    EXPECT_EQ(rows().size(), 1U);
}

TEST_F(AnswererCommands, AStoredAddressThatNoLongerPassesIsNeverAsked) {
    auto db = ok(Connection::open(folder_.path() / "velk.db", {}));
    const auto id = ok(socket::add(db, "Old", "http://192.168.1.20:1234/v1", "m", std::nullopt, 1));
    EXPECT_EQ(harness_.error("model_list", {{"baseUrl", "http://192.168.1.20:1234/v1"}, {"endpoint", id}}),
              socket::address_rule);
    EXPECT_EQ(harness_.error("model_list", {{"baseUrl", base()}, {"endpoint", id}}), socket::not_own_address);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AnswererCommands, AProbeTellsWhyAServerDidNotList) {
    struct Case {
        std::optional<std::string> key;
        std::string error;
    };
    EXPECT_EQ(harness_.error("model_list", {{"baseUrl", base()}}), "the key was refused");
    EXPECT_EQ(harness_.error("model_list", {{"baseUrl", base()}, {"key", "sk-wrong"}}), "the key was refused");
    server_.script({.kind = velk_testing::ModelTurn::Kind::answer, .status = 500});
    EXPECT_EQ(harness_.error("model_list", {{"baseUrl", base()}, {"key", key}}), "answered 500");
    server_.script({.kind = velk_testing::ModelTurn::Kind::redirect, .location = "https://elsewhere.example.com/v1"});
    EXPECT_EQ(harness_.error("model_list", {{"baseUrl", base()}, {"key", key}}), "answered 302");
    server_.script({.body = "[{\"id\": \"x\"}]"});
    EXPECT_EQ(harness_.value("model_list", {{"baseUrl", base()}, {"key", key}}), json::array());
    server_.script({.body = "not json"});
    EXPECT_FALSE(harness_.error("model_list", {{"baseUrl", base()}, {"key", key}}).empty());
    const velk_testing::RefusingPort nowhere;
    EXPECT_EQ(harness_.error("model_list", {{"baseUrl", nowhere.url() + "/v1"}}), "not reachable");
    // The redirect was not followed, and the key never went anywhere but here.
    for (const auto& request : server_.requests()) EXPECT_EQ(request.host.rfind("127.0.0.1:", 0), 0U) << request.host;
}

TEST_F(AnswererCommands, ServersHereAreThoseThatListAModel) {
    server_.set_key(std::nullopt);
    EXPECT_EQ(plain(harness_.value("model_servers_here")),
              json::parse(R"([{"name": "llama.cpp / MLX", "base_url": ")" + base() +
                          R"(", "models": ["qwen-max", "qwen-plus"]}])"));
    server_.script({.body = R"({"data": []})"});
    EXPECT_EQ(harness_.value("model_servers_here"), json::array());
}

TEST_F(AnswererCommands, ChoicesAndPingsSpeakOneVocabulary) {
    const auto id = harness_.value("model_endpoint_add",
                                   {{"name", "Qwen"}, {"baseUrl", base()}, {"model", "qwen-plus"}, {"key", key}})
                        .get<std::string>();
    EXPECT_EQ(plain(harness_.value("ask_choices")),
              json::parse(R"([{"id": "llama3:8b", "label": "llama3:8b", "at": "", "chosen": true},
                              {"id": "endpoint:)" +
                          id + R"(", "label": "Qwen · qwen-plus", "at": "", "chosen": false}])"));
    // The mark is the pick a question makes with the same stored choice.
    const struct {
        json model;
        std::string chosen;
    } marks[] = {{nullptr, "llama3:8b"},
                 {"endpoint:" + id, "endpoint:" + id},
                 {" endpoint:" + id + " ", "endpoint:" + id},
                 {"velk", "llama3:8b"},
                 {"gone:1b", "llama3:8b"}};
    for (const auto& mark : marks) {
        std::vector<std::string> chosen;
        for (const auto& row : harness_.value("ask_choices", {{"model", mark.model}}))
            if (row["chosen"] == true) chosen.push_back(row["id"]);
        EXPECT_EQ(chosen, std::vector<std::string>{mark.chosen}) << mark.model;
    }

    // A local model's name pings the local server's /v1 without a key.
    const auto local = harness_.value("model_ping", {{"id", "llama3:8b"}});
    EXPECT_EQ(local["ok"], false);
    EXPECT_EQ(local["why"], "the key was refused");
    EXPECT_EQ(keys_sent().back(), std::nullopt);
    const auto added = harness_.value("model_ping", {{"id", "endpoint:" + id}});
    EXPECT_EQ(added["ok"], true) << added;
    EXPECT_EQ(added["why"], "");
    EXPECT_EQ(keys_sent().back(), "Bearer " + std::string(key));

    struct Case {
        std::string id;
        std::string why;
    };
    const Case cases[] = {{"endpoint:gone", "No such model."},
                          {"endpoint:", "No such model."},
                          {"velk", "This computer is not signed in."}};
    for (const auto& c : cases)
        EXPECT_EQ(plain(harness_.value("model_ping", {{"id", c.id}})), json({{"ok", false}, {"ms", 0}, {"why", c.why}})) << c.id;

    // Locked, the key of a server here is not to be had; the ping goes without it.
    lock();
    EXPECT_EQ(harness_.value("model_ping", {{"id", "endpoint:" + id}})["why"], "the key was refused");
}

}  // namespace
