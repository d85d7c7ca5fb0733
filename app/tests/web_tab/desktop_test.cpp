// The tab commands on a real desktop shell under Xvfb, called as the
// interface calls them: a loopback https page under the built-in rules (its
// ad box hidden, its tracker never asked), a link that opens a second tab, the
// layer above both, and both tabs back when the tabs start again.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/fs.hpp"
#include "command_harness.hpp"
#include "platform/interface_assets.hpp"
#include "platform/shell_gtk.hpp"
#include "velk_terminal/web_tab/manager.hpp"
#include "velk_testing/connect_proxy.hpp"
#include "velk_testing/desktop_servers.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace manager = velk_terminal::web_tab::manager;
using platform::shell::Json;

// The ad carries an inline display of block, so a computed display of none can only come from a
// rule laid over the page. The body colour 2060c0 is the one snapshot_once_drawn looks for, and
// the plain image is the counterpart of the tracker: it must be fetched.
constexpr std::string_view news_page = R"(<!doctype html><html><head><title>News</title></head>
<body style="margin:0;background:#2060c0">
<ins class="adsbygoogle" id="ad" style="display:block;width:300px;height:250px;background:#f0f">ad</ins>
<img id="tracker" src="https://stats.doubleclick.net/pixel.gif">
<img id="plain" src="https://cdn.test/ok.gif">
<p><a id="next" href="https://cdn.test/second" target="_blank">the second page</a></p>
</body></html>)";

// Host and target are joined into one key, so "news.test" and "/" give "news.test/". Whatever
// matches neither key gets the second page with status 200, the tracker included, so a blocked
// tracker shows in the proxy's list of hosts and not in a failed reply.
velk_testing::HttpsReply answer(const velk_testing::HttpsRequest& request) {
    const std::string where = request.host + request.target;
    if (where == "news.test/") return {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = std::string(news_page)};
    if (where == "cdn.test/ok.gif") return {.status = 200, .headers = {{"Content-Type", "image/gif"}}, .body = "GIF89a"};
    return {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<title>Second</title><h1>second</h1>"};
}

// Asks until `done` or a generous while has passed.
template <class Done>
bool wait_for(Done done) {
    // 1200 rounds of 50 ms make 60 seconds, plus the time `done` itself takes.
    for (int i = 0; i < 1200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // `done` is not asked again after the last sleep.
    return false;
}

class DesktopWebTabsOnScreen : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = velk_testing::VirtualDisplay::start();
        if (!display_) SKIP_WITHOUT_SETUP("needs Xvfb");
        ::setenv("DISPLAY", display_->display.c_str(), 1);
        // GTK takes its display from DISPLAY when it starts, so the variable has to be set before
        // this call.
        shell_ = velk_testing::ok(platform::shell::GtkShell::start(platform::interface_assets()));
        // The test hosts exist only behind the proxy, and their certificate comes from the
        // fixture's own authority, so the tabs need both the proxy's address and the certificate
        // before any page loads.
        shell_->trust_for_web_tabs({.proxy = proxy_.url(), .certificate = identity_.certificate, .hosts = hosts_});
    }

    // Each call builds a fresh manager over the same shell, window and data folder. That is how
    // the test plays a second run: the new manager finds the web-tabs.json the earlier one wrote.
    // The window is looked up through a lambda, since window_ is filled only once the loop is
    // ready.
    std::shared_ptr<manager::Manager> tabs() {
        return std::make_shared<manager::Manager>(manager::Services{
            .shell = *shell_,
            .main_window = [this] { return window_; },
            .data_folder = folder_.path(),
            .user_agent = {},
            .open_in_system = [](const std::string&) {},
            .spawn = [this](std::function<void()> work) { runtime_.spawn(std::move(work)); }});
    }

    // Runs `steps` off the GUI thread while the shell's loop turns, then ends the loop.
    void on_screen(const std::function<void()>& steps) {
        // Declared outside the callback so the thread outlives it. Its destructor joins at the end
        // of this function, which keeps the reference to `steps` valid for as long as the thread
        // runs.
        std::jthread worker;
        const int code = shell_->run([&](platform::shell::RunEvent event) {
            if (event != platform::shell::RunEvent::ready) return;
            // The window is made on the loop's thread and before the worker starts, so `steps` can
            // count on window_ being set.
            window_ = velk_testing::ok(shell_->create_window({.label = "main", .title = "tabs", .width = 760, .height = 560}));
            worker = std::jthread([&] {
                steps();
                // A failed ASSERT inside `steps` returns from that lambda alone, so the quit is
                // still reached and the loop ends.
                shell_->quit(0);
            });
        });
        EXPECT_EQ(code, 0);
    }

    // Turns the tab's callback into a blocking call. It must run off the GUI thread, because the
    // loop has to keep turning for the answer to arrive. A script error comes back as a JSON
    // string with its message, so a failed comparison prints the reason.
    Json evaluate(platform::shell::WebTab& tab, std::string script) {
        std::promise<base::Result<Json>> result;
        auto answered = result.get_future();
        tab.evaluate(std::move(script), {}, [&result](base::Result<Json> value) { result.set_value(std::move(value)); });
        if (answered.wait_for(60s) != std::future_status::ready) return "no answer";
        auto value = answered.get();
        return value ? *value : Json(value.error().message);
    }

    // Pictures of the window until the page's colour shows at `page` and not
    // at `over` (something lies above the page there); the last one is kept.
    bool snapshot_once_drawn(const std::string& name, std::pair<int, int> page, std::pair<int, int> over) {
        const std::filesystem::path shots = VELK_BINARY_DIR "/ui/screenshots";
        std::error_code ignored;
        std::filesystem::create_directories(shots, ignored);
        const auto is_page = [](GdkPixbuf* pixels, std::pair<int, int> at) {
            // A row can be padded, so the offset uses the rowstride and not width times channels.
            // With three channels the point (100, 400) lies 400 rowstrides and 300 bytes in.
            const guchar* p = gdk_pixbuf_get_pixels(pixels) + at.second * gdk_pixbuf_get_rowstride(pixels) +
                              at.first * gdk_pixbuf_get_n_channels(pixels);
            // The body colour of news_page, matched exactly, so the points must be picked where
            // the page draws nothing else.
            return p[0] == 0x20 && p[1] == 0x60 && p[2] == 0xc0;
        };
        return wait_for([&] {
            // A snapshot that can't be saved, or a file that can't be read back below, counts as
            // not drawn yet and is tried again in the next round.
            if (!shell_->save_window_snapshot("main", shots / name)) return false;
            GdkPixbuf* pixels = gdk_pixbuf_new_from_file((shots / name).c_str(), nullptr);
            if (!pixels) return false;
            const bool drawn = is_page(pixels, page) && !is_page(pixels, over);
            g_object_unref(pixels);
            return drawn;
        });
    }

    // The order of these members matters. The identity is issued for hosts_ by authority_, the
    // server takes that identity, and the proxy takes the server's port. Destruction runs
    // backwards: the window goes before the shell, and the display, declared first, outlives them
    // both.
    std::optional<velk_testing::VirtualDisplay> display_;
    base::PrivateTempDir folder_ = velk_testing::ok(base::PrivateTempDir::create());
    std::vector<std::string> hosts_{"news.test", "cdn.test", "stats.doubleclick.net"};
    velk_testing::CertificateAuthority authority_;
    velk_testing::PemIdentity identity_ = authority_.issue(hosts_);
    velk_testing::HttpsServer server_{identity_, answer};
    velk_testing::ConnectProxy proxy_{server_.port()};
    base::Runtime runtime_{2};
    std::unique_ptr<platform::shell::GtkShell> shell_;
    std::shared_ptr<platform::shell::Window> window_;
};

TEST_F(DesktopWebTabsOnScreen, APageUnderTheRulesALinkToASecondTabTheLayerAboveAndBothBackAgain) {
    // The tabs start 40 pixels down and reach the bottom edge: 40 + 520 is the window height of
    // 560.
    const nlohmann::json area = {{"x", 0}, {"y", 40}, {"width", 760}, {"height", 520}};
    on_screen([&] {
        {
            auto first = tabs();
            velk_testing::CommandHarness harness;
            velk_testing::ok(manager::register_desktop_commands(harness.router, first));
            nlohmann::json open = area;
            open["url"] = "https://news.test/";
            // The command answers with the new tab's id, the same 1 that web_switch is given
            // further down.
            EXPECT_EQ(harness.value("web_new_tab", open), 1);
            const auto loaded = [&](std::size_t count) {
                return wait_for([&] {
                    const auto list = harness.value("web_tabs");
                    // The count comes first because an empty list would pass the none_of check
                    // below.
                    if (list["tabs"].size() != count) return false;
                    return std::ranges::none_of(list["tabs"], [](const nlohmann::ordered_json& t) { return t["loading"].get<bool>(); });
                });
            };
            ASSERT_TRUE(loaded(1)) << harness.value("web_tabs").dump();
            const auto page = first->active_view();
            ASSERT_NE(page, nullptr);
            EXPECT_EQ(evaluate(*page, "getComputedStyle(document.getElementById('ad')).display"), "none");
            // Seeing cdn.test proves that the page's images were already being fetched, so the
            // tracker's absence is not just a matter of asking too early.
            const auto hosts = proxy_.hosts();
            EXPECT_NE(std::ranges::find(hosts, "cdn.test"), hosts.end());
            EXPECT_EQ(std::ranges::find(hosts, "stats.doubleclick.net"), hosts.end()) << "the tracker is blocked";
            EXPECT_EQ(harness.value("web_tabs")["tabs"][0]["title"], "News");

            // The closing true gives the script a plain value as its result, since click() returns
            // undefined.
            evaluate(*page, "document.getElementById('next').click(); true");
            ASSERT_TRUE(loaded(2)) << harness.value("web_tabs").dump();
            const auto list = harness.value("web_tabs");
            EXPECT_EQ(list["tabs"][1]["url"], "https://cdn.test/second");
            EXPECT_EQ(list["active"], list["tabs"][1]["id"]);

            // The layer covers x from 560 to 760, so the snapshot point (660, 400) lies under it
            // while (100, 400) stays on the bare page.
            EXPECT_EQ(harness.value("layer_show", {{"x", 560}, {"y", 40}, {"width", 200}, {"height", 520}, {"folded", false}}),
                      nullptr);
            // The link made the second tab active, and its page lacks the blue body, so the first
            // must be brought back before the snapshot can match.
            harness.value("web_switch", {{"id", 1}});
            EXPECT_TRUE(snapshot_once_drawn("web-tabs.png", {100, 400}, {660, 400}))
                << "the first page shows, with the layer over its right side";
            // Here `active` is a position in `urls`, counted from 0, whereas the commands name a
            // tab by its id: the tab with id 1 is stored as 0.
            EXPECT_EQ(velk_testing::ok(base::read_file(folder_.path() / "web-tabs.json", 4096)),
                      R"({"urls":["https://news.test/","https://cdn.test/second"],"active":0})");
        }
        // The tabs of a new run: both come back, the first one active.
        auto again = tabs();
        // The first manager and its harness ended with the block above, so these commands reach
        // the new manager alone.
        velk_testing::CommandHarness harness;
        velk_testing::ok(manager::register_desktop_commands(harness.router, again));
        EXPECT_EQ(harness.value("web_restore", area), true);
        const auto list = harness.value("web_tabs");
        ASSERT_EQ(list["tabs"].size(), 2u);
        EXPECT_EQ(list["tabs"][0]["url"], "https://news.test/");
        EXPECT_EQ(list["tabs"][1]["url"], "https://cdn.test/second");
        EXPECT_EQ(list["active"], list["tabs"][0]["id"]);
        // The list already names the address, but the view reports its own only once its load has
        // got that far, so it is polled.
        EXPECT_TRUE(wait_for([&] { return again->active_view()->url() == "https://news.test/"; }));
    });
}

}  // namespace
