/*
 * AppState is created over a temporary database, and its start values, its token and its failure
 * message are checked. Creating the state also brings the database up to date, so a database that
 * can't open stops the creation. The services sit in slots that begin empty, and a slot hands out
 * shared ownership of its value.
 */
#include "velk_terminal/core/app_state.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using velk_terminal::AppState;
using velk_testing::ok;

class AppStateTest : public ::testing::Test {
protected:
    // Declared before the database, whose path is built from it.
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());
    velk_terminal::db::AppDatabase database{temp.path() / "velk.db"};
};

TEST_F(AppStateTest, EachStartDrawsItsOwnTokenOfSixtyFourHexDigits) {
    const auto first = ok(AppState::create(database));
    const auto second = ok(AppState::create(database));
    // 64 hexadecimal digits hold 32 bytes, and only lowercase digits pass.
    for (const auto* state : {first.get(), second.get()}) {
        EXPECT_EQ(state->token().size(), 64u);
        EXPECT_EQ(state->token().find_first_not_of("0123456789abcdef"), std::string::npos) << state->token();
    }
    EXPECT_NE(first->token(), second->token());
}

TEST_F(AppStateTest, StartsWithNoServicesThePortUnboundAndEnglishMenus) {
    const auto state = ok(AppState::create(database));
    EXPECT_EQ(state->service_port(), 0);
    EXPECT_EQ(state->menu_language(), "en");
    EXPECT_EQ(state->extractor.get(), nullptr);
    EXPECT_EQ(state->search.get(), nullptr);
    EXPECT_EQ(state->fleet_signal.get(), nullptr);
    EXPECT_EQ(state->browsers.get(), nullptr);
    EXPECT_TRUE(database.first_report().has_value());  // the database was brought forward

    state->set_service_port(41234);
    state->set_menu_language("zh");
    EXPECT_EQ(state->service_port(), 41234);
    EXPECT_EQ(state->menu_language(), "zh");
}

TEST_F(AppStateTest, ADatabaseThatCannotOpenIsReportedForStartUpToStop) {
    // A plain file stands where the parent folder should be, so the folder can't be made whatever
    // the user's rights are.
    const fs::path blocker = temp.path() / "not-a-folder";
    std::ofstream(blocker) << "x";
    velk_terminal::db::AppDatabase unusable(blocker / "velk.db");
    const auto state = AppState::create(unusable);
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().message.starts_with("Failed to initialize Database: ")) << state.error().message;
}

TEST(Slot, AClonedValueOutlivesItsReplacement) {
    velk_terminal::Slot<std::string> slot;
    EXPECT_EQ(slot.get(), nullptr);
    slot.set(std::make_shared<std::string>("first"));
    const auto clone = slot.get();
    std::weak_ptr<std::string> first = clone;
    slot.set(std::make_shared<std::string>("second"));
    EXPECT_EQ(*clone, "first");
    EXPECT_EQ(*slot.get(), "second");
    // The clone is now the sole owner of the first value; set dropped only the slot's share.
    EXPECT_FALSE(first.expired());

    // The lock type is a template parameter, and a plain std::mutex must serve as well as the
    // default.
    velk_terminal::Slot<std::string, std::mutex> plain;
    plain.set(std::make_shared<std::string>("x"));
    EXPECT_EQ(*plain.get(), "x");
}

}  // namespace
