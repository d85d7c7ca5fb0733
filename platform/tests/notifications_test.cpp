/*
 * Sends notifications to a test server on a private bus and compares what arrives with what was
 * written. The main concern is the body: a server that announces body-markup parses it, so the
 * text has to be escaped for that server and left raw for others. To judge the escaped form,
 * drawn_from() parses the received body as such a server would and returns the visible text with a
 * count of elements. The last test covers a missing service and a missing bus.
 */
#include "platform/notifications.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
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
    // Quotes, an ampersand, angle brackets and a line break are the characters that quoting or
    // escaping would alter. The server runs with its default capabilities here and must receive
    // them unchanged.
    ASSERT_TRUE(notifier.notify("Another device", "a line with \"quotes\" & <marks>\nand a second"));
    EXPECT_EQ(server->wait_for(2), (std::vector<Shown>{
                                       {"Pixel 9", "Photo"},
                                       {"Another device", "a line with \"quotes\" & <marks>\nand a second"},
                                   }));
}

// The text a markup-reading server shows for a body, as GLib's markup parser
// (the one such servers build on) reads it; none when it is not markup, and
// the elements it would draw are counted.
struct Drawn {
    std::string text;
    // Counts opening tags inside the body, without the wrapper that drawn_from() adds.
    int elements = 0;
};
std::optional<Drawn> drawn_from(const std::string& body) {
    // The slots are start element, end element, text, passthrough and error. The lambdas capture
    // nothing, as C function pointers require, and reach the result through the user data pointer.
    static const GMarkupParser parser{
        [](GMarkupParseContext*, const gchar* name, const gchar**, const gchar**, gpointer drawn, GError**) {
            if (std::string_view(name) != "markup") ++static_cast<Drawn*>(drawn)->elements;
        },
        nullptr,
        [](GMarkupParseContext*, const gchar* text, gsize length, gpointer drawn, GError**) {
            // GLib's text is not null-terminated and may come in several pieces, so it is appended
            // by length. Entities are already decoded at this point.
            static_cast<Drawn*>(drawn)->text.append(text, length);
        },
        nullptr, nullptr};
    Drawn drawn;
    GMarkupParseContext* context = g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &drawn, nullptr);
    // GLib's parser wants a root element and rejects bare text, so even a plain body has to be
    // wrapped before it can be read.
    const std::string whole = "<markup>" + body + "</markup>";
    // Ending the parse is what reports an element left open. It is skipped after a failed parse,
    // because the context must not be used further then.
    const bool read = g_markup_parse_context_parse(context, whole.data(), static_cast<gssize>(whole.size()), nullptr) &&
                      g_markup_parse_context_end_parse(context, nullptr);
    g_markup_parse_context_free(context);
    if (!read) return std::nullopt;
    return drawn;
}

TEST(DesktopNotifier, ABodyIsShownAsWrittenByServersThatReadMarkupAndSentPlainToOthers) {
    // The bodies range from a link and an image to text that needs no escaping. The one that
    // already holds entities has to be escaped once more, or a markup reader would show a bare
    // ampersand where the sender wrote an entity.
    const std::string bodies[] = {
        "<a href=\"https://example.com/pay\">your invoice</a>",
        "<img src=\"file:///etc/passwd\"/>",
        "fish & chips",
        "&amp; already &lt;escaped&gt;",
        "<b>bold</b> 'quoted' \"twice\"\nsecond line",
        "plain",
    };
    for (const bool reads_markup : {true, false}) {
        SCOPED_TRACE(reads_markup ? "body-markup" : "plain body");
        // Each round starts its own bus, so the second server does not compete with the first for
        // the notification service's name.
        auto bus = velk_testing::PrivateBus::start();
        if (!bus) SKIP_WITHOUT_SETUP("needs dbus-daemon");
        const auto server = velk_testing::NotificationServer::start(
            bus->address, reads_markup ? std::vector<std::string>{"body", "body-markup", "body-hyperlinks"}
                                       : std::vector<std::string>{"body"});
        ASSERT_TRUE(server);
        platform::notifications::DesktopNotifier notifier(bus->address);
        for (const std::string& body : bodies) ASSERT_TRUE(notifier.notify("Pixel <9> & co", body)) << body;
        const auto shown = server->wait_for(std::size(bodies));
        // Stops here if fewer or more than six arrived, since the loop below uses the same index
        // for both lists.
        ASSERT_EQ(shown.size(), std::size(bodies));
        for (std::size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i].title, "Pixel <9> & co") << "the summary is plain text to every server";
            // A server without body-markup would display escapes literally, so it must get the
            // body exactly as written.
            if (!reads_markup) {
                EXPECT_EQ(shown[i].body, bodies[i]);
                continue;
            }
            const auto drawn = drawn_from(shown[i].body);
            ASSERT_TRUE(drawn) << "not markup: " << shown[i].body;
            // An unescaped link would count as one element here, and its text would shrink to
            // "your invoice". No elements and equal text together mean the body is shown as
            // written.
            EXPECT_EQ(drawn->elements, 0) << shown[i].body;
            EXPECT_EQ(drawn->text, bodies[i]);
        }
    }
}

TEST(DesktopNotifier, NoServiceOrNoBusIsAnError) {
    auto bus = velk_testing::PrivateBus::start();
    if (!bus) SKIP_WITHOUT_SETUP("needs dbus-daemon");
    // The bus is running but nobody owns the notification service's name, so the failure comes
    // from the call and not from connecting.
    const auto nobody = platform::notifications::DesktopNotifier(bus->address).notify("t", "b");
    ASSERT_FALSE(nobody);
    EXPECT_TRUE(nobody.error().message.starts_with("the notification was not shown: ")) << nobody.error().message;
    const auto no_bus = platform::notifications::DesktopNotifier("unix:path=/nonexistent/bus").notify("t", "b");
    ASSERT_FALSE(no_bus);
    EXPECT_EQ(no_bus.error().kind, base::ErrorKind::unavailable);
}

}  // namespace
