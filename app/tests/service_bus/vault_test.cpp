#include "velk_terminal/service_bus/vault.hpp"

#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_testing/raw_http.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace bus = velk_terminal::service_bus;
namespace routes = velk_terminal::service_bus::vault;
using drusk::manager::VaultManager;
using nlohmann::json;
using velk_testing::ok;

constexpr std::string_view master_password = "correct horse battery staple";
constexpr std::int64_t start_time = 1'800'000'000;

drusk::crypto::ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

drusk::entries::Login login(std::string name, std::string url) {
    drusk::entries::Login made;
    made.name = std::move(name);
    made.username = "ada";
    made.password = "s3cret";
    made.urls = {std::move(url)};
    return made;
}

class VaultRoutesTest : public ::testing::Test {
protected:
    VaultRoutesTest() {
        VaultManager manager = ok(VaultManager::open_in_memory(
            {.clock = [this] {
                 if (clock_fails_) throw std::runtime_error("the clock broke");
                 return now_;
             },
             .kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}}));
        ok(manager.init(bytes_of(master_password)));
        ok(manager.unlock(bytes_of(master_password)));
        a_ = ok(manager.add_login(login("A", "https://a.example")));
        b_ = ok(manager.add_login(login("B", "https://b.example")));
        local_ = ok(manager.add_login(login("Local", "http://127.0.0.1:8080")));
        state_.vault = std::make_shared<velk_terminal::SharedVault>(std::move(manager));

        auto [nudge_sender, nudge_receiver] = base::unbounded_channel<bus::Nudge>();
        state_.nudges = std::make_shared<bus::NudgeSlot>(std::make_shared<base::Sender<bus::Nudge>>(nudge_sender));
        nudges_.emplace(std::move(nudge_receiver));
        state_.app = ok(velk_terminal::AppState::create(database_));
        auto [wake_sender, wake_receiver] = base::unbounded_channel<std::monostate>();
        state_.app->fleet_signal.set(std::make_shared<base::Sender<std::monostate>>(wake_sender));
        wakes_.emplace(std::move(wake_receiver));
    }

    void lock() {
        (void)state_.vault->with([](VaultManager& manager) { manager.lock(); });
    }

    std::vector<bus::Nudge> nudges() {
        std::vector<bus::Nudge> seen;
        while (auto nudge = nudges_->try_recv()) seen.push_back(*nudge);
        return seen;
    }
    std::size_t fleet_wakes() {
        std::size_t count = 0;
        while (wakes_->try_recv()) ++count;
        return count;
    }

    std::int64_t now_ = start_time;
    bool clock_fails_ = false;
    base::PrivateTempDir folder_ = ok(base::PrivateTempDir::create());
    velk_terminal::db::AppDatabase database_{folder_.path() / "velk.db"};
    bus::BusState state_;
    std::optional<base::Receiver<bus::Nudge>> nudges_;
    std::optional<base::Receiver<std::monostate>> wakes_;
    std::string a_, b_, local_;
};

struct Expected {
    unsigned status;
    std::string body;
};

Expected answer(const bus::Response& response) {
    return {response.result_int(), response.body()};
}

MATCHER_P2(Answers, status, body, "") {
    *result_listener << arg.result_int() << " " << arg.body();
    return arg.result_int() == static_cast<unsigned>(status) && arg.body() == body;
}

TEST_F(VaultRoutesTest, MatchListsTheLoginsThatFitAndNeverNudges) {
    EXPECT_THAT(routes::match_handler(state_, json{{"url", "  "}}), Answers(400, "url is required"));
    EXPECT_THAT(routes::match_handler(state_, json::object()), Answers(400, "url is required"));
    EXPECT_EQ(routes::match_handler(state_, json{{"url", 5}}).result_int(), 422u);
    EXPECT_THAT(routes::match_handler(state_, json{{"url", "https://a.example/login"}}),
                Answers(200, fmt::format(R"([{{"id":"{}","name":"A","username":"ada","urls":["https://a.example"],)"
                                         R"("kind":"exact"}}])",
                                         a_)));
    EXPECT_THAT(routes::match_handler(state_, json{{"url", "https://nobody.example"}}), Answers(200, "[]"));
    lock();
    EXPECT_THAT(routes::match_handler(state_, json{{"url", "https://a.example"}}), Answers(423, "vault is locked"));
    EXPECT_TRUE(nudges().empty());
}

TEST_F(VaultRoutesTest, FillHandsOverOnlyALoginOfThePageAsking) {
    const std::string handed = fmt::format(
        R"({{"id":"{}","name":"A","username":"ada","password":"s3cret","urls":["https://a.example"]}})", a_);
    struct Case {
        std::string name;
        json body;
        unsigned status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"its page, id with spaces", {{"id", " " + a_ + " "}, {"url", "https://a.example/x"}}, 200, handed},
        {"no id", {{"url", "https://a.example"}}, 400, "id is required"},
        {"no url", {{"id", a_}}, 400, "url is required"},
        {"plain http page", {{"id", a_}, {"url", "http://a.example"}}, 400, "url is not a page a login can be filled on"},
        {"another site's login", {{"id", b_}, {"url", "https://a.example"}}, 404, "no such login"},
        {"unknown id", {{"id", "nope"}, {"url", "https://a.example"}}, 404, "no such login"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer(routes::fill_handler(state_, c.body)).status, c.status) << c.name;
        EXPECT_EQ(answer(routes::fill_handler(state_, c.body)).body, c.answer) << c.name;
    }
    EXPECT_EQ(routes::fill_handler(state_, json{{"id", local_}, {"url", "http://127.0.0.1:8080/"}}).result_int(), 200u);
    EXPECT_TRUE(nudges().empty());
}

// Plain http is filled only when it never leaves this machine. A page that
// passes the check asks for a login it does not have and hears 404.
TEST_F(VaultRoutesTest, FillTakesPlainHttpOnlyFromLoopback) {
    const struct {
        std::string_view host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.1", true},
        {"0x7f.1", true},
        {"localhost", true},
        {"LOCALHOST", true},
        {"[::1]", true},
        {"127.example.com", false},
        {"localhost.example.com", false},
        {"[::ffff:127.0.0.1]", false},
        {"128.0.0.1", false},
    };
    for (const auto& c : cases) {
        const auto response =
            routes::fill_handler(state_, json{{"id", a_}, {"url", fmt::format("http://{}/", c.host)}});
        EXPECT_THAT(response, c.loopback ? Answers(404, "no such login")
                                         : Answers(400, "url is not a page a login can be filled on"))
            << c.host;
    }
}

TEST_F(VaultRoutesTest, FillGivesALookAlikeHostNoLoginOfTheSiteItImitates) {
    const std::string id = ok(*state_.vault->with(
        [](VaultManager& manager) { return manager.add_login(login("Ex", "https://example.com")); }));
    EXPECT_EQ(routes::fill_handler(state_, json{{"id", id}, {"url", "https://example.com/"}}).result_int(), 200u);
    const auto response = routes::fill_handler(state_, json{{"id", id}, {"url", "http://127.example.com/"}});
    EXPECT_THAT(response, Answers(400, "url is not a page a login can be filled on"));
    EXPECT_THAT(response.body(), ::testing::Not(::testing::HasSubstr("s3cret")));
}

TEST_F(VaultRoutesTest, FillWithAStaleProofOrLockedVaultNudgesTheWindow) {
    now_ += 301;
    EXPECT_THAT(routes::fill_handler(state_, json{{"id", "nope"}, {"url", "https://a.example"}}),
                Answers(404, "no such login"));
    EXPECT_THAT(routes::fill_handler(state_, json{{"id", a_}, {"url", "https://a.example"}}),
                Answers(428, "step-up required: confirm in Velk Terminal, then retry"));
    lock();
    EXPECT_THAT(routes::fill_handler(state_, json{{"id", a_}, {"url", "https://a.example"}}),
                Answers(423, "vault is locked"));
    EXPECT_EQ(nudges(), (std::vector<bus::Nudge>{bus::Nudge::step_up, bus::Nudge::unlock}));
}

TEST_F(VaultRoutesTest, SaveFilesNewLoginsAndTellsTheWindowAndFleet) {
    const bus::Response added = routes::save_handler(
        state_, json{{"url", " https://c.example "}, {"username", " grace "}, {"password", "   "}, {"name", nullptr}});
    ASSERT_EQ(added.result_int(), 201u) << added.body();
    const auto dto = json::parse(added.body());
    EXPECT_EQ(dto["username"], "grace");
    EXPECT_EQ(dto["urls"], json::array({"https://c.example"}));
    EXPECT_EQ(dto["kind"], "exact");
    EXPECT_EQ(nudges(), (std::vector<bus::Nudge>{bus::Nudge::entries_changed}));
    EXPECT_EQ(fleet_wakes(), 1u);

    const bus::Response held =
        routes::save_handler(state_, json{{"url", "https://a.example"}, {"username", "ada"}, {"password", "x"}});
    EXPECT_EQ(held.result_int(), 409u);
    EXPECT_EQ(json::parse(held.body())["id"], a_);
    EXPECT_TRUE(nudges().empty());
    EXPECT_EQ(fleet_wakes(), 0u);

    EXPECT_THAT(routes::save_handler(state_, json{{"url", "https://u:p@d.example"}, {"username", "x"}, {"password", "y"}}),
                Answers(400, "url must not carry a credential"));
    EXPECT_THAT(routes::save_handler(state_, json{{"url", "https://d.example"}, {"username", "x"}}),
                Answers(400, "password is required"));
    lock();
    EXPECT_THAT(routes::save_handler(state_, json{{"url", "https://d.example"}, {"username", "x"}, {"password", "y"}}),
                Answers(423, "vault is locked"));
    EXPECT_EQ(nudges(), (std::vector<bus::Nudge>{bus::Nudge::unlock}));
}

TEST_F(VaultRoutesTest, AFailureInsideTheVaultWorkLeavesItUnavailable) {
    clock_fails_ = true;
    EXPECT_THAT(routes::match_handler(state_, json{{"url", "https://a.example"}}), Answers(500, "vault unavailable"));
    clock_fails_ = false;
    EXPECT_THAT(routes::save_handler(state_, json{{"url", "https://d.example"}, {"username", "x"}, {"password", "y"}}),
                Answers(500, "vault unavailable"));
}

TEST_F(VaultRoutesTest, TheBusServesTheRoutesBehindItsToken) {
    const std::string token(64, 'c');
    auto running = ok(bus::ServiceBus::start(token, bus::build_router(bus::Router{}, routes::routes(state_))));
    const std::string body = R"({"url":"https://b.example"})";
    const auto reply = velk_testing::raw_http::exchange_tcp(
        running.port(), fmt::format("POST /v1/vault/match HTTP/1.1\r\nHost: h\r\nConnection: close\r\nx-velk-token: "
                                    "{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                    token, body.size(), body));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body)[0]["id"], b_);
}

TEST(VaultRouteRules, SiteForLogNamesTheHostAlone) {
    EXPECT_EQ(routes::site_for_log("https://User:pw@Example.COM:8443/path?q=1"), "example.com");
    EXPECT_EQ(routes::site_for_log("not a url"), "(no host)");
    EXPECT_EQ(routes::site_for_log("mailto:ada@example.com"), "(no host)");
}

TEST(VaultRouteRules, NudgesAreActedOnAtMostEveryTwentySeconds) {
    using namespace std::chrono_literals;
    const routes::Instant start{};
    std::optional<routes::Instant> last;
    EXPECT_TRUE(routes::nudge_due(last, start));
    EXPECT_FALSE(routes::nudge_due(last, start + 5s));
    EXPECT_FALSE(routes::nudge_due(last, start + 19999ms));
    EXPECT_FALSE(routes::nudge_due(last, start - 1s));
    EXPECT_TRUE(routes::nudge_due(last, start + 20s));
    EXPECT_FALSE(routes::nudge_due(last, start + 39s));
}

}  // namespace
