/*
 * Checks how a team file put in force reaches the scanner, the gate in front of a question and the
 * account service. A Team reads and writes its rows in velk.db and turns the file's never-read
 * entries into paths held in korvex::scanner::never_read, state shared by the whole process that
 * the fixtures clear again. team::gated then takes that file and those places and gives back the
 * question, the facts that may go and a receipt. Receipts are kept newest first, and tell_team
 * sends their counts over the live link.
 */
#include "velk_terminal/commands/team/in_force.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "account_link.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "korvex/scanner/never_read.hpp"
#include "morva/standin/store.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace team = velk_terminal::commands::team;
namespace gate = korvex::gate;
namespace never_read = korvex::scanner::never_read;
namespace kept = velk_terminal::velk_chat::account_link::kept;
using korvex::discover::team::TeamFile;
using Paths = std::vector<std::filesystem::path>;

// The sample file most tests share. Its allowed list is empty, yet that does not admit every
// model: "velk" and "velk-large" pass further down while "gpt-x" is refused.
TeamFile acme() {
    return TeamFile{.name = "Acme",
                    .domains = {"acme.example"},
                    .never_read = {"/srv/hr", "smb://files.acme.example/Pay", "https://wiki.acme.example/hr",
                                   "feishu:HR"},
                    .models = {.allowed = {}, .never_leaves = {"Passport"}}};
}

class TeamInForce : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    // The never-read places and addresses outlive the Team that set them, so without this the next
    // test in the process would start with this one's rules.
    void TearDown() override {
        never_read::set({});
        never_read::set_addresses({});
    }

    // The lambdas hold this, so a Team must not outlive the fixture. Each Team built in one test
    // gets the same velk.db, which is how a second one can play the next start of the app.
    team::Places places() {
        return team::Places{
            .open_app_db = [this] { return base::sqlite::Connection::open(temp.path() / "velk.db", {}); },
            .korvex_db_path = [this] { return temp.path() / "data" / "korvex.db"; },
            .mounted_shares = [] {
                return std::vector<korvex::scanner::shares::MountedShare>{
                    {"/media/ann/Pay", "smb://files.acme.example/Pay"}};
            }};
    }
    // Reads through a connection of its own, so it sees what was written to disk and not what a
    // Team remembers. No row gives nullopt, while a row emptied on purpose gives a JSON null; the
    // tests tell the two apart.
    std::optional<nlohmann::json> stored(std::string_view key) {
        auto connection = velk_testing::ok(base::sqlite::Connection::open(temp.path() / "velk.db", {}));
        return velk_testing::ok(kept::get(connection, kept::this_machine, key));
    }
    // ASSERT_TRUE needs a function returning void, and on failure it leaves just this helper: the
    // calling test is marked failed but runs on.
    void store(std::string_view key, const nlohmann::json& value) {
        auto connection = velk_testing::ok(base::sqlite::Connection::open(temp.path() / "velk.db", {}));
        ASSERT_TRUE(kept::put(connection, kept::this_machine, key, value, 1));
    }
    // Drive copies are expected beside korvex.db, so this must stay in step with korvex_db_path in
    // places().
    std::filesystem::path drives() const { return temp.path() / "data" / "team-drives"; }
};

TEST_F(TeamInForce, TheKeptFileIsLoadedOnceAndRulesTheScanner) {
    store(team::file_key, nlohmann::json(korvex::discover::team::to_json(acme())));
    team::Team here(places());
    EXPECT_EQ(here.in_force(), acme());
    // Four entries give three paths. The smb address is found through the mounted share and
    // becomes /media/ann/Pay, /srv/hr stays as it is, and feishu:HR becomes a folder under the
    // drive copies, named by the team's domain. The https entry adds no path. The comparison also
    // fixes the order.
    EXPECT_EQ(never_read::places(),
              (Paths{"/media/ann/Pay", "/srv/hr", drives() / "acme.example" / "Feishu" / "HR"}));
    // Read once: a later change to the kept row is not seen.
    store(team::file_key, nullptr);
    EXPECT_EQ(here.in_force(), acme());
}

TEST_F(TeamInForce, AMissingOrUnreadableKeptFileIsNoFile) {
    for (const nlohmann::json& kept_value : {nlohmann::json(nullptr), nlohmann::json("acme"),
                                             nlohmann::json{{"name", "Acme"}}}) {
        // Three ways to have no usable file: a null, JSON that is not an object, and an object
        // with a name but none of the other fields.
        store(team::file_key, kept_value);
        // Without a place set beforehand the last check would pass even if loading touched
        // nothing; this shows that having no file clears old rules.
        never_read::set({"/left/over"});
        team::Team here(places());
        EXPECT_EQ(here.in_force(), std::nullopt) << kept_value.dump();
        EXPECT_TRUE(never_read::places().empty());
    }
}

TEST_F(TeamInForce, AFilePutInForceIsKeptForTheNextStart) {
    {
        // The inner block ends the first Team before the second is built, so the second can have
        // the file from the database alone.
        team::Team here(places());
        here.set_in_force(acme());
        EXPECT_EQ(here.in_force(), acme());
    }
    team::Team next_start(places());
    EXPECT_EQ(next_start.in_force(), acme());
    next_start.set_in_force(std::nullopt);
    // Putting no file in force overwrites the row with null and leaves the row itself in place.
    EXPECT_EQ(stored(team::file_key), nlohmann::json(nullptr));
    EXPECT_TRUE(never_read::places().empty());
}

TEST_F(TeamInForce, OffTheTeamTheFileGoesAndTheDriveCopiesAreHeld) {
    team::Team here(places());
    here.set_off_team(false);  // never off: nothing is written
    EXPECT_EQ(stored(team::off_key), std::nullopt);
    here.set_in_force(acme());
    here.set_off_team(true);
    EXPECT_EQ(here.in_force(), std::nullopt);
    EXPECT_EQ(stored(team::file_key), nlohmann::json(nullptr));
    // With the file gone its own places go too, but the whole drive-copy folder is now held, so
    // copies made while on the team stay out of the scanner's reach.
    EXPECT_EQ(never_read::places(), Paths{drives()});
    here.set_off_team(false);
    EXPECT_TRUE(never_read::places().empty());
    // Ended access holds the drive copies as well, even for someone still on the team. The row is
    // written behind the Team's back, so apply_never_read has to be called for it to count; the
    // drives folder then comes after the file's own places.
    store(team::access_ended_key, true);
    here.apply_never_read(acme());
    EXPECT_EQ(never_read::places().back(), drives());
}

TEST_F(TeamInForce, AFilePutInForceLaterForgetsWhatItHolds) {
    const auto hr = temp.path() / "hr";
    std::filesystem::create_directories(hr);
    std::filesystem::create_directories(temp.path() / "data");
    auto connection = velk_testing::ok(korvex::db::open_sync(temp.path() / "data" / "korvex.db"));
    ASSERT_TRUE(korvex::db::schema::init(connection));
    // The file rows below carry a device id, so the device is registered first.
    auto device = velk_testing::ok(korvex::db::device::DeviceStore(connection).register_current(temp.path()));
    // One row lies inside the folder about to be ruled out and one outside it, so the test notices
    // both a row left behind and a row deleted too many.
    for (const auto& path : {hr / "pay.pdf", temp.path() / "notes.txt"}) {
        ASSERT_TRUE(connection.execute(
            "INSERT INTO files (id, device_id, uri, path, filename, file_type, file_extension, size_bytes, "
            "modified_at, indexed_at, source) VALUES (?1, ?2, ?1, ?1, 'f', 'other', 'pdf', 1, 1, 1, 'auto_scan')",
            path.string(), device));
    }
    team::Team here(places());
    auto file = acme();
    file.never_read = {hr.string()};
    here.set_in_force(file);
    // Read straight after set_in_force, with no waiting: the rows under the new place must be gone
    // by the time that call returns.
    EXPECT_EQ(velk_testing::ok(connection.query_all<std::string>("SELECT path FROM files")),
              std::vector<std::string>{(temp.path() / "notes.txt").string()});
}

gate::Receipt receipt_at(std::int64_t at_ms) { return gate::Receipt{.at_ms = at_ms, .model = "velk"}; }

TEST_F(TeamInForce, ReceiptsAreKeptNewestFirstUpToTwoHundred) {
    team::Team here(places());
    // A row that is not a list must not block new receipts: the next one kept starts a fresh list.
    store(team::receipts_key, "not a list");
    here.keep_receipt(receipt_at(0));
    EXPECT_EQ(here.receipts(), std::vector<gate::Receipt>{receipt_at(0)});
    // Receipt 0 is already there, so this makes 201 in all. The oldest falls out, leaving 200 at
    // the front and 1 at the back.
    for (std::int64_t at = 1; at <= 200; ++at) here.keep_receipt(receipt_at(at));
    const auto kept_receipts = here.receipts();
    ASSERT_EQ(kept_receipts.size(), 200U);
    EXPECT_EQ(kept_receipts.front().at_ms, 200);
    EXPECT_EQ(kept_receipts.back().at_ms, 1);
    // An entry with a time and nothing else does not parse as a receipt, and the answer is then an
    // empty list, not a half-filled receipt.
    store(team::receipts_key, nlohmann::json::array({{{"at_ms", 1}}}));
    EXPECT_TRUE(here.receipts().empty());
}

TEST_F(TeamInForce, TheReceiptCommandAnswersTheKeptList) {
    team::Team here(places());
    velk_testing::CommandHarness harness;
    ASSERT_TRUE(team::register_receipt_commands(harness.router, here));
    EXPECT_EQ(harness.value("team_receipts"), nlohmann::ordered_json::array());
    here.keep_receipt(gate::Receipt{.at_ms = 5, .model = "velk", .left = true, .question = "q",
                                    .lines = {{.fact = "/a", .source = "~/a", .verdict = gate::Held{gate::SecretHold{}}}}});
    // Comparing the dumped text fixes the key order too. The nested Held and SecretHold come out
    // flat, as "verdict" and "why".
    EXPECT_EQ(harness.value("team_receipts").dump(),
              R"([{"at_ms":5,"model":"velk","left":true,"question":"q",)"
              R"("lines":[{"fact":"/a","source":"~/a","verdict":"held","why":"secret"}]}])");
}

class TeamGate : public ::testing::Test {
protected:
    void TearDown() override { never_read::set({}); }
    // Takes the place of the lookup in the engine's database, so these tests need no file on disk.
    // The capital letter matches the file's "Passport"; the receipt reports the kind in lower
    // case.
    static std::vector<std::string> kinds_of(std::string_view path) {
        if (path == "/docs/passport.pdf") return {"Passport"};
        return {};
    }
};

const std::string aws_key = "AKIA" + std::string(16, 'Q');

TEST_F(TeamGate, WithoutAFileEverythingPassesAndNoReceiptIsMade) {
    const std::vector<team::Fact> facts = {{.path = "/docs/passport.pdf", .name = "passport.pdf", .snippet = aws_key}};
    // The flag after the model's name says whether the model runs on this machine. It is false
    // here, so the facts pass because there is no file and not because the model is local.
    const auto gated = velk_testing::ok(team::gated(std::nullopt, "card 4111 1111 1111 1111?", facts, "velk", false,
                                                    kinds_of, 1));
    EXPECT_EQ(gated.question, "card 4111 1111 1111 1111?");
    EXPECT_EQ(gated.facts, facts);
    EXPECT_FALSE(gated.receipt);
}

TEST_F(TeamGate, AHeldLineKeepsEveryFactOfItsPathBack) {
    never_read::set({"/srv/hr"});
    // One fact for each outcome. The passport is held by kind, the first keys.txt line as a secret
    // and pay.pdf by its place. The second keys.txt line is harmless but shares a path with a held
    // one. plan.md is masked and note.md goes unchanged, so two of six facts are left.
    const std::vector<team::Fact> facts = {
        {.path = "/docs/passport.pdf", .name = "passport.pdf", .shown = "~/docs/passport.pdf", .snippet = "page one"},
        {.path = "/docs/keys.txt", .name = "keys.txt", .shown = "~/docs/keys.txt", .snippet = "the key " + aws_key},
        {.path = "/docs/keys.txt", .name = "keys.txt", .shown = "~/docs/keys.txt", .snippet = "nothing here"},
        {.path = "/srv/hr/pay.pdf", .name = "pay.pdf", .shown = "/srv/hr/pay.pdf", .snippet = "pay"},
        {.path = "/docs/plan.md", .name = "plan.md", .shown = "~/docs/plan.md", .snippet = "card 4111 1111 1111 1111"},
        {.path = "/docs/note.md", .name = "note.md", .shown = "~/docs/note.md", .snippet = "lunch"},
    };
    const auto gated =
        velk_testing::ok(team::gated(acme(), "which plan?", facts, "velk-large", false, kinds_of, 42));
    ASSERT_EQ(gated.facts.size(), 2U);
    EXPECT_EQ(gated.facts[0].path, "/docs/plan.md");
    EXPECT_NE(gated.facts[0].snippet, facts[4].snippet);
    EXPECT_EQ(gated.facts[1], facts[5]);
    ASSERT_TRUE(gated.receipt);
    const auto told = team::team_receipt(*gated.receipt);
    EXPECT_EQ(told.at_ms, 42);
    EXPECT_EQ(told.model, "velk-large");
    EXPECT_TRUE(told.left);
    EXPECT_EQ(told.went, 3U);  // the second keys.txt line went; its path is still kept back
    EXPECT_EQ(told.masked, 1U);
    // A never-read place is listed among the kinds, while secrets have a count of their own. Two
    // kinds, one secret and three lines that went add up to the six facts, the masked line being
    // one of the three.
    EXPECT_EQ(told.held_kinds, (std::vector<std::string>{"passport", "never_read"}));
    EXPECT_EQ(told.held_secrets, 1U);
}

TEST_F(TeamGate, ARefusedModelIsTheOnlyError) {
    EXPECT_EQ(team::gated(acme(), "q", {}, "gpt-x", false, kinds_of, 1).error(),
              "gpt-x is not a model your team allows");
    // An allowed model with no facts still makes a receipt, with no lines and nothing marked as
    // having left.
    const auto none = velk_testing::ok(team::gated(acme(), "q", {}, "velk", false, kinds_of, 1));
    ASSERT_TRUE(none.receipt);
    EXPECT_TRUE(none.receipt->lines.empty());
    EXPECT_FALSE(none.receipt->left);
}

// Stands where asking will send: everything it is handed leaves the machine.
struct RecordingAnswerer {
    std::vector<std::string> heard;
    void ask(const team::Gated& gated) {
        heard.push_back(gated.question);
        // Name and shown path are recorded along with the snippet, because a card number in either
        // would leave the machine just the same.
        for (const auto& fact : gated.facts) heard.insert(heard.end(), {fact.path, fact.name, fact.snippet, fact.shown});
    }
    bool heard_of(std::string_view text) const {
        return std::ranges::any_of(heard, [&](const std::string& said) { return said.find(text) != std::string::npos; });
    }
};

TEST_F(TeamGate, NothingHeldOrUnmaskedReachesAModelOutside) {
    never_read::set({"/srv/hr"});
    const std::string card = "4111 1111 1111 1111";
    // The card number stands in a name, a shown path and a snippet, and below in the question, so
    // masking has to reach all four.
    const std::vector<team::Fact> facts = {
        {.path = "/docs/passport.pdf", .name = "passport.pdf", .shown = "~/docs", .snippet = "Anna Smith"},
        {.path = "/srv/hr/pay.pdf", .name = "pay.pdf", .shown = "/srv/hr", .snippet = "Anna's pay"},
        {.path = "/docs/keys.txt", .name = "keys.txt", .shown = "~/docs", .snippet = aws_key},
        {.path = "/docs/card.md", .name = "card " + card + ".md", .shown = "~/docs/" + card,
         .snippet = "paid with " + card},
    };
    RecordingAnswerer outside;
    outside.ask(velk_testing::ok(team::gated(acme(), "was " + card + " charged?", facts, "velk", false, kinds_of, 1)));
    for (const std::string& kept_back : {card, aws_key, std::string("Anna"), std::string("/srv/hr")})
        EXPECT_FALSE(outside.heard_of(kept_back)) << kept_back;
    // Guards the checks above, which would also pass if the gate let nothing through.
    EXPECT_TRUE(outside.heard_of("paid with")) << "the card's fact itself goes, masked";

    RecordingAnswerer here;
    here.ask(velk_testing::ok(team::gated(acme(), "was " + card + " charged?", facts, "local-model", true, kinds_of, 1)));
    EXPECT_TRUE(here.heard_of(card)) << "a model on this machine reads what the person reads";
    EXPECT_TRUE(here.heard_of(aws_key));
    EXPECT_FALSE(here.heard_of("/srv/hr")) << "a never-read place reaches no model";
}

TEST(TeamKinds, AnEngineDatabaseThatCannotBeOpenedHasNoKinds) {
    // The lookup reports no error: a database that does not open looks the same as a file without
    // kinds.
    EXPECT_TRUE(team::kinds_at("/nonexistent/korvex.db", "/docs/a.pdf").empty());
}

// The counts reach the account service over the live link; nothing else of the question does.
class TeamTelling : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void sign_in() { account_.sign_in(harness_); }
    team::HeldLink held() const { return account_.held(); }

    // Declared first so that it is built before the account and the harness and destroyed after
    // them, catching what they log while starting and ending. At debug level even quiet lines
    // count.
    velk_testing::LogCapture log_{"debug"};
    velk_testing::AccountLink account_{temp.path()};
    velk_testing::CommandHarness harness_;
};

TEST_F(TeamTelling, TheTeamIsToldTheCountsOnly) {
    sign_in();
    const gate::Receipt receipt{.at_ms = 7,
                                .model = "velk",
                                .left = true,
                                .question = "where is the contract?",
                                .lines = {{.fact = "/docs/c.pdf", .source = "~/docs/c.pdf", .verdict = gate::Masked{}},
                                          {.fact = "/docs/p.pdf", .source = "~/docs/p.pdf",
                                           .verdict = gate::Held{gate::KindHold{"passport"}}}}};
    base::Runtime runtime(1);
    team::tell_team(runtime, held(), receipt);
    const auto account = velk_testing::ok(account_.holder()->held())->principal_id;
    std::vector<morva::proto::v0::TeamReceipt> told;
    ASSERT_TRUE(velk_testing::eventually([&] {
        auto standin = morva::standin::Store::open(temp.path() / "standin.db");
        if (!standin) return false;
        auto receipts = standin->team_receipts(account);
        if (receipts) told = std::move(*receipts);
        return !told.empty();
    }));
    ASSERT_EQ(told.size(), 1U);
    EXPECT_EQ(told[0], team::team_receipt(receipt));
    EXPECT_EQ(told[0].went, 1U);
    EXPECT_EQ(told[0].held_kinds, std::vector<std::string>{"passport"});
}

TEST_F(TeamTelling, WithoutALinkNothingIsToldOrLogged) {
    int asked = 0;
    const team::HeldLink signed_out = [&]() -> std::expected<std::shared_ptr<velk_terminal::velk_chat::account_link::live::Held>, std::string> {
        ++asked;
        return held()();
    };
    {
        base::Runtime runtime(1);  // its end runs the queued task
        team::tell_team(runtime, signed_out, gate::Receipt{.at_ms = 1, .model = "velk"});
    }
    // Shows that the queued task did run, without which the empty log below would prove nothing.
    EXPECT_EQ(asked, 1) << "the link was looked for";
    EXPECT_FALSE(log_.has("[team]")) << log_.text();
}

}  // namespace
