// The activity cycle, its loop and the history view's activity commands over
// a real link to the account stand-in, on a real velk.db and korvex.db.

#include "velk_terminal/activity/sending.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_link.hpp"
#include "base/channel.hpp"
#include "command_harness.hpp"
#include "morva/standin/activity.hpp"
#include "morva/standin/chat_side.hpp"
#include "morva/standin/store.hpp"
#include "velk_terminal/activity/record.hpp"
#include "velk_terminal/commands/activity.hpp"
#include "velk_terminal/commands/box_choices.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace sending = velk_terminal::activity::sending;
namespace record = velk_terminal::activity::record;
namespace box = velk_terminal::commands::box_choices;
namespace activity_commands = velk_terminal::commands::activity;
namespace v0 = morva::proto::v0;
using Case = v0::Request::Kind::Case;
using nlohmann::json;
using velk_testing::ok;

TEST(ActivityLang, TheLastNonBlankLanguageElseEnglish) {
    EXPECT_EQ(sending::loop_lang(), "en") << "before any";
    sending::remember_lang("  zh-CN \t");
    EXPECT_EQ(sending::loop_lang(), "zh-CN");
    sending::remember_lang("   ");
    EXPECT_EQ(sending::loop_lang(), "zh-CN") << "blank keeps the earlier";
    sending::remember_lang("en");
}

TEST(ActivityLog, AFailedRoundAtDebugAndACountAboveZeroAtInfo) {
    const velk_testing::LogCapture log("velk_terminal=debug");
    sending::log_outcome(std::unexpected(std::string("offline")));
    sending::log_outcome(0u);
    sending::log_outcome(3u);
    const auto text = log.text();
    EXPECT_NE(text.find("[activity] not sent this round: offline"), std::string::npos) << text;
    EXPECT_NE(text.find("[activity] 3 sent"), std::string::npos) << text;
    EXPECT_EQ(text.find("[activity] 0 sent"), std::string::npos) << "a count of 0 is not logged";
}

// A refusal the client does not try again.
v0::Response refused(std::string message) {
    return morva::standin::refusal(v0::Status::Code::CODE_INVALID, std::move(message));
}

TEST(ActivityRows, KeysInTheirOrderWithTheDeviceNamed) {
    const std::vector<v0::Device> devices = {{.device_id = "d-here", .name = "desk", .current = true},
                                             {.device_id = "d-lap", .name = " laptop "}};
    const v0::Activity item{.activity_id = "a",
                            .kind = "watch",
                            .text = "A talk",
                            .subject = "Chan",
                            .url = "https://v.example.org/1",
                            .at_ms = 5,
                            .device_id = "d-lap"};
    EXPECT_EQ(activity_commands::Done::of(item, devices).to_json().dump(),
              R"({"activity_id":"a","kind":"watch","text":"A talk","subject":"Chan",)"
              R"("url":"https://v.example.org/1","at_ms":5,"from":"laptop"})");
    auto here = item;
    here.device_id = "d-here";
    EXPECT_EQ(activity_commands::Done::of(here, devices).from, "here");
    here.device_id = "unlisted";
    EXPECT_EQ(activity_commands::Done::of(here, devices).from, "device");
}

class ActivitySending : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    ActivitySending() {
        account_.sign_in(harness_);
        auto db = app();
        ok(box::table(db));
        ok(activity_commands::register_activity_commands(
            harness_.router, {.held = account_.held(), .open_app_db = [this] { return open_app(); }}));
    }

    base::Result<base::sqlite::Connection> open_app() const {
        return base::sqlite::Connection::open(temp.path() / "velk.db", {.busy_timeout = std::chrono::seconds(5)});
    }
    base::sqlite::Connection app() { return ok(open_app()); }
    sending::Services services() {
        return {
            .open_app_db = [this] { return open_app(); },
            .open_engine_ro = [this] { return base::sqlite::Connection::open(engine_.db_path, {.read_only = true}); },
            .signed_in = [this] { return signed_in_.load(); },
            .held = account_.held()};
    }
    void choose(int count, std::int64_t from_s = 1000) {
        auto db = app();
        ok(db.execute_batch("BEGIN"));
        for (int i = 1; i <= count; ++i)
            ok(box::note(db,
                         box::Choice{.typed = "search " + std::to_string(i),
                                     .first_lane = "mine",
                                     .chosen_lane = "mine",
                                     .place = 0,
                                     .how = "enter",
                                     .on_page = false},
                         from_s + i));
        ok(db.execute_batch("COMMIT"));
    }
    void read(int count) {
        for (int i = 1; i <= count; ++i) {
            const std::string url = "https://news.example.com/" + std::to_string(i);
            ok(
                engine_.db.execute("INSERT INTO pages (url, title, domain, indexed_at) VALUES (?1, 'A page', "
                                   "'news.example.com', 0)",
                                   url));
            ok(
                engine_.db.execute("INSERT INTO readings (page_url, kind, channel, first_at, last_at) "
                                   "VALUES (?1, 'page', '', 1, ?2)",
                                   url, 10 + i));
        }
    }
    // The sizes of each request of this kind the stand-in received, in order.
    std::vector<std::size_t> sizes(Case kind) {
        std::vector<std::size_t> out;
        for (const auto& frame : account_.server().received()) {
            const auto* request = frame.body.request();
            if (!request || request->kind.which() != kind) continue;
            out.push_back(kind == Case::record_activity ? request->kind.record_activity()->items.size()
                                                        : request->kind.delete_activity()->activity_ids.size());
        }
        return out;
    }
    std::vector<Case> order() {
        std::vector<Case> out;
        for (const auto& frame : account_.server().received())
            if (const auto* request = frame.body.request();
                request &&
                (request->kind.which() == Case::record_activity || request->kind.which() == Case::delete_activity))
                out.push_back(request->kind.which());
        return out;
    }
    json listed(json args = {{"beforeMs", 0}, {"limit", 50}}) { return harness_.value("activity_list", args); }
    // A second device of the account, with its own items, written at the stand-in.
    void other_device_records(std::vector<v0::Activity> items, std::string name = "  laptop ") {
        auto store = ok(morva::standin::Store::open(temp.path() / "standin.db"));
        const auto link = account_.held()();
        ASSERT_TRUE(link);
        const auto account = (*link)->principal_id;
        const auto device = ok(store.add_device(
            account,
            v0::DeviceInfo{.kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = std::move(name), .platform = "linux"}));
        morva::standin::ActivityRecord at_account(store.connection());
        EXPECT_TRUE(
            ok(at_account.record(account, device.device_id, {.items = std::move(items), .lang = "en"})).kind.ok());
    }

    velk_testing::CommandHarness harness_;
    velk_testing::AccountLink account_{temp.path()};
    korvex_testing::EngineRows engine_;
    std::atomic<bool> signed_in_ = true;
};

TEST_F(ActivitySending, ACycleTellsDeletionsFirstThenSendsBatchAfterBatchInRequestsOfFiveHundred) {
    std::vector<std::string> gone;
    for (int i = 0; i < 1200; ++i) gone.push_back("gone-" + std::to_string(i));
    {
        auto db = app();
        ok(record::forget_ids(db, gone, false));
    }
    choose(600);
    read(50);
    EXPECT_EQ(sending::cycle(services(), "en"), 650u);
    EXPECT_EQ(sizes(Case::delete_activity), (std::vector<std::size_t>{500, 500, 200}));
    EXPECT_EQ(sizes(Case::record_activity), (std::vector<std::size_t>{500, 50, 100}))
        << "550 items in the first batch, 100 in the second";
    const auto sequence = order();
    EXPECT_EQ(sequence[2], Case::delete_activity);
    EXPECT_EQ(sequence[3], Case::record_activity);
    auto db = app();
    EXPECT_TRUE(ok(record::untold(db)).empty());
    EXPECT_EQ(sending::cycle(services(), "en"), 0u) << "nothing is sent twice";
    EXPECT_EQ(sizes(Case::record_activity).size(), 3u);
}

TEST_F(ActivitySending, ARefusedBatchLeavesTheCursorsAndGoesAgainNextTime) {
    choose(3);
    account_.server().arm(Case::record_activity, {.answer = refused("busy")});
    EXPECT_EQ(sending::cycle(services(), "en"), std::unexpected(std::string("busy")));
    auto db = app();
    EXPECT_FALSE(ok(record::upto(db, "box")));
    EXPECT_EQ(sending::cycle(services(), "zh"), 3u);
    EXPECT_EQ(sizes(Case::record_activity), (std::vector<std::size_t>{3, 3})) << "the same batch again";
    EXPECT_EQ(listed().size(), 3u);
}

TEST_F(ActivitySending, ARefusedDeletionSendsNoBatch) {
    choose(2);
    {
        auto db = app();
        ok(record::forget_ids(db, {"gone"}, false));
    }
    account_.server().arm(Case::delete_activity, {.answer = refused("not now")});
    const auto outcome = sending::cycle(services(), "en");
    EXPECT_EQ(outcome, std::unexpected(std::string("not now")));
    EXPECT_TRUE(sizes(Case::record_activity).empty());
    auto db = app();
    EXPECT_EQ(ok(record::untold(db)), (std::vector<std::string>{"gone"}));
}

TEST_F(ActivitySending, AnotherAnswerIsUnexpectedAndAStoppedServiceChangesNothing) {
    choose(2);
    v0::Response devices;
    devices.kind.set_devices();
    account_.server().arm(Case::record_activity, {.answer = devices});
    const auto odd = sending::cycle(services(), "en");
    ASSERT_FALSE(odd);
    EXPECT_TRUE(odd.error().starts_with("unexpected answer: ")) << odd.error();
    account_.server_stop();
    EXPECT_FALSE(sending::cycle(services(), "en"));
    auto db = app();
    EXPECT_FALSE(ok(record::upto(db, "box")));
}

TEST_F(ActivitySending, TellNowTellsWithoutSendingAndNothingWhileSignedOut) {
    choose(2);
    {
        auto db = app();
        ok(record::forget_box(db, {{1, 1001}}));
    }
    signed_in_ = false;
    EXPECT_TRUE(sending::tell_now(services()));
    EXPECT_TRUE(sizes(Case::delete_activity).empty());
    signed_in_ = true;
    EXPECT_TRUE(sending::tell_now(services()));
    EXPECT_EQ(sizes(Case::delete_activity), (std::vector<std::size_t>{2}));
    EXPECT_TRUE(sizes(Case::record_activity).empty());
}

TEST_F(ActivitySending, TheLoopRunsACycleEachSixHundredSecondsWhileSignedIn) {
    choose(2);
    base::ManualClock clock;
    auto [outcomes, received] = base::unbounded_channel<sending::Outcome<std::uint64_t>>();
    signed_in_ = false;
    std::atomic<bool> asked_in{false};
    auto services_here = services();
    services_here.signed_in = [this, &asked_in] {
        asked_in = true;
        return signed_in_.load();
    };
    sending::Loop loop(services_here, clock, [&outcomes](const auto& outcome) { (void)outcomes.send(outcome); });
    clock.wait_for_sleepers(1);
    clock.advance(std::chrono::seconds(599));
    clock.wait_for_sleepers(1);
    EXPECT_FALSE(asked_in) << "nothing before 600 s";
    clock.advance(std::chrono::seconds(1));
    while (!asked_in) std::this_thread::yield();
    clock.wait_for_sleepers(1);  // asleep again, having sent nothing while signed out
    EXPECT_TRUE(sizes(Case::record_activity).empty());
    signed_in_ = true;
    clock.advance(std::chrono::seconds(600));
    auto first = received.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 2u) << "only the signed-in wake ran a cycle";
    EXPECT_EQ(sizes(Case::record_activity), (std::vector<std::size_t>{2}));
}

TEST_F(ActivitySending, EveryDeviceIsListedByNameAndAnyDeletionIsGoneEverywhere) {
    choose(2);
    ASSERT_EQ(sending::cycle(services(), "en"), 2u);
    other_device_records({{.activity_id = "far-1",
                           .kind = "watch",
                           .text = "A talk",
                           .subject = "The Channel",
                           .url = "https://v.example.org/1",
                           .at_ms = 5'000'000,
                           .device_id = ""}});
    auto rows = listed();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(json(rows[0]), json::parse(R"({"activity_id":"far-1","kind":"watch","text":"A talk",)"
                                         R"("subject":"The Channel","url":"https://v.example.org/1",)"
                                         R"("at_ms":5000000,"from":"laptop"})"));
    EXPECT_EQ(rows[1]["from"], "here");
    EXPECT_EQ(rows[1]["text"], "search 2");
    const auto earlier = listed({{"beforeMs", rows[1]["at_ms"]}, {"beforeId", rows[1]["activity_id"]}, {"limit", 50}});
    ASSERT_EQ(earlier.size(), 1u);
    EXPECT_EQ(earlier[0]["text"], "search 1");

    const std::string mine = rows[2]["activity_id"];
    EXPECT_EQ(harness_.value("activity_delete", {{"ids", {mine, "far-1"}}, {"all", false}}), nullptr);
    EXPECT_EQ(listed().size(), 1u);
    auto db = app();
    EXPECT_EQ(ok(box::remembered(db, 10)).size(), 1u) << "the box choice it named went here too";
    EXPECT_TRUE(ok(record::gone(db, mine)));
    EXPECT_TRUE(ok(record::untold(db)).empty()) << "deleted at the account: already told";

    account_.server().arm(Case::delete_activity, {.answer = refused("later")});
    EXPECT_EQ(harness_.call("activity_delete", {{"ids", json::array()}, {"all", true}}),
              std::unexpected(std::string("later")));
    EXPECT_EQ(ok(box::remembered(db, 10)).size(), 1u) << "a refused deletion changes nothing here";
    EXPECT_EQ(harness_.value("activity_delete", {{"ids", json::array()}, {"all", true}}), nullptr);
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(ok(box::remembered(db, 10)).empty());
}

TEST_F(ActivitySending, AFailedDeviceListNamesEveryDeviceDeviceAndAnOddAnswerIsAnError) {
    other_device_records(
        {{.activity_id = "far-1", .kind = "read", .text = "t", .subject = "", .url = "", .at_ms = 1, .device_id = ""}});
    account_.server().arm(Case::list_devices, {.answer = refused("no list")});
    EXPECT_EQ(listed()[0]["from"], "device");
    v0::Response devices;
    devices.kind.set_devices();
    account_.server().arm(Case::list_activity, {.answer = devices});
    const auto odd = harness_.call("activity_list", {{"beforeMs", 0}, {"limit", 50}});
    ASSERT_FALSE(odd);
    EXPECT_TRUE(odd.error().starts_with("unexpected answer: ")) << odd.error();
    const auto without_before_id = [&] {
        for (const auto& frame : account_.server().received())
            if (const auto* request = frame.body.request(); request && request->kind.list_activity())
                return request->kind.list_activity()->before_id;
        return std::string("none sent");
    }();
    EXPECT_EQ(without_before_id, "");
}

}  // namespace
