#include "platform/notifications.hpp"

#include <gtest/gtest.h>

#include "velk_testing/desktop_servers.hpp"
#include "velk_testing/notification_server.hpp"
#include "velk_testing/support.hpp"

namespace {

using Shown = velk_testing::NotificationServer::Shown;

TEST(DesktopNotifier, ShowsTitleAndBodyThroughTheSessionsNotificationService) {
    auto bus = velk_testing::PrivateBus::start();
    if (!bus) SKIP_WITHOUT_SETUP("needs dbus-daemon");
    const auto server = velk_testing::NotificationServer::start(bus->address);
    ASSERT_TRUE(server);
    platform::notifications::DesktopNotifier notifier(bus->address);
    ASSERT_TRUE(notifier.notify("Pixel 9", "Photo"));
    ASSERT_TRUE(notifier.notify("Another device", "a line with \"quotes\" & <marks>\nand a second"));
    EXPECT_EQ(server->wait_for(2), (std::vector<Shown>{
                                       {"Pixel 9", "Photo"},
                                       {"Another device", "a line with \"quotes\" & <marks>\nand a second"},
                                   }));
}

TEST(DesktopNotifier, NoServiceOrNoBusIsAnError) {
    auto bus = velk_testing::PrivateBus::start();
    if (!bus) SKIP_WITHOUT_SETUP("needs dbus-daemon");
    const auto nobody = platform::notifications::DesktopNotifier(bus->address).notify("t", "b");
    ASSERT_FALSE(nobody);
    EXPECT_TRUE(nobody.error().message.starts_with("the notification was not shown: ")) << nobody.error().message;
    const auto no_bus = platform::notifications::DesktopNotifier("unix:path=/nonexistent/bus").notify("t", "b");
    ASSERT_FALSE(no_bus);
    EXPECT_EQ(no_bus.error().kind, base::ErrorKind::unavailable);
}

}  // namespace
