// The account's activity record at the stand-in: each device records its own
// items, and every device of the account lists and deletes all of them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standin/standin_fixture.hpp"

namespace {

using namespace standin_testing;

v0::Activity item(std::string id, std::int64_t at_ms, std::string kind = "search") {
    return v0::Activity{.activity_id = std::move(id),
                        .kind = std::move(kind),
                        .text = "t",
                        .subject = "",
                        .url = "",
                        .at_ms = at_ms,
                        .device_id = "claimed"};
}

class ActivityTest : public StandinTest {
protected:
    // Each call signs in afresh, so two calls with the same phone give two devices of one account,
    // and another phone gives another account.
    std::unique_ptr<Wire> device(const std::string& phone = "+447700900123") {
        auto [token, account] = sign_in(phone);
        return greeted(session_hello(token));
    }
    static v0::Response record(Wire& wire, std::vector<v0::Activity> items) {
        v0::Request request;
        request.kind.set_record_activity(v0::RecordActivity{.items = std::move(items), .lang = "en"});
        return wire.ask(request);
    }
    // A refusal is reported here and then turned into an empty list, so a test that expects
    // nothing to be listed still fails if the request was refused.
    static std::vector<v0::Activity> list(Wire& wire, v0::ListActivity ask) {
        v0::Request request;
        request.kind.set_list_activity(std::move(ask));
        auto answer = wire.ask(request);
        EXPECT_TRUE(answer.kind.activities()) << static_cast<int>(refusal_code(answer));
        return answer.kind.activities() ? answer.kind.activities()->items : std::vector<v0::Activity>{};
    }
    static std::vector<std::string> ids(const std::vector<v0::Activity>& items) {
        std::vector<std::string> out;
        for (const auto& each : items) out.push_back(each.activity_id);
        return out;
    }
    // With all set, the ids may be empty and the account's whole record goes; otherwise only the
    // ids given go.
    static v0::Response remove(Wire& wire, std::vector<std::string> ids, bool all) {
        v0::Request request;
        request.kind.set_delete_activity(v0::DeleteActivity{.activity_ids = std::move(ids), .all = all});
        return wire.ask(request);
    }
};

TEST_F(ActivityTest, EveryDeviceOfTheAccountListsWhatEachRecordedNewestFirst) {
    auto desk = device();
    auto laptop = device();
    ASSERT_TRUE(record(*desk, {item("a", 1000), item("b", 3000, "read")}).kind.ok());
    ASSERT_TRUE(record(*laptop, {item("c", 2000, "watch"), item("d", 3000)}).kind.ok());
    ASSERT_TRUE(record(*laptop, {item("a", 9000)}).kind.ok()) << "a repeat of an id adds nothing";

    const auto all = list(*desk, {});
    // b and d share the time 3000, and d comes first. The order within one time is fixed, which
    // paging depends on.
    EXPECT_EQ(ids(all), (std::vector<std::string>{"d", "b", "c", "a"}));
    EXPECT_EQ(ids(list(*laptop, {})), ids(all));
    // In the list d, b, c, a, the laptop sent d and c and the desk sent b and a, so entries 0 and
    // 2 share a device while 0 and 1 do not.
    EXPECT_NE(all[0].device_id, all[1].device_id) << "each item keeps the device that sent it";
    EXPECT_EQ(all[0].device_id, all[2].device_id);
    EXPECT_NE(all[0].device_id, "claimed");
    // The repeat carried 9000; the first record of the id stands.
    EXPECT_EQ(all[3].at_ms, 1000);

    auto stranger = device("+447700900999");
    EXPECT_TRUE(list(*stranger, {}).empty()) << "another account sees none of it";
}

TEST_F(ActivityTest, PagesFollowTheLastItemShownEvenAtOneTime) {
    auto desk = device();
    ASSERT_TRUE(record(*desk, {item("a", 1000), item("b", 2000), item("c", 2000), item("d", 3000)}).kind.ok());
    // A before_ms of 0 sets no bound. The first page ends at c, in the middle of the two items at
    // 2000; passing 2000 together with "c" resumes at b. Without an id the bound is strict, so
    // both items at 2000 are passed over and only a is left.
    const struct {
        const char* name;
        v0::ListActivity ask;
        std::vector<std::string> ids;
    } cases[] = {
        {"the newest page", {.before_ms = 0, .limit = 2, .kind = "", .before_id = ""}, {"d", "c"}},
        {"after c at the same time", {.before_ms = 2000, .limit = 2, .kind = "", .before_id = "c"}, {"b", "a"}},
        {"before a time without an id", {.before_ms = 2000, .limit = 10, .kind = "", .before_id = ""}, {"a"}},
        {"one kind", {.before_ms = 0, .limit = 0, .kind = "read", .before_id = ""}, {}},
        {"no limit is the default page",
         {.before_ms = 0, .limit = 0, .kind = "", .before_id = ""},
         {"d", "c", "b", "a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(list(*desk, c.ask)), c.ids) << c.name;
}

TEST_F(ActivityTest, ARequestOfMoreThanFiveHundredOrWithoutIdsKeepsNothing) {
    auto desk = device();
    std::vector<v0::Activity> many;
    // 501 items is one over the limit, so the whole request is refused; the pop_back below brings
    // it to exactly 500, which is allowed.
    for (int i = 0; i < 501; ++i) many.push_back(item("id-" + std::to_string(i), i));
    EXPECT_EQ(refusal_code(record(*desk, many)), Code::CODE_TOO_LARGE);
    many.pop_back();
    // One blank id among 500 refuses all of them; the empty list that follows shows that no part
    // of the request was kept.
    many.back().activity_id.clear();
    EXPECT_EQ(refusal_code(record(*desk, many)), Code::CODE_INVALID);
    EXPECT_TRUE(list(*desk, {}).empty());
    many.back().activity_id = "last";
    EXPECT_TRUE(record(*desk, many).kind.ok());
    EXPECT_EQ(list(*desk, {.before_ms = 0, .limit = 1000, .kind = "", .before_id = ""}).size(), 200u)
        << "a page is at most 200";
}

TEST_F(ActivityTest, ADeletionOnOneDeviceIsGoneForAll) {
    auto desk = device();
    auto laptop = device();
    ASSERT_TRUE(record(*desk, {item("a", 1000), item("b", 2000)}).kind.ok());
    ASSERT_TRUE(record(*laptop, {item("c", 3000)}).kind.ok());
    auto stranger = device("+447700900999");
    // The same id "a" under another account: ids are kept apart by account, so the deletions below
    // must not reach it.
    ASSERT_TRUE(record(*stranger, {item("a", 1000)}).kind.ok());

    // An unknown id is passed over without an error, and the known one beside it still goes. The
    // laptop deletes an item the desk recorded.
    EXPECT_TRUE(remove(*laptop, {"a", "unknown"}, false).kind.ok());
    EXPECT_EQ(ids(list(*desk, {})), (std::vector<std::string>{"c", "b"}));
    EXPECT_TRUE(remove(*desk, {}, true).kind.ok());
    EXPECT_TRUE(list(*laptop, {}).empty());
    EXPECT_EQ(ids(list(*stranger, {})), (std::vector<std::string>{"a"})) << "only the account's own go";
}

}  // namespace
