#include "velk_terminal/commands/socket/choice.hpp"

#include <gtest/gtest.h>

namespace {

namespace socket = velk_terminal::commands::socket;
using Who = socket::Pick::Who;

const socket::Endpoint studio{"s1", "LM Studio", "http://127.0.0.1:1234/v1", "phi3", std::nullopt};
const socket::Endpoint deepseek{"d1", "DeepSeek", "https://api.deepseek.com/v1", "deepseek-chat", "login"};

TEST(AnswerChoices, TheAccountComesFirstThenModelsHereThenAddedServers) {
    EXPECT_EQ(socket::choices({"llama3:8b"}, {studio, deepseek}, true),
              (std::vector<socket::Choice>{{"velk", "Velk", "Velk"},
                                           {"llama3:8b", "llama3:8b", ""},
                                           {"endpoint:s1", "LM Studio \u00b7 phi3", ""},
                                           {"endpoint:d1", "DeepSeek \u00b7 deepseek-chat", "api.deepseek.com"}}));
    EXPECT_TRUE(socket::choices({}, {}, false).empty());
}

// Who answers, for every way a request can go.
TEST(AnswerChoices, APickFallsBackOnlyToThisMachine) {
    struct Case {
        std::string name;
        std::vector<std::string> local;
        std::vector<socket::Endpoint> servers;
        std::optional<std::string> requested;
        bool signed_in;
        std::optional<socket::Pick> picked;
    };
    const auto account = socket::Pick{.who = Who::account, .local_model = {}, .endpoint = {}};
    const auto local = [](std::string name) {
        return socket::Pick{.who = Who::local, .local_model = std::move(name), .endpoint = {}};
    };
    const auto server = [](const socket::Endpoint& e) {
        return socket::Pick{.who = Who::endpoint, .local_model = {}, .endpoint = e};
    };
    const std::vector<std::string> models = {"nomic-embed-text", "llama3:8b"};
    const Case cases[] = {
        {"signed in, nothing asked", models, {studio, deepseek}, std::nullopt, true, account},
        {"signed in, blank asked", models, {deepseek}, std::string("  "), true, account},
        {"signed in, the account asked", models, {}, std::string("velk"), true, account},
        {"signed out, the account asked", models, {deepseek}, std::string("velk"), false, local("llama3:8b")},
        {"signed out, the account asked, a server here", {"Embed-Large"}, {deepseek, studio}, std::string("velk"),
         false, server(studio)},
        {"signed out, the account asked, only a server away", {}, {deepseek}, std::string("velk"), false,
         std::nullopt},
        {"signed out, nothing asked, only a server away", {"all-EMBED"}, {deepseek}, std::nullopt, false,
         server(deepseek)},
        {"signed out, nothing asked, nothing at all", {}, {}, std::nullopt, false, std::nullopt},
        {"a server by id", models, {studio, deepseek}, std::string("endpoint:d1"), true, server(deepseek)},
        {"a server by id, trimmed", models, {deepseek}, std::string(" endpoint:d1\n"), false, server(deepseek)},
        {"a server no longer there", models, {deepseek}, std::string("endpoint:gone"), true, local("llama3:8b")},
        {"a server with no id", {}, {deepseek}, std::string("endpoint:"), true, std::nullopt},
        {"a local model by name", {"llama3:8b", "qwen2"}, {}, std::string("qwen2"), true, local("qwen2")},
        {"an embedding model by its exact name", models, {}, std::string("nomic-embed-text"), false,
         local("nomic-embed-text")},
        {"a local model in another case", {"llama3:8b", "qwen2"}, {}, std::string("QWEN2"), true, local("llama3:8b")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(socket::pick(c.local, c.servers, c.requested, c.signed_in), c.picked) << c.name;
}

// A session store that answers every read the same way.
class FixedStore final : public velk_terminal::velk_chat::account_link::session::SecretStore {
public:
    explicit FixedStore(std::expected<std::optional<std::string>, std::string> read) : read_(std::move(read)) {}
    std::expected<std::optional<std::string>, std::string> get(std::string_view) override { return read_; }
    std::expected<void, std::string> put(std::string_view, std::string_view) override { return {}; }
    std::expected<void, std::string> remove(std::string_view) override { return {}; }

private:
    std::expected<std::optional<std::string>, std::string> read_;
};

TEST(AnswerChoices, ASessionThatCannotBeReadIsNoSession) {
    const std::expected<std::optional<std::string>, std::string> reads[] = {
        std::unexpected(std::string("the keyring is locked")), std::optional<std::string>("{not a session"),
        std::optional<std::string>()};
    for (const auto& read : reads) {
        FixedStore store(read);
        EXPECT_FALSE(socket::signed_in(store));
    }
}

}  // namespace
