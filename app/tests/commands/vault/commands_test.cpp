/*
 * Drives the vault commands through a real router and a real vault file, and compares their
 * answers, often as exact JSON text or error strings. The fixture's start() opens the vault, makes
 * the app state, wires a wake channel into it and registers the commands; SetUp runs it once, and
 * some tests run it again with other services or another file. Requests go through call(), which
 * blocks for the answer, with value() expecting success and error() expecting refusal. The tests
 * steer the vault by moving now_, by setting faults in the shared in-memory secret store, and by
 * counting fleet wakes, which each count also drains. Most tests call init() first, since a fresh
 * vault file has no master password and its session is locked.
 */
#include "velk_terminal/commands/vault/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "call_support.hpp"
#include "fake_shell_host.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace vault_commands = velk_terminal::commands::vault;
using drusk::manager::VaultManager;
using nlohmann::json;
using nlohmann::ordered_json;
using velk_terminal::router::Answer;
using velk_testing::make_call;
using velk_testing::ok;

constexpr std::string_view password = "a long and unusual master phrase 42";
constexpr std::int64_t start_time = 1'800'000'010;  // 10 s into a TOTP step

// Stands in for a user who confirms at once: an empty expected is success, so the biometric paths
// run without a prompt.
class ScriptedPresence final : public velk_terminal::vault_keychain::PresenceCheck {
public:
    std::expected<void, velk_terminal::vault_keychain::KeychainError> confirm() override { return {}; }
};

// A real vault file behind the router, with a fleet-sync wake to count and a
// clock the test moves.
class VaultCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { start(services()); }

    // The store comes from the fixture rather than from start(), so tests can set faults in it or
    // read its size after a command, and it lives on when start() runs again.
    vault_commands::Services services() { return {.secrets = *secrets_}; }

    // Can be called again within a test. It replaces the vault, app state, wake channel and router
    // but keeps the folder, database and secret store, so a new file name gives a second, empty
    // vault beside the first. Wakes sent before the call are lost with the old channel.
    void start(vault_commands::Services services, bool clock_fails_later = false, std::string_view file = "vault.db") {
        clock_fails_ = clock_fails_later;
        // Both the manager here and the services below get the fixture's clock, so one change of
        // now_ moves vault time and command time together. The key derivation is set very low,
        // with 8 KiB being the least memory Argon2 accepts for one lane, because nearly every test
        // derives keys and would be slow at real costs.
        VaultManager manager = ok(VaultManager::open_as(
            folder_.path() / file, "device-a",
            {.clock = [this] { return clock(); }, .kdf = {.m_kib = 8, .t_cost = 1, .p_lanes = 1}}));
        shared_ = std::make_shared<velk_terminal::SharedVault>(std::move(manager));
        app_ = ok(velk_terminal::AppState::create(database_));
        auto [sender, receiver] = base::unbounded_channel<std::monostate>();
        app_->fleet_signal.set(std::make_shared<base::Sender<std::monostate>>(sender));
        // The receiving end stays with the fixture, so a command's wake waits in the channel until
        // fleet_wakes() reads it.
        wakes_.emplace(std::move(receiver));
        services.vault = shared_;
        services.app = app_;
        // A test that passes its own presence check keeps it; the others get the system's, with
        // which the biometric commands here answer that they are not available.
        if (!services.presence) services.presence = velk_terminal::vault_keychain::system_presence_check();
        services.clock = [this] { return clock(); };
        router_ = std::make_unique<velk_terminal::router::Router>(runtime_, shell_);
        ok(vault_commands::register_vault_commands(*router_, std::move(services)));
    }

    // Throws only when start() was asked for a failing clock and now_ is more than 1'000'000 s
    // past start_time. Setup and init() therefore still work, and a test picks the moment of
    // failure by moving now_.
    std::int64_t clock() const {
        if (clock_fails_ && now_ > start_time + 1'000'000) throw std::runtime_error("the clock broke");
        return now_;
    }

    // Sends one command and waits for its answer, so a test's commands run one after another and
    // now_ can be changed between them. The router must accept the call; an unknown name fails the
    // expectation here.
    Answer call(std::string name, json args = json::object()) {
        auto pending = make_call(std::move(name), std::move(args));
        EXPECT_TRUE((*router_)(pending.call));
        return pending.wait();
    }
    // Expects success and returns the payload. The type keeps key order, so comparing dump() with
    // a literal also checks the order of fields. On failure it records the error text and returns
    // null, and the test goes on.
    ordered_json value(std::string name, json args = json::object()) {
        Answer answer = call(name, std::move(args));
        EXPECT_TRUE(answer.has_value()) << name << ": " << (answer ? "" : answer.error());
        return answer ? *answer : ordered_json();
    }
    // Expects a refusal and returns its text. If the command succeeds after all, the answer is
    // printed and an empty string is returned, so the caller's comparison fails too.
    std::string error(std::string name, json args = json::object()) {
        Answer answer = call(name, std::move(args));
        EXPECT_FALSE(answer.has_value()) << name << " answered " << (answer ? answer->dump() : "");
        return answer ? std::string() : answer.error();
    }

    // Creates the vault, leaves it unlocked and returns the recovery key, which is 24 words parted
    // by spaces.
    std::string init() { return value("vault_init", {{"masterPassword", password}}).get<std::string>(); }
    // Returns the new login's id. A successful add wakes fleet sync once, so tests that count
    // wakes must allow for it or drain it.
    std::string add(json login) { return value("vault_add", {{"login", std::move(login)}}).get<std::string>(); }
    // Counts the wakes since the last call and empties the channel, so a second call straight
    // after gives 0. Tests also call it for the draining alone.
    std::size_t fleet_wakes() {
        std::size_t count = 0;
        while (wakes_->try_recv()) ++count;
        return count;
    }
    std::filesystem::path write(std::string name, std::string_view contents) {
        const auto path = folder_.path() / name;
        ok(base::write_file_atomic(path, contents));
        return path;
    }

    std::int64_t now_ = start_time;
    bool clock_fails_ = false;
    // Declared before database_, whose path is built from it. Members are destroyed in reverse
    // order, so the router goes before the runtime and shell it was built with, and the folder
    // goes after everything that keeps files in it.
    base::PrivateTempDir folder_ = ok(base::PrivateTempDir::create());
    velk_terminal::db::AppDatabase database_{folder_.path() / "velk.db"};
    std::shared_ptr<platform::MemorySecretStore> secrets_ = std::make_shared<platform::MemorySecretStore>();
    std::shared_ptr<velk_terminal::SharedVault> shared_;
    std::shared_ptr<velk_terminal::AppState> app_;
    std::optional<base::Receiver<std::monostate>> wakes_;
    velk_testing::FakeShellHost shell_;
    base::Runtime runtime_{2};
    std::unique_ptr<velk_terminal::router::Router> router_;
};

// The usual login for these tests. The password ends in a space on purpose: the reveal test
// expects it back unchanged, so trimming anywhere on the way would show.
json mail_login() {
    return {{"name", "Mail"},
            {"username", "ada@mail.example"},
            {"password", "hunter2 with spaces "},
            {"urls", {"https://mail.example/login"}}};
}

// Calls each listed command with no arguments. Many refuse that, which is fine here: the one
// answer that fails the test is the router's text for a command without a handler.
TEST_F(VaultCommandsTest, EveryVaultCommandIsBuilt) {
    std::size_t built = 0;
    for (const auto& listed : velk_terminal::router::command_table()) {
        if (!listed.name.starts_with("vault_") && listed.name != "get_internal_api_config") continue;
        ++built;
        auto pending = make_call(std::string(listed.name), json::object());
        ASSERT_TRUE((*router_)(pending.call));
        const Answer answer = pending.wait();
        EXPECT_TRUE(answer || answer.error() != velk_terminal::router::not_built_text(listed.name)) << listed.name;
    }
    // Guards the loop against passing on an empty or shortened table. Adding or removing a vault
    // command means changing this number.
    EXPECT_EQ(built, 40u);
}

TEST_F(VaultCommandsTest, StateFromFreshToUnlockedAndBack) {
    EXPECT_EQ(value("vault_status").dump(), R"({"initialized":false,"unlocked":false})");
    EXPECT_EQ(error("vault_unlock", {{"masterPassword", password}}), "vault is not initialized");
    const std::string key = init();
    // 23 spaces make 24 words.
    EXPECT_EQ(std::ranges::count(key, ' '), 23);
    EXPECT_EQ(fleet_wakes(), 0u);  // creation wakes nothing
    EXPECT_EQ(value("vault_status").dump(), R"({"initialized":true,"unlocked":true})");
    EXPECT_EQ(value("vault_lock"), nullptr);
    // Locking a locked vault succeeds as well.
    EXPECT_EQ(value("vault_lock"), nullptr);
    EXPECT_EQ(error("vault_export_recovery_key", {{"masterPassword", password}}), "session is locked");
    // With no password given the command would turn to biometrics, as the null case below shows,
    // but a locked session is reported first.
    EXPECT_EQ(error("vault_export_recovery_key"), "session is locked");
    EXPECT_EQ(error("vault_unlock", {{"masterPassword", "wrong"}}), "incorrect master password");
    EXPECT_EQ(fleet_wakes(), 0u);
    EXPECT_EQ(value("vault_unlock", {{"masterPassword", password}}), nullptr);
    EXPECT_EQ(fleet_wakes(), 1u);
    EXPECT_EQ(value("vault_export_recovery_key", {{"masterPassword", password}}), key);
    // A null password counts as none, so the command falls back to biometric proof, which this
    // setup lacks.
    EXPECT_EQ(error("vault_export_recovery_key", {{"masterPassword", nullptr}}),
              "keychain error: biometric unlock is not available on this system");

    const std::string next = "another quite long master phrase 77";
    EXPECT_EQ(value("vault_change_master_password", {{"oldPassword", password}, {"newPassword", next}}), nullptr);
    EXPECT_EQ(value("vault_lock"), nullptr);
    EXPECT_EQ(error("vault_unlock", {{"masterPassword", password}}), "incorrect master password");
    // The vault was locked just above and the old password refused, so the recovery key alone both
    // sets the new password and unlocks the session.
    EXPECT_EQ(value("vault_reset_master_password", {{"recoveryKey", key}, {"newPassword", password}}), nullptr);
    EXPECT_EQ(value("vault_status")["unlocked"], true);
}

TEST_F(VaultCommandsTest, EnrolAnotherDeviceFromTheRecoveryKey) {
    const std::string key = init();
    add(mail_login());
    // A second vault file plays the other device. The new channel also drops the wake from the add
    // above, so the counts below start from 0.
    start(services(), false, "second.db");
    const std::string bad = error("vault_enroll", {{"masterPassword", password}, {"recoveryKey", "abandon"}});
    EXPECT_FALSE(bad.empty());
    // A refused recovery key must leave the file uninitialised, or the correct enrolment further
    // down could not follow.
    EXPECT_EQ(value("vault_status").dump(), R"({"initialized":false,"unlocked":false})");
    EXPECT_EQ(fleet_wakes(), 0u);
    EXPECT_EQ(value("vault_enroll", {{"masterPassword", password}, {"recoveryKey", key}}), nullptr);
    EXPECT_EQ(fleet_wakes(), 1u);
    EXPECT_EQ(value("vault_status").dump(), R"({"initialized":true,"unlocked":true})");
    // Enrolling carries the same recovery key over; it does not make a new one.
    EXPECT_EQ(value("vault_export_recovery_key", {{"masterPassword", password}}), key);
}

TEST_F(VaultCommandsTest, AnOpenErrorIsReportedAsUnavailable) {
    // The open error is passed in as text. Status still answers and adds the field "unavailable",
    // which is absent from the answer when there is no such error.
    start({.secrets = *secrets_, .open_error = "storage error: disk I/O error"});
    EXPECT_EQ(value("vault_status").dump(),
              R"({"initialized":false,"unlocked":false,"unavailable":"storage error: disk I/O error"})");
}

// The vault is unlocked first, so a refusal cannot come from the lock. The exact wording is
// compared, as it names the argument, the command and the reason.
TEST_F(VaultCommandsTest, ArgumentsAreRefusedBeforeTheBodyRuns) {
    init();
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // When several fields are missing, one is named: a login with just a password is told about
    // `name`, not `username`. A login may also be a plain array in field order, which must then
    // have all 6 elements. The import case lacks deleteAfter and is refused for that, not for its
    // path.
    const Case cases[] = {
        {"vault_unlock", json::object(),
         "invalid args `masterPassword` for command `vault_unlock`: command vault_unlock missing required key "
         "masterPassword"},
        {"vault_arm_auto_lock",
         {{"timeoutSecs", -1}},
         "invalid args `timeoutSecs` for command `vault_arm_auto_lock`: -1 is not a whole number that fits"},
        {"vault_add",
         {{"login", {{"name", "A"}, {"username", "u"}}}},
         "invalid args `login` for command `vault_add`: missing field `password`"},
        {"vault_add",
         {{"login", {{"password", "p"}}}},
         "invalid args `login` for command `vault_add`: missing field `name`"},
        {"vault_add",
         {{"login", "A"}},
         "invalid args `login` for command `vault_add`: invalid type: string \"A\", expected struct LoginDto"},
        {"vault_add",
         {{"login", {{"name", "A"}, {"username", "u"}, {"password", 5}}}},
         "invalid args `login` for command `vault_add`: invalid type: integer `5`, expected a string"},
        {"vault_add",
         {{"login", {{"name", "A"}, {"username", "u"}, {"password", "p"}, {"urls", nullptr}}}},
         "invalid args `login` for command `vault_add`: invalid type: null, expected a sequence"},
        {"vault_add",
         {{"login", json::array({"A", "u"})}},
         "invalid args `login` for command `vault_add`: invalid length 2, expected struct LoginDto with 6 elements"},
        {"vault_import",
         {{"path", "/nowhere.csv"}},
         "invalid args `deleteAfter` for command `vault_import`: command vault_import missing required key "
         "deleteAfter"},
        {"vault_changes_since",
         {{"cursor", "1"}},
         "invalid args `cursor` for command `vault_changes_since`: type must be an integer, but is string"},
    };
    for (const auto& [command, args, expected] : cases) EXPECT_EQ(error(command, args), expected) << command;
    // Nothing was stored and no sync was woken by any of the refused calls.
    EXPECT_EQ(value("vault_list").size(), 0u);
    EXPECT_EQ(fleet_wakes(), 0u);
}

TEST_F(VaultCommandsTest, LoginsTravelAsTheirRecords) {
    init();
    const std::string id = add(mail_login());
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(fleet_wakes(), 1u);
    // The array form of a login, in the order name, username, password, urls, totp, note. The
    // fifth element is a TOTP seed of blanks, which counts as no seed, so has_totp is false below.
    const std::string bare = add(json::array({"Bare", "bob", "pw", json::array(), "   ", nullptr}));
    EXPECT_EQ(
        value("vault_get", {{"id", id}}).dump(),
        R"({"name":"Mail","username":"ada@mail.example","urls":["https://mail.example/login"],"has_totp":false,"note":null})");
    EXPECT_EQ(value("vault_get", {{"id", bare}})["has_totp"], false);
    EXPECT_EQ(
        value("vault_reveal", {{"id", id}}).dump(),
        R"({"name":"Mail","username":"ada@mail.example","password":"hunter2 with spaces ","urls":["https://mail.example/login"],"totp":null,"note":null})");
    EXPECT_EQ(
        value("vault_list").dump(),
        fmt::format(
            R"([{{"id":"{}","name":"Mail","username":"ada@mail.example","urls":["https://mail.example/login"]}},{{"id":"{}","name":"Bare","username":"bob","urls":[]}}])",
            id, bare));
    // The page's path is /inbox and the stored one is /login, yet the match is "exact": the origin
    // is compared, not the path. Text that is no URL gives an empty list rather than an error.
    EXPECT_EQ(
        value("vault_match_origin", {{"url", "https://mail.example/inbox"}}).dump(),
        fmt::format(
            R"([{{"id":"{}","name":"Mail","username":"ada@mail.example","urls":["https://mail.example/login"],"kind":"exact"}}])",
            id));
    EXPECT_EQ(value("vault_match_origin", {{"url", "not a url"}}), ordered_json::array());

    json edited = mail_login();
    edited["note"] = "changed";
    EXPECT_EQ(value("vault_update", {{"id", id}, {"login", edited}}), nullptr);
    // One edit leaves one prior version. It holds the login as it was before the edit, so its note
    // is null although the current note is "changed".
    const ordered_json history = value("vault_history", {{"id", id}});
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["reason"], "edit");
    EXPECT_TRUE(history[0]["replaced_at"].is_number_integer());
    // Checks that the record's keys come in the order id, replaced_at, reason.
    EXPECT_EQ(std::vector<std::string>({"id", "replaced_at", "reason"}),
              (std::vector<std::string>{history[0].begin().key(), std::next(history[0].begin()).key(),
                                        std::next(history[0].begin(), 2).key()}));
    const std::string history_id = history[0]["id"];
    EXPECT_EQ(value("vault_history_version", {{"id", id}, {"historyId", history_id}})["note"], nullptr);
    EXPECT_EQ(error("vault_history_version", {{"id", id}, {"historyId", "nope"}}), "no such prior version");
    // Restoring makes the old version current again, so the note reads null once more.
    EXPECT_EQ(value("vault_history_restore", {{"id", id}, {"historyId", history_id}}), nullptr);
    EXPECT_EQ(value("vault_get", {{"id", id}})["note"], nullptr);
    EXPECT_EQ(value("vault_delete", {{"id", id}}), nullptr);
    EXPECT_EQ(fleet_wakes(), 4u);  // bare add, update, restore, delete

    // After the delete, reads and writes on the id are refused alike, and refused writes wake no
    // sync.
    for (const char* command : {"vault_get", "vault_reveal", "vault_delete", "vault_totp", "vault_history"})
        EXPECT_EQ(error(command, {{"id", id}}), "no such entry") << command;
    EXPECT_EQ(error("vault_update", {{"id", id}, {"login", mail_login()}}), "no such entry");
    EXPECT_EQ(fleet_wakes(), 0u);
}

TEST_F(VaultCommandsTest, SecretsNeedARecentProof) {
    velk_testing::ScopedEnv window("VELK_STEP_UP_SECS", "120");
    // Creating the vault counts as proof of the password, so the 120 s window starts at
    // start_time.
    init();
    json login = mail_login();
    login["totp"] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // RFC 6238's secret
    const std::string id = add(login);
    EXPECT_EQ(value("vault_step_up_status"), true);
    EXPECT_EQ(value("vault_step_up_expires_in"), 120);
    // At 119 s one second is left; at 120 s the proof has expired. The window's end is not part of
    // it.
    now_ += 119;
    EXPECT_EQ(value("vault_step_up_expires_in"), 1);
    now_ += 1;
    EXPECT_EQ(value("vault_step_up_status"), false);
    EXPECT_EQ(value("vault_step_up_expires_in"), 0);
    // Reading a login without its secrets needs no recent proof.
    EXPECT_EQ(value("vault_get", {{"id", id}})["has_totp"], true);
    // No version has this id. The proof is checked before the lookup, so the answer is
    // step_up_required and not that the version is missing.
    const std::string history_id = "any";
    const std::pair<std::string, json> guarded[] = {
        {"vault_reveal", {{"id", id}}},
        {"vault_totp", {{"id", id}}},
        {"vault_history_version", {{"id", id}, {"historyId", history_id}}},
        {"vault_migrate", {{"dest", (folder_.path() / "copy.db").string()}, {"newPassword", password}}},
    };
    for (const auto& [command, args] : guarded) EXPECT_EQ(error(command, args), "step_up_required") << command;
    // The refused migration must not have created its destination.
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "copy.db"));

    EXPECT_EQ(error("vault_reprove", {{"masterPassword", "wrong"}}), "incorrect master password");
    EXPECT_EQ(value("vault_reprove", {{"masterPassword", password}}), nullptr);  // proven at ...'130
    struct TotpCase {
        std::int64_t at;
        std::uint64_t remaining;
    };
    // Both times lie in one 30 s step: 1'800'000'150 is a multiple of 30 and has 30 s left, and 29
    // s later 1 s is left with the same code. Both are also within 120 s of the new proof, so no
    // further one is needed.
    for (const auto& [at, remaining] : {TotpCase{1'800'000'150, 30}, TotpCase{1'800'000'179, 1}}) {
        now_ = at;
        const ordered_json totp = value("vault_totp", {{"id", id}});
        EXPECT_EQ(totp.dump(), fmt::format(R"({{"code":"794138","seconds_remaining":{}}})", remaining));  // oathtool
    }
    for (const char* command : {"vault_reveal", "vault_totp"}) EXPECT_TRUE(call(command, {{"id", id}}).has_value());

    // The last proof is just 49 s old at this point, so it is the lock alone that closes the
    // guarded commands.
    value("vault_lock");
    for (const auto& [command, args] : guarded) EXPECT_EQ(error(command, args), "session is locked") << command;
}

TEST_F(VaultCommandsTest, TotpTexts) {
    init();
    const std::string plain = add(mail_login());
    json broken = mail_login();
    broken["name"] = "Bank";
    broken["totp"] = "JBSWY3DPEHPK3PXP=";
    // A seed that is not valid base32 is accepted when the login is added; the error comes when a
    // code is asked for.
    const std::string padded = add(broken);
    EXPECT_EQ(error("vault_totp", {{"id", plain}}), "`Mail` has no 2FA seed stored");
    EXPECT_EQ(error("vault_totp", {{"id", padded}}), "TOTP secret is not valid base32");
}

TEST_F(VaultCommandsTest, AutoLockLimits) {
    // Touching and enforcing are allowed without an open session and do nothing, while arming a
    // limit needs one.
    EXPECT_EQ(value("vault_touch"), nullptr);
    EXPECT_EQ(value("vault_enforce_auto_lock"), false);
    EXPECT_EQ(error("vault_arm_auto_lock", {{"timeoutSecs", 60}}), "session is locked");
    EXPECT_EQ(error("vault_arm_max_lifetime", {{"maxSecs", 60}}), "session is locked");
    init();
    // A timeout of 0 is already reached with no time passed, so the next enforce call locks the
    // vault and answers true.
    EXPECT_EQ(value("vault_arm_auto_lock", {{"timeoutSecs", 0}}), nullptr);
    EXPECT_EQ(value("vault_enforce_auto_lock"), true);
    EXPECT_EQ(value("vault_status")["unlocked"], false);
    value("vault_unlock", {{"masterPassword", password}});
    EXPECT_EQ(value("vault_arm_max_lifetime", {{"maxSecs", 100}}), nullptr);
    // Moves the clock by exactly the limit, not past it.
    now_ += 100;
    EXPECT_EQ(value("vault_enforce_auto_lock"), true);
}

// There is no init() here: generating works on a vault that was never created.
TEST_F(VaultCommandsTest, GenerateTakesNoLockAndHasCaps) {
    struct Case {
        json args;
        std::optional<std::string> error;
        std::size_t length;
    };
    // When both are given, words wins, so a length of 7 that is refused alone passes beside 4
    // words. The huge length does not fit in 32 bits and must still meet the cap. A length of 0 in
    // this table marks cases whose size is not compared.
    const Case cases[] = {
        {json::object(), {}, 20},
        {{{"words", 4}, {"length", 7}}, {}, 0},
        {{{"length", 40}}, {}, 40},
        {{{"length", 7}}, "length must be at least 8", 0},
        {{{"length", 1'000'000'000'000}}, "length must be at most 1024", 0},
        {{{"words", 0}}, {}, 0},
        {{{"words", 1'000'000}}, "word count must be at most 100", 0},
    };
    for (const auto& [args, expected_error, length] : cases) {
        const Answer answer = call("vault_generate", args);
        if (expected_error) {
            EXPECT_EQ(answer.error(), *expected_error) << args.dump();
            continue;
        }
        ASSERT_TRUE(answer) << args.dump();
        const std::string made = *answer;
        if (args.contains("words")) {
            // Words are joined by '-', so 4 words give 3 dashes. For 0 words the sum would be -1,
            // hence the floor at 0.
            EXPECT_EQ(std::ranges::count(made, '-'), std::max<std::int64_t>(0, args["words"].get<int>() - 1));
        } else {
            EXPECT_EQ(made.size(), length) << args.dump();
        }
        // An explicit length gives letters and digits alone. The case without arguments is checked
        // for its size of 20 but not for its characters.
        if (args.contains("length") && !args.contains("words")) {
            EXPECT_EQ(made.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
                      std::string::npos);
        }
    }
}

TEST_F(VaultCommandsTest, ImportPreviewAndImportOfAnExport) {
    init();
    // The byte order mark is a literal of its own because a hex escape takes in all hex digits
    // that follow, and the "f" of "folder" would join it. The rows also have CRLF endings, a line
    // break inside quotes and a password with outer spaces.
    const std::string csv =
        "\xEF\xBB\xBF"
        "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\r\n"
        ",,login,Bank,,,0,https://bank.example,ada, b4nk ,\r\n"
        ",,login,Forge,\"two\nlines\",,0,https://forge.example,ada,f0rge,JBSWY3DPEHPK3PXP\r\n";
    const auto path = write("bitwarden.csv", csv);
    const ordered_json expected_preview = {{"imported", 2},   {"failed", json::array()}, {"resembles_existing", 0},
                                           {"dry_run", true}, {"source", "Bitwarden"},   {"kept_file", false}};
    EXPECT_EQ(value("vault_import_preview", {{"path", path}}), expected_preview);
    // The same preview twice: had the first stored anything, resembles_existing would no longer be
    // 0.
    EXPECT_EQ(value("vault_import_preview", {{"path", path}}), expected_preview);
    EXPECT_EQ(value("vault_list").size(), 0u);
    EXPECT_EQ(fleet_wakes(), 0u);

    const ordered_json imported = value("vault_import", {{"path", path}, {"deleteAfter", true}});
    EXPECT_EQ(
        imported.dump(),
        R"({"imported":2,"failed":[],"resembles_existing":0,"dry_run":false,"source":"Bitwarden","kept_file":false})");
    // Both rows went in, so the file is deleted as asked. The whole import wakes sync once, not
    // once per row.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(fleet_wakes(), 1u);
    const ordered_json listed = value("vault_list");
    ASSERT_EQ(listed.size(), 2u);
    // The spaces around the password survive the import.
    EXPECT_EQ(value("vault_reveal", {{"id", listed[0]["id"]}})["password"], " b4nk ");
}

TEST_F(VaultCommandsTest, ImportKeepsTheFileWhenARowFailsOrWhenAsked) {
    init();
    const std::string csv = "name,url,username,password\nMail,https://mail.example,ada,pw\nNothing,,,\n";
    const auto path = write("chrome.csv", csv);
    // The failed row is numbered 3 because the header is 1 and Mail is 2. Mail is still imported,
    // but one failed row is enough to keep the file in spite of deleteAfter, since it holds data
    // the vault does not.
    EXPECT_EQ(
        value("vault_import", {{"path", path}, {"deleteAfter", true}}).dump(),
        R"({"imported":1,"failed":[[3,"no username or password"]],"resembles_existing":0,"dry_run":false,"source":"Chrome, Edge or Brave","kept_file":true})");
    EXPECT_EQ(ok(base::read_file(path, 1000)), csv);
    const ordered_json again = value("vault_import", {{"path", path}, {"deleteAfter", false}});
    EXPECT_EQ(again["resembles_existing"], 1);
    // kept_file is false although the file is still there: it tells of a deletion that was asked
    // for and held back, and none was asked for here.
    EXPECT_EQ(again["kept_file"], false);
    EXPECT_EQ(ok(base::read_file(path, 1000)), csv);
}

TEST_F(VaultCommandsTest, ImportRefusesFilesItCannotTrust) {
    init();
    const auto target = write("real.csv", "name,username,password\nA,ada,pw\n");
    const auto link = folder_.path() / "link.csv";
    std::filesystem::create_symlink(target, link);
    const auto latin1 = write("latin1.csv", "name,username,password\nCaf\xE9,ada,pw\n");
    const auto no_column = write("export.csv", "title,user,pass\nA,ada,pw\n");
    const auto open_quote = write("quote.csv", "name,username,password\nA,ada,\"pw\n");
    // The link points to a good file and is refused for being a link. In the Latin-1 file the byte
    // E9 is followed by a comma, which is not valid UTF-8. The folder itself is refused as not a
    // regular file.
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {link, "read " + link.string() + ": Too many levels of symbolic links"},
        {latin1, "read " + latin1.string() + ": stream did not contain valid UTF-8"},
        {folder_.path() / "missing.csv",
         "read " + (folder_.path() / "missing.csv").string() + ": No such file or directory"},
        {folder_.path(), "read " + folder_.path().string() + ": not a regular file"},
        {no_column, "the file has no \"username\" column — is it a password export?"},
        {open_quote, "malformed CSV: a quoted field is never closed"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(error("vault_import_preview", {{"path", path}}), expected);
        // The import asks for deletion, so the checks after the loop also show that a refused file
        // is not removed.
        EXPECT_EQ(error("vault_import", {{"path", path}, {"deleteAfter", true}}), expected);
    }
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(value("vault_list").size(), 0u);
    EXPECT_EQ(fleet_wakes(), 0u);
}

TEST_F(VaultCommandsTest, AuditVerifyAndMigrateAnswerTheirRecords) {
    init();
    json weak = mail_login();
    weak["password"] = "password";
    const std::string a = add(weak);
    weak["name"] = "Other";
    const std::string b = add(weak);
    // Two logins with one password form one reused group, and each is listed again under weak with
    // its score of 0. The ids appear twice in the text, hence the numbered placeholders.
    EXPECT_EQ(
        value("vault_audit").dump(),
        fmt::format(
            R"({{"examined":2,"unreadable":0,"reused":[["{0}","{1}"]],"weak":[["{0}",0],["{1}",0]],"stale":[],"is_clean":false}})",
            a, b));
    const ordered_json verified = value("vault_verify");
    EXPECT_EQ(verified["ok"], true);
    EXPECT_EQ(verified["failures"], 0);
    ASSERT_EQ(verified["checks"].size(), 5u);
    EXPECT_EQ(
        verified["checks"][3].dump(),
        R"({"name":"crypto self-test","ok":true,"detail":"Argon2id, XChaCha20-Poly1305 and blind index match their vectors"})");

    const auto dest = folder_.path() / "moved.db";
    const ordered_json migrated =
        value("vault_migrate", {{"dest", dest}, {"newPassword", "the copy's own long master phrase 5"}});
    EXPECT_EQ(migrated["entries_moved"], 2);
    // Neither login was edited, so there are no prior versions to move.
    EXPECT_EQ(migrated["versions_moved"], 0);
    EXPECT_EQ(std::ranges::count(migrated["recovery_key"].get<std::string>(), ' '), 23);
    EXPECT_EQ(migrated.begin().key(), "entries_moved");
    const auto size_before = std::filesystem::file_size(dest);
    // An existing destination is refused, and the unchanged size shows that the first copy was not
    // written over.
    EXPECT_EQ(error("vault_migrate", {{"dest", dest}, {"newPassword", "the copy's own long master phrase 5"}}),
              "migration destination already exists; choose a new path");
    EXPECT_EQ(std::filesystem::file_size(dest), size_before);
    EXPECT_EQ(fleet_wakes(), 2u);  // the two adds only
}

TEST_F(VaultCommandsTest, MigrateRefusesARelativeDestinationAndWritesNothing) {
    init();
    add(mail_login());
    // Run from a folder of its own, where a relative path would have landed.
    const base::PrivateTempDir outer = ok(base::PrivateTempDir::create());
    // The working folder sits one level inside the temporary one, so "../copy.db" would also land
    // where the search below looks. The folder "sub" exists so that a missing parent cannot be
    // what stops "sub/copy.db".
    const auto cwd = outer.path() / "cwd";
    std::filesystem::create_directories(cwd / "sub");
    const auto old_cwd = std::filesystem::current_path();
    // The working folder belongs to the whole process. Answers are collected first and compared
    // after it is set back, and it must be back before the temporary folder goes away.
    std::filesystem::current_path(cwd);
    std::vector<std::string> answers;
    for (const std::string dest : {"copy.db", "./copy.db", "sub/copy.db", "../copy.db", "~/copy.db", ""})
        answers.push_back(
            error("vault_migrate", {{"dest", dest}, {"newPassword", "the copy's own long master phrase 5"}}));
    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(answers, std::vector<std::string>(6, "the destination must be an absolute path"));
    std::vector<std::string> left;
    for (const auto& item : std::filesystem::recursive_directory_iterator(outer.path()))
        left.push_back(item.path().lexically_relative(outer.path()).string());
    // Directory iteration has no set order, so the names are sorted before comparing.
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"cwd", "cwd/sub"}));
}

TEST_F(VaultCommandsTest, AnUnreadableLoginLeavesTheAuditClean) {
    init();
    const std::string id = add(mail_login());
    (void)shared_->with([&](VaultManager& manager) {
        // Goes round the commands to spoil one row. The new nonce keeps the 24 bytes that
        // XChaCha20-Poly1305 takes but no longer fits the ciphertext, so the row is still there
        // and fails to decrypt.
        ok(manager.engine().db().connection().execute("UPDATE vault_entry SET nonce = zeroblob(24) WHERE id = ?1", id));
    });
    const ordered_json audit = value("vault_audit");
    EXPECT_EQ(audit["unreadable"], 1);
    // is_clean speaks of what the audit could read, and an unreadable login is counted apart from
    // it. Verify is the command that reports the row as a failure.
    EXPECT_EQ(audit["is_clean"], true);
    const ordered_json verified = value("vault_verify");
    EXPECT_EQ(verified["ok"], false);
    EXPECT_EQ(verified["failures"], 1);
}

TEST_F(VaultCommandsTest, ChangesRoundTripAsStrictBase64) {
    init();
    add(mail_login());
    // Changes can be exported while the vault is locked; applying them, further down, needs an
    // open session.
    value("vault_lock");
    const ordered_json all = value("vault_changes_since");
    EXPECT_EQ(all["is_empty"], false);
    EXPECT_TRUE(all["cursor"].is_number_integer());
    // Asking again from the returned cursor gives an empty batch and the same cursor.
    const ordered_json none = value("vault_changes_since", {{"cursor", all["cursor"]}});
    EXPECT_EQ(none["is_empty"], true);
    EXPECT_EQ(none["cursor"], all["cursor"]);

    const std::string text = all["batch"];
    EXPECT_EQ(error("vault_apply", {{"batch", text}}), "session is locked");
    value("vault_unlock", {{"masterPassword", password}});
    // Drains the wake from the unlock, so the count after the merge belongs to the merge alone.
    fleet_wakes();
    const ordered_json merged = value("vault_apply", {{"batch", text}});
    // The vault already holds everything in its own batch, so nothing changes and no sync is
    // woken.
    EXPECT_EQ(merged["changed"], false);
    EXPECT_EQ(merged.size(), 10u);
    EXPECT_EQ(merged.begin().key(), "vaults_applied");
    EXPECT_EQ(fleet_wakes(), 0u);

    std::string with_break = text;
    with_break.insert(4, "\n");
    std::string url_safe = text;
    std::ranges::replace(url_safe, '+', '-');
    std::ranges::replace(url_safe, '/', '_');
    // The first three texts break the encoding: a missing character, a line break inside and one
    // "=" too many. "QUJD" is well-formed base64, so it gets past the decoder and is refused as a
    // batch.
    const std::pair<std::string, std::string> cases[] = {
        {text.substr(0, text.size() - 1), "sync batch is not valid base64"},
        {with_break, "sync batch is not valid base64"},
        {text + "=", "sync batch is not valid base64"},
        {"QUJD", "unreadable sync change batch"},
        {"", "unreadable sync change batch"},
    };
    for (const auto& [batch, expected] : cases) EXPECT_EQ(error("vault_apply", {{"batch", batch}}), expected) << batch;
    // The batch may happen to contain neither '+' nor '/', and then the URL-safe text is the same
    // valid batch and there is nothing to refuse.
    if (url_safe != text) {
        EXPECT_EQ(error("vault_apply", {{"batch", url_safe}}), "sync batch is not valid base64");
    }
}

TEST_F(VaultCommandsTest, BiometricIsNotSupportedWithoutAPresenceCheck) {
    init();
    EXPECT_EQ(value("vault_biometric_status").dump(),
              R"({"supported":false,"enrolled":false,"enrolled_at":null,"expires_at":null})");
    EXPECT_EQ(error("vault_biometric_enroll"), "biometric unlock is not available on this system");
    EXPECT_EQ(secrets_->size(), 0u);
    EXPECT_EQ(error("vault_biometric_unlock"), "keychain error: biometric unlock is not available on this system");
    EXPECT_EQ(error("vault_reprove_biometric"), "keychain error: biometric unlock is not available on this system");
    // Removing an enrolment that does not exist succeeds, even where biometrics are not supported.
    EXPECT_EQ(value("vault_biometric_disenroll"), nullptr);
    value("vault_lock");
    // The lock is checked before biometric support, so the answer differs from the one given above
    // while unlocked.
    EXPECT_EQ(error("vault_reprove_biometric"), "session is locked");
    EXPECT_EQ(error("vault_biometric_enroll"), "session is locked");
}

TEST_F(VaultCommandsTest, BiometricWithAPresenceCheck) {
    start({.secrets = *secrets_, .presence = std::make_shared<ScriptedPresence>(), .biometric_supported = true});
    init();
    EXPECT_EQ(value("vault_biometric_enroll"), nullptr);
    // Enrolling again replaces the stored key, so the store still holds one secret.
    EXPECT_EQ(value("vault_biometric_enroll"), nullptr);
    EXPECT_EQ(secrets_->size(), 1u);
    // An enrolment lasts 1'209'600 s, which is 14 days of 86'400 s.
    EXPECT_EQ(value("vault_biometric_status").dump(),
              fmt::format(R"({{"supported":true,"enrolled":true,"enrolled_at":{},"expires_at":{}}})", start_time,
                          start_time + 1'209'600));
    value("vault_lock");
    fleet_wakes();
    EXPECT_EQ(value("vault_biometric_unlock"), nullptr);
    EXPECT_EQ(fleet_wakes(), 1u);
    EXPECT_EQ(value("vault_reprove_biometric"), nullptr);
    // Without a password the presence check is the proof, and both ways give the same recovery
    // key.
    EXPECT_EQ(value("vault_export_recovery_key"), value("vault_export_recovery_key", {{"masterPassword", password}}));

    // A password change leaves no wrap, so the stored key goes too.
    EXPECT_EQ(value("vault_change_master_password",
                    {{"oldPassword", password}, {"newPassword", "another quite long master phrase 77"}}),
              nullptr);
    EXPECT_EQ(secrets_->size(), 0u);
    EXPECT_EQ(value("vault_biometric_status")["enrolled"], false);

    value("vault_biometric_enroll");
    secrets_->fail(platform::MemorySecretStore::Operation::remove, "the keychain is locked");
    EXPECT_EQ(error("vault_biometric_disenroll"), "keychain error: the keychain is locked");
    // The error is about the keychain's key, which could not be removed. The vault's own part of
    // the enrolment is gone all the same, so status says not enrolled.
    EXPECT_EQ(value("vault_biometric_status")["enrolled"], false);
}

TEST_F(VaultCommandsTest, AKeychainThatCannotStoreRemovesTheOldEnrolment) {
    start({.secrets = *secrets_, .presence = std::make_shared<ScriptedPresence>(), .biometric_supported = true});
    init();
    value("vault_biometric_enroll");
    // The second enrolment fails on storing its key. The first does not survive that, and the
    // message must say so, because the user now has none.
    secrets_->fail(platform::MemorySecretStore::Operation::put, "no keyring");
    EXPECT_EQ(error("vault_biometric_enroll"),
              "keychain error: no keyring. The previous Touch ID enrolment was removed as well; enrol again once the "
              "keychain is available.");
    EXPECT_EQ(value("vault_biometric_status")["enrolled"], false);
    // Lets storing work again, so that a valid enrolment exists before removal is made to fail.
    secrets_->clear_faults();
    value("vault_biometric_enroll");
    secrets_->fail(platform::MemorySecretStore::Operation::remove, "no keyring");
    EXPECT_EQ(error("vault_change_master_password",
                    {{"oldPassword", password}, {"newPassword", "another quite long master phrase 77"}}),
              "master password changed, but the stale biometric key could not be removed from the keychain "
              "(keychain error: no keyring). It opens nothing on its own — the wrap it needs is gone — but remove it "
              "manually if that matters.");
    value("vault_lock");
    // The change answered with an error, yet the new password is in force: the error tells of the
    // leftover key and does not undo the change.
    EXPECT_EQ(value("vault_unlock", {{"masterPassword", "another quite long master phrase 77"}}), nullptr);
}

TEST_F(VaultCommandsTest, AFailureWhileHoldingTheLockPoisonsEveryLaterCommand) {
    // Opens the vault again with a clock that can fail; init() still runs at start_time, where it
    // works.
    start(services(), true);
    init();
    now_ = start_time + 2'000'000;  // the clock now throws inside the vault's own work
    EXPECT_EQ(error("vault_list"), "vault state mutex poisoned");
    // The clock works again, but the commands go on failing: the throw marked the shared vault for
    // good, and the call that threw got the same text.
    now_ = start_time;
    for (const char* command : {"vault_status", "vault_list", "vault_lock", "vault_audit"})
        EXPECT_EQ(error(command), "vault state mutex poisoned") << command;
    // Generating does not take the vault's lock, so it still answers.
    EXPECT_TRUE(call("vault_generate").has_value());
}

TEST_F(VaultCommandsTest, InternalApiConfigOnceTheBusListens) {
    // The port is set after the commands were registered, so the command must look it up when
    // called and not keep a value from registration.
    app_->set_service_port(4321);
    EXPECT_EQ(value("get_internal_api_config").dump(),
              fmt::format(R"({{"base_url":"http://localhost:4321","token":"{}"}})", app_->token()));
}

}  // namespace
