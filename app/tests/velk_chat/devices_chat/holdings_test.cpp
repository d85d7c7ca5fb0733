// The holdings task on a manual clock against the account stand-in (in this
// process, its frames recorded): what it sends, when, and when it stops; and
// the summary text made from a real korvex.db.

#include "velk_terminal/velk_chat/devices_chat/holdings.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velk_chat/chat_accounts.hpp"
#include "velk_terminal/commands/velk_chat/device_steps.hpp"
#include "velk_terminal/velk_chat/devices_chat/devices.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/log_capture.hpp"

namespace {

namespace holdings = velk_terminal::velk_chat::devices_chat::holdings;
namespace v0 = morva::proto::v0;
using namespace std::chrono_literals;
using Case = v0::Request::Kind::Case;
using Code = v0::Status::Code;
using velk_testing::got;
using velk_testing::ok;

// What the summary reads as, pass by pass; the last one stays.
class Texts {
public:
    // At least one text must be given: `next` takes the front without checking, and `front` on an
    // empty deque is undefined.
    explicit Texts(std::deque<std::expected<std::string, std::string>> texts) : texts_(std::move(texts)) {}
    std::expected<std::string, std::string> next() {
        // The task's thread calls `next` while the test's thread reads `passes`, so both take the
        // lock.
        const std::lock_guard hold(lock_);
        ++passes_;
        auto text = texts_.front();
        // The front is dropped only while another follows it. With texts A, B, passes 1, 2 and 3
        // read A, B, B.
        if (texts_.size() > 1) texts_.pop_front();
        return text;
    }
    int passes() const {
        const std::lock_guard hold(lock_);
        return passes_;
    }

private:
    mutable std::mutex lock_;
    std::deque<std::expected<std::string, std::string>> texts_;
    int passes_ = 0;
};

// Both sign-ins use one phone number, so `me_` and `other_` are two clients of one account: the
// task runs for `me_`, and `other_` reads back what the account was told.
class HoldingsTask : public ::testing::Test {
protected:
    holdings::Services services(Texts& texts) {
        return {.compose = [&texts] { return texts.next(); }, .clock = &clock_};
    }
    // Runs the task on its own thread; `ended` is set when it returns.
    std::jthread run(Texts& texts, std::weak_ptr<morva::client::Client> client) {
        // `texts` is captured by reference, so a test declares it before the returned thread. The
        // thread is then destroyed first, and its destructor requests a stop and joins; that is
        // how a task still pausing at the end of a test is finished.
        return std::jthread([this, &texts, client = std::move(client)](std::stop_token stop) {
            holdings::say_what_this_computer_holds(client, services(texts), stop);
            ended_ = true;
        });
    }
    // Waits until pass `n` is over and the task pauses (or has ended).
    void after_pass(const Texts& texts, int n) {
        // The pass count alone is not enough, because it rises when the summary is read, before
        // anything is sent. A sleeper on the clock shows the rest of the pass is done. `ended_`
        // covers a last pass, after which the task does not pause again.
        ASSERT_TRUE(velk_testing::eventually([&] { return ended_ || (texts.passes() == n && clock_.sleepers() == 1); }))
            << "pass " << n;
    }
    std::size_t summaries_sent() {
        std::size_t count = 0;
        // Counts requests as they reached the server, so refused ones count too, as do those of
        // either client.
        for (const auto& frame : service_.server()->received())
            if (const auto* request = frame.body.request();
                request && request->kind.which() == Case::set_device_summary)
                ++count;
        return count;
    }
    std::string summary_shown() {
        const auto rows = ok(velk_terminal::velk_chat::devices_chat::devices::load(*other_.client, 0));
        for (const auto& row : rows)
            if (row.device_id == got(me_.client->welcome()).device_id) return row.summary;
        // Kept apart from an empty string, which means the device is listed but has no summary.
        return "(no row)";
    }
    static v0::Response refusal(Code code, std::string message) {
        v0::Response answer;
        answer.kind.set_error(v0::Status{.code = code, .message = std::move(message)});
        return answer;
    }

    velk_testing::LogCapture log_{"info"};
    base::ManualClock clock_;
    velk_testing::ChatAccounts service_;
    // These references point into `service_`, which must therefore be declared, and so
    // constructed, before them.
    velk_testing::ChatAccounts::Account& me_ = service_.sign_in("+447700900801");
    velk_testing::ChatAccounts::Account& other_ = service_.sign_in("+447700900801");
    std::atomic<bool> ended_{false};
};

TEST_F(HoldingsTask, OnlyAChangedSummaryIsSentEveryFiveMinutes) {
    Texts texts({R"({"v":1,"photos":3})", R"({"v":1,"photos":3})", R"({"v":1,"photos":3})", R"({"v":1,"photos":4})"});
    auto task = run(texts, me_.client);
    // Passes 1 to 3 read the same text, so one send; pass 4 reads four photos, the second send;
    // the last text then repeats, so the count stays at 2.
    const std::size_t sent_after[] = {1, 1, 1, 2, 2, 2, 2, 2};
    for (int pass = 1; pass <= static_cast<int>(std::size(sent_after)); ++pass) {
        after_pass(texts, pass);
        EXPECT_EQ(summaries_sent(), sent_after[pass - 1]) << "pass " << pass;
        // Stops one millisecond short of the pause to show that no pass starts early; the last
        // millisecond below then releases the next one.
        clock_.advance(holdings::pause - 1ms);
        EXPECT_EQ(texts.passes(), pass) << "no pass before five minutes are up";
        clock_.advance(1ms);
    }
    EXPECT_FALSE(ended_);
    EXPECT_EQ(summary_shown(), R"({"v":1,"photos":4})");
    EXPECT_EQ(log_.count("[velk] what this computer holds, told its account: "), 2u);
    EXPECT_TRUE(log_.has(R"([velk] what this computer holds, told its account: {"v":1,"photos":3})"));
}

TEST_F(HoldingsTask, AFailedPassIsTriedAgainAndARefusalOfSummariesEndsTheTask) {
    const std::string text = R"({"v":1})";
    // The failed first read sends nothing, so the three answers armed below meet passes 2, 3 and
    // 4. Those passes read the same text, yet each sends it: a summary that was not accepted does
    // not count as told.
    Texts texts({std::unexpected(std::string("no such table: files")), text});
    service_.server()->arm(Case::set_device_summary, {.answer = refusal(Code::CODE_TOO_LARGE, "too large")});
    // A valid answer of the wrong kind for this request, which the task logs as a protocol error
    // and tries again after the pause.
    v0::Response other_kind;
    other_kind.kind.set_chat_opened().chat_id = "c";
    service_.server()->arm(Case::set_device_summary, {.answer = other_kind});
    service_.server()->arm(Case::set_device_summary, {.answer = refusal(Code::CODE_INVALID, "not kept here")});
    auto task = run(texts, me_.client);
    const struct {
        const char* what;
        const char* logged;
        std::size_t sent;
    } passes[] = {
        {"the summary not read", "[velk] what this computer holds not read: no such table: files", 0},
        {"a refused summary", "[velk] what this computer holds not told yet: CODE_TOO_LARGE: too large", 1},
        {"another answer", "[velk] what this computer holds not told yet: protocol: ", 2},
        {"the service keeps no summaries",
         "[velk] the server keeps no device summaries yet (not kept here); not asked again", 3},
    };
    for (int pass = 1; pass <= static_cast<int>(std::size(passes)); ++pass) {
        const auto& c = passes[pass - 1];
        after_pass(texts, pass);
        EXPECT_EQ(log_.count(c.logged), 1u) << c.what << "\n" << log_.text();
        EXPECT_EQ(summaries_sent(), c.sent) << c.what;
        // No advance after the last pass: the task must end on that refusal by itself, without
        // another pause.
        if (pass < static_cast<int>(std::size(passes))) clock_.advance(holdings::pause);
    }
    // No stop was requested, so this join returns only if the task ended of its own accord.
    task.join();
    EXPECT_TRUE(ended_);
    EXPECT_EQ(texts.passes(), 4);
    EXPECT_EQ(summary_shown(), "");
}

TEST_F(HoldingsTask, TheTaskEndsWithItsClient) {
    Texts texts({R"({"v":1})"});
    auto task = run(texts, me_.client);
    after_pass(texts, 1);
    me_.client.reset();  // the link let go
    // The task holds the client weakly while it pauses. Woken here, it finds the client gone and
    // returns before reading another summary, so the pass count stays at 1.
    clock_.advance(holdings::pause);
    task.join();
    EXPECT_EQ(texts.passes(), 1);
}

TEST_F(HoldingsTask, OneTaskRunsForAClientAndOneForAGoneClientIsReplaced) {
    Texts texts({R"({"v":1})"});
    holdings::Task running(services(texts));
    running.start(me_.client);
    ASSERT_TRUE(velk_testing::eventually([&] { return clock_.sleepers() == 1; }));
    // Starting again for a client that already has a running task must add neither a pass nor a
    // second sleeper.
    running.start(me_.client);  // a later launch for the same link
    running.start(me_.client);
    EXPECT_EQ(texts.passes(), 1);
    EXPECT_EQ(clock_.sleepers(), 1u);

    me_.client.reset();
    // The clock is not advanced here, so the second pass can come only from the new task, and a
    // single sleeper shows that the old one no longer waits.
    running.start(other_.client);
    ASSERT_TRUE(velk_testing::eventually([&] { return texts.passes() == 2 && clock_.sleepers() == 1; }));
    // The text is the same both times but is sent again, since the new task has told nothing yet
    // for its client.
    EXPECT_EQ(summaries_sent(), 2u);
}

TEST(HoldingsText, IsTheSummaryOfThisDevicesCatalogue) {
    korvex_testing::EngineRows engine;
    engine.file("/home/ann/a.jpg");
    // Belongs to another device, so of the two files in the catalogue the summary below counts
    // one.
    engine.file("/home/ann/b.jpg", 100, 1000, engine.other_device);
    const auto open = [&] { return base::sqlite::Connection::open(engine.db_path, {}); };
    const auto text = velk_terminal::commands::velk_chat::holdings_text(open, engine.device, {});
    ASSERT_TRUE(text) << text.error();
    const auto read = nlohmann::json::parse(*text);
    EXPECT_EQ(read["v"], 1);
    EXPECT_EQ(read["drives"], nlohmann::json::parse(R"([{"name":"","kind":"mac","files":1}])"));

    velk_testing::TempFiles temp;
    const auto missing = [&] {
        // The folder `none` does not exist, so this open fails.
        return base::sqlite::Connection::open(temp.temp.path() / "none" / "korvex.db", {.read_only = true});
    };
    const auto failed = velk_terminal::commands::velk_chat::holdings_text(missing, engine.device, {});
    ASSERT_FALSE(failed);
    // The open error is passed on unchanged; a second failing open supplies the message to compare
    // with.
    EXPECT_EQ(failed.error(), missing().error().message);
}

}  // namespace
