#include "velk_terminal/browser/process.hpp"

#include <csignal>
#include <future>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_support.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace velk_terminal::browser::types;
using namespace velk_terminal::browser::process;
using velk_testing::ok;
using velk_testing::ScopedEnv;
using velk_testing::TempFiles;
using velk_testing::browser::alive;
using velk_testing::browser::eventually;
using velk_testing::browser::group_members;
using velk_testing::browser::next_event;

// The base that tests modify. Its window size and auto_extract show up in the expected arguments
// unless a case turns headless on or auto_extract off.
BrowserConfig settings(std::optional<std::string> url = std::nullopt) {
    return BrowserConfig{.url = std::move(url), .headless = false, .width = 1280, .height = 800, .devtools = false,
                         .user_agent = std::nullopt, .proxy = std::nullopt, .auto_extract = true, .lang = std::nullopt};
}

// The argument list is compared whole, so order counts as much as content.
struct CommandLineCase {
    BrowserConfig config;
    std::vector<std::string> args;
};

TEST(BrowserProcessCommandLine, FollowsTheSettingsArgumentByArgument) {
    // The space is deliberate: the path has to arrive as one argument, without quotes or
    // splitting.
    const std::filesystem::path profile = "/home/p/.config/Velk Browser";
    auto headless = settings("https://example.com/a b");
    // Headless replaces the window size: --width and --height disappear from the expected list.
    headless.headless = true;
    headless.auto_extract = false;
    auto everything = settings();
    everything.devtools = true;
    everything.user_agent = "UA 1";
    everything.proxy = "socks5://127.0.0.1:9050";
    everything.lang = "en-US";
    const std::vector<CommandLineCase> cases = {
        {settings(),
         {"--parent-pid", "42", "--width", "1280", "--height", "800", "--profile-dir", profile, "--auto-extract"}},
        {headless, {"--parent-pid", "42", "--url", "https://example.com/a b", "--headless", "--profile-dir", profile}},
        {everything,
         {"--parent-pid", "42", "--width", "1280", "--height", "800", "--remote-debugging-port=9222", "--profile-dir",
          profile, "--user-agent", "UA 1", "--proxy-server", "socks5://127.0.0.1:9050", "--lang", "en-US",
          "--auto-extract"}},
    };
    for (const auto& c : cases) EXPECT_EQ(command_line(c.config, 42, profile), c.args);
    // Without a profile folder the option is left out entirely, not passed with an empty value.
    EXPECT_EQ(command_line(settings(), 7, std::nullopt),
              (std::vector<std::string>{"--parent-pid", "7", "--width", "1280", "--height", "800", "--auto-extract"}));
}

TEST(BrowserProcessCommandLine, ProfileFolderFollowsTheXdgConfigFolder) {
    {
        const ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(profile_dir(), std::filesystem::path("/cfg/Velk Browser"));
    }
    // With the variable unset, the folder falls back to .config below HOME.
    const ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    const ScopedEnv home("HOME", "/home/p");
    EXPECT_EQ(profile_dir(), std::filesystem::path("/home/p/.config/Velk Browser"));
}

// Inheriting TempFiles gives each test its own folder and the write() helper.
struct FindingTest : ::testing::Test, TempFiles {
    std::filesystem::path executable(const std::string& name) const {
        const auto path = write(name, "#!/bin/sh\n");
        // The bit is added to the existing ones. Replacing them would take away the owner's right
        // to read the file.
        std::filesystem::permissions(path, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
        return path;
    }
};

TEST_F(FindingTest, FindsTheNamedProgramOrOneBesideUsButNeverOnThePath) {
    const auto named = executable("my-browser");
    EXPECT_EQ(find_executable_in(named.string(), std::nullopt), named);
    // Three ways to fail: a bare name, although such a file lies in the searched folder, a path
    // that does not exist, and a directory.
    const std::vector<std::string> not_programs = {"my-browser", (temp.path() / "absent").string(),
                                                   temp.path().string()};
    for (const auto& bad : not_programs) {
        // The folder is offered as well, yet a bad explicit name ends the search, and the error
        // repeats that name.
        const auto found = find_executable_in(bad, temp.path());
        ASSERT_FALSE(found) << bad;
        EXPECT_EQ(found.error().text(), "Browser binary not found at: " + bad);
    }
    // A file with a fitting name but no execute permission must not be taken for the browser.
    write("Velk Browser", "not executable");
    const auto nothing = find_executable_in(std::nullopt, temp.path());
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().text(), "Browser binary not found at: Velk Browser");

    // Created only now, after the search that had to find nothing. The file without execute
    // permission is still there and must be passed over.
    const auto beside = executable("velk-browser");
    EXPECT_EQ(find_executable_in(std::nullopt, temp.path()), beside);

    // With nothing installed anywhere the default search ends in the same text.
    const ScopedEnv unset(program_variable, std::nullopt);
    // PATH names a folder that by now holds an executable velk-browser, so a search along PATH
    // would succeed and fail this check.
    const ScopedEnv path("PATH", temp.path().string());
    EXPECT_EQ(find_executable().error().text(), "Browser binary not found at: Velk Browser");
}

// One real stand-in browser, with the process's event channel at hand.
struct RunningBrowser {
    // Declared before the process, so the pool and the channel are destroyed after it and still
    // exist while its destructor runs.
    base::BlockingPool blocking{2};
    std::pair<base::Sender<BrowserEvent>, base::Receiver<BrowserEvent>> channel =
        base::unbounded_channel<BrowserEvent>();
    BrowserProcess process;

    // The sender is not moved, so this object keeps one and the channel stays open when the
    // browser ends. A bare recv() with nothing queued would then block.
    explicit RunningBrowser(BrowserConfig config = settings(), const base::Clock& clock = base::system_clock())
        : process(std::move(config), channel.first,
                  ProcessContext{.blocking = blocking, .clock = clock, .locate = velk_testing::browser::stand_in}) {}

    // Gives 0 as long as there is no pid, for example before spawn().
    pid_t pid() const { return static_cast<pid_t>(process.pid().value_or(0)); }

    // Runs a script in the stand-in and answers what it sent back.
    std::optional<BrowserEvent> run(const std::string& script) {
        EXPECT_TRUE(process.send_command(command::ExecuteJs{"t", script}));
        return next_event(channel.second);
    }

    // Asking is_running() has an effect: a look that finds the browser gone also puts an Exited
    // event on the channel. Polling stops at the first such look, which keeps the number of events
    // predictable.
    bool ended() {
        return eventually([this] { return !process.is_running(); });
    }
};

TEST(BrowserProcess, StartsOnceAndTalksWithTheBrowser) {
    RunningBrowser browser(settings("https://example.com/start"));
    EXPECT_EQ(browser.process.status(), BrowserStatus::idle);
    // Before spawn() there is nothing to write to, and the command is refused, not queued.
    EXPECT_EQ(browser.process.send_command(command::Reload{"t"}).error(), ProcessError::not_running());

    const auto pid = ok(browser.process.spawn());
    EXPECT_EQ(browser.process.pid(), pid);
    EXPECT_EQ(browser.process.status(), BrowserStatus::running);
    // Started comes first on the channel and carries the same pid that spawn() returned.
    EXPECT_EQ(browser.channel.second.recv(), BrowserEvent(event::Started{pid}));
    // A second spawn is refused, and the exchange below shows that the running browser is
    // unaffected.
    EXPECT_EQ(browser.process.spawn().error(), ProcessError::already_running());

    EXPECT_EQ(next_event(browser.channel.second),
              BrowserEvent(event::PageLoaded{"https://example.com/start", "start", 0}));
    const auto args = browser.run("args");
    ASSERT_TRUE(args && std::holds_alternative<event::JsResult>(*args));
    const auto argv = nlohmann::json::parse(std::get<event::JsResult>(*args).result);
    // The answer lists the arguments without the program's name, so index 0 is already the first
    // option.
    EXPECT_EQ(argv.at(0), "--parent-pid");
    // The parent is this test program itself, since it is the one that called spawn().
    EXPECT_EQ(argv.at(1), std::to_string(::getpid()));
    EXPECT_EQ(argv.at(2), "--url");

    ASSERT_TRUE(browser.process.send_command(command::Navigate{"t", "https://example.com/next"}));
    EXPECT_EQ(next_event(browser.channel.second), BrowserEvent(event::PageLoaded{"https://example.com/next", "t", 1}));
    EXPECT_TRUE(browser.process.is_running());
}

TEST(BrowserProcess, SurvivesHostileOutputAndKeepsReading) {
    RunningBrowser browser;
    ok(browser.process.spawn());
    // One script produces all three events. run() takes the first and the other two are read after
    // it; the invalid byte in the address arrives as U+FFFD.
    const std::vector<BrowserEvent> expected = {
        event::PageLoaded{"https://example.com/\uFFFD", "t", 1},
        event::StatsUpdate{2, 0},
        event::JsResult{"after-hostile", {}},
    };
    EXPECT_EQ(browser.run("hostile"), expected[0]);
    EXPECT_EQ(next_event(browser.channel.second), expected[1]);
    EXPECT_EQ(next_event(browser.channel.second), expected[2]);
    // An ordinary script answered afterwards shows that the reader is still at work.
    EXPECT_EQ(browser.run("still here"), BrowserEvent(event::JsResult{"still here", {}}));
}

struct EndingCase {
    std::string script;
    std::int32_t code;
};

TEST(BrowserProcess, ReportsAnUnexpectedEndWithItsCode) {
    // An ordinary exit reports its own code, 3 here. A browser killed by a signal has no exit code
    // and is reported as -1.
    for (const auto& c : {EndingCase{"exit:3", 3}, EndingCase{"kill-self", -1}}) {
        RunningBrowser browser;
        ok(browser.process.spawn());
        ASSERT_TRUE(browser.process.send_command(command::ExecuteJs{"t", c.script}));
        ASSERT_TRUE(browser.ended()) << c.script;
        EXPECT_EQ(browser.process.status(), BrowserStatus::terminated);
        EXPECT_EQ(next_event(browser.channel.second), BrowserEvent(event::Exited{c.code})) << c.script;
        // Every later look reports the end again.
        EXPECT_FALSE(browser.process.is_running());
        EXPECT_EQ(next_event(browser.channel.second), BrowserEvent(event::Exited{c.code}));
    }
}

TEST(BrowserProcess, AGracefulShutdownLeavesTheHelpersAlone) {
    RunningBrowser browser;
    EXPECT_EQ(browser.process.shutdown().error(), ProcessError::not_running());
    ok(browser.process.spawn());
    const auto answer = browser.run("spawn-helper");
    ASSERT_TRUE(answer && std::holds_alternative<event::JsResult>(*answer));
    // The helper's pid follows a prefix of seven characters in the answer. If no number stood
    // there, stoi would throw and fail the test.
    const pid_t helper = std::stoi(std::get<event::JsResult>(*answer).result.substr(7));

    ok(browser.process.shutdown());
    EXPECT_EQ(browser.process.status(), BrowserStatus::terminated);
    // No polling here: shutdown() has to wait until the browser is really gone.
    EXPECT_FALSE(alive(browser.pid()));
    // No SIGKILL went to the group: the helper outlives the browser.
    EXPECT_TRUE(alive(helper));
    ::kill(helper, SIGKILL);
}

TEST(BrowserProcess, AnIgnoredShutdownEndsInKillingTheWholeGroup) {
    base::ManualClock clock;
    RunningBrowser browser(settings(), clock);
    ok(browser.process.spawn());
    EXPECT_EQ(browser.run("ignore-shutdown"), BrowserEvent(event::JsResult{"ignoring shutdown", {}}));
    ASSERT_TRUE(browser.run("spawn-helper"));
    ASSERT_EQ(group_members(browser.pid()).size(), 2u);

    // The grace period passes on the test's clock, not the wall's.
    auto shutdown = std::async(std::launch::async, [&] { return browser.process.shutdown(); });
    // shutdown() blocks on the manual clock in the other thread, so this thread must advance it
    // until the call finishes.
    ok(velk_testing::browser::finish_on(clock, shutdown));
    EXPECT_EQ(browser.process.status(), BrowserStatus::terminated);
    EXPECT_TRUE(eventually([&] { return group_members(browser.pid()).empty(); }));
}

TEST(BrowserProcess, DroppingARunningBrowserKillsItsGroup) {
    pid_t pid = 0;
    {
        RunningBrowser browser;
        ok(browser.process.spawn());
        ASSERT_TRUE(browser.run("spawn-helper"));
        // Copied out because the browser object no longer exists when its group is checked.
        pid = browser.pid();
        ASSERT_EQ(group_members(pid).size(), 2u);
    }
    // No shutdown was requested, so the destructor has to kill the helper along with the browser.
    EXPECT_TRUE(eventually([&] { return group_members(pid).empty(); }));
}

TEST(BrowserProcess, CommandsToABrowserThatClosedItsInputFail) {
    RunningBrowser browser;
    ok(browser.process.spawn());
    // Until this answer arrives the pipe may still have a reader, and the write below could
    // succeed.
    EXPECT_EQ(browser.run("close-stdin"), BrowserEvent(event::JsResult{"stdin closed", {}}));
    const auto sent = browser.process.send_command(command::Reload{"t"});
    ASSERT_FALSE(sent);
    // The broken pipe comes back as an ordinary error; an unhandled SIGPIPE would have ended the
    // test program.
    EXPECT_EQ(sent.error().text(), "IO error: Broken pipe");
}

TEST(BrowserProcess, AProgramThatCannotStartFailsToSpawn) {
    TempFiles files;
    // The literal is split because a hex escape takes every hex digit after it, and the E would
    // become part of the number.
    const auto not_a_program = files.write("browser", "\x7f" "ELF garbage");
    // With the execute bit set the file passes for a program, so the failure comes from starting
    // it and not from its permissions.
    std::filesystem::permissions(not_a_program, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    base::BlockingPool blocking(1);
    auto [sender, receiver] = base::unbounded_channel<BrowserEvent>();
    const auto locate = [&] { return ProcessResult<std::filesystem::path>(not_a_program); };
    BrowserProcess process(settings(), sender, ProcessContext{.blocking = blocking, .locate = locate});
    const auto spawned = process.spawn();
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().kind(), ProcessError::Kind::spawn_failed);
    EXPECT_TRUE(spawned.error().text().starts_with("Failed to spawn browser process: ")) << spawned.error().text();
    // The status tells the two failures apart: a program that was found but could not start leaves
    // terminated, while one that was never found leaves idle, as checked below.
    EXPECT_EQ(process.status(), BrowserStatus::terminated);

    BrowserProcess missing(settings(), sender,
                           ProcessContext{.blocking = blocking, .locate = velk_testing::browser::not_installed});
    EXPECT_EQ(missing.spawn().error().text(), "Browser binary not found at: Velk Browser");
    EXPECT_EQ(missing.status(), BrowserStatus::idle);
}

}  // namespace
