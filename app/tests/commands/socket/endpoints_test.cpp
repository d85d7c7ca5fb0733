#include "velk_terminal/commands/socket/endpoints.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace socket = velk_terminal::commands::socket;
using base::sqlite::Connection;
using drusk::manager::VaultManager;
using velk_testing::ok;

constexpr std::string_view password = "correct horse battery staple";

drusk::crypto::ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::shared_ptr<velk_terminal::SharedVault> vault(bool unlocked) {
    VaultManager manager = ok(VaultManager::open_in_memory({.kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}}));
    ok(manager.init(bytes_of(password)));  // which opens a session
    if (!unlocked) manager.lock();
    return std::make_shared<velk_terminal::SharedVault>(std::move(manager));
}

TEST(ModelAddress, TheRuleKeepsOriginAndPathOfSecureOrLocalAddresses) {
    struct Case {
        std::string typed;
        std::string checked;  // or the error
        bool accepted;
    };
    const Case cases[] = {
        {"https://api.example.com/v1///", "https://api.example.com/v1", true},
        {"  https://api.example.com/  ", "https://api.example.com", true},
        {"https://user:secret@api.example.com:443/v1?key=k#part", "https://api.example.com/v1", true},
        {"https://api.example.com:8443/v1", "https://api.example.com:8443/v1", true},
        {"http://localhost:1234/v1", "http://localhost:1234/v1", true},
        {"http://127.0.0.1:11434/v1/", "http://127.0.0.1:11434/v1", true},
        {"http://[::1]:8080/v1", "http://[::1]:8080/v1", true},
        {"http://192.168.1.20:1234/v1", std::string(socket::address_rule), false},
        {"http://models.example.com/v1", std::string(socket::address_rule), false},
        {"http://127.0.0.2/v1", std::string(socket::address_rule), false},
        {"ftp://api.example.com/v1", std::string(socket::address_rule), false},
        {"mailto:models@example.com", std::string(socket::address_rule), false},
        {"api.example.com/v1", std::string(socket::not_an_address), false},
        {"", std::string(socket::not_an_address), false},
    };
    for (const auto& c : cases) {
        const auto checked = socket::checked_base(c.typed);
        ASSERT_EQ(checked.has_value(), c.accepted) << c.typed;
        EXPECT_EQ(c.accepted ? *checked : checked.error(), c.checked) << c.typed;
    }
}

TEST(ModelAddress, LocalAndHostReadTheAddressAsWritten) {
    struct Case {
        std::string address;
        bool local;
        std::string host;
    };
    const Case cases[] = {
        {"http://localhost:1234/v1", true, "localhost"},
        {"http://LOCALHOST/v1", true, "localhost"},
        {"https://127.0.0.1/v1", true, "127.0.0.1"},
        {"http://[::1]:8080/v1", true, "[::1]"},
        {"https://api.example.com:8443/v1", false, "api.example.com"},
        {"https://localhost.example.com/v1", false, "localhost.example.com"},
        {" http://localhost/v1", true, "localhost"},  // the parser trims, as browsers do
        {"not an address", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(socket::is_local(c.address), c.local) << c.address;
        EXPECT_EQ(socket::host_of(c.address), c.host) << c.address;
    }
}

TEST(ModelList, IdsComeNewestFirstWithTiesByIdAndOddEntriesSkipped) {
    const auto listed = nlohmann::json::parse(R"({"data": [
        {"id": "b", "created": 5}, {"id": "a", "created": 5}, {"id": "plain"},
        {"id": "newest", "created": 9}, {"created": 20}, {"id": 7, "created": 30},
        {"id": "texty", "created": "12"}, {"id": "old", "created": -1}, "loose"]})");
    EXPECT_EQ(socket::model_ids(listed), (std::vector<std::string>{"newest", "a", "b", "plain", "texty", "old"}));
    for (const char* odd : {R"([{"id": "x"}])", R"({"models": [{"id": "x"}]})", R"({"data": {"id": "x"}})"})
        EXPECT_TRUE(socket::model_ids(nlohmann::json::parse(odd)).empty()) << odd;
}

std::string event(std::string_view content) {
    return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n";
}

TEST(StreamedLines, DeltasComeOnlyFromWholeDataLines) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::vector<std::vector<std::string>> pieces;  // per chunk
        bool finished;
    };
    const std::string first = event("Hel");
    const Case cases[] = {
        {"a line split across chunks",
         {first.substr(0, 20), first.substr(20) + event("lo")},
         {{}, {"Hel", "lo"}},
         false},
        {"the marker without a space", {event("a") + "data:[DONE]\n"}, {{"a"}}, true},
        {"the marker padded, with a carriage return", {"  data:  [DONE]  \r\n"}, {{}}, true},
        {"the marker with text after it", {"data: [DONE] and more\n"}, {{}}, false},
        {"lines after the marker are still read", {"data: [DONE]\n" + event("late")}, {{"late"}}, true},
        {"comments, events and blanks", {": keep-alive\nevent: delta\n\n" + event("x")}, {{"x"}}, false},
        {"empty and missing content",
         {event("") + "data: {\"choices\":[{\"delta\":{}}]}\n" + "data: {\"choices\":[]}\n" + "data: nonsense\n"},
         {{}},
         false},
        {"no line feed yet", {"data: {\"choices\":[{\"delta\":{\"content\":\"wait\"}}]}"}, {{}}, false},
    };
    for (const auto& c : cases) {
        socket::Deltas deltas;
        bool finished = false;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            auto step = deltas.take(c.chunks[i]);
            EXPECT_EQ(step.pieces, c.pieces[i]) << c.name << ", chunk " << i;
            EXPECT_FALSE(step.overflowed) << c.name;
            finished = finished || step.finished;
        }
        EXPECT_EQ(finished, c.finished) << c.name;
    }
}

TEST(StreamedLines, ALineThatNeverEndsIsCutAtTheCap) {
    socket::Deltas deltas;
    const std::string half(socket::max_pending_line / 2, 'x');
    EXPECT_FALSE(deltas.take("data: " + half).overflowed);
    EXPECT_TRUE(deltas.take(half + "y").overflowed);
    // What came before the cap is gone; the next line reads on its own.
    EXPECT_EQ(deltas.take(event("after")).pieces, std::vector<std::string>{"after"});
}

class EndpointTable : public ::testing::Test {
protected:
    base::PrivateTempDir folder_ = ok(base::PrivateTempDir::create());
    Connection db_ = ok(Connection::open(folder_.path() / "velk.db", {}));
};

TEST_F(EndpointTable, RowsListInTheOrderAddedAndAnOlderTableGainsItsKeyColumn) {
    ok(db_.execute_batch(
        "CREATE TABLE model_endpoints (id TEXT PRIMARY KEY, name TEXT NOT NULL, base_url TEXT NOT NULL, "
        "model TEXT NOT NULL, added_at INTEGER NOT NULL);"
        "INSERT INTO model_endpoints VALUES ('old', 'Old', 'https://old.example.com/v1', 'm', 50)"));
    const auto later = ok(socket::add(db_, "Later", "https://b.example.com/v1", "gpt", std::string("login-1"), 100));
    const auto same_time = ok(socket::add(db_, "Same", "https://c.example.com/v1", "qwen", std::nullopt, 100));
    EXPECT_EQ(later.size(), 36U);
    EXPECT_EQ(ok(socket::endpoints(db_)),
              (std::vector<socket::Endpoint>{
                  {"old", "Old", "https://old.example.com/v1", "m", std::nullopt},
                  {later, "Later", "https://b.example.com/v1", "gpt", "login-1"},
                  {same_time, "Same", "https://c.example.com/v1", "qwen", std::nullopt}}));
    ok(socket::remove(db_, later));
    ok(socket::remove(db_, "never-there"));
    EXPECT_EQ(ok(socket::endpoints(db_)).size(), 2U);
}

TEST_F(EndpointTable, TheListingOfItsOwnHidesFailuresBehindNothing) {
    ok(socket::add(db_, "One", "https://a.example.com/v1", "m", std::nullopt, 1));
    EXPECT_EQ(socket::endpoints_now([this] { return Connection::open(folder_.path() / "velk.db", {}); }).size(), 1U);
    EXPECT_TRUE(socket::endpoints_now([]() -> base::Result<Connection> {
                    return base::fail(base::ErrorKind::database, "unable to open database file");
                }).empty());
}

// The four ways to a key: the server's own login, an "api-key" login at its
// exact origin, none, and a locked vault.
TEST(EndpointKeys, AKeyIsFoundByItsLoginOrByTheServersOrigin) {
    auto open = vault(true);
    const auto add = [&](std::string url, std::string username, std::string key) {
        drusk::entries::Login login;
        login.name = "key";
        login.username = std::move(username);
        login.password = std::move(key);
        login.urls = {std::move(url)};
        return open->with([&](VaultManager& m) { return ok(m.add_login(login)); }).value();
    };
    const auto own = add("https://own.example.com", "api-key", "sk-own");
    add("https://shared.example.com", "someone", "not-a-key");
    add("https://shared.example.com", "api-key", "sk-shared");
    add("https://example.org", "api-key", "sk-parent");

    struct Case {
        socket::Endpoint endpoint;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {{"1", "Own", "https://own.example.com/v1", "m", own}, "sk-own"},
        {{"2", "Shared", "https://shared.example.com/v1", "m", std::nullopt}, "sk-shared"},
        {{"3", "Sub", "https://api.example.org/v1", "m", std::nullopt}, std::nullopt},  // same domain is not enough
        {{"4", "Gone", "https://own.example.com/v1", "m", std::string("no-such-login")}, std::nullopt},
        {{"5", "None", "https://none.example.com/v1", "m", std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto key = socket::key_for(*open, c.endpoint);
        ASSERT_TRUE(key.has_value()) << c.endpoint.name << ": " << key.error();
        EXPECT_EQ(*key, c.key) << c.endpoint.name;
    }
}

TEST(EndpointKeys, ALockedVaultKeepsKeysOfServersElsewhere) {
    auto locked = vault(false);
    const socket::Endpoint here{"1", "Studio", "http://127.0.0.1:1234/v1", "m", std::string("login")};
    const socket::Endpoint away{"2", "DeepSeek", "https://api.deepseek.com/v1", "m", std::nullopt};
    EXPECT_EQ(socket::key_for(*locked, here).value(), std::nullopt);
    EXPECT_EQ(socket::key_for(*locked, away).error(), "Unlock the vault to answer with DeepSeek: its key is kept there.");

    (void)locked->with([](VaultManager&) { throw std::runtime_error("a holder failed halfway"); });
    EXPECT_EQ(socket::key_for(*locked, here).error(), socket::vault_unavailable);
}

}  // namespace
