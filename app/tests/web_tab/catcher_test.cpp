/*
 * Follows a caught sign-in from the posted message to the vault or to its wiping. hold() accepts a
 * message and reports site and user name, take() hands the login out, put_back() returns it,
 * keep() files it in the vault and drop() discards it. One login is held at a time, for 600
 * seconds from the catch, measured on a clock the tests move by hand. A probe records the password
 * buffers as they are wiped, so the tests can tell when that happened and that only zeros were
 * left.
 */
#include "velk_terminal/web_tab/catcher.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "vault_logins.hpp"

namespace {

namespace catcher = velk_terminal::web_tab::catcher;
namespace secret = velk_terminal::web_tab::secret;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The site is expected to come from url alone; origin is filled with a word that would show up if
// it were used.
ordered_json posted(std::string url, std::string username, std::string password) {
    return {{"origin", "ignored"}, {"url", std::move(url)}, {"username", std::move(username)},
            {"password", std::move(password)}};
}

// Every password buffer wiped while it lives, by size, and whether all were zeros.
class Wipes {
public:
    Wipes() {
        // The lock is needed because the catcher's timer can wipe a password on its own thread
        // while the test reads the results.
        secret::set_wipe_probe([this](std::span<const char> wiped) {
            const std::lock_guard lock(mutex_);
            sizes_.push_back(wiped.size());
            // Once one byte is found that is not zero, zeros_ stays false for the rest of the
            // test.
            for (const char byte : wiped) zeros_ = zeros_ && byte == 0;
        });
    }
    // The probe holds this object's address, so it has to be removed before the object goes away.
    ~Wipes() { secret::set_wipe_probe({}); }
    std::vector<std::size_t> sizes() const {
        const std::lock_guard lock(mutex_);
        return sizes_;
    }
    bool zeros() const {
        const std::lock_guard lock(mutex_);
        return zeros_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::size_t> sizes_;
    bool zeros_ = true;
};

class CatcherTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: a password wiped while the catcher is torn down still
    // finds a live probe. The clock and told_ likewise stand before the catcher that uses them.
    Wipes wipes_;
    base::ManualClock clock_;
    std::vector<catcher::Seen> told_;
    catcher::Catcher catcher_{clock_, [this](const catcher::Seen& seen) { told_.push_back(seen); }};
    velk_terminal::testing::VaultLogins logins_;

    // Reads the result without checking it, so it suits only calls that yield a state. The call
    // without a vault, which yields an error, goes to the catcher directly.
    ordered_json keep() { return *catcher_.keep(logins_.vault.get()); }
};

TEST_F(CatcherTest, OnlyASignInOnAPageLoginsAreFilledOnIsHeld) {
    const struct {
        // An empty user name is held but a missing one is refused, and plain http passes only for
        // localhost itself. Trimming also removes the no-break space, U+00A0.
        std::string name;
        ordered_json message;
        std::optional<std::pair<std::string, std::string>> seen;  // site, username
    } cases[] = {
        {"https, user name trimmed", posted("https://a.example/in?x", " \u00a0ada\t", "pw"), {{"a.example", "ada"}}},
        {"http on localhost with a port", posted("http://localhost:8080/", "ada", "pw"), {{"localhost", "ada"}}},
        {"no user name", posted("https://a.example/", "", "pw"), {{"a.example", ""}}},
        {"http on another machine", posted("http://10.0.0.5/", "ada", "pw"), std::nullopt},
        {"http on a look-alike name", posted("http://localhost.example.com/", "ada", "pw"), std::nullopt},
        {"an empty password", posted("https://a.example/", "ada", ""), std::nullopt},
        {"no address", posted("not an address", "ada", "pw"), std::nullopt},
        {"a number for a password", {{"url", "https://a.example/"}, {"username", "ada"}, {"password", 5}}, std::nullopt},
        {"no user name member", {{"url", "https://a.example/"}, {"password", "pw"}}, std::nullopt},
        {"not an object", ordered_json::array({"https://a.example/", "ada", "pw"}), std::nullopt},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, since a refused message does not empty the catcher
        // and would otherwise look like a catch.
        catcher_.drop();
        told_.clear();
        const auto seen = catcher_.hold(c.message);
        ASSERT_EQ(seen.has_value(), c.seen.has_value()) << c.name;
        EXPECT_EQ(catcher_.holding(), c.seen.has_value()) << c.name;
        EXPECT_EQ(told_.size(), c.seen ? 1u : 0u) << c.name;
        if (!c.seen) continue;
        EXPECT_EQ(seen->site, c.seen->first) << c.name;
        EXPECT_EQ(seen->username, c.seen->second) << c.name;
        // What is told about a catch must not carry the password. The search is meaningful because
        // "pw" occurs in none of the sites or user names.
        EXPECT_EQ(seen->to_json().dump().find("pw"), std::string::npos) << c.name;
    }
    ASSERT_TRUE(catcher_.hold(posted("https://a.example/", "ada", "first")));
    EXPECT_FALSE(catcher_.hold(posted("http://10.0.0.5/", "eve", "second")));
    EXPECT_EQ(catcher_.take()->password.view(), "first") << "a refused message leaves the held login";
}

TEST_F(CatcherTest, SixHundredSecondsStillPassAndAMomentMoreDoesNot) {
    const struct {
        std::string name;
        base::Clock::duration after;
        bool taken;
    } cases[] = {
        {"at once", 0s, true},
        {"exactly 600 s", 600s, true},
        {"600 s and a nanosecond", 600s + 1ns, false},
        {"601 s", 601s, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(catcher_.hold(posted("https://a.example/", "ada", "pw")));
        clock_.advance(c.after);
        // Whether or not the timer has run by now, a login older than 600 s is not handed out. The
        // catcher is empty afterwards in either case.
        const auto held = catcher_.take();
        EXPECT_EQ(held.has_value(), c.taken) << c.name;
        EXPECT_FALSE(catcher_.holding()) << c.name;
    }
}

TEST_F(CatcherTest, AWipeOnEveryPathAndTheNewerCatchWins) {
    catcher_.hold(posted("https://a.example/", "ada", "one"));
    catcher_.hold(posted("https://a.example/", "ada", "two!"));  // replaced: "one" wiped
    auto older = catcher_.take();
    ASSERT_TRUE(older);
    catcher_.hold(posted("https://b.example/", "bo", "three"));
    catcher_.put_back(std::move(*older));  // a newer catch is held: "two!" wiped
    EXPECT_EQ(catcher_.take()->password.view(), "three");  // taken and dropped here
    catcher_.hold(posted("https://a.example/", "ada", "four"));
    catcher_.drop();
    // The sizes tell the order: "one" when replaced, "two!" when put back too late, "three" after
    // being taken, "four" on the drop. Moving a login out and back adds no entry of its own.
    EXPECT_EQ(wipes_.sizes(), (std::vector<std::size_t>{3, 4, 5, 4}));
    EXPECT_TRUE(wipes_.zeros());

    // The comma runs hold() first, then back gets what take() returns.
    auto back = (catcher_.hold(posted("https://a.example/", "ada", "five!")), catcher_.take());
    clock_.advance(599s);
    catcher_.put_back(std::move(*back));
    // 599 s and 2 s make 601 since the catch but only 2 since the return, so a limit restarted by
    // put_back() would still give the login out.
    clock_.advance(2s);
    EXPECT_FALSE(catcher_.take()) << "put back, its 600 s still run from the catch";
}

TEST_F(CatcherTest, ATimerWipesALoginOnceItsTimeIsOver) {
    catcher_.hold(posted("https://a.example/", "ada", "timed"));
    // Waits until the timer is asleep on the clock, so that moving the clock is what wakes it.
    clock_.wait_for_sleepers(1);
    clock_.advance(600s);
    EXPECT_TRUE(catcher_.holding()) << "600 s still count";
    clock_.advance(1s);
    // The wipe happens on another thread, so the test polls in real time, with a limit that turns
    // a missing wipe into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + velk_testing::patience;
    while (catcher_.holding() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(catcher_.holding());
    EXPECT_EQ(wipes_.sizes(), (std::vector<std::size_t>{5}));
    // To keep(), a login that timed out is the same as one never caught.
    EXPECT_EQ(keep(), (ordered_json{{"state", "gone"}}));
}

TEST_F(CatcherTest, KeepingFilesTheLoginOrSaysWhyNot) {
    EXPECT_EQ(keep(), (ordered_json{{"state", "gone"}})) << "nothing caught";

    catcher_.hold(posted("https://a.example/in", " ada ", "pw"));
    logins_.lock();
    EXPECT_EQ(keep(), (ordered_json{{"state", "locked"}}));
    EXPECT_TRUE(catcher_.holding()) << "a locked vault keeps the login held";
    logins_.unlock();
    // Still inside the 600 s, so the same catch can be kept once the vault is open. The entry
    // takes the site as its name.
    clock_.advance(300s);
    EXPECT_EQ(keep(), (ordered_json{{"state", "kept"}, {"name", "a.example"}}));

    // Another page and another password, but the same site and user name, which is enough to count
    // as already there.
    catcher_.hold(posted("https://a.example/other", "ada", "pw2"));
    EXPECT_EQ(keep(), (ordered_json{{"state", "already-there"}, {"name", "a.example"}}));

    // hold() accepts a login without a user name, but keep() refuses it before looking at the
    // lock. Waiting for an unlock could not help, so the login is let go, unlike in the locked
    // case above.
    catcher_.hold(posted("https://a.example/", "", "pw"));
    logins_.lock();
    EXPECT_EQ(keep(), (ordered_json{{"state", "refused"}, {"why", "NoUsername"}})) << "refused even while locked";
    EXPECT_FALSE(catcher_.holding());

    logins_.unlock();
    catcher_.hold(posted("https://b.example/", "bo", "pw"));
    catcher_.drop();
    EXPECT_EQ(keep(), (ordered_json{{"state", "gone"}})) << "after a drop";
    EXPECT_TRUE(wipes_.zeros());

    catcher_.hold(posted("https://b.example/", "bo", "pw"));
    // No vault at all is an error with a message, set apart from the states that a present vault
    // can lead to.
    EXPECT_EQ(catcher_.keep(nullptr), std::unexpected(std::string("The vault is not available.")));
}

}  // namespace
