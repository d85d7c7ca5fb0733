/*
 * Checks the pass that finds files not scanned for a while and queues them for validation, and the
 * loop that repeats it. enqueue_stale_files is called directly with a fixed time, while Validator
 * runs on its own and is driven by a manual clock, so periods pass without real waiting. Items are
 * read from the receiving end of the channel that the code under test sends into.
 */
#include "korvex/scanner/validator.hpp"

#include <chrono>
#include <algorithm>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "velk_testing/engine_rows.hpp"

namespace {

using korvex::db::file_store::FileStore;
using korvex::scanner::types::FileOperation;
using korvex::scanner::types::FileWorkItem;
using korvex::scanner::validator::Validator;
using korvex_testing::ok;
namespace validator = korvex::scanner::validator;
using namespace std::chrono_literals;

// One moment for all tests, so whether a file is due never depends on when they run.
constexpr std::int64_t fixed_now = 1'800'000'000;

TEST(ValidatorPeriod, StaysBetweenOneSecondAndSixHours) {
    // Thirty days are 2,592,000 seconds and are cut to 21,600, while zero and negative intervals
    // are raised to 1.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {-5, 1}, {0, 1}, {1, 1}, {3600, 3600}, {21'600, 21'600}, {30 * 86'400, 21'600}};
    for (const auto& [interval, period] : cases) EXPECT_EQ(validator::pass_period(interval).count(), period) << interval;
}

class ValidatorTest : public ::testing::Test, protected korvex_testing::EngineRows {
protected:
    // Unbounded, so a pass can queue ten thousand items before drain reads the first.
    std::pair<base::Sender<FileWorkItem>, base::Receiver<FileWorkItem>> work = base::unbounded_channel<FileWorkItem>();

    // All rows go in under one transaction; committing 25,000 inserts one by one would be slow.
    void add_due_files(int count) {
        auto transaction = ok(db.begin_immediate());
        for (int i = 0; i < count; ++i) file(fmt::format("/home/a/f{}.txt", i));
        ok(transaction.commit());
    }
    // Takes only what is already queued and never waits, so it suits passes that have finished.
    std::vector<FileWorkItem> drain() {
        std::vector<FileWorkItem> items;
        while (auto item = work.second.try_recv()) items.push_back(*item);
        return items;
    }
};

TEST_F(ValidatorTest, APassQueuesAtMostTenThousandValidateItems) {
    add_due_files(25'000);
    // These two rows are addresses, not paths on disk, and may not be queued; the prefix check
    // below would catch them.
    file("photos-library://ABC/photo.jpg");
    file("archive:///home/a/x.zip!/inner.txt");
    FileStore store(db, [] { return fixed_now; });

    EXPECT_EQ(ok(validator::enqueue_stale_files(store, work.first, 21'600, fixed_now)), 10'000u);
    const auto items = drain();
    ASSERT_EQ(items.size(), 10'000u);
    for (const auto& item : items) {
        ASSERT_EQ(item.operation, FileOperation::validate);
        ASSERT_TRUE(item.path.string().starts_with("/home/a/")) << item.path;
    }
    // With every row scanned at this very moment none is due, so the second pass queues nothing.
    ok(db.execute("UPDATE files SET last_scanned_at = ?1", fixed_now));
    EXPECT_EQ(ok(validator::enqueue_stale_files(store, work.first, 21'600, fixed_now)), 0u);
}

TEST_F(ValidatorTest, TheFirstPassRunsAtStartAndTheNextAfterThePeriod) {
    add_due_files(3);
    base::ManualClock clock;
    // Nothing here records a scan and the time given stays fixed, so the same three files are due
    // again in the second pass.
    Validator loop(db_path, work.first, 0, clock, [] { return fixed_now; });
    loop.start();
    // Waits in real time, because the manual clock stands still until the test moves it.
    const auto receive = [&] { return work.second.recv_until(base::system_clock(), base::system_clock().now() + 5s); };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive().has_value());

    // The loop must be asleep before the clock moves; otherwise it could set its deadline after
    // the step and sleep on.
    clock.wait_for_sleepers(1);
    clock.advance(1s);  // an interval of 0 is taken as one second
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive().has_value());
    clock.wait_for_sleepers(1);
    loop.stop();
}

TEST_F(ValidatorTest, AnUnopenableDatabaseIsLoggedAndTriedAgainNextPeriod) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    base::log::init("info", sink);
    // A plain file where the path needs a folder, so the database below it cannot be opened.
    std::ofstream(temp.path() / "a-file");
    base::ManualClock clock;
    Validator loop(temp.path() / "a-file" / "korvex.db", work.first, 60, clock);
    const auto failures = [&] {
        return std::ranges::count_if(sink->last_formatted(), [](const std::string& line) {
            return line.find("Validation failed: Failed to open DB: ") != std::string::npos;
        });
    };
    const auto wait_for_failures = [&](long count) {
        // Polls for up to 500 times 10 ms, five seconds, since the loop logs from its own thread.
        for (int i = 0; i < 500 && failures() < count; ++i) std::this_thread::sleep_for(10ms);
        return failures();
    };
    loop.start();
    EXPECT_EQ(wait_for_failures(1), 1);
    clock.wait_for_sleepers(1);
    clock.advance(60s);
    EXPECT_EQ(wait_for_failures(2), 2);
    loop.stop();
    // The logger is shared by the whole process, so the setup from the environment is put back for
    // later tests.
    base::log::init_from_env();
    EXPECT_TRUE(drain().empty());
}

}  // namespace
