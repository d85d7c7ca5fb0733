/*
 * Checks the commands that a page sends as plugin:name|action, which are dealt with before the
 * application's router sees them. granted() decides by the command and the label of the calling
 * webview. handle_shell_commands wraps the next handler: it answers or refuses plugin commands
 * itself and passes application commands on. The fixture builds it over a fake shell and window,
 * with a next handler that counts what reaches it and takes nothing.
 */
#include "velk_terminal/startup/shell_plugins.hpp"

#include <gtest/gtest.h>

#include "call_support.hpp"
#include "platform/shell_fake.hpp"

namespace {

namespace plugins = velk_terminal::shell_plugins;
using nlohmann::json;
using nlohmann::ordered_json;
using velk_terminal::router::Answer;

TEST(ShellPlugins, TheGrantCoversTheMainWindowsWebviewsOnly) {
    struct Case {
        std::string command;
        std::string label;
        bool granted;
    };
    // Command and label must both match: start_dragging is granted to main and layer but not to
    // tab-1, and close not even to main. For vault_status false is no refusal, as it is no plugin
    // command and the handler passes it on.
    const std::vector<Case> cases = {
        {"plugin:window|start_dragging", "main", true},
        {"plugin:window|start_dragging", "layer", true},
        {"plugin:window|start_dragging", "tab-1", false},
        {"plugin:window|close", "main", false},
        {"plugin:window|set_title", "main", false},
        {"plugin:notification|notify", "main", false},
        {"plugin:global-shortcut|register", "main", false},
        {"plugin:http|fetch", "main", true},
        {"plugin:updater|check", "main", true},
        {"plugin:window|set_focus", "main", true},
        {"plugin:clipboard-manager|write_text", "main", true},
        {"plugin:clipboard-manager|read_text", "tab-1", false},
        {"vault_status", "main", false},
    };
    for (const auto& c : cases) EXPECT_EQ(plugins::granted(c.command, c.label), c.granted) << c.command << " " << c.label;
}

class ShellPluginCalls : public ::testing::Test {
protected:
    // Only for commands that the handler takes itself: true means that an answer will come, and
    // wait() collects it.
    Answer call(std::string command, json args = json::object(), std::string label = "main") {
        auto pending = velk_testing::make_call(std::move(command), std::move(args), std::move(label));
        EXPECT_TRUE(handler_(pending.call));
        return pending.wait();
    }

    platform::shell::FakeShell shell_;
    std::shared_ptr<platform::shell::FakeWindow> window_ = std::make_shared<platform::shell::FakeWindow>("main");
    int passed_on_ = 0;
    // Stays the last member: members are initialised in order, and this one binds the shell and
    // reaches the window and the counter through `this`.
    velk_terminal::router::CallHandler handler_ = plugins::handle_shell_commands(
        {shell_, [this] { return window_; }, "1.2.3"}, [this](velk_terminal::router::Call&) {
            ++passed_on_;
            return false;
        });
};

TEST_F(ShellPluginCalls, GrantedCommandsAreCarriedOutOrAnsweredPlainly) {
    EXPECT_EQ(call("plugin:app|version"), Answer(ordered_json("1.2.3")));
    EXPECT_EQ(call("plugin:event|emit", {{"event", "tabs"}, {"payload", {{"n", 1}}}}), Answer(nullptr));
    ASSERT_EQ(shell_.emitted().size(), 1u);
    EXPECT_EQ(shell_.emitted()[0].event, "tabs");
    EXPECT_EQ(shell_.emitted()[0].label, std::nullopt);
    EXPECT_EQ(call("plugin:window|set_focus"), Answer(nullptr));
    EXPECT_EQ(window_->focuses(), 1);
    // maximize passes the grant but is not carried out here, so its error differs from the "not
    // allowed" of a command outside the grant.
    EXPECT_EQ(call("plugin:window|maximize"),
              Answer(std::unexpected("plugin:window|maximize is not available in this shell")));
    EXPECT_EQ(call("plugin:window|close"), Answer(std::unexpected("plugin:window|close not allowed")));
    EXPECT_EQ(call("plugin:app|version", json::object(), "tab-1"),
              Answer(std::unexpected("plugin:app|version not allowed")));
    // A refusal counts as handled too; none of these calls may fall through to the router.
    EXPECT_EQ(passed_on_, 0);
}

TEST_F(ShellPluginCalls, DialogsAnswerThePickedPaths) {
    // Answers within the call: two paths for an open dialog, and for a save dialog the empty list
    // that stands for nothing picked.
    shell_.dialog_answer = [](const platform::shell::DialogOptions& options, platform::shell::DialogDone done) {
        if (options.kind == platform::shell::DialogKind::open_files) {
            done({"/tmp/a.txt", "/tmp/b.txt"});
        } else {
            done({});
        }
    };
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", true}}}}),
              Answer(ordered_json::array({"/tmp/a.txt", "/tmp/b.txt"})));
    // Nothing picked is answered with null, neither an error nor an empty array.
    EXPECT_EQ(call("plugin:dialog|save", {{"options", json::object()}}), Answer(nullptr));
}

TEST_F(ShellPluginCalls, DialogsOfferThePagesFilters) {
    std::vector<platform::shell::FileFilter> offered;
    shell_.dialog_answer = [&](const platform::shell::DialogOptions& options, platform::shell::DialogDone done) {
        offered = options.filters;
        done({"/tmp/export.csv"});
    };
    // Two of the four entries survive: "odd" has no extensions and "csv" is not an object. Within
    // the last one the 7 is dropped, and the remaining extensions become patterns such as "*.txt".
    const json filters = json::parse(R"([{"name": "CSV", "extensions": ["csv"]}, {"name": "odd"}, "csv",
                                         {"name": "Text", "extensions": ["txt", 7, "md"]}])");
    // Without "multiple" the answer is the bare path, not an array of one.
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"filters", filters}}}}), Answer(ordered_json("/tmp/export.csv")));
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[0].name, "CSV");
    EXPECT_EQ(offered[0].patterns, (std::vector<std::string>{"*.csv"}));
    EXPECT_EQ(offered[1].patterns, (std::vector<std::string>{"*.txt", "*.md"}));
}

TEST_F(ShellPluginCalls, TheClipboardIsWrittenAndReadBack) {
    // Before anything is written the clipboard reads as null, not as an empty string.
    EXPECT_EQ(call("plugin:clipboard-manager|read_text"), Answer(nullptr));
    // The quotes in the text would show up any JSON escaping that reached the clipboard.
    EXPECT_EQ(call("plugin:clipboard-manager|write_text", {{"text", "s3cret \"x\""}}), Answer(nullptr));
    EXPECT_EQ(shell_.clipboard, "s3cret \"x\"");
    EXPECT_EQ(call("plugin:clipboard-manager|read_text"), Answer(ordered_json("s3cret \"x\"")));
}

TEST_F(ShellPluginCalls, ApplicationCommandsGoOnToTheRouter) {
    // Made without the call() helper, which expects the call to be taken and waits for an answer;
    // here the next handler's false must come back unchanged.
    auto pending = velk_testing::make_call("vault_status", json::object());
    EXPECT_FALSE(handler_(pending.call));
    EXPECT_EQ(passed_on_, 1);
}

}  // namespace
