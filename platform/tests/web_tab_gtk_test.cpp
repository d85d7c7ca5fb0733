// Web tabs in the desktop shell on a virtual display: real WebKitGTK views
// loading a loopback https server under made-up host names (through a
// CONNECT proxy, trusting the test's certificate), with content rules, world
// scripts and handlers, new windows, history and restacking.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/fs.hpp"
#include "platform/interface_assets.hpp"
#include "platform/shell_gtk.hpp"
#include "velk_testing/connect_proxy.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::shell::GtkShell;
using platform::shell::Json;
using platform::shell::LogicalRect;
using platform::shell::PageAnswer;
using platform::shell::PageRequest;

// Turns the loop until `done`, or gives up after a generous while.
template <class Done>
bool pump_until(Done done, std::chrono::seconds patience = 60s) {
    // The steady clock keeps the limit right even if the system time is changed during a test.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The iteration does not block, so the deadline is still checked when no event comes. It
        // sleeps just when nothing was dispatched; pending events are handled one after another,
        // with `done` asked between them.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Each element serves a check: the ad for the hiding rule, the tracker for the blocking rule, the
// plain image as the control that must still load, and the two links for the owner's decisions.
// The script notes whether the page's own world sees the handler, then tries to post anyway; the
// catch keeps a missing handler from ending it with an error.
constexpr std::string_view news_page = R"(<!doctype html><html><head><title>News</title></head>
<body style="margin:0;background:#0000ff">
<ins class="adsbygoogle" id="ad" style="display:block;width:50px;height:50px">ad</ins>
<img id="tracker" src="https://ads.test/pixel.gif">
<img id="plain" src="https://cdn.test/ok.gif">
<a id="blank" href="https://cdn.test/new" target="_blank">new</a>
<a id="mail" href="mailto:me@news.test">mail</a>
<iframe src="https://cdn.test/frame.html"></iframe>
<script>
  const handlers = window.webkit && window.webkit.messageHandlers;
  document.body.dataset.mainSees = String(!!(handlers && handlers.velkTest));
  try { handlers.velkTest.postMessage({origin: location.origin, from: "main"}); } catch (e) {}
</script></body></html>)";

// Served from cdn.test but claiming the origin of the page around it, so a delivered "frame" would
// show that a frame had got through.
constexpr std::string_view frame_page = R"(<!doctype html><script>
  try { window.webkit.messageHandlers.velkTest.postMessage({origin: "https://news.test", from: "frame"}); } catch (e) {}
</script>)";

// Two posts from the right world. The first claims an origin that is not the page's and must be
// dropped; the second tells the truth and is the one the tests wait for.
constexpr std::string_view world_script = R"(
  window.webkit.messageHandlers.velkTest.postMessage({origin: "https://evil.test", from: "forged"});
  window.webkit.messageHandlers.velkTest.postMessage({origin: location.origin, from: "world"});
)";

constexpr std::string_view rules =
    R"([{"trigger":{"url-filter":"^https?://([^/]*\\.)?ads\\.test[/:?#]"},"action":{"type":"block"}},)"
    R"({"trigger":{"url-filter":".*"},"action":{"type":"css-display-none","selector":"ins.adsbygoogle"}}])";

velk_testing::HttpsReply page(std::string_view html) {
    return {.status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = std::string(html)};
}

velk_testing::HttpsReply answer(const velk_testing::HttpsRequest& request) {
    const std::string where = request.host + request.target;
    if (where == "news.test/") return page(news_page);
    if (where == "news.test/language") return page("<pre>" + request.header("Accept-Language") + "</pre>");
    if (where == "news.test/second") return page("<title>Second</title>second");
    if (where == "news.test/auto-mail") return page(R"(<script>location.href = "mailto:auto@news.test";</script>)");
    if (where == "cdn.test/frame.html") return page(frame_page);
    if (where == "cdn.test/ok.gif") return {.status = 200, .headers = {{"Content-Type", "image/gif"}}, .body = "GIF89a"};
    return page("<title>" + request.target + "</title>elsewhere");
}

// What one tab's page asked and said.
struct Seen {
    std::vector<PageRequest> requests;
    std::vector<std::string> messages;  // "from" of each message delivered
    std::vector<std::string> filter_errors;
    // Counts completed loads. A test that starts another load in the same tab sets it back to 0
    // first, or its wait would end on the earlier one.
    int finished = 0;
    std::string title;
};

// Gives each test a shell with one window, and a certificate, server, proxy and data folder of its
// own. Tests describe a tab with options(), open it with open(), then turn the main loop until its
// callbacks have filled a Seen. Nothing arrives unless the loop is turned.
class ShellGtkWebTab : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here still leads to TearDown, where resetting the empty pointers does nothing.
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run";
        shell_ = velk_testing::ok(GtkShell::start(platform::interface_assets()));
        // Set before any tab is opened, so that the made-up hosts resolve through the proxy and
        // the test's certificate is accepted from the first request.
        shell_->trust_for_web_tabs({.proxy = proxy_.url(), .certificate = identity_.certificate, .hosts = hosts_});
        window_ = velk_testing::ok(shell_->create_window({.label = "main", .title = "tabs", .width = 900, .height = 700}));
    }
    void TearDown() override {
        // Tabs go before the window that holds them, and the window before the shell that made
        // both.
        tabs_.clear();
        window_.reset();
        shell_.reset();
    }

    platform::shell::WebTabOptions options(std::string label, std::string url, Seen& seen,
                                           std::optional<platform::shell::ContentFilter> filter) {
        // Script and handler name the same world, "velk-test"; in another world the script would
        // not find the handler. A message without "from" is recorded as an empty string, so it
        // still shows up in a comparison. The load callback adds its bool, so a load that merely
        // starts adds 0.
        return {.label = std::move(label),
                .url = std::move(url),
                .bounds = {0, 0, 900, 700},
                .visible = true,
                .user_agent = {},
                .data_folder = folder_.path() / "web-data",
                .scripts = {{.world = "velk-test", .source = std::string(world_script)}},
                .handlers = {{.world = "velk-test",
                              .name = "velkTest",
                              .on_message = [&seen](const Json& message) { seen.messages.push_back(message.value("from", "")); }}},
                .filter = std::move(filter),
                .events = {.decide = [this, &seen](const PageRequest& request) {
                               seen.requests.push_back(request);
                               return decide(request);
                           },
                           .title_changed = [&seen](const std::string& title) { seen.title = title; },
                           .load_changed = [&seen](bool finished, const std::string&) { seen.finished += finished; },
                           .filter_failed = [&seen](const std::string& error) { seen.filter_errors.push_back(error); }}};
    }

    static PageAnswer decide(const PageRequest& request) {
        // Comes first because a mail link opens no new window and would otherwise be answered with
        // a load.
        if (request.url.starts_with("mailto:")) return {};
        if (!request.new_window) return {.verdict = PageAnswer::Verdict::load};
        // A size tells a scripted window from a plain link: window.open with width=400 becomes a
        // pop-up, while a target="_blank" link gets the default answer.
        if (request.window)
            return {.verdict = PageAnswer::Verdict::popup, .popup_label = "web-popup-1", .popup_title = "cdn.test"};
        return {};
    }

    platform::shell::ContentFilter good_filter() const {
        return {.store = folder_.path() / "filters", .id = "test-rules", .rules = std::string(rules)};
    }

    std::shared_ptr<platform::shell::WebTab> open(platform::shell::WebTabOptions made) {
        auto tab = velk_testing::ok(shell_->create_web_tab(*window_, made));
        // The fixture keeps its own reference, so a tab stays open until TearDown even if the
        // caller drops the result.
        tabs_.push_back(tab);
        return tab;
    }

    // Makes the asynchronous call look synchronous by turning the loop until the callback has run.
    // A script error or a missing answer becomes a "failed: ..." string, so the caller's
    // comparison fails with the reason in view. An empty world means the page's own.
    Json evaluate(platform::shell::WebTab& tab, std::string script, std::string world = {}) {
        std::optional<base::Result<Json>> result;
        tab.evaluate(std::move(script), std::move(world), [&result](base::Result<Json> value) { result = value; });
        EXPECT_TRUE(pump_until([&] { return result.has_value(); }));
        if (!result || !*result) return Json("failed: " + (result ? result->error().message : "no answer"));
        return **result;
    }

    // The colour at a point of the window, once it has settled to `want`, else the last one seen.
    std::string colour_at(int x, int y, std::string_view want) {
        std::string seen;
        // Painting lags behind the calls that change the window, so snapshots are repeated until
        // the wanted colour appears. The outcome of the wait is not used: after 20 seconds the
        // last colour seen is returned and the caller's comparison reports it.
        pump_until(
            [&] {
                const auto png = folder_.path() / "window.png";
                if (!shell_->save_window_snapshot("main", png)) return false;
                GdkPixbuf* pixels = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
                if (!pixels) return false;
                // Rows may be padded, so the step down uses the rowstride and not width times
                // channels. With three channels and a rowstride of 2700, the point (200, 200)
                // starts at byte 200 * 2700 + 200 * 3 = 540600.
                const guchar* p = gdk_pixbuf_get_pixels(pixels) + y * gdk_pixbuf_get_rowstride(pixels) +
                                  x * gdk_pixbuf_get_n_channels(pixels);
                // The margins allow for small shifts in shade. White is "other", since its green
                // and its remaining channel are too high for either colour.
                seen = p[0] > 200 && p[1] < 60 && p[2] < 60   ? "red"
                       : p[2] > 200 && p[0] < 60 && p[1] < 60 ? "blue"
                                                              : "other";
                g_object_unref(pixels);
                return seen == want;
            },
            20s);
        return seen;
    }

    // Members are built in the order they are declared, and the later ones need the earlier: the
    // identity is issued for the hosts, the server takes the identity, and the proxy takes the
    // server's port.
    base::PrivateTempDir folder_ = velk_testing::ok(base::PrivateTempDir::create());
    std::vector<std::string> hosts_{"news.test", "cdn.test", "ads.test"};
    velk_testing::CertificateAuthority authority_;
    velk_testing::PemIdentity identity_ = authority_.issue(hosts_);
    velk_testing::HttpsServer server_{identity_, answer};
    velk_testing::ConnectProxy proxy_{server_.port()};
    std::unique_ptr<GtkShell> shell_;
    std::shared_ptr<platform::shell::Window> window_;
    std::vector<std::shared_ptr<platform::shell::WebTab>> tabs_;
};

TEST_F(ShellGtkWebTab, APageLoadsUnderTheRulesAndOnlyItsOwnWorldReachesTheHandler) {
    Seen seen;
    const auto tab = open(options("web-1", "https://news.test/", seen, good_filter()));
    // The end of the load and the script's message arrive as separate events in no order the test
    // relies on, so both are awaited.
    ASSERT_TRUE(pump_until([&] { return seen.finished > 0 && !seen.messages.empty(); })) << "the page did not load";
    EXPECT_EQ(seen.filter_errors, std::vector<std::string>{});
    EXPECT_EQ(seen.title, "News");
    EXPECT_EQ(tab->url(), "https://news.test/");

    EXPECT_EQ(evaluate(*tab, "getComputedStyle(document.getElementById('ad')).display"), "none");
    EXPECT_EQ(evaluate(*tab, "document.getElementById('plain').complete"), true);
    // The proxy's list shows which hosts were really contacted, which the page itself could not
    // tell for a blocked image.
    const auto hosts = proxy_.hosts();
    EXPECT_NE(std::ranges::find(hosts, "cdn.test"), hosts.end()) << "the control host is asked";
    EXPECT_EQ(std::ranges::find(hosts, "ads.test"), hosts.end()) << "the listed host is never asked";

    // Neither the page's own scripts nor a frame see the handler; a forged origin is dropped.
    EXPECT_EQ(evaluate(*tab, "document.body.dataset.mainSees"), "false");
    // No call bridge, and none of the interface's schemes.
    EXPECT_EQ(evaluate(*tab, "typeof (window.webkit && window.webkit.messageHandlers.ipc)"), "undefined");
    std::optional<base::Result<Json>> fetched;
    // The script catches its own failure, so a refused fetch comes back as an ordinary value and
    // not as an error of the call.
    tab->call_async("try { await fetch('velk://localhost/'); return 'reached'; } catch (e) { return 'refused'; }",
                    Json::object(), "", [&fetched](base::Result<Json> value) { fetched = value; });
    ASSERT_TRUE(pump_until([&] { return fetched.has_value(); }));
    EXPECT_EQ(fetched->value_or(Json()), "refused");
    // The condition is never true, so this always turns the loop for the full second. Messages
    // that should not come cannot be waited for, so they get time to arrive before the list is
    // compared.
    pump_until([] { return false; }, 1s);  // late posts, had any got through
    // The whole list is compared: "main", "frame" or "forged" would each fail it, and so would a
    // second "world".
    EXPECT_EQ(seen.messages, std::vector<std::string>{"world"});

    std::optional<base::Result<Json>> sum;
    // The object's keys become variables of the script, which runs as a function body and so needs
    // its return: 2 + 3 gives 5.
    tab->call_async("return a + b;", Json{{"a", 2}, {"b", 3}}, "velk-test",
                    [&sum](base::Result<Json> value) { sum = value; });
    ASSERT_TRUE(pump_until([&] { return sum.has_value(); }));
    EXPECT_EQ(sum->value_or(Json()), 5);
    // The counterpart to the "false" above: the handler is there, but in its own world.
    EXPECT_EQ(evaluate(*tab, "typeof window.webkit.messageHandlers.velkTest", "velk-test"), "object");
}

TEST_F(ShellGtkWebTab, PagesSpeakTheLanguagesOfTheLocale) {
    // Read when the tabs' context is made, at the first tab.
    const velk_testing::ScopedEnv language("LANGUAGE", "ja_JP.UTF-8:zh_CN");
    Seen seen;
    auto tab = open(options("web-1", "https://news.test/language", seen, std::nullopt));
    ASSERT_TRUE(pump_until([&] { return seen.finished > 0; }));
    EXPECT_EQ(evaluate(*tab, "navigator.language"), "ja-JP");
    // Each locale loses its encoding, turns its underscore into a hyphen and is followed by its
    // bare language: ja_JP.UTF-8 gives ja-JP and ja, zh_CN gives zh-CN and zh. The first has no
    // weight, which means 1, and each later one drops by 0.10.
    EXPECT_EQ(evaluate(*tab, "document.body.textContent"), "ja-JP,ja;q=0.90,zh-CN;q=0.80,zh;q=0.70")
        << "the Accept-Language the server heard";
}

TEST_F(ShellGtkWebTab, NewWindowsMailLinksAndHistoryAreThePagesOwnersToDecide) {
    Seen seen;
    const auto tab = open(options("web-1", "https://news.test/", seen, std::nullopt));
    ASSERT_TRUE(pump_until([&] { return seen.finished > 0; }));
    const auto asked = [&seen](std::string_view url) {
        return std::ranges::find(seen.requests, url, &PageRequest::url) != seen.requests.end();
    };
    // Dereferences the search result unchecked, so call it after `asked` has returned true for the
    // same address. It returns a copy, which stays valid when more requests are added.
    const auto request = [&seen](std::string_view url) {
        return *std::ranges::find(seen.requests, url, &PageRequest::url);
    };

    evaluate(*tab, "document.getElementById('blank').click(); true");
    ASSERT_TRUE(pump_until([&] { return asked("https://cdn.test/new"); }));
    EXPECT_TRUE(request("https://cdn.test/new").new_window);
    EXPECT_FALSE(request("https://cdn.test/new").window) << "a link's window has no size";

    // The closing true gives the script a plain value to return in place of the window object from
    // window.open.
    evaluate(*tab, "window.open('https://cdn.test/pop', 'pop', 'width=400,height=300'); true");
    ASSERT_TRUE(pump_until([&] { return asked("https://cdn.test/pop"); }));
    ASSERT_TRUE(request("https://cdn.test/pop").window);
    EXPECT_EQ(request("https://cdn.test/pop").window->width, 400);
    GtkWindow* popup = nullptr;
    ASSERT_TRUE(pump_until([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
            // The pop-up has no handle in the test, so it is found among the toplevel windows by
            // the label that decide() gave it. Windows without a label yield null and are passed
            // over.
            const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(w->data), "velk-label"));
            if (label && std::string_view(label) == "web-popup-1") popup = GTK_WINDOW(w->data);
        }
        // Frees the list alone; the windows in it still belong to GTK.
        g_list_free(windows);
        return popup != nullptr;
    }));
    EXPECT_STREQ(gtk_window_get_title(popup), "cdn.test");
    // The pop-up loads its address and, once it has a title, wears it.
    EXPECT_TRUE(pump_until([&] { return std::string_view(gtk_window_get_title(popup)) == "/pop"; }));
    // The fixture holds no reference to the pop-up, so TearDown would not close it by name.
    gtk_widget_destroy(GTK_WIDGET(popup));

    evaluate(*tab, "document.getElementById('mail').click(); true");
    ASSERT_TRUE(pump_until([&] { return asked("mailto:me@news.test"); }));
    EXPECT_TRUE(request("mailto:me@news.test").user_gesture) << "asked on the person's behalf";

    // Cleared before the load, so the wait further down cannot be met by the first page.
    seen.finished = 0;
    velk_testing::ok(tab->load("https://news.test/auto-mail"));
    ASSERT_TRUE(pump_until([&] { return asked("mailto:auto@news.test"); }));
    EXPECT_FALSE(request("mailto:auto@news.test").user_gesture) << "the page's own script";
    ASSERT_TRUE(pump_until([&] { return seen.finished > 0; }));
    EXPECT_EQ(tab->url(), "https://news.test/auto-mail") << "the refused address left the page where it was";

    seen.finished = 0;
    // The refused mail address added no history entry, so one step back from auto-mail is the news
    // page and one step forward is auto-mail again.
    velk_testing::ok(tab->go(platform::shell::HistoryMove::back));
    EXPECT_TRUE(pump_until([&] { return seen.finished > 0 && tab->url() == "https://news.test/"; })) << tab->url();
    velk_testing::ok(tab->go(platform::shell::HistoryMove::forward));
    EXPECT_TRUE(pump_until([&] { return tab->url() == "https://news.test/auto-mail"; })) << tab->url();
}

TEST_F(ShellGtkWebTab, RulesThatCannotBeHadLeaveThePageBare) {
    // A regular file where a folder is needed: no store can be made below it, whatever rights the
    // tester has.
    const auto file = folder_.path() / "a-file";
    velk_testing::ok(base::write_file_atomic(file, "not a folder", 0600));
    // The two rows fail at different stages. The first has good rules but nowhere to keep them;
    // the second has a usable folder, but its pattern uses the counted repeat a{2}, which the
    // engine's rule syntax does not accept.
    const struct {
        const char* name;
        platform::shell::ContentFilter filter;
    } cases[] = {
        {"a file where the store goes", {.store = file / "filters", .id = "test-rules", .rules = std::string(rules)}},
        {"a rule outside the engine's subset",
         {.store = folder_.path() / "broken",
          .id = "broken",
          .rules = R"([{"trigger":{"url-filter":"^https?://a{2}\\.test/"},"action":{"type":"block"}}])"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        Seen seen;
        // Earlier tabs stay open in the fixture, so each round takes a new label: web-1, then
        // web-2.
        const auto tab = open(options("web-" + std::to_string(++n), "https://news.test/", seen, c.filter));
        ASSERT_TRUE(pump_until([&] { return seen.finished > 0; })) << c.name;
        EXPECT_EQ(seen.filter_errors.size(), 1u) << c.name;
        // "block" is the ad's own inline style. In the first row the rules would have turned it
        // into "none", so this shows that a page still loads when its filter fails, without the
        // rules.
        EXPECT_EQ(evaluate(*tab, "getComputedStyle(document.getElementById('ad')).display"), "block") << c.name;
    }
}

TEST_F(ShellGtkWebTab, ARaisedViewLiesAboveTabsMadeAfterIt) {
    // The red square covers 100 to 300 both ways, so the point (200, 200) is its centre, while the
    // tabs fill the window with the page's blue. In the address %23 stands for the hash sign,
    // which would otherwise begin a fragment.
    auto layer = velk_testing::ok(shell_->create_webview(
        *window_, {.label = "layer",
                   .url = "data:text/html,<body style='margin:0;background:%23ff0000'></body>",
                   .bounds = {100, 100, 200, 200}}));
    Seen seen;
    open(options("web-1", "https://news.test/", seen, std::nullopt));
    ASSERT_TRUE(pump_until([&] { return seen.finished > 0; }));
    EXPECT_EQ(colour_at(200, 200, "blue"), "blue") << "the newer tab covers the older view";
    velk_testing::ok(layer->raise(false));
    EXPECT_EQ(colour_at(200, 200, "red"), "red");
    velk_testing::ok(layer->raise(true));
    EXPECT_EQ(colour_at(200, 200, "red"), "red") << "the glass lies under the view, not over it";

    // A separate record, since the first tab's count is already above 0 and would end the wait at
    // once.
    Seen later;
    open(options("web-2", "https://news.test/", later, std::nullopt));
    ASSERT_TRUE(pump_until([&] { return later.finished > 0; }));
    // Raising does not pin the view: a newly made tab goes on top, as the first colour check
    // showed, so the raise has to be asked for again.
    velk_testing::ok(layer->raise(false));
    EXPECT_EQ(colour_at(200, 200, "red"), "red") << "raised again above the second tab";
}

}  // namespace
