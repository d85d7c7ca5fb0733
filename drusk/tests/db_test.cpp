/*
 * Exercises the SQLite store against real files and in-memory databases: opening, the header row,
 * the vault, entry, match-index and history rows, and the change log. Tests write rows through the
 * store functions, then read them back either through the store or with raw SQL on the same
 * connection. Raw SQL also plants states that the store functions are then asked to cope with,
 * such as short nonces or an extra index. The change log is checked by taking its high-water mark
 * before and after a write, so the difference counts the logged row changes. Ciphertexts, MACs and
 * nonces are mostly filler bytes, because nothing at this level decrypts them.
 */
#include "drusk/db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace drusk::db {
namespace {

// Turns a failed store call into an exception carrying the error text, so the running test fails
// at once with that text and never reads a missing value.
template <class T>
T ok(StoreResult<T> result) {
    if (!result) throw std::runtime_error(result.error().text());
    // A void result has nothing to dereference, so this line must be discarded at compile time for
    // it. Moving the value out lets T be a type that cannot be copied.
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A different fill byte per use makes it visible when two nonces are stored in each other's
// column.
Nonce nonce_of(std::uint8_t fill) {
    Nonce nonce{};
    nonce.fill(fill);
    return nonce;
}

// Each byte field gets its own filler and the two times differ by one, so a swapped pair of
// columns breaks the equality checks. format_version and kdf_name keep their defaults; the tests
// rely on the default version being 2.
VaultMeta sample_meta() {
    VaultMeta meta;
    meta.kdf_salt.fill(0x11);
    meta.kdf_m_kib = 65'536;
    meta.kdf_t_cost = 3;
    meta.kdf_p_lanes = 4;
    meta.wrapped_account_key = Bytes(48, 0x22);
    meta.wrapped_account_key_nonce = nonce_of(0x33);
    meta.header_mac = Bytes(32, 0x44);
    meta.created_at = 1'700'000'000;
    meta.updated_at = 1'700'000'001;
    return meta;
}

meta::BiometricSlot sample_slot() { return {Bytes(48, 0x55), nonce_of(0x66), 1'700'000'500}; }

VaultRow vault_row(std::string id) {
    return VaultRow{std::move(id), "Personal", Bytes(48, 1), nonce_of(2), 10, 10, std::nullopt, 0, "dev"};
}

// Both times start out equal to created_at, which is also what decides the listing order in the
// tests below.
EntryRow entry_row(std::string id, std::string vault_id, std::int64_t created_at) {
    return EntryRow{std::move(id), std::move(vault_id), "login", Bytes(40, 3), nonce_of(4), created_at, created_at,
                    std::nullopt,  0,                   "dev"};
}

// Keeps the row order, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const std::vector<EntryRow>& rows) {
    std::vector<std::string> out;
    for (const EntryRow& row : rows) out.push_back(row.id);
    return out;
}

// Meant for count(*) queries: they yield one row even over an empty table, so value() has
// something to unwrap.
std::int64_t count(Db& db, std::string_view sql) {
    return velk_testing::ok(db.connection().query_row<std::int64_t>(sql)).value();
}

class VaultStoreFileTest : public ::testing::Test {
protected:
    // Must stay declared before path_, whose initialiser reads it; members are initialised in
    // declaration order. The database file itself does not exist until a test opens it.
    base::PrivateTempDir dir_ = velk_testing::ok(base::PrivateTempDir::create());
    std::filesystem::path path_ = dir_.path() / "vault.db";
};

TEST_F(VaultStoreFileTest, AFileCarryingTheEntryIndexOfEarlierBuildsLosesItOnOpen) {
    {
        // The inner scope closes this connection before the second open, so the index is found in
        // the file as a later start would find it.
        Db db = ok(Db::open(path_));
        velk_testing::ok(
            db.connection().execute_batch("CREATE INDEX idx_match_entry ON vault_match_index(entry_id)"));
    }
    Db db = ok(Db::open(path_));
    EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_match_entry'"), 0);
    // The six regular indexes must survive, which shows that only the extra one was dropped.
    EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 6);
}

TEST_F(VaultStoreFileTest, NewFileGetsSchemaWalAndOwnerOnlyModeOnEveryOpen) {
    {
        Db db = ok(Db::open(path_));
        EXPECT_EQ(db.path(), path_);
        EXPECT_EQ(velk_testing::ok(base::sqlite::journal_mode(db.connection())), "wal");
        // SQLite keeps internal tables under the sqlite_ prefix, so they are left out of the
        // count. A schema change that adds a table, index or trigger has to update these three
        // numbers.
        EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 6);
        EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 6);
        EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 7);
        ok(vault::insert(db, vault_row("default")));
    }
    // Widens the mode by hand so that the reopen has something to tighten. If this failed
    // unnoticed, the file could still be 0600 and the check below would prove nothing.
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);

    Db again = ok(Db::open(path_));
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    // The mask drops the file-type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_TRUE(ok(vault::load(again, "default")).has_value());
    // The single vault insert logged one change. A mark of 1 after reopening shows that the log
    // persists and that opening an existing file logs nothing itself.
    EXPECT_EQ(ok(sync_log::high_water(again)), 1);
}

TEST_F(VaultStoreFileTest, RefusesToOpenThroughASymbolicLink) {
    // The target is first created as a valid database, so the failure below comes from the link
    // and not from a missing or malformed file.
    const auto target = dir_.path() / "elsewhere.db";
    { ok(Db::open(target)); }
    std::filesystem::create_symlink(target, path_);
    const auto opened = Db::open(path_);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, StoreErrorKind::io);
}

TEST(VaultMetaStore, RoundTripsTheHeaderWithAndWithoutTheBiometricSlot) {
    Db db = ok(Db::open_in_memory());
    // An empty database is not an error: both readers succeed and return no value.
    EXPECT_EQ(ok(meta::stored_format_version(db)), std::nullopt);
    EXPECT_EQ(ok(meta::load(db)), std::nullopt);

    VaultMeta header = sample_meta();
    ok(meta::insert(db, header));
    EXPECT_EQ(ok(meta::stored_format_version(db)), 2U);
    EXPECT_EQ(ok(meta::load(db)), header);
    // There is room for one header only. A second insert is refused by SQLite instead of replacing
    // the first.
    const auto second = meta::insert(db, header);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, StoreErrorKind::sqlite);

    // The update has to write updated_at along with the slot, or the loaded header would differ
    // from this one.
    header.biometric = sample_slot();
    header.updated_at += 5;
    ok(meta::update_biometric_slot(db, header));
    EXPECT_EQ(ok(meta::load(db)), header);

    header.kdf_salt.fill(0x77);
    // The header passed in still carries its biometric slot, yet the stored slot must be gone
    // afterwards. The local copy is therefore reset before the comparison.
    ok(meta::update_password_slot(db, header));
    header.biometric.reset();  // a new password slot ends biometric enrolment
    EXPECT_EQ(ok(meta::load(db)), header);
    EXPECT_EQ(ok(sync_log::high_water(db)), 0);  // the header never reaches the change log
}

TEST(VaultMetaStore, NamesTheFirstCorruptHeaderField) {
    struct Case {
        std::string_view update;
        std::string_view text;
    };
    // Several rows break two fields at once to pin the order of the checks: a bad salt is reported
    // before a bad nonce, and kdf_t_cost before kdf_p_lanes. The biometric columns must be all
    // present or all null, and that is checked before the nonce length. Salts are 16 bytes and
    // nonces 24, so 15, 23 and 25 are one off. 4294967296 is 2^32, the first value that no longer
    // fits in 32 bits.
    const Case cases[] = {
        {"kdf_salt = zeroblob(15)", "corrupt vault data: kdf_salt length"},
        {"kdf_salt = zeroblob(15), wrapped_account_key_nonce = zeroblob(23)", "corrupt vault data: kdf_salt length"},
        {"wrapped_account_key_nonce = zeroblob(23)", "corrupt vault data: wrapped_account_key_nonce length"},
        {"bio_wrapped_account_key = zeroblob(48)", "corrupt vault data: biometric slot partially present"},
        {"bio_wrapped_account_key = zeroblob(48), bio_wrapped_account_key_nonce = zeroblob(24)",
         "corrupt vault data: biometric slot partially present"},
        {"bio_wrapped_account_key = zeroblob(48), bio_wrapped_account_key_nonce = zeroblob(25), bio_enrolled_at = 1",
         "corrupt vault data: bio nonce length"},
        {"format_version = -1", "corrupt vault data: format_version"},
        {"kdf_m_kib = 4294967296", "corrupt vault data: kdf_m_kib"},
        {"kdf_t_cost = -3, kdf_p_lanes = -4", "corrupt vault data: kdf_t_cost"},
        {"kdf_p_lanes = 4294967296", "corrupt vault data: kdf_p_lanes"},
        {"kdf_name = x'00'", "storage error: "},
    };
    for (const Case& c : cases) {
        // A fresh database for each case keeps one corruption from hiding the next.
        Db db = ok(Db::open_in_memory());
        ok(meta::insert(db, sample_meta()));
        velk_testing::ok(db.connection().execute("UPDATE vault_meta SET " + std::string(c.update)));
        const auto loaded = meta::load(db);
        ASSERT_FALSE(loaded.has_value()) << c.update;
        // Only the prefix is compared, because a storage error goes on with further text after the
        // colon.
        EXPECT_TRUE(loaded.error().text().starts_with(c.text)) << c.update << ": " << loaded.error().text();
    }
    Db db = ok(Db::open_in_memory());
    ok(meta::insert(db, sample_meta()));
    // The version can also be read without loading the whole header, so that path needs its own
    // range check.
    velk_testing::ok(db.connection().execute("UPDATE vault_meta SET format_version = 4294967296"));
    EXPECT_EQ(meta::stored_format_version(db).error().text(), "corrupt vault data: format_version");
}

// Pins the exact bytes that the header MAC is computed over. Any change in order, width or length
// prefix would make the MACs of existing vaults fail.
TEST(VaultMetaHeaderBytes, HaveTheFixedLayout) {
    VaultMeta header = sample_meta();
    header.kdf_name = "id";
    header.wrapped_account_key = Bytes{0xAA, 0xBB};
    // Integers are 32-bit little-endian and variable parts carry a length prefix: 65'536 is
    // 0x00010000 and becomes 00000100, and the 16-byte salt is preceded by 10000000. Each nonce
    // comes before the key it belongs to. The final byte tells whether a biometric slot follows.
    const std::string expected =
        "647275736b2f76312f68647200"                                        // label + NUL
        "02000000" "02000000" "6964"                                        // version, name
        "10000000" + std::string(32, '1') +                                 // salt
        "00000100" "03000000" "04000000"                                    // m, t, p
        "18000000" + std::string(48, '3') + "02000000" "aabb" "00";         // nonce, key, empty slot
    EXPECT_EQ(base::to_hex(header.canonical_header_bytes()), expected);

    header.biometric = meta::BiometricSlot{Bytes{0xCC}, nonce_of(0x66), -2};
    // Cutting two hex digits removes the closing 00 byte, and 01 takes its place. The slot then
    // adds nonce, key and enrolment time. The time is a signed 64-bit little-endian number, so -2
    // becomes fe followed by seven ff bytes.
    EXPECT_EQ(base::to_hex(header.canonical_header_bytes()),
              expected.substr(0, expected.size() - 2) + "01" "18000000" + std::string(48, '6') + "01000000" "cc" +
                  "feffffffffffffff");
}

TEST(VaultMetaHeaderBytes, CoverEveryHeaderFieldButTheTimesAndTheMac) {
    const VaultMeta base_header = sample_meta();
    const Bytes original = base_header.canonical_header_bytes();
    using Change = void (*)(VaultMeta&);
    // Each lambda alters a single field, so a field left out of the bytes shows up by its index. A
    // new header field that the MAC must protect needs an entry here.
    const Change covered[] = {
        [](VaultMeta& m) { m.format_version = 3; },
        [](VaultMeta& m) { m.kdf_name = "argon2i"; },
        [](VaultMeta& m) { m.kdf_salt[15] ^= 1; },
        [](VaultMeta& m) { m.kdf_m_kib -= 1; },
        [](VaultMeta& m) { m.kdf_t_cost = 1; },
        [](VaultMeta& m) { m.kdf_p_lanes = 1; },
        [](VaultMeta& m) { m.wrapped_account_key.back() ^= 1; },
        [](VaultMeta& m) { m.wrapped_account_key_nonce[0] ^= 1; },
        [](VaultMeta& m) { m.biometric = sample_slot(); },
    };
    for (std::size_t i = 0; i < std::size(covered); ++i) {
        VaultMeta changed = base_header;
        covered[i](changed);
        EXPECT_NE(changed.canonical_header_bytes(), original) << "change " << i;
    }
    // The MAC cannot cover itself, and the two times are left out as well, so changing them does
    // not require sealing again.
    VaultMeta uncovered = base_header;
    uncovered.created_at = 1;
    uncovered.updated_at = 2;
    uncovered.header_mac = Bytes(32, 0);
    EXPECT_EQ(uncovered.canonical_header_bytes(), original);

    // Adding a slot to a header without one proves only that its presence counts. This compares
    // two headers that both have a slot and differ only in the enrolment time.
    VaultMeta with_slot = base_header;
    with_slot.biometric = sample_slot();
    VaultMeta later = with_slot;
    later.biometric->bio_enrolled_at += 86'400;  // moving enrolment forward must be detected
    EXPECT_NE(later.canonical_header_bytes(), with_slot.canonical_header_bytes());
}

TEST(VaultMetaHeaderBytes, SealedHeaderVerifiesUntilAFieldChanges) {
    const auto account = crypto::random::account_key();
    VaultMeta header = sample_meta();
    header.seal(account);
    ASSERT_EQ(header.header_mac.size(), 32U);
    // sample_meta already holds a 32-byte filler MAC, so the size check alone would not show that
    // seal wrote anything; this does.
    EXPECT_TRUE(crypto::header::verify_header_mac(account, header.canonical_header_bytes(), header.header_mac));
    // Any covered field that changes after sealing invalidates the MAC, so code that edits the
    // header has to seal it again before storing it.
    header.kdf_m_kib = 8;
    EXPECT_FALSE(crypto::header::verify_header_mac(account, header.canonical_header_bytes(), header.header_mac));
}

TEST(VaultRowsStore, EntriesAreListedLiveAndLogChangesOnce) {
    Db db = ok(Db::open_in_memory());
    EXPECT_EQ(ok(sync_log::high_water(db)), 0);
    EXPECT_TRUE(ok(sync_log::dirty_between(db, 0, 0)).empty());

    ok(vault::insert(db, vault_row("default")));
    ok(vault::insert(db, vault_row("other")));
    // Taken after the vault inserts. The lower bound of dirty_between is exclusive, so those two
    // vaults do not appear in the result further down.
    const std::int64_t before = ok(sync_log::high_water(db));
    ok(entry::insert(db, entry_row("b", "default", 20)));
    ok(entry::insert(db, entry_row("a", "default", 30)));
    ok(entry::insert(db, entry_row("c", "other", 10)));
    ok(entry::insert(db, entry_row("d", "default", 5)));
    // The return value is the number of rows changed. Zero tells the caller that the entry is
    // already deleted or belongs to another vault; neither is an error.
    EXPECT_EQ(ok(entry::tombstone(db, "default", "d", 40, "dev")), 1);
    EXPECT_EQ(ok(entry::tombstone(db, "default", "d", 41, "dev")), 0);  // already gone
    EXPECT_EQ(ok(entry::tombstone(db, "default", "c", 41, "dev")), 0);  // another vault's
    // Order follows created_at, not the id: b was created at 20 and a at 30. The tombstoned d and
    // the other vault's c are absent.
    EXPECT_EQ(ids(ok(entry::list_live(db, "default"))), (std::vector<std::string>{"b", "a"}));

    EntryRow edited = ok(entry::get(db, "b")).value();
    edited.ciphertext = Bytes(41, 9);
    edited.revision = 1;
    edited.created_at = 999;  // not written by an update
    EXPECT_EQ(ok(entry::update(db, edited)), 1);
    const EntryRow stored = ok(entry::get(db, "b")).value();
    EXPECT_EQ(stored.ciphertext, edited.ciphertext);
    EXPECT_EQ(stored.created_at, 20);

    const auto dirty = ok(sync_log::dirty_between(db, before, ok(sync_log::high_water(db))));
    // b was inserted and updated, d inserted and tombstoned, yet each is listed once. The result
    // is ordered by id, not by time of change.
    EXPECT_EQ(dirty, (std::vector<sync_log::Dirty>{
                         {"vault_entry", "a"}, {"vault_entry", "b"}, {"vault_entry", "c"}, {"vault_entry", "d"}}));

    // The foreign key to the vault is enforced, so an entry cannot be stored before its vault
    // exists.
    const auto orphan = entry::insert(db, entry_row("e", "no-such-vault", 1));
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error().kind, StoreErrorKind::sqlite);
}

TEST(VaultRowsStore, RewritingTheIndexLogsEachHalfUnderTheEntry) {
    Db db = ok(Db::open_in_memory());
    ok(vault::insert(db, vault_row("default")));
    ok(entry::insert(db, entry_row("e1", "default", 1)));
    // The two MACs of a row sort in opposite directions: low has 0x01 and 0x09, high has 0x02 and
    // 0x08. Reading low first therefore shows that the first MAC decides the order, whatever the
    // insertion order was.
    const match_index::MatchRow low{Bytes(32, 0x01), Bytes(32, 0x09)};
    const match_index::MatchRow high{Bytes(32, 0x02), Bytes(32, 0x08)};
    ok(match_index::rewrite(db, "e1", {high}));
    const std::int64_t before = ok(sync_log::high_water(db));

    ok(match_index::rewrite(db, "e1", {high, low}));
    const std::int64_t after = ok(sync_log::high_water(db));
    // A rewrite deletes and reinserts without comparing, so the unchanged row high is logged as
    // well.
    EXPECT_EQ(after - before, 3);  // one delete, two inserts
    EXPECT_EQ(ok(sync_log::dirty_between(db, before, after)),
              (std::vector<sync_log::Dirty>{{"vault_match_index", "e1"}}));
    EXPECT_EQ(ok(sync_log::match_rows(db, "e1")), (std::vector<match_index::MatchRow>{low, high}));
    EXPECT_EQ(ok(match_index::find_by(db, match_index::Query::domain, low.domain_mac)),
              (std::vector<std::string>{"e1"}));
    // All four MAC values differ, so a lookup that used the wrong column would find nothing above
    // or something here.
    EXPECT_TRUE(ok(match_index::find_by(db, match_index::Query::exact_origin, low.domain_mac)).empty());
}

TEST(VaultRowsStore, AllRowsByEntryReadOnceAndReplaceOnlyTheirOwn) {
    Db db = ok(Db::open_in_memory());
    ok(vault::insert(db, vault_row("default")));
    ok(entry::insert(db, entry_row("e1", "default", 1)));
    ok(entry::insert(db, entry_row("e2", "default", 1)));
    const match_index::MatchRow low{Bytes(32, 0x01), Bytes(32, 0x09)};
    const match_index::MatchRow high{Bytes(32, 0x02), Bytes(32, 0x08)};
    ok(match_index::rewrite(db, "e1", {high, low}));
    // e2 shares an identical row with e1, so a replace that deleted by MAC value instead of by
    // entry would take e2's row too.
    ok(match_index::rewrite(db, "e2", {low}));

    const auto all = ok(match_index::all_by_entry(db));
    ASSERT_EQ(all.size(), 2U);
    for (const auto& [entry_id, stored] : all) {
        // The bulk read must give the same rows in the same order as the read for one entry, with
        // one rowid for each row.
        EXPECT_EQ(stored.rows, ok(sync_log::match_rows(db, entry_id))) << entry_id;
        EXPECT_EQ(stored.rowids.size(), stored.rows.size()) << entry_id;
    }

    const std::int64_t before = ok(sync_log::high_water(db));
    ok(match_index::replace(db, "e1", all.at("e1"), {high}));
    EXPECT_EQ(ok(sync_log::high_water(db)) - before, 3);  // two deletes, one insert, all under e1
    EXPECT_EQ(ok(sync_log::match_rows(db, "e1")), (std::vector<match_index::MatchRow>{high}));
    EXPECT_EQ(ok(sync_log::match_rows(db, "e2")), (std::vector<match_index::MatchRow>{low}));
}

TEST(VaultRowsStore, HistoryIsAddedOnceAndCascadesWithItsEntry) {
    Db db = ok(Db::open_in_memory());
    ok(vault::insert(db, vault_row("default")));
    ok(entry::insert(db, entry_row("e1", "default", 1)));
    const HistoryRow newer{"h2", "e1", Bytes(20, 1), nonce_of(5), 200, "edit"};
    const HistoryRow older{"h1", "e1", Bytes(20, 2), nonce_of(6), 100, "sync_conflict"};
    EXPECT_TRUE(ok(history::insert_if_absent(db, newer)));
    HistoryRow clash = newer;
    clash.reason = "edit-again";
    // An id already present is reported as false and the stored row stays untouched. The later get
    // still returns the reason "edit".
    EXPECT_FALSE(ok(history::insert_if_absent(db, clash)));
    ok(history::insert(db, older));
    // The store lists history oldest first, 100 before 200, although the newer row was inserted
    // first.
    EXPECT_EQ(ok(history::list_for_entry(db, "e1")), (std::vector<HistoryRow>{older, newer}));
    EXPECT_EQ(ok(history::get(db, "h2")), newer);

    ok(match_index::rewrite(db, "e1", {{Bytes(32, 1), Bytes(32, 2)}}));
    // Deletes the row itself, unlike tombstone, which keeps it. Only a real delete triggers the
    // cascade to history and match rows.
    velk_testing::ok(db.connection().execute("DELETE FROM vault_entry WHERE id = 'e1'"));
    EXPECT_EQ(count(db, "SELECT count(*) FROM vault_history"), 0);
    EXPECT_EQ(count(db, "SELECT count(*) FROM vault_match_index"), 0);
}

TEST(VaultRowsStore, RowNoncesOfTheWrongLengthAreCorrupt) {
    Db db = ok(Db::open_in_memory());
    ok(vault::insert(db, vault_row("default")));
    ok(entry::insert(db, entry_row("e1", "default", 1)));
    ok(history::insert(db, HistoryRow{"h1", "e1", Bytes(20, 1), nonce_of(5), 1, "edit"}));
    // Three wrong lengths, 12, 25 and 0 bytes, cover too short, too long and empty. Each reader
    // must return an error that names its own kind of row, instead of padding or cutting the
    // nonce.
    velk_testing::ok(db.connection().execute("UPDATE vault SET wrapped_vault_key_nonce = zeroblob(12)"));
    velk_testing::ok(db.connection().execute("UPDATE vault_entry SET nonce = zeroblob(25)"));
    velk_testing::ok(db.connection().execute("UPDATE vault_history SET nonce = x''"));
    EXPECT_EQ(vault::load(db, "default").error().text(), "corrupt vault data: vault key nonce length");
    EXPECT_EQ(entry::get(db, "e1").error().text(), "corrupt vault data: entry nonce length");
    EXPECT_EQ(history::get(db, "h1").error().text(), "corrupt vault data: history nonce length");
}

}  // namespace
}  // namespace drusk::db
