/*
 * Runs verify on real vault files and checks both the verdict and the exact wording of its five
 * checks. FileVault builds an unlocked vault and gives the tests raw SQL access, which they use to
 * damage the file before calling verify. Each kind of damage must fail the checks it concerns and
 * leave the others passing. The end covers a locked session, a vault in memory and the hex helper
 * of the crypto self-test.
 */
#include "drusk/verify.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <string>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "vault_testing.hpp"

namespace drusk::verify {
namespace {

using drusk::testing::error_of;
using drusk::testing::ok;

// The order matters: the tests below pick checks by position, so index 1 is the entries check and
// index 4 the disk scan.
const std::vector<std::string> check_names = {"schema", "entries open", "history opens", "crypto self-test",
                                              "no plaintext on disk"};

std::vector<std::string> names_of(const Report& report) {
    std::vector<std::string> names;
    for (const Check& check : report.checks) names.push_back(check.name);
    return names;
}

// A missing file counts as 0 bytes, since the database's side files need not exist.
std::uintmax_t size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// A vault file in a private folder, unlocked, with its default vault open.
struct FileVault {
    // The order of these members is fixed: each initialiser uses those above it. Destruction runs
    // in reverse, so the vault goes before its folder.
    base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    std::filesystem::path path = dir.path() / "vault.db";
    // Scores any password 4, and leaves the recovery functions empty because no test here uses a
    // recovery key.
    vault::Vault vault = ok(vault::Vault::open_file_as(
        path, "device-a", vault::Collaborators{.strength = [](std::string_view) { return 4; }, .recovery = {}}));
    vault::Session session = ok(vault.init_with_kdf(base::byte_span("long enough"), {8, 1, 1}));
    vault::OpenVault open = ok(vault.open_default_vault(session));

    // Stores a login and returns its entry id, which verify's messages use to name an entry.
    std::string add(std::string name, std::string password, std::string url) {
        login::Login login;
        login.name = std::move(name);
        login.username = "ada.lovelace";  // 12 bytes: scanned
        login.password = std::move(password);
        login.urls = {std::move(url)};
        return ok(entries::add_entry(vault, open, login));
    }
    // Takes several statements in one string, which the tampering cases need for a drop followed
    // by a create.
    void sql(std::string_view statement) { ok(vault.db().connection().execute_batch(statement)); }
    Report run() { return ok(verify(vault, open)); }
    // The database together with the -wal and -shm files that SQLite keeps beside it in WAL mode.
    // The disk scan must report this same total.
    std::uintmax_t joined_length() {
        return size_or_zero(path) + size_or_zero(path.string() + "-wal") + size_or_zero(path.string() + "-shm");
    }
};

class VerifyTest : public ::testing::Test, protected FileVault {};

TEST_F(VerifyTest, AFreshVaultPassesAllFiveChecks) {
    const Report report = run();
    ASSERT_EQ(names_of(report), check_names);
    // A fixed count: adding or removing a schema object means changing this number too.
    EXPECT_EQ(report.checks[0].detail, "19 objects match schema");
    EXPECT_EQ(report.checks[1].detail, "0 entries decrypt");
    EXPECT_EQ(report.checks[2].detail, "0 prior versions decrypt");
    EXPECT_EQ(report.checks[3].detail, "Argon2id, XChaCha20-Poly1305 and blind index match their vectors");
    // The length is taken after the run, so the two agree only if the files keep their size in
    // between.
    EXPECT_EQ(report.checks[4].detail,
              "0 values absent from " + std::to_string(joined_length()) + " bytes (0 shorter than 8 chars not scanned)");
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(report.failures(), 0u);
}

TEST_F(VerifyTest, CountsShortValuesAndScansTheRest) {
    add("Mail", "7chars!", "https://mail.example");  // name and password short; username and url scanned
    const std::string detail = run().checks[4].detail;
    // Only the start and end are compared, because the byte count in the middle depends on the
    // file.
    EXPECT_TRUE(detail.starts_with("2 values absent from ")) << detail;
    EXPECT_TRUE(detail.ends_with(" bytes (2 shorter than 8 chars not scanned)")) << detail;
}

TEST_F(VerifyTest, EachTamperingFailsItsOwnCheck) {
    struct Case {
        std::string_view what;
        // May damage more than one check, as the stray table does: it is an unexpected schema
        // object and also holds a url in the clear.
        std::string tamper;  // {a} and {b} name the two entries
        // One flag per check, in the order of check_names.
        std::vector<bool> passed;
        std::string_view detail;
        // Index of the check whose detail is compared.
        std::size_t check;
    };
    // A trigger whose text changed is listed under both missing and unexpected, since objects are
    // matched by content as well as name.
    const Case cases[] = {
        {"dropped index", "DROP INDEX idx_entry_updated",
         {false, true, true, true, true}, "does not match schema — missing/changed: [idx_entry_updated], unexpected: []", 0},
        {"changed trigger text", "DROP TRIGGER trg_sync_history_insert; CREATE TRIGGER trg_sync_history_insert AFTER INSERT ON vault_history BEGIN SELECT 1; END",
         {false, true, true, true, true},
         "does not match schema — missing/changed: [trg_sync_history_insert], unexpected: [trg_sync_history_insert]", 0},
        {"url in a stray table", "CREATE TABLE stray (t TEXT); INSERT INTO stray VALUES ('https://bank.example/login')",
         {false, true, true, true, false}, "IN THE CLEAR: url of entry {b}", 4},
        {"altered ciphertext", "UPDATE vault_entry SET ciphertext = zeroblob(64) WHERE id = '{a}'",
         {true, false, true, true, true}, "1 of 2 failed: {a}", 1},
        {"altered history nonce", "UPDATE vault_history SET nonce = zeroblob(24)",
         {true, true, false, true, true}, "1 of 1 prior versions failed to open", 2},
    };
    for (const auto& [what, tamper, passed, detail, check] : cases) {
        // A new vault for each case, so that one case's damage can't reach the next.
        FileVault file;
        const std::string a = file.add("Mail account", "correct horse", "https://mail.example");
        const std::string b = file.add("Bank account", "battery staple", "https://bank.example/login");
        login::Login edited = ok(entries::get_entry(file.vault, file.open, a));
        edited.password = "correct horse 2";
        // The update moves the old password's version into the history, which gives the history
        // case its single row: "1 of 1".
        ok(entries::update_entry(file.vault, file.open, a, edited));
        // Puts the real ids in place of the 3-character marks, in the SQL and in the expected
        // detail. The search restarts from the beginning after each replacement, so an id
        // containing its own mark would keep it looping.
        auto fill = [&](std::string text) {
            for (const auto& [mark, id] : {std::pair{"{a}", a}, std::pair{"{b}", b}})
                for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 3, id);
            return text;
        };
        file.sql(fill(tamper));
        const Report report = file.run();
        ASSERT_EQ(report.checks.size(), 5u) << what;
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(report.checks[i].ok, passed[i]) << what << " check " << i;
        EXPECT_EQ(report.checks[check].detail, fill(std::string(detail))) << what;
        // failures() counts failed checks, so it must equal the number of false flags.
        EXPECT_EQ(report.failures(), static_cast<std::size_t>(std::ranges::count(passed, false))) << what;
    }
}

TEST_F(VerifyTest, ManyBrokenEntriesAreOneFailedCheck) {
    for (int i = 0; i < 3; ++i) add("Site " + std::to_string(i), "a password", "https://x.example");
    // Without a WHERE clause this breaks all three entries. They show up in the detail as "3 of
    // 3", while the failure count stays at 1.
    sql("UPDATE vault_entry SET nonce = zeroblob(24)");
    const Report report = run();
    EXPECT_EQ(report.failures(), 1u);
    EXPECT_TRUE(report.checks[1].detail.starts_with("3 of 3 failed: "));
}

TEST_F(VerifyTest, ALockedSessionGivesNoReport) {
    // Locking comes after the vault was opened. The answer must be an error, not a report in which
    // the entries seem damaged.
    session.lock();
    EXPECT_EQ(error_of(verify(vault, open)), vault::VaultErrorKind::locked);
}

TEST(VerifyInMemory, SkipsTheDiskScan) {
    vault::Vault vault = ok(vault::Vault::open_in_memory_as(
        "device-a", vault::Collaborators{.strength = [](std::string_view) { return 4; }, .recovery = {}}));
    vault::Session session = ok(vault.init_with_kdf(base::byte_span("long enough"), {8, 1, 1}));
    const Report report = ok(verify(vault, ok(vault.open_default_vault(session))));
    // The fifth check stays in the report and counts as passed, so the positions hold and ok() is
    // still true.
    EXPECT_EQ(report.checks[4], (Check{"no plaintext on disk", true, "skipped — in-memory database"}));
    EXPECT_TRUE(report.ok());
}

TEST(CryptoSelfTest, HexSliceIsLowerCaseTwoDigitsPerByte) {
    // 0x00 and 0x0f show that leading zeros are kept, giving "00" and "0f".
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(hex_slice(bytes), "000fabff");
    EXPECT_EQ(hex_slice({}), "");
}

}  // namespace
}  // namespace drusk::verify
