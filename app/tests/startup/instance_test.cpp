/*
 * Checks how several starts on one data folder settle which of them holds it. A claim ends in one
 * of three ways: it holds the folder, it gets a handoff from the live holder over that holder's
 * Unix socket, or it fails because the holder does not answer in time. Holding and answering are
 * separate steps, since a claim answers nobody until listen() is called on it. The first test
 * plays the earlier holder in a forked process, which can be killed; the other two hold and claim
 * within the test process.
 */
#include "velk_terminal/startup/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "platform/shell_fake.hpp"
#include "velk_testing/raw_http.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace instance = velk_terminal::instance;
using instance::Handoff;
using velk_testing::ok;

constexpr std::string_view held_address = "http://127.0.0.1:4242/#key=held";

// Another process holding the folder: a fork of this test that claims it,
// answers as a served instance when `listens`, and lives until dropped.
class Holder {
public:
    // Two pipes tie the processes together: the child writes a byte to `ready` once it is set up,
    // then blocks on `stay` until the parent closes its end. The parent closes the child's ends
    // after the fork, because its own copy of the write end of `ready` would hide the child's
    // death from holding().
    Holder(const fs::path& folder, bool listens) {
        int ready[2];
        int stay[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stay, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // The test's ends go, so the child sees the end of `stay` when the test drops it.
            ::close(ready[0]);
            ::close(stay[1]);
            hold(folder, listens, base::UniqueFd(ready[1]), base::UniqueFd(stay[0]));
        }
        ::close(ready[1]);
        ::close(stay[0]);
        ready_ = base::UniqueFd(ready[0]);
        stay_ = base::UniqueFd(stay[1]);
    }
    ~Holder() { end(); }

    // True once the child holds the folder (and listens when asked to).
    bool holding() const {
        // A child that exits early closes the pipe, so poll wakes on the hang-up and the read
        // returns 0. The result is then false at once, not after the 60 s.
        pollfd wait{ready_.get(), POLLIN, 0};
        char said = 0;
        return ::poll(&wait, 1, 60'000) == 1 && ::read(ready_.get(), &said, 1) == 1;
    }
    // SIGKILL leaves the child no chance to clean up, and end() waits for it, so the process is
    // gone when this returns and the next claim meets what a crash leaves.
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        end();
    }

private:
    // Each path leaves through _exit, so the child never returns into the test it was forked from,
    // nor runs the exit handlers and destructors it inherited. The code differs for each step that
    // fails.
    [[noreturn]] static void hold(const fs::path& folder, bool listens, base::UniqueFd ready, base::UniqueFd stay) {
        auto claimed = instance::claim(folder, std::chrono::milliseconds(0));
        if (!claimed || !std::holds_alternative<instance::FolderClaim>(*claimed)) ::_exit(1);
        // Kept outside the branch so that the listener goes on answering while the child blocks in
        // the read below.
        std::optional<instance::Listener> listener;
        if (listens) {
            auto listening = std::get<instance::FolderClaim>(*claimed).listen(
                [] { return Handoff{.served_address = std::string(held_address)}; });
            if (!listening) ::_exit(2);
            listener.emplace(std::move(*listening));
        }
        // Sent only after the claim and the listening have succeeded, so the parent cannot start
        // its own claim too early.
        char byte = 'r';
        if (::write(ready.get(), &byte, 1) != 1) ::_exit(3);
        (void)::read(stay.get(), &byte, 1);  // until the test closes its end
        ::_exit(0);
    }
    void end() {
        // The pipe must close before the wait: the child exits only on that end of file, and
        // waiting first would hang. The exchange leaves -1 behind, so the destructor does nothing
        // more after a kill().
        stay_.reset();
        if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    }

    pid_t pid_ = -1;
    base::UniqueFd ready_;
    base::UniqueFd stay_;
};

// What a claim came to, in a form a case table can name.
std::string outcome(const base::Result<instance::Claim>& claimed) {
    if (!claimed) return "error: " + std::string(base::to_string(claimed.error().kind));
    if (std::holds_alternative<instance::FolderClaim>(*claimed)) return "held";
    const auto& handoff = std::get<Handoff>(*claimed);
    // A handoff without an address means that the holder has a window to show instead of a served
    // page.
    return handoff.served_address ? "handed to " + *handoff.served_address : "handed to the window";
}

// A folder whose socket path does not fit a Unix socket address.
fs::path too_deep_for_a_socket(const fs::path& root) {
    fs::path folder = root;
    // Four names of 40 characters with their slashes add 164 bytes, past the 108 that a Linux
    // socket address holds, while each name stays within the usual limit of 255 for one file name.
    for (int i = 0; i < 4; ++i) folder /= std::string(40, 'd');
    fs::create_directories(folder);
    return folder;
}

TEST(Instance, AClaimHoldsAFreeFolderOrHandsOverToItsLiveHolder) {
    // A starting holder has claimed the folder but never listens; a dead one is that same child,
    // killed before the test claims.
    enum class Before { nothing, holder_listening, holder_starting, holder_died, stale_socket_file };
    struct Case {
        const char* name;
        Before before;
        bool deep;
        std::string expected;
    };
    const std::string handed = "handed to " + std::string(held_address);
    const Case cases[] = {
        {"a free folder", Before::nothing, false, "held"},
        {"a holder that listens", Before::holder_listening, false, handed},
        {"a holder still starting", Before::holder_starting, false, "error: timeout"},
        {"a holder that died", Before::holder_died, false, "held"},
        {"a socket file left by a crash", Before::stale_socket_file, false, "held"},
        {"a deep folder, holder listening", Before::holder_listening, true, handed},
        {"a deep folder, free", Before::nothing, true, "held"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto root = ok(base::PrivateTempDir::create());
        const fs::path folder = c.deep ? too_deep_for_a_socket(root.path()) : root.path();
        const auto places = ok(instance::places_for(folder));
        // Declared after the temporary folder, so the child ends before its folder is removed.
        std::optional<Holder> holder;
        if (c.before != Before::nothing && c.before != Before::stale_socket_file) {
            holder.emplace(folder, c.before == Before::holder_listening);
            ASSERT_TRUE(holder->holding());
        }
        if (c.before == Before::holder_died) holder->kill();
        if (c.before == Before::stale_socket_file) {
            ok(base::write_file_atomic(places.socket, "not a socket"));
        }

        auto claimed = instance::claim(folder, std::chrono::milliseconds(500));
        ASSERT_EQ(outcome(claimed), c.expected);
        if (!claimed) {
            // The limit of 500 ms reads as 1 s in the message; it must not be cut down to 0 s.
            EXPECT_NE(claimed.error().message.find("did not answer within 1 s"), std::string::npos)
                << claimed.error().message;
        } else if (const auto* held = std::get_if<instance::FolderClaim>(&*claimed)) {
            // The new holder binds over whatever was there and answers the next start.
            const auto listener = ok(held->listen([] { return Handoff{}; }));
            // The claim comes from the very process that holds the folder and must still end in a
            // handoff. The empty Handoff has no address, hence the window.
            EXPECT_EQ(outcome(instance::claim(folder)), "handed to the window");
        }
        if (c.deep) fs::remove(places.socket);  // it lives outside the temporary folder
    }
}

// Whatever a peer sends, only the request line is answered; the rest is
// dropped unanswered, a silent peer included once its time is up.
TEST(Instance, TheListenerAnswersOnlyTheRequestLineAndDropsSilentPeers) {
    const auto folder = ok(base::PrivateTempDir::create());
    auto claimed = ok(instance::claim(folder.path()));
    const auto& held = std::get<instance::FolderClaim>(claimed);
    // Raised by the listener's answers while the test goes on, so it is atomic and declared before
    // the listener that refers to it.
    std::atomic<int> answered{0};
    const auto listener = ok(held.listen([&answered] {
        ++answered;
        return Handoff{.served_address = "http://127.0.0.1:1/#key=k"};
    }));
    const auto connect = [&held] {
        auto fd = velk_testing::raw_http::detail::connect_unix(held.places().socket);
        const timeval bound{.tv_sec = 30, .tv_usec = 0};  // the test's own limit, far past the listener's
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        return fd;
    };
    // Connected first and left silent, so the cases below would stall if one idle peer could block
    // the others.
    auto silent = connect();
    ASSERT_TRUE(silent);

    struct Case {
        const char* name;
        std::string sent;
        std::string answer;
    };
    // An empty answer stands for a connection closed without a word. The whole line has to match:
    // "bring-forward-now" begins with the request and still gets nothing.
    const Case cases[] = {
        {"the request", "bring-forward\n", "serving http://127.0.0.1:1/#key=k\n"},
        {"an unknown request", "take-over\n", ""},
        {"the request with no end of line", "bring-forward", ""},
        {"the request run on past its line", "bring-forward-now\n", ""},
        {"a line past the cap", std::string(instance::frame_cap + 10, 'x'), ""},
        {"nothing but an end of line", "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velk_testing::raw_http::detail::talk(connect(), c.sent), c.answer);
    }
    // Checked before the next claim, which asks the listener itself and would make the count 2.
    EXPECT_EQ(answered, 1);
    // The silent peer held nothing up, and is dropped unanswered in the end.
    EXPECT_EQ(outcome(instance::claim(folder.path())), "handed to http://127.0.0.1:1/#key=k");
    EXPECT_EQ(velk_testing::raw_http::detail::talk(std::move(silent), ""), "");
}

TEST(Instance, TheDesktopAnswerSummonsTheMainWindow) {
    const auto folder = ok(base::PrivateTempDir::create());
    auto claimed = ok(instance::claim(folder.path()));
    platform::shell::FakeShell shell;
    auto window = std::make_shared<platform::shell::FakeWindow>("main");
    // The last argument is the served address; with none, the answer is to bring the window
    // forward.
    const auto listener = ok(std::get<instance::FolderClaim>(claimed).listen(instance::answer_with(
        shell, [window] { return window; }, std::nullopt)));

    // The checks below read the fakes as soon as the claim returns, so the window must be shown
    // and focused and the event sent before the answer goes back.
    EXPECT_EQ(outcome(instance::claim(folder.path())), "handed to the window");
    EXPECT_EQ(window->shows(), 1);
    EXPECT_EQ(window->focuses(), 1);
    const auto events = shell.emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "velk-summon");
    EXPECT_EQ(events[0].label, "main");
}

}  // namespace
