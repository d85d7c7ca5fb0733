#include "korvex/engine/status_keeper.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "velk_testing/engine_rows.hpp"
#include "velk_testing/support.hpp"

namespace {

using korvex::engine::StatusKeeper;
using velk_testing::ok;

class StatusKeeperTest : public ::testing::Test {
protected:
    void add_files(int count) {
        for (int i = 0; i < count; ++i) rows_.file("/d/f" + std::to_string(next_++) + ".txt", 100, 10);
    }

    korvex_testing::EngineRows rows_;
    int next_ = 0;
};

// Quick measures (every one here, on the manual clock's zero length) are
// taken again only when another connection has committed.
TEST_F(StatusKeeperTest, AQuickMeasureIsTakenAgainOnlyAfterAChange) {
    base::ManualClock clock;
    StatusKeeper keeper({.clock = &clock});
    add_files(3);
    EXPECT_EQ(ok(keeper.report(rows_.db_path)).status.files, 3);
    EXPECT_EQ(ok(keeper.report(rows_.db_path)).status.files, 3);
    EXPECT_EQ(keeper.measures(), 1u) << "nothing changed";
    add_files(2);
    EXPECT_EQ(ok(keeper.report(rows_.db_path)).status.files, 5) << "a change is seen at once";
    EXPECT_EQ(keeper.measures(), 2u);
}

// A slow measure (every one, with `quick` at zero) is answered from the
// kept copy while the background measures again; a caller polling meanwhile
// starts no further measure.
TEST_F(StatusKeeperTest, ASlowMeasureIsKeptWhileTheBackgroundMeasuresAgain) {
    base::ManualClock clock;
    std::promise<void> measured;
    StatusKeeper keeper({.clock = &clock, .quick = {}, .measured_in_background = [&] { measured.set_value(); }});
    add_files(3);
    EXPECT_EQ(ok(keeper.report(rows_.db_path)).status.files, 3);
    add_files(4);
    const auto kept = ok(keeper.report(rows_.db_path));
    EXPECT_EQ(kept.status.files, 3) << "the kept figures answer at once";
    EXPECT_TRUE(kept.behind);
    measured.get_future().wait();
    const auto measured_again = ok(keeper.report(rows_.db_path));
    EXPECT_EQ(measured_again.status.files, 7);
    EXPECT_FALSE(measured_again.behind);
    EXPECT_EQ(ok(keeper.report(rows_.db_path)).status.files, 7);
    EXPECT_EQ(keeper.measures(), 2u);
}

// What is not kept: the models here and the files' sizes are read per call.
TEST_F(StatusKeeperTest, ModelsAndSizesAreReadOnEachCall) {
    base::ManualClock clock;
    StatusKeeper keeper({.clock = &clock});
    rows_.file("/p/one.jpg", 100, 5000);
    const auto with_model = ok(keeper.report(rows_.db_path, {.text = true, .image = true})).status;
    const auto without = ok(keeper.report(rows_.db_path, {.text = true, .image = false})).status;
    EXPECT_EQ(with_model.queue_embed_image, 1u);
    EXPECT_EQ(without.queue_embed_image, 0u);
    EXPECT_EQ(without.waiting_for_model, 1u);
    EXPECT_EQ(keeper.measures(), 1u);
    EXPECT_EQ(without, ok(korvex::engine::status_report(rows_.db_path, {.text = true, .image = false})));
}

TEST_F(StatusKeeperTest, AnotherDatabaseStartsAfreshAndAMissingOneIsAnError) {
    base::ManualClock clock;
    StatusKeeper keeper({.clock = &clock, .quick = {}});
    add_files(2);
    EXPECT_EQ(ok(keeper.report(rows_.db_path)).status.files, 2);
    korvex_testing::EngineRows other;
    other.file("/e/one.txt", 100, 10);
    EXPECT_EQ(ok(keeper.report(other.db_path)).status.files, 1) << "measured, not the first database's copy";
    EXPECT_FALSE(keeper.report(rows_.temp.path() / "missing" / "korvex.db"));
}

// After a background measure the next one waits its spacing (here far
// longer than any test runs); a keeper going away meanwhile does not wait it
// out.
TEST_F(StatusKeeperTest, GoingAwayWhileTheBackgroundWaitsEndsAtOnce) {
    std::promise<void> measured;
    auto keeper = std::make_unique<StatusKeeper>(StatusKeeper::Options{
        .quick = {}, .spacing = 1'000'000, .measured_in_background = [&] { measured.set_value(); }});
    add_files(1);
    ok(keeper->report(rows_.db_path));
    add_files(1);
    ok(keeper->report(rows_.db_path));
    measured.get_future().wait();
    add_files(1);
    EXPECT_EQ(ok(keeper->report(rows_.db_path)).status.files, 2) << "the next measure waits its spacing";
    keeper.reset();
    EXPECT_EQ(keeper, nullptr);
}

}  // namespace
