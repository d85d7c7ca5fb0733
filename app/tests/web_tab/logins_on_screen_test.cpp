// Logins filled into real tabs on a desktop shell under Xvfb: only shown,
// editable fields, through the page's own listeners, whatever the page did
// to the value setter.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tabs_on_screen.hpp"
#include "vault_logins.hpp"

namespace {

using platform::shell::Json;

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

// The listening script sits in the head, so it runs before anything in the body and misses no
// event. It listens on the document, which input and change events reach by bubbling.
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
// With no margins, borders or padding, the user field covers y from 0 to 24 and the password field
// 24 to 48. The frame comes from the same origin as its parent, so it may set frameSent there.
constexpr std::string_view inner = R"(<!doctype html><body style="margin:0">
<form onsubmit="event.preventDefault(); parent.frameSent = true">
<input id="user" type="text" style="display:block;width:200px;height:24px;margin:0;border:0;padding:0">
<input id="pw" type="password" style="display:block;width:200px;height:24px;margin:0;border:0;padding:0">
<button type="submit">Sign in</button></form></body>)";

// One handler serves the whole host, by path alone, for https and plain http alike.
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
    // A hidden password field stands first in the document, so a fill that simply took the first
    // one would miss the visible "pw".
    if (request.target == "/hidden-then-shown")
        return html(page(R"(<input id="old" type="password" style="display:none">)" + form("user")));
    if (request.target == "/setter") return html(page(std::string(setter_override) + form("user")));
    if (request.target == "/no-field") return html(page("<p>nothing to sign in to</p>"));
    // The page fills its own form and dispatches submit and click by script. Such events have
    // isTrusted set to false, which tells them apart from a person's.
    if (request.target == "/forged")
        return html(page(form("user") + R"(<script>
document.getElementById("user").value = "mallory";
document.getElementById("pw").value = "forged";
document.querySelector("form").dispatchEvent(new Event("submit", {cancelable: true}));
document.querySelector("button").dispatchEvent(new MouseEvent("click", {bubbles: true}));
</script>)"));
    return {.status = 404, .headers = {}, .body = {}};
}

class DesktopLoginsOnScreen : public velk_terminal::testing::TabsOnScreen {
protected:
    DesktopLoginsOnScreen() : TabsOnScreen({"login.test"}, answer) {}

    // Hands the manager the fixture's vault, so that the commands and the tests look at the same
    // logins.
    void more_services(velk_terminal::web_tab::manager::Services& services) override { services.vault = logins_.vault; }

    // Loads in the tab with id 1 and waits until the address shows, so the steps after it don't
    // act on the page before. A failed ASSERT here leaves only this helper, not the calling test.
    void go(velk_testing::CommandHarness& harness, const std::string& url) {
        harness.value("web_load", {{"id", 1}, {"url", url}});
        ASSERT_TRUE(showing(url)) << evaluate("location.href").dump();
    }

    velk_terminal::testing::VaultLogins logins_;
};

TEST_F(DesktopLoginsOnScreen, AFillReachesOnlyShownFieldsThroughThePagesOwnListeners) {
    logins_.add("Login test", "ada", "https://login.test", "pa55-w0rd");
    struct Case {
        std::string path;
        std::string state;
        Json values;  // the user name and password fields after the fill
    };
    // The first three pages differ in what stands in the way of the fill, yet end the same. In the
    // last two the password field is hidden or disabled, and then the user name must stay empty
    // too: a form is filled as a whole or not at all.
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
            // Read whatever the state says, so a "no-field" that had still written something would
            // show. On the setter page this goes through the overridden getter, which calls the
            // native one and so reports the real value.
            EXPECT_EQ(evaluate("[document.getElementById('user').value, document.getElementById('pw').value]"), c.values);
            if (c.state == "filled") {
                // One input and one change for each field, the user name first. The exact list
                // also shows that the hidden "old" field was left alone.
                EXPECT_EQ(evaluate("heard"), (Json{"input:user", "change:user", "input:pw", "change:pw"}));
                // Pages without the override have no counter, so undefined is read as 0.
                EXPECT_EQ(evaluate("window.setterCalls || 0"), 0) << "the page's setter was not the one used";
            }
        }
    });
}

TEST_F(DesktopLoginsOnScreen, ASignInTypedIntoARealTabIsCaughtAndKeptWhileAForgedOneIsNot) {
    on_screen("https://login.test/no-field", [&](velk_testing::CommandHarness& harness) {
        go(harness, "https://login.test/forged");
        // Makes sure the page's script has run, since otherwise "gone" below would prove nothing.
        ASSERT_EQ(evaluate("document.getElementById('pw').value"), "forged");
        EXPECT_EQ(harness.value("web_keep_login"), (nlohmann::ordered_json{{"state", "gone"}}));

        go(harness, "https://login.test/form");
        harness.value("web_show", {{"x", area_x}, {"y", area_y}, {"width", 760}, {"height", 520}});
        // The handler is looked up in the vault's own script world. It has to be there before the
        // typing starts, or the sign-in would go by unheard.
        ASSERT_EQ(evaluate("typeof window.webkit.messageHandlers.velkLogin", "velk-vault"), "object");
        type_into("user", "ada");
        type_into("pw", "typed-pa55", true);
        nlohmann::ordered_json kept;
        // The catch travels from the page to the program by way of the loop, so "gone" at first
        // only means that it has not arrived yet.
        ASSERT_TRUE(wait_for([&] {
            kept = harness.value("web_keep_login");
            return kept["state"] != "gone";
        })) << "the typed sign-in was not caught";
        EXPECT_EQ(kept["state"], "kept") << kept.dump();
        // The vault itself is read, so the test doesn't rest on the command's own word that the
        // login was kept.
        const auto found = velk_testing::ok(*logins_.vault->with([](auto& manager) { return manager.list_logins(); }));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].username, "ada");
        const auto login = velk_testing::ok(*logins_.vault->with([&](auto& manager) { return manager.get_login(found[0].id); }));
        EXPECT_EQ(login.password, "typed-pa55");
        // What is kept is the origin: the "/form" of the page's address is dropped.
        EXPECT_EQ(login.urls, std::vector<std::string>{"https://login.test"});
    });
}

// Neither is offered for keeping: a frame gets no catcher, and a plain-http
// page elsewhere than this machine is no page logins are kept or filled on.
TEST_F(DesktopLoginsOnScreen, SignInsInAFrameOrOnAPlainHttpPageElsewhereAreNotCaught) {
    on_screen("https://login.test/no-field", [&](velk_testing::CommandHarness& harness) {
        harness.value("web_show", {{"x", area_x}, {"y", area_y}, {"width", 760}, {"height", 520}});
        go(harness, "https://login.test/framed");
        // The middles of the two 24-pixel rows, 12 and 24 + 12 = 36, with x halfway along the
        // 200-pixel fields.
        type_at(100, 12, "frame-user");
        type_at(100, 36, "frame-pa55", true);
        // Waits for the form to be sent; without this, a missing catch could just mean that no
        // sign-in took place.
        ASSERT_TRUE(wait_for([&] { return evaluate("window.frameSent === true") == true; })) << "the frame's form was not sent";

        // The same host and form as in the test above, with only the scheme changed, so the scheme
        // alone makes the difference.
        go(harness, "http://login.test/form");
        type_into("user", "ada");
        type_into("pw", "plain-pa55", true);
        ASSERT_TRUE(wait_for([&] { return evaluate("window.sent === true") == true; })) << "the plain page's form was not sent";
        EXPECT_EQ(harness.error("web_fill"), "Logins are filled only on secure (https) pages.");

        // Whatever the page posted has been handled by now: the next catch on the same loop is.
        go(harness, "https://login.test/form");
        // Asked on the page where a typed sign-in is caught in the test above, so "gone" here
        // comes from the two sign-ins and not from where the question is put.
        EXPECT_EQ(harness.value("web_keep_login"), (nlohmann::ordered_json{{"state", "gone"}}));
    });
}

}  // namespace
