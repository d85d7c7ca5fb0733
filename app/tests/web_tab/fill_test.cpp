/*
 * Checks how a stored login gets from the vault into a page, one stage at a time. First come the
 * pure rules: which addresses may be filled and which candidate is picked. Then the vault step
 * runs against a real test vault whose clock can be moved and which can be locked. Last, the whole
 * command runs against a scripted tab that records what it was handed and answers as each case
 * says, so no browser is needed. The later stages rest on the earlier ones: an address that is
 * refused never reaches the page, and a candidate must be chosen before a password is taken out.
 */
#include "velk_terminal/web_tab/fill.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk_terminal/core/router.hpp"
#include "vault_logins.hpp"

namespace {

namespace fill = velk_terminal::web_tab::fill;
namespace secret = velk_terminal::web_tab::secret;
using nlohmann::ordered_json;
using platform::shell::Json;

// The refused rows hold the near misses. "127.example.com" starts like a loopback address but is a
// name, and "localhost.example.com" only begins with the right label. In "0x7f.1" the first part
// is 127 and the last fills the remaining three bytes, which gives 127.0.0.1.
TEST(FillableTest, HttpsOrHttpOnThisMachineAlone) {
    const struct {
        std::string_view url;
        bool fillable;
    } cases[] = {
        {"https://a.example/login", true},
        {"http://localhost:8080/", true},
        {"http://127.0.0.1/", true},
        {"http://127.200.3.4:9/", true},   // all of 127.0.0.0/8
        {"http://0x7f.1/", true},          // the browser reaches 127.0.0.1 for it
        {"http://[::1]:8443/", true},
        {"http://a.example/", false},
        {"http://10.0.0.5/", false},
        {"http://127.example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://[::ffff:127.0.0.1]/", false},
        {"ftp://localhost/", false},
        {"file:///etc/passwd", false},
        {"not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fill::fillable(c.url), c.fillable) << c.url;
}

// Without an id, only a single exact match is taken at once. A lone domain match or several
// candidates go to the person, and an empty list gives none. An id must equal a candidate's id to
// the letter, so "A" does not pick "a", and a miss never falls back to asking.
TEST(ChooseTest, AnIdPicksAmongTheFittingOnesAndOneExactMatchNeedsNoAsking) {
    const std::vector<fill::Candidate> exact = {{"a", "exact"}};
    const std::vector<fill::Candidate> domain = {{"d", "domain"}};
    const std::vector<fill::Candidate> two = {{"a", "exact"}, {"d", "domain"}};
    const struct {
        std::string name;
        std::vector<fill::Candidate> candidates;
        std::optional<std::string> id;
        fill::Choice choice;
    } cases[] = {
        {"one exact", exact, std::nullopt, std::string("a")},
        {"one domain", domain, std::nullopt, fill::AskPerson{}},
        {"two", two, std::nullopt, fill::AskPerson{}},
        {"none", {}, std::nullopt, fill::NoneChosen{}},
        {"id among them", two, "d", std::string("d")},
        {"id of another site", two, "z", fill::NoneChosen{}},
        {"id differing in case", two, "A", fill::NoneChosen{}},
        {"id with nothing fitting", {}, "a", fill::NoneChosen{}},
    };
    for (const auto& c : cases) {
        const auto chosen = fill::choose(c.candidates, c.id);
        // The index tells which kind of outcome came back. Only an id has a value to compare
        // beyond that.
        EXPECT_EQ(chosen.index(), c.choice.index()) << c.name;
        if (const auto* id = std::get_if<std::string>(&c.choice)) {
            EXPECT_EQ(std::get<std::string>(chosen), *id) << c.name;
        }
    }
}

// Counts every password buffer wiped while it lives.
class WipeCount {
public:
    // The probe holds a pointer to this object and is set for the whole process, so the destructor
    // has to clear it before the object goes.
    WipeCount() {
        secret::set_wipe_probe([this](std::span<const char> wiped) {
            ++wipes;
            // One byte that is not zero turns the flag false for good, whatever later buffers
            // hold.
            for (const char byte : wiped) all_zero = all_zero && byte == 0;
        });
    }
    ~WipeCount() { secret::set_wipe_probe({}); }
    int wipes = 0;
    bool all_zero = true;
};

// Two of the logins share the domain a.example, one on the host itself and one on a subdomain,
// while b.example has a single login. That gives the tests an address with two candidates and one
// with a lone match.
class VaultStepTest : public ::testing::Test {
protected:
    velk_terminal::testing::VaultLogins logins_;
    std::string a_ = logins_.add("A", "ada", "https://a.example");
    std::string a_sub_ = logins_.add("A work", "ada.w", "https://work.a.example");
    std::string b_ = logins_.add("B", "bo", "https://b.example");

    // Flattens the three shapes of a vault step into one JSON value, so a test can compare each
    // with a single EXPECT_EQ: an error, an answer that ends the matter at once, or a chosen login
    // with its password. The window is the age in seconds up to which a proof still counts.
    ordered_json answer(const std::string& url, std::optional<std::string> id, std::uint64_t window = 60) {
        auto found = fill::vault_step(*logins_.vault, url, id, window);
        if (!found) return {{"error", found.error()}};
        if (auto* at_once = std::get_if<ordered_json>(&*found)) return *at_once;
        const auto& chosen = std::get<fill::Chosen>(*found);
        return {{"login", chosen.name}, {"username", chosen.username}, {"password", chosen.password.view()}};
    }
};

TEST_F(VaultStepTest, EachOutcomeUnderOneLock) {
    const ordered_json filled_a = {{"login", "A"}, {"username", "ada"}, {"password", "s3cret"}};
    // No password is passed to add() in this fixture, so "s3cret" is the one the helper stores.
    EXPECT_EQ(answer("https://b.example/in", std::nullopt),
              (ordered_json{{"login", "B"}, {"username", "bo"}, {"password", "s3cret"}}))
        << "one exact match, a fresh proof";
    // For a.example the login "A" matches exactly and "A work", kept for work.a.example, matches
    // by domain. Two candidates and no id mean the person is asked.
    const auto both = answer("https://a.example/in", std::nullopt);
    ASSERT_EQ(both["state"], "choose");
    ASSERT_EQ(both["logins"].size(), 2u);
    EXPECT_EQ(both["logins"][0]["id"], a_) << "exact first";
    EXPECT_EQ(both["logins"][1]["kind"], "domain");
    EXPECT_EQ(answer("https://a.example/in", a_), filled_a) << "an id of the ones that fit";
    // The host mail.b.example shares only its domain with the stored b.example, so even this lone
    // match is not filled unasked.
    const auto one_domain = answer("https://mail.b.example/", std::nullopt);
    EXPECT_EQ(one_domain["state"], "choose") << "a single domain match is asked";
    EXPECT_EQ(one_domain["logins"].size(), 1u);
    // The id exists in the vault but does not fit this address, so the answer is the same as when
    // no login fits.
    EXPECT_EQ(answer("https://a.example/", b_), (ordered_json{{"state", "nothing"}})) << "another site's id";
    EXPECT_EQ(answer("https://nobody.example/", std::nullopt), (ordered_json{{"state", "nothing"}}));
}

TEST_F(VaultStepTest, AStaleProofNeverOpensThePasswordAndALockedVaultSaysSo) {
    // One second more than the window of 60 used below, so the proof has just run out.
    logins_.pass_seconds(61);
    {
        // Lives only for this block, so the count covers the one call below and the probe is gone
        // before the next.
        const WipeCount count;
        EXPECT_EQ(answer("https://b.example/", std::nullopt, 60), (ordered_json{{"state", "prove"}}));
        EXPECT_EQ(count.wipes, 0) << "no password was taken out";
    }
    EXPECT_EQ(answer("https://b.example/", std::nullopt, 0), (ordered_json{{"state", "prove"}})) << "window 0";
    // A locked vault is reported ahead of a missing proof: the proof is still stale here, yet the
    // answer is "locked", with or without an id.
    logins_.lock();
    EXPECT_EQ(answer("https://b.example/", std::nullopt), (ordered_json{{"state", "locked"}}));
    EXPECT_EQ(answer("https://b.example/", b_), (ordered_json{{"state", "locked"}}));
}

// A tab whose page answers the fill script as the test says.
class ScriptedTab final : public platform::shell::WebTab {
public:
    std::string address = "https://b.example/login";
    // Three cases in one field: a value the script returned, an error it raised, or no answer at
    // all.
    std::optional<base::Result<Json>> reply = Json("filled");  // none: never answers
    std::string body, world;
    Json arguments;

    std::string label() const override { return "web-1"; }
    std::string url() const override { return address; }
    base::Result<void> set_bounds(platform::shell::LogicalRect) override { return {}; }
    base::Result<void> show() override { return {}; }
    base::Result<void> hide() override { return {}; }
    base::Result<void> set_focus() override { return {}; }
    base::Result<void> raise(bool) override { return {}; }
    base::Result<void> load(const std::string&) override { return {}; }
    base::Result<void> go(platform::shell::HistoryMove) override { return {}; }
    // Drops its callback, so code under test that used this instead of call_async would get no
    // answer.
    void evaluate(std::string, std::string, platform::shell::ScriptDone) override {}
    // Notes what it was handed, then answers before it returns. That is why a page_wait of zero
    // seconds is enough for the cases that do answer.
    void call_async(std::string script, Json args, std::string in_world, platform::shell::ScriptDone done) override {
        body = std::move(script);
        arguments = std::move(args);
        world = std::move(in_world);
        if (reply) done(*reply);
    }
};

// The command's services with the browser side replaced. Clearing open_ takes the view away, and
// changing the tab's address or reply moves the case along while vault and login stay the same.
class WebFillTest : public ::testing::Test {
protected:
    velk_terminal::testing::VaultLogins logins_;
    std::string b_ = logins_.add("B", "bo", "https://b.example");
    std::shared_ptr<ScriptedTab> tab_ = std::make_shared<ScriptedTab>();
    bool open_ = true;
    fill::Services services_{.active_view = [this]() -> std::shared_ptr<platform::shell::WebTab> {
                                 return open_ ? tab_ : nullptr;
                             },
                             .vault = logins_.vault,
                             .step_up_secs = [] { return std::uint64_t{60}; },
                             .page_wait = std::chrono::seconds(0)};

    // Goes through the same argument reader the router uses, so a null or wrongly typed id is
    // judged as it would be in a real call.
    velk_terminal::router::Answer call(nlohmann::json args = nlohmann::json::object()) {
        return fill::web_fill(services_, velk_terminal::router::Args("web_fill", args));
    }
};

TEST_F(WebFillTest, ThePageGetsTheValuesAsArgumentsAndItsAnswerIsMapped) {
    const ordered_json filled = {{"state", "filled"}, {"name", "B"}};
    EXPECT_EQ(call(), filled);
    EXPECT_EQ(call({{"id", nullptr}}), filled) << "a null id counts as absent";
    // The script runs in a named world of its own, apart from the page's scripts.
    EXPECT_EQ(tab_->world, "velk-vault");
    EXPECT_EQ(tab_->body, fill::fill_script());
    EXPECT_EQ(tab_->arguments, (Json{{"origin", "https://b.example"}, {"username", "bo"}, {"password", "s3cret"}}));
    // The secret travels only as an argument and never as part of the script's text.
    EXPECT_EQ(tab_->body.find("s3cret"), std::string::npos);

    // An unknown text counts as "no-field", while a value that is no text is an error. A script
    // error is passed on in its own words.
    const struct {
        std::string name;
        std::optional<base::Result<Json>> reply;
        velk_terminal::router::Answer answer;
    } cases[] = {
        {"moved", Json("moved"), ordered_json{{"state", "moved"}}},
        {"no field", Json("no-field"), ordered_json{{"state", "no-field"}}},
        {"any other text", Json("weird"), ordered_json{{"state", "no-field"}}},
        {"not a text", Json(3), std::unexpected(std::string("The page could not be filled."))},
        {"the script threw", base::fail(base::ErrorKind::invalid_input, "TypeError: x is null"),
         std::unexpected(std::string("TypeError: x is null"))},
        {"never answers (a tab closed mid-fill)", std::nullopt, std::unexpected(std::string("The page did not answer."))},
    };
    for (const auto& c : cases) {
        tab_->reply = c.reply;
        EXPECT_EQ(call(), c.answer) << c.name;
    }
}

TEST_F(WebFillTest, NothingReachesAPageThatIsNotOneToFill) {
    const struct {
        std::string name;
        std::string address;
        nlohmann::json args;
        std::string error;
    } cases[] = {
        {"plain http elsewhere", "http://b.example/login", nlohmann::json::object(),
         "Logins are filled only on secure (https) pages."},
        {"a look-alike of loopback", "http://127.example.com/", nlohmann::json::object(),
         "Logins are filled only on secure (https) pages."},
        {"a mapped IPv6 loopback", "http://[::ffff:127.0.0.1]/", nlohmann::json::object(),
         "Logins are filled only on secure (https) pages."},
        {"no main frame yet", "", nlohmann::json::object(), "No page is open."},
        {"an id that is a number", "https://b.example/", {{"id", 5}}, ""},
    };
    // The recorded body is emptied for each row, so any text in it afterwards comes from this
    // row's call.
    for (const auto& c : cases) {
        tab_->address = c.address;
        tab_->body.clear();
        const auto answer = call(c.args);
        ASSERT_FALSE(answer) << c.name;
        // An empty `error` means that only the refusal matters and its wording is left open.
        if (!c.error.empty()) {
            EXPECT_EQ(answer.error(), c.error) << c.name;
        }
        EXPECT_TRUE(tab_->body.empty()) << c.name << ": the page was asked";
    }
    // Having no view at all gives the same words as a view whose address is still empty.
    open_ = false;
    EXPECT_EQ(call(), std::unexpected(std::string("No page is open.")));
}

}  // namespace
