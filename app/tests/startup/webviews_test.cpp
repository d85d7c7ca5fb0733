#include "velk_terminal/startup/webviews.hpp"

#include <gtest/gtest.h>

#include "platform/shell_fake.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_terminal::webviews::manager::WebviewManager;

class Webviews : public ::testing::Test {
protected:
    platform::shell::FakeShell shell_;
    platform::shell::FakeWindow window_{"main"};
    WebviewManager manager_{shell_};
};

TEST_F(Webviews, GeneratedLabelsCountFromOne) {
    EXPECT_EQ(velk_testing::ok(manager_.create_webview(window_, std::nullopt, "https://a.example/", true, 0, 0, 10, 10)), "view_1");
    EXPECT_EQ(velk_testing::ok(manager_.create_webview(window_, std::nullopt, "https://b.example/", true, 0, 0, 10, 10)), "view_2");
    EXPECT_EQ(manager_.get_webview("view_2")->url(), "https://b.example/");
    EXPECT_EQ(manager_.get_webview("view_3"), nullptr);
}

TEST_F(Webviews, OnlyApplicationLabelsGetTheBridge) {
    ASSERT_TRUE(manager_.create_webview(window_, "main", "velk://localhost/", false, 0, 0, 1120, 760));
    ASSERT_TRUE(manager_.create_webview(window_, "tab-1", "https://example.com/", true, 10, 20, 300, 200));
    const auto live = shell_.live_webviews();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_TRUE(live[0]->options().application);
    EXPECT_FALSE(live[0]->visible());
    EXPECT_FALSE(live[1]->options().application);
    EXPECT_EQ(live[1]->options().bounds, (platform::shell::LogicalRect{10, 20, 300, 200}));
    EXPECT_TRUE(live[1]->options().user_agent.ends_with("Safari/605.1.15"));
}

TEST_F(Webviews, SameLabelReplacesAndDropsTheOldOne) {
    ASSERT_TRUE(manager_.create_webview(window_, "main", "velk://localhost/one", true, 0, 0, 10, 10));
    ASSERT_TRUE(manager_.create_webview(window_, "main", "velk://localhost/two", true, 0, 0, 10, 10));
    ASSERT_EQ(shell_.live_webviews().size(), 1u);
    EXPECT_EQ(manager_.get_webview("main")->url(), "velk://localhost/two");
}

TEST_F(Webviews, FailedCreationIsReturnedAndNotRegistered) {
    ASSERT_TRUE(manager_.create_webview(window_, "main", "velk://localhost/", true, 0, 0, 10, 10));
    shell_.next_webview_error = base::Error{base::ErrorKind::internal, "no display"};
    const auto failed = manager_.create_webview(window_, "main", "velk://localhost/again", true, 0, 0, 10, 10);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "no display");
    EXPECT_EQ(manager_.get_webview("main")->url(), "velk://localhost/");
}

TEST_F(Webviews, BringForwardShowsAndFocusesWindowThenMain) {
    ASSERT_TRUE(manager_.create_webview(window_, "main", "velk://localhost/", false, 0, 0, 10, 10));
    velk_terminal::webviews::manager::bring_forward(window_, manager_);
    EXPECT_EQ(window_.shows(), 1);
    EXPECT_EQ(window_.focuses(), 1);
    const auto main = shell_.live_webviews().front();
    EXPECT_TRUE(main->visible());
    EXPECT_EQ(main->focuses(), 1);
}

}  // namespace
