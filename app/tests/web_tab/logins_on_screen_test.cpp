// Logins filled into real tabs on a desktop shell under Xvfb: only shown,
// editable fields, through the page's own listeners, whatever the page did
// to the value setter.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/process.hpp"
#include "command_harness.hpp"
#include "platform/interface_assets.hpp"
#include "platform/shell_gtk.hpp"
#include "vault_logins.hpp"
#include "velk_terminal/web_tab/manager.hpp"
#include "velk_testing/connect_proxy.hpp"
#include "velk_testing/desktop_servers.hpp"
#include "velk_testing/https_server.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace manager = velk_terminal::web_tab::manager;
using platform::shell::Json;

constexpr std::string_view title = "VelkLoginsProbe";
constexpr int area_x = 0;
constexpr int area_y = 40;

// The page's own script notes every input and change event it hears.
constexpr std::string_view heard = R"(<script>
window.heard = [];
document.addEventListener("input", (e) => heard.push("input:" + e.target.id));
document.addEventListener("change", (e) => heard.push("change:" + e.target.id));
</script>)";

std::string form(std::string_view user_id,
                 std::string_view password_attrs = R"(style="display:block;width:200px;height:24px")") {
    return fmt::format(R"(<form onsubmit="event.preventDefault(); window.sent = true">
<input id="{}" type="text" style="display:block;width:200px;height:24px">
<input id="pw" type="password" {}>
<button type="submit">Sign in</button></form>)",
                       user_id, password_attrs);
}

std::string page(std::string_view body) {
    return fmt::format("<!doctype html><html><head><title>Sign in</title>{}</head><body style=\"margin:0\">{}</body></html>",
                       heard, body);
}

// The page's own setter keeps nothing: a fill that went through it would leave the field empty.
constexpr std::string_view setter_override = R"(<script>
const native = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value");
window.setterCalls = 0;
Object.defineProperty(HTMLInputElement.prototype, "value", {
  get() { return native.get.call(this); },
  set(v) { window.setterCalls++; },
  configurable: true,
});
</script>)";

// A form at the top left of a frame at the top left of the page, its fields
// 24 pixels high, so a click can find them without asking the frame.
constexpr std::string_view framed =
    R"(<iframe src="/inner" style="position:absolute;left:0;top:0;width:400px;height:200px;border:0"></iframe>)";
constexpr std::string_view inner = R"(<!doctype html><body style="margin:0">
<form onsubmit="event.preventDefault(); parent.frameSent = true">
<input id="user" type="text" style="display:block;width:200px;height:24px;margin:0;border:0;padding:0">
<input id="pw" type="password" style="display:block;width:200px;height:24px;margin:0;border:0;padding:0">
<button type="submit">Sign in</button></form></body>)";

velk_testing::HttpsReply answer(const velk_testing::HttpsRequest& asked) {
    const auto html = [](std::string body) {
        return velk_testing::HttpsReply{.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = std::move(body)};
    };
    // A plain-http request through the proxy names its page in full.
    velk_testing::HttpsRequest request = asked;
    if (request.target.starts_with("http://")) request.target.erase(0, request.target.find('/', 7));
    if (request.target == "/framed") return html(page(framed));
    if (request.target == "/inner") return html(std::string(inner));
    if (request.target == "/form") return html(page(form("user")));
    if (request.target == "/hidden") return html(page(form("user", R"(style="display:none")")));
    if (request.target == "/disabled") return html(page(form("user", R"(disabled style="display:block;width:200px;height:24px")")));
    if (request.target == "/hidden-then-shown")
        return html(page(R"(<input id="old" type="password" style="display:none">)" + form("user")));
    if (request.target == "/setter") return html(page(std::string(setter_override) + form("user")));
    if (request.target == "/no-field") return html(page("<p>nothing to sign in to</p>"));
    if (request.target == "/forged")
        return html(page(form("user") + R"(<script>
document.getElementById("user").value = "mallory";
document.getElementById("pw").value = "forged";
document.querySelector("form").dispatchEvent(new Event("submit", {cancelable: true}));
document.querySelector("button").dispatchEvent(new MouseEvent("click", {bubbles: true}));
</script>)"));
    return {.status = 404, .headers = {}, .body = {}};
}

template <class Done>
bool wait_for(Done done) {
    for (int i = 0; i < 1200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class DesktopLoginsOnScreen : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = velk_testing::VirtualDisplay::start();
        if (!display_) GTEST_SKIP() << "needs Xvfb";
        ::setenv("DISPLAY", display_->display.c_str(), 1);
        shell_ = velk_testing::ok(platform::shell::GtkShell::start(platform::interface_assets()));
        shell_->trust_for_web_tabs({.proxy = proxy_.url(), .certificate = identity_.certificate, .hosts = hosts_});
    }

    // Runs `steps` off the GUI thread with one tab open on `first`, then ends the loop.
    void on_screen(const std::string& first, const std::function<void(velk_testing::CommandHarness&)>& steps) {
        std::jthread worker;
        const int code = shell_->run([&](platform::shell::RunEvent event) {
            if (event != platform::shell::RunEvent::ready) return;
            window_ = velk_testing::ok(
                shell_->create_window({.label = "main", .title = std::string(title), .width = 760, .height = 560}));
            worker = std::jthread([&] {
                tabs_ = std::make_shared<manager::Manager>(manager::Services{
                    .shell = *shell_,
                    .main_window = [this] { return window_; },
                    .data_folder = folder_.path(),
                    .user_agent = {},
                    .open_in_system = [](const std::string&) {},
                    .spawn = [this](std::function<void()> work) { runtime_.spawn(std::move(work)); },
                    .vault = logins_.vault});
                velk_testing::CommandHarness harness;
                velk_testing::ok(manager::register_desktop_commands(harness.router, tabs_));
                EXPECT_EQ(harness.value("web_new_tab", {{"x", area_x}, {"y", area_y}, {"width", 760}, {"height", 520}, {"url", first}}), 1);
                if (loaded(harness, first)) steps(harness);
                tabs_.reset();
                shell_->quit(0);
            });
        });
        EXPECT_EQ(code, 0);
    }

    bool loaded(velk_testing::CommandHarness& harness, const std::string& url) {
        const bool done = wait_for([&] {
            const auto list = harness.value("web_tabs");
            return list["tabs"].size() == 1 && list["tabs"][0]["url"] == url && !list["tabs"][0]["loading"].get<bool>();
        });
        EXPECT_TRUE(done) << harness.value("web_tabs").dump();
        return done;
    }

    void go(velk_testing::CommandHarness& harness, const std::string& url) {
        harness.value("web_load", {{"id", 1}, {"url", url}});
        ASSERT_TRUE(loaded(harness, url));
        // The list can say so before the new document is there.
        ASSERT_TRUE(wait_for([&] { return evaluate("location.href") == url && evaluate("document.readyState") == "complete"; }));
    }

    // A click on the field and keys from the X server, so the page sees
    // trusted events as from a person.
    void type_into(std::string_view field, std::string_view text, bool enter = false) {
        const auto at = evaluate(fmt::format(
            "(() => {{ const r = document.getElementById('{}').getBoundingClientRect(); "
            "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; }})()",
            field));
        ASSERT_TRUE(at.is_array()) << at.dump();
        type_at(at[0].get<int>(), at[1].get<int>(), text, enter);
    }

    // At a point of the page.
    void type_at(int x, int y, std::string_view text, bool enter = false) {
        const auto window = base::process::run({.program = "/usr/bin/xdotool",
                                                .args = {"search", "--name", std::string(title)},
                                                .time_limit = 30s});
        ASSERT_TRUE(window && window->success());
        const std::string id = window->stdout_data.substr(0, window->stdout_data.find('\n'));
        // "type" takes every word after it, so Enter is pressed on its own.
        std::vector<std::string> args{"mousemove", "--window", id, std::to_string(area_x + x),
                                      std::to_string(area_y + y), "click", "1",
                                      "type", "--delay", "20", std::string(text)};
        const auto typed = base::process::run({.program = "/usr/bin/xdotool", .args = args, .time_limit = 60s});
        ASSERT_TRUE(typed && typed->success());
        if (!enter) return;
        const auto pressed = base::process::run({.program = "/usr/bin/xdotool", .args = {"key", "Return"}, .time_limit = 30s});
        ASSERT_TRUE(pressed && pressed->success());
    }

    // In the page's own world, or in `world`.
    Json evaluate(std::string script, std::string world = {}) {
        std::promise<base::Result<Json>> result;
        auto answered = result.get_future();
        tabs_->active_view()->evaluate(std::move(script), std::move(world),
                                       [&result](base::Result<Json> value) { result.set_value(std::move(value)); });
        if (answered.wait_for(60s) != std::future_status::ready) return "no answer";
        auto value = answered.get();
        return value ? *value : Json(value.error().message);
    }

    std::optional<velk_testing::VirtualDisplay> display_;
    base::PrivateTempDir folder_ = velk_testing::ok(base::PrivateTempDir::create());
    std::vector<std::string> hosts_{"login.test"};
    velk_testing::CertificateAuthority authority_;
    velk_testing::PemIdentity identity_ = authority_.issue(hosts_);
    velk_testing::HttpsServer server_{identity_, answer};
    velk_testing::HttpsServer plain_{answer};
    velk_testing::ConnectProxy proxy_{server_.port(), plain_.port()};
    base::Runtime runtime_{2};
    velk_terminal::testing::VaultLogins logins_;
    std::unique_ptr<platform::shell::GtkShell> shell_;
    std::shared_ptr<platform::shell::Window> window_;
    std::shared_ptr<manager::Manager> tabs_;
};

TEST_F(DesktopLoginsOnScreen, AFillReachesOnlyShownFieldsThroughThePagesOwnListeners) {
    logins_.add("Login test", "ada", "https://login.test", "pa55-w0rd");
    struct Case {
        std::string path;
        std::string state;
        Json values;  // the user name and password fields after the fill
    };
    const std::vector<Case> cases{
        {"/form", "filled", {"ada", "pa55-w0rd"}},
        {"/setter", "filled", {"ada", "pa55-w0rd"}},
        {"/hidden-then-shown", "filled", {"ada", "pa55-w0rd"}},
        {"/hidden", "no-field", {"", ""}},
        {"/disabled", "no-field", {"", ""}},
    };
    on_screen("https://login.test/no-field", [&](velk_testing::CommandHarness& harness) {
        EXPECT_EQ(harness.value("web_fill"), (nlohmann::ordered_json{{"state", "no-field"}}));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            go(harness, "https://login.test" + c.path);
            EXPECT_EQ(harness.value("web_fill")["state"], c.state);
            EXPECT_EQ(evaluate("[document.getElementById('user').value, document.getElementById('pw').value]"), c.values);
            if (c.state == "filled") {
                EXPECT_EQ(evaluate("heard"), (Json{"input:user", "change:user", "input:pw", "change:pw"}));
                EXPECT_EQ(evaluate("window.setterCalls || 0"), 0) << "the page's setter was not the one used";
            }
        }
    });
}

TEST_F(DesktopLoginsOnScreen, ASignInTypedIntoARealTabIsCaughtAndKeptWhileAForgedOneIsNot) {
    if (!std::filesystem::exists("/usr/bin/xdotool")) GTEST_SKIP() << "needs xdotool";
    on_screen("https://login.test/no-field", [&](velk_testing::CommandHarness& harness) {
        go(harness, "https://login.test/forged");
        ASSERT_EQ(evaluate("document.getElementById('pw').value"), "forged");
        EXPECT_EQ(harness.value("web_keep_login"), (nlohmann::ordered_json{{"state", "gone"}}));

        go(harness, "https://login.test/form");
        harness.value("web_show", {{"x", area_x}, {"y", area_y}, {"width", 760}, {"height", 520}});
        ASSERT_EQ(evaluate("typeof window.webkit.messageHandlers.velkLogin", "velk-vault"), "object");
        type_into("user", "ada");
        type_into("pw", "typed-pa55", true);
        nlohmann::ordered_json kept;
        ASSERT_TRUE(wait_for([&] {
            kept = harness.value("web_keep_login");
            return kept["state"] != "gone";
        })) << "the typed sign-in was not caught";
        EXPECT_EQ(kept["state"], "kept") << kept.dump();
        const auto found = velk_testing::ok(*logins_.vault->with([](auto& manager) { return manager.list_logins(); }));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].username, "ada");
        const auto login = velk_testing::ok(*logins_.vault->with([&](auto& manager) { return manager.get_login(found[0].id); }));
        EXPECT_EQ(login.password, "typed-pa55");
        EXPECT_EQ(login.urls, std::vector<std::string>{"https://login.test"});
    });
}

// Neither is offered for keeping: a frame gets no catcher, and a plain-http
// page elsewhere than this machine is no page logins are kept or filled on.
TEST_F(DesktopLoginsOnScreen, SignInsInAFrameOrOnAPlainHttpPageElsewhereAreNotCaught) {
    if (!std::filesystem::exists("/usr/bin/xdotool")) GTEST_SKIP() << "needs xdotool";
    on_screen("https://login.test/no-field", [&](velk_testing::CommandHarness& harness) {
        harness.value("web_show", {{"x", area_x}, {"y", area_y}, {"width", 760}, {"height", 520}});
        go(harness, "https://login.test/framed");
        type_at(100, 12, "frame-user");
        type_at(100, 36, "frame-pa55", true);
        ASSERT_TRUE(wait_for([&] { return evaluate("window.frameSent === true") == true; })) << "the frame's form was not sent";

        go(harness, "http://login.test/form");
        type_into("user", "ada");
        type_into("pw", "plain-pa55", true);
        ASSERT_TRUE(wait_for([&] { return evaluate("window.sent === true") == true; })) << "the plain page's form was not sent";
        EXPECT_EQ(harness.error("web_fill"), "Logins are filled only on secure (https) pages.");

        // Whatever the page posted has been handled by now: the next catch on the same loop is.
        go(harness, "https://login.test/form");
        EXPECT_EQ(harness.value("web_keep_login"), (nlohmann::ordered_json{{"state", "gone"}}));
    });
}

}  // namespace
