/*
 * Runs the GTK shell on a real display and checks its pages, events, menus, dialogs, clipboard and
 * file drags; two name conversions are tested first and need no display. The fixture starts a
 * shell with a small embedded page, made of the interface's own script, which installs the bridge,
 * and a test script that a derived fixture can replace. run() blocks the test's thread, so windows
 * are made in its ready callback, handlers record what they see in locals, and the checks mostly
 * follow once the loop has ended. Input from outside comes from xdotool on a separate thread,
 * which leaves the loop free to react to it.
 */
#include "platform/shell_gtk.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "platform/brotli.hpp"
#include "platform/interface_assets.hpp"
#include "velk_testing/support.hpp"

namespace {

using platform::shell::Call;
using platform::shell::GtkShell;
using platform::shell::Json;
using platform::shell::RunEvent;
using platform::shell::WindowEvent;
using platform::shell::WindowEventKind;

// Letters become lower case and the comma goes by its key name. An unknown modifier, a missing key
// or a key with no known name gives an empty string, not half an accelerator.
TEST(GtkAccelerator, MenuAcceleratorsBecomeGtkNames) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"CmdOrCtrl+,", "<Primary>comma"},
        {"CmdOrCtrl+T", "<Primary>t"},
        {"CmdOrCtrl+Shift+L", "<Primary><Shift>l"},
        {"CmdOrCtrl+Shift+Q", "<Primary><Shift>q"},
        {"Alt+F4", "<Alt>F4"},
        {"", ""},
        {"Hyper+T", ""},
        {"CmdOrCtrl+", ""},
        {"CmdOrCtrl+Space", ""},
    };
    for (const auto& [menu, gtk] : cases) EXPECT_EQ(platform::shell::gtk_accelerator(menu), gtk) << menu;
}

// The encoding after the dot and the part after @ are dropped, an underscore becomes a hyphen, and
// C and POSIX disappear. The order stays and a repeated result is kept once: zh_CN.UTF-8 and zh_CN
// both become zh-CN, which appears a single time.
TEST(PageLanguages, LocaleNamesBecomeLanguageTagsOnce) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
        {{"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh", "C"}, {"zh-CN", "zh"}},
        {{"ja_JP.eucJP", "ja_JP", "ja", "en_GB", "en", "C"}, {"ja-JP", "ja", "en-GB", "en"}},
        {{"sr_RS@latin", "sr_RS", "sr@latin", "sr"}, {"sr-RS", "sr"}},
        {{"de", "POSIX"}, {"de"}},
        {{"C.UTF-8", "C"}, {}},
        {{}, {}},
    };
    for (const auto& [names, tags] : cases) {
        EXPECT_EQ(platform::shell::page_languages(names), tags) << fmt::format("{}", fmt::join(names, ":"));
    }
}

// Ends a loop that never finishes on its own, so a broken page fails the test
// instead of hanging it.
class LoopGuard {
public:
    // Create it before run(), which blocks. After 60 seconds it quits the loop with code 99, so a
    // test that expects 0 fails. Destroying the guard asks its thread to stop, which wakes the
    // wait at once, so a quick test does not sit out the minute. It holds a reference, so the
    // shell must outlive it.
    explicit LoopGuard(GtkShell& shell)
        : thread_([&shell, this](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              // The predicate stays false, so the wait ends by time or by a stop request and
              // returns false in both cases. The check on the next line tells the two apart.
              if (!cv_.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; })) {
                  if (!stop.stop_requested()) shell.quit(99);
              }
          }) {}

private:
    // The thread is the last member: it starts after the mutex and the condition variable exist,
    // and is joined before they are destroyed.
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::jthread thread_;
};

class ShellGtk : public ::testing::Test {
protected:
    // assets() is called here and not in a constructor, so a derived fixture's page_script() is
    // the one that goes into the page.
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run";
        shell_ = velk_testing::ok(GtkShell::start(assets()));
    }

    // A test script that calls a command and listens to an event.
    virtual std::string_view page_script() const {
        // The listener is asked for before the first call, so the event that answers "echoed"
        // finds it in place. After the attempt to navigate away, the script waits 500 ms before it
        // reports its address, which gives the navigation time to happen if it were allowed.
        // inlineRan stays undefined when the page's inline script is blocked, and is then reported
        // as false.
        return R"(
            const velk = window.__velk;
            const out = document.getElementById("out");
            velk.listen("pong", (payload) => {
              out.textContent = "event " + JSON.stringify(payload);
              // The interface webview must not leave its origin.
              location.href = "https://example.invalid/";
              setTimeout(() => velk.invoke("got_event", { payload, href: location.href }), 500);
            });
            const media = document.createElement("audio");
            media.src = "stream://localhost/clip.mp3";
            media.load();
            velk.invoke("echo", { a: [1, "ü"] })
              .then((value) => {
                out.textContent = "echoed " + JSON.stringify(value);
                return velk.invoke("echoed", { value, inline: window.inlineRan === true });
              })
              .catch((error) => velk.invoke("failed", { message: String(error) }));
        )";
    }

    // The real interface script (which installs the page bridge) and the test script.
    platform::AssetSet assets() {
        const platform::AssetSet real = platform::interface_assets();
        for (const auto& file : real.files) {
            // The interface's script is served under the one fixed name the test page loads,
            // whatever its own path is. Its bytes are stored compressed already, so it does not go
            // through add(). The set is expected to hold one .js file; a second would land on the
            // same path.
            if (file.path.ends_with(".js")) files_.push_back({"/assets/bridge.js", file.stored, file.plain_size});
        }
        // Module scripts run in document order, so the bridge is installed before test.js uses it.
        // The inline script is there to be blocked.
        add("/index.html",
            "<!doctype html><html><head><meta charset=\"UTF-8\">"
            "<script type=\"module\" src=\"/assets/bridge.js\"></script>"
            "<script type=\"module\" src=\"/assets/test.js\"></script>"
            "<script>window.inlineRan = true</script></head>"
            "<body><h1 id=\"out\">waiting</h1></body></html>");
        add("/assets/test.js", page_script());
        return {files_, {}};
    }

    // Compresses the text, since embedded files are held that way, and records the plain size
    // beside it. The path must outlive the entry; the callers pass literals.
    void add(std::string_view path, std::string_view plain) {
        streams_.push_back(std::make_unique<std::vector<std::uint8_t>>(platform::brotli::compress(plain)));
        files_.push_back({path, *streams_.back(), plain.size()});
    }

    // Each compressed file sits behind a pointer, so growing the outer vector does not move the
    // vectors that entries in files_ were made from. Both lists are declared before shell_ and so
    // are destroyed after it.
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> streams_;
    std::vector<platform::EmbeddedFile> files_;
    std::unique_ptr<GtkShell> shell_;
};

// What the test page did in one run: who called, what it echoed and heard,
// what it asked the stream scheme, and the snapshot taken at the end.
struct PageTrace {
    std::vector<std::pair<std::string, std::string>> callers;
    Json echoed;
    Json event_payload;
    // Empty means the callback never ran; a value that holds an error means the snapshot was tried
    // and failed.
    std::optional<base::Result<void>> snapshot;
    std::vector<platform::shell::StreamRequest> stream_requests;
    std::vector<std::jthread> stream_answers;  // off the GUI thread, joined with the trace
};

// The test page calls echo, then echoed (which sends it an event), then
// got_event (which saves a snapshot and ends the run); failed ends it early.
void answer_test_page(GtkShell& shell, Call call, PageTrace& trace, const std::filesystem::path& png) {
    // Recorded ahead of the branches, so the check on callers also covers the interface script's
    // start-up calls.
    trace.callers.emplace_back(call.label, call.url);
    if (call.command == "echo") {
        call.respond.resolve(call.args);
    } else if (call.command == "echoed") {
        trace.echoed = call.args;
        call.respond.resolve(nullptr);
        EXPECT_FALSE(shell.emit("pong", {{"n", 2}}, "tab")) << "web tabs get no events";
        EXPECT_TRUE(shell.emit("pong", {{"n", 2}}, "main"));
    } else if (call.command == "got_event") {
        trace.event_payload = call.args;
        call.respond.resolve(nullptr);
        // The run ends from within the callback. Quitting right after the request could stop the
        // loop before the snapshot is done.
        shell.save_snapshot("main", png, [&shell, &trace](base::Result<void> saved) {
            trace.snapshot = saved;
            shell.quit(0);
        });
    } else if (call.command == "failed") {
        // The error text goes where the echoed value is expected, so the failed comparison prints
        // it. Exit code 2 fails the run's own check too.
        trace.echoed = call.args;
        shell.quit(2);
    } else {
        // The interface script's own start-up calls.
        call.respond.resolve(nullptr);
    }
}

TEST_F(ShellGtk, PageCallsACommandAndReceivesAnEvent) {
    PageTrace trace;
    // These pointers live outside the ready callback, which returns long before the run is over,
    // and so hold the window and both views to the end.
    std::shared_ptr<platform::shell::Window> window;
    std::shared_ptr<platform::shell::Webview> main;
    std::shared_ptr<platform::shell::Webview> tab;
    const std::filesystem::path png = VELK_BINARY_DIR "/platform/shell_gtk_snapshot.png";

    shell_->set_call_handler([&](Call call) { answer_test_page(*shell_, std::move(call), trace, png); });
    shell_->set_stream_handler([&](platform::shell::StreamRequest request, platform::shell::StreamResponder respond) {
        trace.stream_requests.push_back(std::move(request));
        // The answer comes from a thread of its own. A 404 is enough, because the test looks at
        // the request and plays nothing.
        trace.stream_answers.emplace_back([respond] {
            respond({404, {{"Content-Type", "text/plain"}}, "no such clip"});
        });
    });
    const LoopGuard guard(*shell_);
    const int code = shell_->run([&](RunEvent event) {
        if (event != RunEvent::ready) return;
        window =
            velk_testing::ok(shell_->create_window({.label = "main", .title = "Velk", .width = 800, .height = 600}));
        // Both views load the same address and script, but only this one is marked as the
        // application. The tab's script may try the same calls, and the loop over the callers
        // below shows that none got through.
        main = velk_testing::ok(shell_->create_webview(
            *window, {.label = "main", .url = "velk://localhost/", .bounds = {0, 0, 800, 400}, .application = true}));
        tab = velk_testing::ok(shell_->create_webview(
            *window, {.label = "tab", .url = "velk://localhost/", .bounds = {0, 400, 800, 200}, .application = false}));
    });

    EXPECT_EQ(code, 0);
    // Compared without key order: the page's objects keep the order it wrote them in.
    EXPECT_EQ(nlohmann::json(trace.echoed), (nlohmann::json{{"value", {{"a", {1, "ü"}}}}, {"inline", false}}))
        << "inline scripts are blocked by the policy";
    // The script has set location.href to another site by now, so an unchanged address shows the
    // navigation was stopped.
    EXPECT_EQ(nlohmann::json(trace.event_payload),
              (nlohmann::json{{"payload", {{"n", 2}}}, {"href", "velk://localhost/"}}));
    for (const auto& [label, url] : trace.callers) {
        EXPECT_EQ(label, "main");
        EXPECT_EQ(url, "velk://localhost/");
    }
    ASSERT_FALSE(trace.stream_requests.empty()) << "the media element asked the stream scheme";
    EXPECT_EQ(trace.stream_requests.front().uri, "stream://localhost/clip.mp3");
    EXPECT_EQ(trace.stream_requests.front().label, "main");
    ASSERT_TRUE(trace.snapshot.has_value());
    EXPECT_TRUE(*trace.snapshot) << trace.snapshot->error().message;
    EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

TEST_F(ShellGtk, CloseCanBePreventedAndTheLastCloseEndsTheLoop) {
    std::vector<std::pair<WindowEventKind, std::string>> events;
    int close_requests = 0;
    shell_->set_window_event_handler([&](WindowEvent& event) {
        // Moves and resizes depend on the display and its timing, so they stay out of the exact
        // comparison below.
        if (event.kind == WindowEventKind::moved || event.kind == WindowEventKind::resized) return;
        events.emplace_back(event.kind, event.label);
        // True for the first request and false for the second: the comparison is made after the
        // count goes up.
        if (event.kind == WindowEventKind::close_requested) event.prevent_close = ++close_requests == 1;
    });
    std::shared_ptr<platform::shell::Window> window;
    std::vector<RunEvent> run_events;
    const LoopGuard guard(*shell_);
    const int code = shell_->run([&](RunEvent event) {
        run_events.push_back(event);
        if (event != RunEvent::ready) return;
        window = velk_testing::ok(shell_->create_window({.label = "main", .title = "Velk"}));
        // The first close is prevented, so the window is still there to receive the second, which
        // destroys it. Nothing calls quit(): the loop ends with code 0 because its last window is
        // gone.
        ASSERT_TRUE(window->close());
        ASSERT_TRUE(window->close());
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(run_events, (std::vector{RunEvent::ready, RunEvent::exit}));
    const std::vector<std::pair<WindowEventKind, std::string>> expected{
        {WindowEventKind::close_requested, "main"},
        {WindowEventKind::close_requested, "main"},
        {WindowEventKind::destroyed, "main"},
    };
    EXPECT_EQ(events, expected);
}

// A key press on the window reaches the menu handler through the accelerator.
TEST_F(ShellGtk, MenuAcceleratorDeliversItsItem) {
    const std::filesystem::path xdotool = "/usr/bin/xdotool";
    if (!std::filesystem::exists(xdotool)) SKIP_WITHOUT_SETUP("needs xdotool");
    // A press may land more than once before the loop ends, so the test asks that every entry is
    // right, not that there is exactly one.
    std::vector<std::string> chosen;
    shell_->set_menu_handler([&](const std::string& id) {
        chosen.push_back(id);
        shell_->quit(0);
    });
    // The menu has a second item with its own accelerator, so a press delivered to the wrong item
    // would show.
    const platform::shell::Menu menu{{
        {"View",
         {{platform::shell::MenuRole::item, "new_velk_tab", "New Tab", "CmdOrCtrl+T"},
          {platform::shell::MenuRole::separator, "", "", ""},
          {platform::shell::MenuRole::item, "sidebar", "Sidebar", "CmdOrCtrl+Shift+L"}}},
    }};
    std::shared_ptr<platform::shell::Window> window;
    std::jthread presser;
    const LoopGuard guard(*shell_);
    shell_->run([&](RunEvent event) {
        if (event != RunEvent::ready) return;
        ASSERT_TRUE(shell_->set_menu(menu));
        window = velk_testing::ok(shell_->create_window({.label = "main", .title = "VelkMenuProbe"}));
        // Pressed until it lands: the first press can come before the window takes focus.
        presser = std::jthread([xdotool](std::stop_token stop) {
            // At most 20 tries, 250 ms apart, each xdotool run limited to 10 seconds. A stop
            // request is noticed between tries, not during one.
            for (int attempt = 0; attempt < 20 && !stop.stop_requested(); ++attempt) {
                (void)base::process::run({.program = xdotool,
                                          .args = {"search", "--sync", "--name", "VelkMenuProbe", "windowfocus",
                                                   "--sync", "key", "ctrl+shift+l"},
                                          .time_limit = std::chrono::seconds(10)});
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
    });
    // The item has arrived or the guard has given up, so further presses are pointless. The thread
    // itself is joined when it goes out of scope.
    presser.request_stop();
    ASSERT_FALSE(chosen.empty());
    for (const std::string& id : chosen) EXPECT_EQ(id, "sidebar");
}

// The open dialog answers the file the person picks (typed into its location field).
TEST_F(ShellGtk, OpenDialogAnswersThePickedFile) {
    const std::filesystem::path xdotool = "/usr/bin/xdotool";
    if (!std::filesystem::exists(xdotool)) SKIP_WITHOUT_SETUP("needs xdotool");
    const base::PrivateTempDir dir = velk_testing::ok(base::PrivateTempDir::create());
    const auto picked = dir.path() / "notes.txt";
    ASSERT_TRUE(base::write_file_atomic(picked, "hello"));

    std::optional<std::vector<std::filesystem::path>> answer;
    // Set on the GUI thread and read by the typing thread, hence atomic. The answer itself needs
    // no such care, as it is read after run() returns. It is declared before the thread that
    // refers to it, so that thread is joined first.
    std::atomic<bool> answered = false;
    std::jthread typist;
    const LoopGuard guard(*shell_);
    shell_->run([&](RunEvent event) {
        if (event != RunEvent::ready) return;
        // The dialog answers later through the callback, so this call returns and the typing
        // thread can be started after it.
        shell_->show_dialog({.kind = platform::shell::DialogKind::open_file,
                             .title = "VelkPickProbe",
                             .start_folder = dir.path(),
                             .suggested_name = {},
                             .filters = {}},
                            [&](std::vector<std::filesystem::path> paths) {
                                answer = std::move(paths);
                                answered = true;
                                shell_->quit(0);
                            });
        // On a loaded machine keys can reach the dialog before its location
        // field opens: the typing is tried again until the dialog answers.
        typist = std::jthread([xdotool, path = picked.string(), &answered] {
            // Ctrl+L opens the location field, and Ctrl+A selects what an earlier try may have
            // left there, so the path replaces that text instead of being added to it. Return is
            // sent by a second xdotool run.
            for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
                (void)base::process::run({.program = xdotool,
                                          .args = {"search", "--sync", "--name", "VelkPickProbe", "windowfocus",
                                                   "--sync", "key", "ctrl+l", "sleep", "0.5", "key", "ctrl+a", "type",
                                                   "--delay", "5", path},
                                          .time_limit = std::chrono::seconds(20)});
                (void)base::process::run(
                    {.program = xdotool,
                     .args = {"search", "--name", "VelkPickProbe", "windowfocus", "sleep", "0.5", "key", "Return"},
                     .time_limit = std::chrono::seconds(20)});
                // Gives the dialog up to 3 seconds, 30 steps of 100 ms, before the next try, and
                // stops as soon as it answers.
                for (int wait = 0; wait < 30 && !answered; ++wait)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    });
    // Still empty if the guard ended the run, so a dialog that never answered fails here and
    // *answer is not read.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (std::vector<std::filesystem::path>{picked}));
}

// What one write leaves is what the next read gets, whole (a secret copied
// from the vault is cleared later only if it is still there).
TEST_F(ShellGtk, ClipboardGivesBackWhatWasWritten) {
    // Spaces, bytes outside ASCII, quotes and a line break are all included, so trimming, escaping
    // or a wrong encoding would show.
    const std::string text = "hunter2 \xE5\xAF\x86\xE7\xA0\x81 \"quoted\"\nline";
    // The outer optional tells whether the callback ran, the inner one whether it was given any
    // text. A single optional could not separate a lost callback from an empty answer.
    std::optional<std::optional<std::string>> read;
    const LoopGuard guard(*shell_);
    shell_->run([&](RunEvent event) {
        if (event != RunEvent::ready) return;
        ASSERT_TRUE(shell_->write_clipboard(text));
        // The text may arrive after this call returns, so the run is ended by the callback and not
        // here.
        shell_->read_clipboard([&](std::optional<std::string> now) {
            read = std::move(now);
            shell_->quit(0);
        });
    });
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, text);
}

TEST_F(ShellGtk, MonitorsAreLogicalWithAPrimary) {
    const auto monitors = shell_->monitors();
    ASSERT_FALSE(monitors.empty());
    // The member itself serves as the predicate; exactly one monitor may be the primary one.
    EXPECT_EQ(std::ranges::count_if(monitors, &platform::shell::Monitor::primary), 1);
    for (const auto& monitor : monitors) {
        EXPECT_GT(monitor.bounds.width, 0);
        EXPECT_GE(monitor.scale_factor, 1);
    }
}

// A page that reports the platform it was told of, and the policy's hold on inline code.
class ShellGtkPlatform : public ShellGtk {
protected:
    // A missing mark is reported as null, so the comparison fails clearly instead of the script
    // throwing and the run waiting for the guard. The test page's own head begins with a charset
    // tag, so "first" can be true only if the shell puts its mark ahead of that.
    std::string_view page_script() const override {
        return R"(
            const mark = document.querySelector('meta[name="velk-platform"]');
            window.__velk.invoke("told", { platform: mark ? mark.content : null, first: document.head.firstElementChild === mark });
        )";
    }
};

TEST_F(ShellGtkPlatform, TheApplicationPageIsToldItsPlatform) {
    Json told;
    shell_->set_call_handler([&](Call call) {
        // The interface script makes start-up calls of its own, so other commands are expected
        // here. Control goes on after quit(), and "told" is answered like the rest.
        if (call.command == "told") {
            told = call.args;
            shell_->quit(0);
        }
        call.respond.resolve(nullptr);
    });
    std::shared_ptr<platform::shell::Window> window;
    std::shared_ptr<platform::shell::Webview> main;
    const LoopGuard guard(*shell_);
    const int code = shell_->run([&](RunEvent event) {
        if (event != RunEvent::ready) return;
        window =
            velk_testing::ok(shell_->create_window({.label = "main", .title = "Velk", .width = 400, .height = 300}));
        main = velk_testing::ok(shell_->create_webview(
            *window, {.label = "main", .url = "velk://localhost/", .bounds = {0, 0, 400, 300}, .application = true}));
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(nlohmann::json(told), (nlohmann::json{{"platform", "linux"}, {"first", true}}));
}

struct Seen {
    std::string label;  // the page's webview
    std::string event;
    Json payload;
    // Where the page was when it reported; a drop that made the view open the dropped file would
    // show here.
    std::string href;
};

// Two application pages that report every drag and focus event the shell
// sends them.
class ShellGtkDesktop : public ShellGtk {
protected:
    // The tool is looked for first, so nothing is started when it is missing. The base SetUp can
    // still skip the test for want of a display.
    void SetUp() override {
        if (!std::filesystem::exists(xdotool)) SKIP_WITHOUT_SETUP("needs xdotool");
        ShellGtk::SetUp();
    }

    std::string_view page_script() const override {
        // "ready" is sent once all the listeners are registered, so no event of the test can come
        // too early. A missing payload is sent as null because JSON leaves out undefined fields.
        // Cancelling "dragover" is what permits a drop on the document; without it the browser
        // would not fire "drop".
        return R"(
            const velk = window.__velk;
            const seen = (event, payload) => velk.invoke("seen", { event, payload: payload ?? null, href: location.href });
            // What WebKit itself hands the page, as "dom-drop".
            document.addEventListener("dragover", (event) => event.preventDefault());
            document.addEventListener("drop", (event) => {
              event.preventDefault();
              seen("dom-drop", event.dataTransfer.getData("text/uri-list"));
            });
            const names = ["drag-enter", "drag-over", "drag-leave", "drag-drop", "window-focus-changed", "done"];
            Promise.all(names.map((event) => velk.listen(event, (payload) => seen(event, payload))))
              .then(() => velk.invoke("ready"));
        )";
    }

    // Runs the shell with its main window at the screen's top left, 800 x 600,
    // its left half the "main" webview and its right half the "layer" webview.
    // `on_ready` runs on the GUI thread once both pages listen; the run ends
    // when both have been sent "done".
    std::vector<Seen> run_pages(const std::function<void()>& on_ready) {
        std::vector<Seen> seen;
        int ready = 0;
        int done = 0;
        shell_->set_call_handler([&](Call call) {
            // Both pages send "ready", and the second one starts the test's action. on_ready runs
            // on the GUI thread, so slow work has to move to another thread or the pages could not
            // report anything.
            if (call.command == "ready" && ++ready == 2) on_ready();
            if (call.command == "seen") {
                seen.push_back({call.label, call.args["event"], call.args["payload"], call.args["href"]});
                // "done" is emitted after everything else, so a page's report of it closes that
                // page's list. The run waits for both pages.
                if (seen.back().event == "done" && ++done == 2) shell_->quit(0);
            }
            call.respond.resolve(nullptr);
        });
        std::shared_ptr<platform::shell::Window> window;
        std::vector<std::shared_ptr<platform::shell::Webview>> views;
        const LoopGuard guard(*shell_);
        const int code = shell_->run([&](RunEvent event) {
            if (event != RunEvent::ready) return;
            // At the screen's corner, a point on the screen has the same coordinates inside the
            // "main" view. The drag test depends on that when it checks the drop position.
            window = velk_testing::ok(shell_->create_window(
                {.label = "main", .title = "VelkDropTarget", .width = 800, .height = 600, .position = {{0, 0}}}));
            for (const auto& [label, left] : {std::pair{"main", 0}, std::pair{"layer", 400}}) {
                views.push_back(velk_testing::ok(shell_->create_webview(*window, {.label = label,
                                                                                  .url = "velk://localhost/",
                                                                                  .bounds = {double(left), 0, 400, 600},
                                                                                  .application = true})));
            }
        });
        EXPECT_EQ(code, 0) << "the pages were not all sent \"done\"";
        return seen;
    }

    static bool xdotool_runs(std::vector<std::string> args) {
        // False both when xdotool could not be run to its end and when it ran and reported
        // failure.
        const auto done = base::process::run({.program = std::filesystem::path(xdotool),
                                              .args = std::move(args),
                                              .time_limit = std::chrono::seconds(30)});
        return done && done->success();
    }

    static constexpr std::string_view xdotool = "/usr/bin/xdotool";
};

using Point = std::pair<int, int>;

// A window of the test in the part of the screen the shell's window leaves
// free, acting as the file manager: its whole area offers `uris` for dragging.
class DragSource {
public:
    // The window is 200 by 200 around this point, so it covers x from 1000 to 1200, clear of the
    // shell's window, which ends at 800. The screen has to be at least that wide.
    static constexpr Point centre{1100, 200};

    // Makes GTK calls, so it has to run on the GUI thread. The strings are copied into uris_, and
    // the caller's vector may go away afterwards.
    DragSource(const std::vector<std::string>& uris, GdkDragAction actions) : uris_(to_strv(uris)) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "VelkDragSource");
        gtk_window_move(GTK_WINDOW(window_), centre.first - 100, centre.second - 100);
        gtk_window_set_default_size(GTK_WINDOW(window_), 200, 200);
        GtkWidget* area = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(window_), area);
        GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
        gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, actions);
        // The handler gets a bare pointer to the list in uris_, which therefore has to live as
        // long as the widget. The plus sign turns the lambda into a plain function pointer, the
        // form G_CALLBACK can cast.
        g_signal_connect(
            area, "drag-data-get",
            G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer list) {
                gtk_selection_data_set_uris(data, static_cast<gchar**>(list));
            }),
            uris_.get());
        // The target's choice is read at the end of the drag, when it is settled; until then
        // taken_as_ keeps its zero value.
        g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer taken) {
                             *static_cast<GdkDragAction*>(taken) = gdk_drag_context_get_selected_action(context);
                         }),
                         &taken_as_);
        gtk_widget_show_all(window_);
    }
    // The signal handler holds the address of taken_as_, so a copy would not receive its own
    // result.
    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;
    // Runs before the members are destroyed, so the widget and its handlers are gone before the
    // list they point to is freed.
    ~DragSource() { gtk_widget_destroy(window_); }

    // What the target last said it would do with the files; a move tells the
    // source to delete them.
    GdkDragAction taken_as() const { return taken_as_; }

private:
    using Strv = std::unique_ptr<gchar*, decltype(&g_strfreev)>;
    // Builds the null-terminated array GTK expects: two items take three zeroed slots, and the
    // last stays null. g_strfreev needs that end mark as well to free each string and then the
    // array.
    static Strv to_strv(const std::vector<std::string>& items) {
        Strv strv(g_new0(gchar*, items.size() + 1), g_strfreev);
        for (std::size_t i = 0; i < items.size(); ++i) strv.get()[i] = g_strdup(items[i].c_str());
        return strv;
    }

    Strv uris_;
    GtkWidget* window_ = nullptr;
    GdkDragAction taken_as_{};
};

// xdotool's steps for pressing at `from`, moving through `route` a step at a
// time and releasing at its end.
std::vector<std::string> drag_gesture(Point from, const std::vector<Point>& route) {
    // The pause before the press lets the pointer settle on the source, so the button goes down on
    // that window.
    std::vector<std::string> steps{
        "mousemove", std::to_string(from.first), std::to_string(from.second), "sleep", "0.3", "mousedown", "1"};
    for (const auto& [x, y] : route) {
        // The short pause makes each point a motion of its own, so the windows along the route can
        // react before the pointer has moved on.
        steps.insert(steps.end(), {"sleep", "0.1", "mousemove", std::to_string(x), std::to_string(y)});
    }
    // The first pause lets the target answer the last motion before the release; the second leaves
    // time for the drop to be handled before xdotool returns.
    steps.insert(steps.end(), {"sleep", "0.3", "mouseup", "1", "sleep", "0.5"});
    return steps;
}

std::string file_uri(const std::string& path) {
    const std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr), g_free);
    return uri.get();
}

// The events one page saw, in order, with a run of drag-over counted once.
std::vector<std::string> shape(const std::vector<Seen>& seen, std::string_view label) {
    std::vector<std::string> names;
    for (const auto& one : seen) {
        // Merges any event repeated back to back, so enter, over, over, drop becomes enter, over,
        // drop. How many drag-over events come depends on timing, so the tests cannot count them.
        // The label is compared first, so reports from the other page do not split a run. "done"
        // belongs to the test and is left out.
        if (one.label == label && one.event != "done" && (names.empty() || names.back() != one.event))
            names.push_back(one.event);
    }
    return names;
}

// A space, a # and letters outside ASCII make the paths differ from their URIs, so a page given
// undecoded names would fail. Nothing here creates the files; only their names travel.
const std::vector<std::string> dragged_paths{"/home/ann/My Notes #1.txt", "/home/ann/你好.pdf"};
// The middle of the "main" view, which covers x from 0 to 400 and y from 0 to 600.
constexpr Point on_main{200, 300};

struct DragCase {
    std::string name;
    std::vector<std::string> uris;
    // What the source offers; the target has to choose among these.
    GdkDragAction actions;
    Point release;
    // The expected results of shape() for the two pages, not every single event.
    std::vector<std::string> main_events;
    std::vector<std::string> layer_events;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const DragCase& drag, std::ostream* out) { *out << drag.name; }

class ShellGtkDrag : public ShellGtkDesktop, public ::testing::WithParamInterface<DragCase> {};

// Drags with the real pointer protocol: pressed on the source window, moved in
// steps across the "layer" webview onto the "main" one, released at the case's
// point. Each page hears only of the part of the drag over it.
TEST_P(ShellGtkDrag, PagesHearOfFileDragsWithTheirPaths) {
    const DragCase& c = GetParam();
    // Optional because its window can be made only in the ready callback, on the GUI thread. It is
    // declared before the thread that drags from it, so it also outlives that thread.
    std::optional<DragSource> source;
    std::jthread hand;
    const auto seen = run_pages([&] {
        source.emplace(c.uris, c.actions);
        // The gesture runs on a thread of its own, because the GUI thread has to handle the drag
        // while the pointer moves.
        hand = std::jthread([this, &c] {
            const auto [x, y] = DragSource::centre;
            // The first two points lie still inside the source window and start the drag. 900 is
            // between the windows, 700 and 600 are over "layer", and 300 and on_main are over
            // "main". Giving the release point twice adds one more pause there before the button
            // goes up.
            EXPECT_TRUE(xdotool_runs(drag_gesture(DragSource::centre, {{x - 10, y},
                                                                       {x - 30, y},
                                                                       {900, 250},
                                                                       {700, 300},
                                                                       {600, 300},
                                                                       {300, 300},
                                                                       on_main,
                                                                       c.release,
                                                                       c.release})));
            // Sent even if the gesture failed, since EXPECT does not return, so the run ends at
            // once instead of waiting for the guard.
            EXPECT_TRUE(shell_->emit("done", nullptr));
        });
    });
    // Assigning an empty jthread joins the old one, so the gesture is over before its results are
    // checked.
    hand = {};
    EXPECT_EQ(shape(seen, "main"), c.main_events);
    EXPECT_EQ(shape(seen, "layer"), c.layer_events);
    for (const auto& one : seen) {
        EXPECT_EQ(one.href, "velk://localhost/") << one.label << " " << one.event << ": the page stays the interface";
        if (one.event == "drag-enter" || one.event == "drag-drop") {
            // The paths arrive decoded and in the order offered. In the case that mixes in a web
            // link, the link is left out of them.
            EXPECT_EQ(one.payload["paths"], Json(dragged_paths)) << one.label << " " << one.event;
        }
    }
    // Applies only where a drop was reported. The window stands at the screen's corner and "main"
    // at its left edge, so the release at (200, 300) on the screen is (200, 300) in the view.
    if (const auto drop = std::ranges::find(seen, "drag-drop", &Seen::event); drop != seen.end()) {
        EXPECT_EQ(nlohmann::json(drop->payload["position"]),
                  (nlohmann::json{{"x", on_main.first}, {"y", on_main.second}}))
            << "in the webview's own units";
    }
    ASSERT_TRUE(source.has_value());
    EXPECT_NE(source->taken_as(), GDK_ACTION_MOVE);
}

// What a page reports when the drag crosses it and the button is released somewhere else.
const std::vector<std::string> passed_over{"drag-enter", "drag-over", "drag-leave"};

// "CarriedBackOut" goes from "main" to the source in one jump, so "layer" is crossed once and
// reports a single enter and leave. "LinksOnly" offers a web address and a file name whose byte is
// not valid UTF-8; neither counts as a local file, so no drag event is sent and the page's own
// drop handler hears of it instead. The names become part of the test names, which allow no
// spaces.
INSTANTIATE_TEST_SUITE_P(ShellGtkDrags, ShellGtkDrag,
                         ::testing::Values(
                             // A source that offers no copy still never gets a move: that would delete its file.
                             DragCase{
                                 "Dropped",
                                 {file_uri(dragged_paths[0]), "https://example.com/page", file_uri(dragged_paths[1])},
                                 GdkDragAction(GDK_ACTION_MOVE | GDK_ACTION_LINK),
                                 on_main,
                                 {"drag-enter", "drag-over", "drag-drop"},
                                 passed_over},
                             DragCase{"CarriedBackOut",
                                      {file_uri(dragged_paths[0]), file_uri(dragged_paths[1])},
                                      GDK_ACTION_COPY,
                                      DragSource::centre,
                                      passed_over,
                                      passed_over},
                             // No local file: left to WebKit, which hands it to the page's own drop handler.
                             DragCase{"LinksOnly",
                                      {"https://example.com/page", "file:///tmp/%FF.bin"},
                                      GDK_ACTION_COPY,
                                      on_main,
                                      {"dom-drop"},
                                      {}}),
                         [](const ::testing::TestParamInfo<DragCase>& drag) { return drag.param.name; });

// The window's focus changes reach the pages the way the application forwards
// them: a window event turned into "window-focus-changed" {focused}.
TEST_F(ShellGtkDesktop, WindowFocusChangesReachThePages) {
    shell_->set_window_event_handler([this](WindowEvent& event) {
        if (event.kind == WindowEventKind::focused || event.kind == WindowEventKind::unfocused) {
            // No label is given, so the event goes to both pages, and each must report it.
            EXPECT_TRUE(shell_->emit("window-focus-changed", {{"focused", event.kind == WindowEventKind::focused}}));
        }
    });
    // With no window manager the focus follows the pointer until a window takes it,
    // so the pointer waits away from both windows.
    ASSERT_TRUE(xdotool_runs({"mousemove", "1400", "850"}));
    // Stays null if the pages never became ready, which is why it is checked before it is
    // destroyed.
    GtkWidget* other = nullptr;
    std::jthread hand;
    const auto seen = run_pages([&] {
        other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(other), "VelkOtherWindow");
        gtk_window_move(GTK_WINDOW(other), 1000, 100);
        gtk_widget_show_all(other);
        hand = std::jthread([this] {
            // One xdotool run gives the focus to the shell's window and then to the other one. The
            // pauses keep the two changes apart, so the pages hear of both.
            EXPECT_TRUE(xdotool_runs({"search", "--sync", "--name", "VelkDropTarget", "windowfocus", "--sync", "sleep",
                                      "0.3", "search", "--sync", "--name", "VelkOtherWindow", "windowfocus", "--sync",
                                      "sleep", "0.3"}));
            EXPECT_TRUE(shell_->emit("done", nullptr));
        });
    });
    // Joined first, so that xdotool no longer needs the other window when it is destroyed.
    hand = {};
    if (other) gtk_widget_destroy(other);
    // Equal reports in a row are merged, as the focus may be announced more than once. What
    // remains must be one gain followed by one loss, on both pages alike.
    for (const std::string label : {"main", "layer"}) {
        std::vector<Json> focus;
        for (const auto& one : seen) {
            if (one.label == label && one.event == "window-focus-changed" &&
                (focus.empty() || focus.back() != one.payload))
                focus.push_back(one.payload);
        }
        EXPECT_EQ(focus, (std::vector<Json>{{{"focused", true}}, {{"focused", false}}})) << label;
    }
}

}  // namespace
