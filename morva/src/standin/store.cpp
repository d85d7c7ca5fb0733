#include "morva/standin/store.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <span>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "morva/proto/wire.hpp"
#include "morva/standin/mentions.hpp"

namespace morva::standin {

namespace v0 = proto::v0;
using base::Result;

namespace {

// Run at every open. IF NOT EXISTS leaves tables already in the file as they are, so a column
// added here does not reach an existing database. Several inserts below give VALUES without naming
// columns (devices, sessions, messages, updates and more), so the column order here is part of
// their contract. UNIQUE admits any number of NULLs, which is how accounts without a phone and
// groups without a pair can coexist. Queries also sort by the implicit rowid, so those tables
// cannot become WITHOUT ROWID.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(id TEXT PRIMARY KEY, phone TEXT UNIQUE, display_name TEXT NOT NULL DEFAULT '',
  two_step TEXT NOT NULL DEFAULT '', deleted INTEGER NOT NULL DEFAULT 0, pts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS devices(id TEXT PRIMARY KEY, account_id TEXT NOT NULL, name TEXT NOT NULL,
  platform TEXT NOT NULL, kind INTEGER NOT NULL, signed_in_at_ms INTEGER NOT NULL, public_key BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS devices_by_key ON devices(public_key);
CREATE TABLE IF NOT EXISTS sessions(token TEXT PRIMARY KEY, account_id TEXT NOT NULL, device_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS chats(id TEXT PRIMARY KEY, kind INTEGER NOT NULL, pair TEXT UNIQUE,
  created_at_ms INTEGER NOT NULL, last_seq INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS members(chat_id TEXT NOT NULL, account_id TEXT NOT NULL,
  read_seq INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(chat_id, account_id));
CREATE TABLE IF NOT EXISTS messages(chat_id TEXT NOT NULL, seq INTEGER NOT NULL, entry BLOB NOT NULL,
  PRIMARY KEY(chat_id, seq));
CREATE TABLE IF NOT EXISTS updates(account_id TEXT NOT NULL, pts INTEGER NOT NULL, body BLOB NOT NULL,
  PRIMARY KEY(account_id, pts));
CREATE TABLE IF NOT EXISTS answered(account_id TEXT NOT NULL, client_msg_id TEXT NOT NULL, response BLOB NOT NULL,
  PRIMARY KEY(account_id, client_msg_id));
CREATE TABLE IF NOT EXISTS group_records(chat_id TEXT PRIMARY KEY, title TEXT NOT NULL, owner_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS contacts(owner_id TEXT NOT NULL, account_id TEXT NOT NULL, remark TEXT NOT NULL,
  added_at_ms INTEGER NOT NULL, PRIMARY KEY(owner_id, account_id));
CREATE TABLE IF NOT EXISTS team_receipts(account_id TEXT NOT NULL, receipt BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS team_maps(account_id TEXT NOT NULL, device_id TEXT NOT NULL, at_ms INTEGER NOT NULL,
  report BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS crash_reports(account_id TEXT NOT NULL, report BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS asks(account_id TEXT NOT NULL, ask_id TEXT NOT NULL, at_ms INTEGER NOT NULL,
  writer TEXT NOT NULL, model TEXT NOT NULL, question TEXT NOT NULL, facts TEXT NOT NULL, answer TEXT NOT NULL,
  status TEXT NOT NULL, ms INTEGER NOT NULL, device_id TEXT NOT NULL, PRIMARY KEY(account_id, ask_id));
CREATE INDEX IF NOT EXISTS asks_by_time ON asks(account_id, at_ms);
CREATE TABLE IF NOT EXISTS profile_lines(account_id TEXT NOT NULL, position INTEGER NOT NULL, line BLOB NOT NULL,
  PRIMARY KEY(account_id, position));
)sql";

// Reads a blob that this store wrote earlier. A decode failure is therefore reported as a database
// error rather than as bad input from a caller.
template <class T>
Result<T> decoded(const std::vector<std::uint8_t>& bytes) {
    auto value = proto::wire::decode<T>(bytes);
    if (!value) return base::fail(base::ErrorKind::database, "a kept record does not decode: " + value.error().describe());
    return std::move(value).value();
}

// Ids the service makes: 32 lower-case hex digits.
std::string new_key() { return base::uuid_v4_simple(); }

// A kept password reads "scrypt$", the salt in hex, "$", then the hash in hex: 7 + 32 + 1 + 64 =
// 104 characters with the sizes below. The prefix is what two_step_matches checks before it reads
// the rest.
constexpr std::string_view two_step_scheme = "scrypt$";
constexpr std::size_t two_step_salt_bytes = 16;
constexpr std::size_t two_step_hash_bytes = 32;

// scrypt at the interactive-login cost (N = 2^14, r = 8, p = 1: 16 MiB).
std::optional<std::array<std::uint8_t, two_step_hash_bytes>> scrypt(std::string_view password,
                                                                   std::span<const std::uint8_t> salt) {
    std::array<std::uint8_t, two_step_hash_bytes> out{};
    // The last number before the output is OpenSSL's memory ceiling. These costs need 128 * N * r
    // = 128 * 16384 * 8 bytes, or 16 MiB, plus a little more, so 32 MiB leaves room; raising N or
    // r without raising the ceiling makes the call fail. The costs are not written into the kept
    // string either, so changing them stops every password already stored from matching.
    if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), 1 << 14, 8, 1, 32u << 20,
                       out.data(), out.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

// An empty password gives an empty string, the same value as the two_step column's default, so it
// stands for an account without a second step. The salt is new on each call, so hashing one
// password twice gives two different strings: compare through two_step_matches, not by hashing
// again and testing for equality.
std::string hash_two_step(std::string_view password) {
    if (password.empty()) return {};
    std::array<std::uint8_t, two_step_salt_bytes> salt{};
    base::random_bytes(salt);
    const auto hash = scrypt(password, salt);
    if (!hash) std::abort();  // fixed, valid parameters: only a broken OpenSSL fails here
    return std::string(two_step_scheme) + base::to_hex(salt) + "$" + base::to_hex(*hash);
}

// Hashes the offered password with the kept salt and compares the results. A kept value that is
// empty or malformed gives false, just like a wrong password, so a caller that needs to know
// whether a second step is set at all has to look at the kept value itself.
bool two_step_matches(std::string_view kept, std::string_view password) {
    if (!kept.starts_with(two_step_scheme)) return false;
    kept.remove_prefix(two_step_scheme.size());
    // The scheme and its own "$" are gone by now, so the first "$" left is the one between salt
    // and hash. Hex digits cannot contain it.
    const auto split = kept.find('$');
    if (split == std::string_view::npos) return false;
    const auto salt = base::from_hex(kept.substr(0, split));
    const auto expected = base::from_hex(kept.substr(split + 1));
    // The length has to be checked before the comparison below, which reads two_step_hash_bytes
    // from both buffers whatever their real size.
    if (!salt || !expected || expected->size() != two_step_hash_bytes) return false;
    const auto hash = scrypt(password, *salt);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp or
    // operator==. A failed scrypt call counts as no match.
    return hash && CRYPTO_memcmp(hash->data(), expected->data(), two_step_hash_bytes) == 0;
}

Result<Store> Store::open(const std::filesystem::path& file) {
    // When another connection holds the lock, a statement waits up to five seconds for it before
    // it fails as busy.
    auto db = base::sqlite::Connection::open(file, {.busy_timeout = std::chrono::milliseconds(5000)});
    if (!db) return base::failed(db);
    // A write-ahead log without a sync per commit: a killed stand-in keeps every
    // answered write, and only a machine's crash could lose the last ones.
    if (auto logged = db->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !logged)
        return base::failed(logged);
    if (auto made = db->execute_batch(schema); !made) return base::failed(made);
    // The mentions tables live in the same file and on the same connection, which lets
    // append_entry store a message and its mentions in one transaction.
    if (auto made = db->execute_batch(mentions::schema); !made) return base::failed(made);
    return Store(std::move(*db));
}

// Shared by the lookups below. The statement must take its key as ?1 and select id, phone, display
// name, two-step hash and the deleted flag in that order, because the columns are read by
// position. A NULL phone has to be turned into '' in the SQL, since the column is read as a plain
// string.
Result<std::optional<Account>> Store::account_where(const char* sql, const std::string& key) {
    auto row = db_.query_row<std::string, std::string, std::string, std::string, bool>(sql, key);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<Account>{};
    auto& [id, phone, name, two_step, deleted] = **row;
    return Account{id, phone, name, two_step, deleted};
}

Result<std::optional<Account>> Store::account(const std::string& id) {
    return account_where(
        "SELECT id, coalesce(phone, ''), display_name, two_step, deleted FROM accounts WHERE id = ?1", id);
}

// A NULL phone equals nothing in SQL, so accounts created without a phone and deleted accounts,
// whose phone is set to NULL, are not found here.
Result<std::optional<Account>> Store::account_by_phone(const std::string& phone) {
    return account_where(
        "SELECT id, coalesce(phone, ''), display_name, two_step, deleted FROM accounts WHERE phone = ?1", phone);
}

Result<Account> Store::create_account(const std::string& phone) {
    Account account{.id = new_key(), .phone = phone, .display_name = {}, .two_step = {}, .deleted = false};
    // Without a phone the column is left out and stays NULL. Writing '' instead would let only one
    // such account exist, as phone is UNIQUE. For the same reason a number that another account
    // holds makes the insert fail, and that comes back as an error.
    auto inserted = phone.empty() ? db_.execute("INSERT INTO accounts(id) VALUES(?1)", account.id)
                                  : db_.execute("INSERT INTO accounts(id, phone) VALUES(?1, ?2)", account.id, phone);
    if (!inserted) return base::failed(inserted);
    return account;
}

// A number held by another account breaks the UNIQUE rule and comes back as an error. An unknown
// account id updates no row and still counts as success, as it does in set_display_name and
// set_two_step.
Result<void> Store::set_phone(const std::string& account_id, const std::string& phone) {
    auto done = db_.execute("UPDATE accounts SET phone = ?2 WHERE id = ?1", account_id, phone);
    if (!done) return base::failed(done);
    return {};
}

Result<void> Store::set_display_name(const std::string& account_id, const std::string& name) {
    auto done = db_.execute("UPDATE accounts SET display_name = ?2 WHERE id = ?1", account_id, name);
    if (!done) return base::failed(done);
    return {};
}

// Only the hash reaches the database. An empty password stores an empty string, which takes the
// second step away.
Result<void> Store::set_two_step(const std::string& account_id, const std::string& password) {
    auto done = db_.execute("UPDATE accounts SET two_step = ?2 WHERE id = ?1", account_id, hash_two_step(password));
    if (!done) return base::failed(done);
    return {};
}

// The account row stays, emptied and flagged, so that chats, messages and contacts naming this id
// still refer to something. Its phone becomes NULL, which frees the number for another account.
// Sessions and devices go in the same transaction, so the account does not end up deleted but
// still signed in. Memberships, messages, contacts and updates are left alone.
Result<void> Store::mark_deleted(const std::string& account_id) {
    return in_transaction([&]() -> Result<void> {
        for (const char* sql : {"UPDATE accounts SET deleted = 1, phone = NULL, display_name = '', two_step = '' "
                                "WHERE id = ?1",
                                "DELETE FROM sessions WHERE account_id = ?1", "DELETE FROM devices WHERE account_id = ?1"})
            if (auto done = db_.execute(sql, account_id); !done) return base::failed(done);
        return {};
    });
}

// The service chooses the id and the sign-in time; the rest comes from the client. The public key
// goes into the table only and is not set on the returned device. The insert relies on the column
// order of the devices table.
Result<v0::Device> Store::add_device(const std::string& account_id, const v0::DeviceInfo& info) {
    v0::Device device{.device_id = new_key(), .name = info.name, .platform = info.platform, .kind = info.kind,
                      .signed_in_at_ms = base::unix_millis()};
    auto done = db_.execute("INSERT INTO devices VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)", device.device_id, account_id,
                            device.name, device.platform, static_cast<std::int64_t>(device.kind),
                            device.signed_in_at_ms, info.public_key);
    if (!done) return base::failed(done);
    return device;
}

// The length test matters because a device that signed in without a key is stored with an empty
// blob. Without it, a lookup with an empty key would match such a device and give back its
// account.
Result<std::optional<Session>> Store::device_by_key(std::span<const std::uint8_t> public_key) {
    auto row = db_.query_row<std::string, std::string>(
        "SELECT account_id, id FROM devices WHERE public_key = ?1 AND length(public_key) > 0",
        std::vector<std::uint8_t>(public_key.begin(), public_key.end()));
    if (!row) return base::failed(row);
    if (!*row) return std::optional<Session>{};
    return Session{std::get<0>(**row), std::get<1>(**row)};
}

Result<std::vector<v0::Device>> Store::devices(const std::string& account_id) {
    // Newest sign-in first. The rowid settles the order of devices that signed in within the same
    // millisecond, with the later insert ahead.
    auto rows = db_.query_all<std::string, std::string, std::string, std::int64_t, std::int64_t>(
        "SELECT id, name, platform, kind, signed_in_at_ms FROM devices WHERE account_id = ?1 "
        "ORDER BY signed_in_at_ms DESC, rowid DESC",
        account_id);
    if (!rows) return base::failed(rows);
    std::vector<v0::Device> out;
    for (auto& [id, name, platform, kind, at] : *rows)
        out.push_back(v0::Device{.device_id = id, .name = name, .platform = platform,
                                 .kind = static_cast<v0::DeviceKind>(kind), .signed_in_at_ms = at});
    return out;
}

// The token is "v0." and 32 random bytes in hex, 67 characters in all. It is the primary key of
// the sessions table, so session finds it by plain equality.
Result<std::string> Store::add_session(const std::string& account_id, const std::string& device_id) {
    std::array<std::uint8_t, 32> secret{};
    base::random_bytes(secret);
    std::string token = "v0." + base::to_hex(secret);
    auto done = db_.execute("INSERT INTO sessions VALUES(?1, ?2, ?3)", token, account_id, device_id);
    if (!done) return base::failed(done);
    return token;
}

// Once revoke_device or mark_deleted has removed the session's row, its token gives an empty
// optional, just like a token that was never issued.
Result<std::optional<Session>> Store::session(const std::string& token) {
    auto row = db_.query_row<std::string, std::string>(
        "SELECT account_id, device_id FROM sessions WHERE token = ?1", token);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<Session>{};
    return Session{std::get<0>(**row), std::get<1>(**row)};
}

// The first delete also proves ownership: it matches the device id together with the account id.
// Only when it removed a row do the sessions go, because the second delete filters by device
// alone. For another account's device the result is false and nothing changes.
Result<bool> Store::revoke_device(const std::string& account_id, const std::string& device_id) {
    return in_transaction([&]() -> Result<bool> {
        auto gone = db_.execute("DELETE FROM devices WHERE id = ?1 AND account_id = ?2", device_id, account_id);
        if (!gone) return base::failed(gone);
        if (*gone == 0) return false;
        if (auto ended = db_.execute("DELETE FROM sessions WHERE device_id = ?1", device_id); !ended)
            return base::failed(ended);
        return true;
    });
}

// The two ids are sorted into the pair, so both sides reach the same chat: "b1" with "a2" and "a2"
// with "b1" both give "a2:b1". An account paired with itself gives "a2:a2" and a self chat, whose
// doubled member list join reduces to one row.
Result<std::string> Store::direct_chat(const std::string& a, const std::string& b, bool& created) {
    const std::string pair = a < b ? a + ":" + b : b + ":" + a;
    return chat_by_pair(pair, a == b ? v0::ChatKind::CHAT_KIND_SELF : v0::ChatKind::CHAT_KIND_DIRECT, {a, b}, created);
}

Result<std::string> Store::devices_chat(const std::string& account_id, bool& created) {
    // Account ids are hex digits, so no direct chat's pair looks like this.
    return chat_by_pair("devices:" + account_id, v0::ChatKind::CHAT_KIND_DEVICES, {account_id}, created);
}

// Finds the chat for a pair or creates it. The pair alone decides: when the chat exists, kind and
// members are ignored. Lookup, chat row and memberships share one transaction, so a chat is not
// left behind without its members if a later step fails.
Result<std::string> Store::chat_by_pair(const std::string& pair, v0::ChatKind kind,
                                        const std::vector<std::string>& members, bool& created) {
    return in_transaction([&]() -> Result<std::string> {
        auto found = db_.query_row<std::string>("SELECT id FROM chats WHERE pair = ?1", pair);
        if (!found) return base::failed(found);
        // Set before the insert is tried, so the flag means something only when the method
        // succeeds.
        created = !*found;
        if (*found) return **found;
        const std::string id = new_key();
        auto made = db_.execute("INSERT INTO chats(id, kind, pair, created_at_ms) VALUES(?1, ?2, ?3, ?4)", id,
                                static_cast<std::int64_t>(kind), pair, base::unix_millis());
        if (!made) return base::failed(made);
        if (auto joined = join(id, members); !joined) return base::failed(joined);
        return id;
    });
}

// Adding someone who is already a member is ignored and keeps their read_seq. The loop stops at
// the first failure with earlier rows already inserted, which is why both callers run it inside a
// transaction. Rows go in in the order given, and group relies on that order when it lists
// members.
Result<void> Store::join(const std::string& chat_id, const std::vector<std::string>& members) {
    for (const auto& member : members) {
        auto joined = db_.execute("INSERT OR IGNORE INTO members(chat_id, account_id) VALUES(?1, ?2)", chat_id, member);
        if (!joined) return base::failed(joined);
    }
    return {};
}

Result<std::string> Store::create_group(const std::string& owner_id, const std::string& title,
                                        const std::vector<std::string>& member_ids) {
    return in_transaction([&]() -> Result<std::string> {
        const std::string id = new_key();
        // No pair is given, so it stays NULL and does not take part in the UNIQUE rule. Two groups
        // with the same owner, title and members are two separate chats.
        auto made = db_.execute("INSERT INTO chats(id, kind, created_at_ms) VALUES(?1, ?2, ?3)", id,
                                static_cast<std::int64_t>(v0::ChatKind::CHAT_KIND_GROUP), base::unix_millis());
        if (!made) return base::failed(made);
        auto recorded = db_.execute("INSERT INTO group_records VALUES(?1, ?2, ?3)", id, title, owner_id);
        if (!recorded) return base::failed(recorded);
        // The owner becomes a member without being listed. If member_ids names the owner again or
        // repeats an id, join skips the repeat.
        std::vector<std::string> joining{owner_id};
        joining.insert(joining.end(), member_ids.begin(), member_ids.end());
        if (auto joined = join(id, joining); !joined) return base::failed(joined);
        return id;
    });
}

// Only create_group writes group_records, so a direct, self or devices chat gives an empty
// optional here, like an unknown id. In the member query, "account_id != owner" is 0 for the owner
// and 1 for everyone else, which sorts the owner to the front.
Result<std::optional<v0::Group>> Store::group(const std::string& chat_id) {
    auto record = db_.query_row<std::string, std::string>(
        "SELECT title, owner_id FROM group_records WHERE chat_id = ?1", chat_id);
    if (!record) return base::failed(record);
    if (!*record) return std::optional<v0::Group>{};
    const auto& [title, owner_id] = **record;
    // The owner first, then everyone else by joining order.
    auto joined = db_.query_all<std::string>(
        "SELECT account_id FROM members WHERE chat_id = ?1 ORDER BY account_id != ?2, rowid", chat_id, owner_id);
    if (!joined) return base::failed(joined);
    v0::Group group{.chat_id = chat_id, .title = title};
    for (auto& member : *joined) {
        const auto role = member == owner_id ? v0::GroupRole::GROUP_ROLE_OWNER : v0::GroupRole::GROUP_ROLE_MEMBER;
        group.members.push_back(
            v0::GroupMember{.account_id = std::move(member), .role = role, .kind = v0::SenderKind::SENDER_KIND_PERSON});
    }
    return std::optional<v0::Group>(std::move(group));
}

namespace {

static_assert(static_cast<int>(v0::ChatKind::CHAT_KIND_DIRECT) == 1, "summary_sql names direct chats by number");
// One row for each chat that account ?1 belongs to. The summaries function reads the columns by
// number, from id at 0 to the mentions column at 9, so a new column belongs at the end or the
// numbers have to move with it. The two peer columns are filled for direct chats only, where
// exactly one other member is expected; other kinds get '' and 0. The text ends inside an open
// WHERE, so whatever is appended has to begin with " AND".
const std::string summary_sql = R"sql(
SELECT c.id, c.kind, c.last_seq, m.read_seq, c.created_at_ms,
  coalesce((SELECT o.account_id FROM members o
            WHERE c.kind = 1 AND o.chat_id = c.id AND o.account_id != m.account_id), ''),
  coalesce((SELECT o.read_seq FROM members o
            WHERE c.kind = 1 AND o.chat_id = c.id AND o.account_id != m.account_id), 0),
  (SELECT entry FROM messages e WHERE e.chat_id = c.id ORDER BY seq DESC LIMIT 1),
  coalesce((SELECT g.title FROM group_records g WHERE g.chat_id = c.id), ''),
  )sql" + std::string(mentions::seq_of_member) +
                                R"sql(
FROM chats c JOIN members m ON m.chat_id = c.id WHERE m.account_id = ?1)sql";

// The account's chats, narrowed by `tail`: SQL after the account's own
// condition, with its parameters from ?2.
template <class... Args>
Result<std::vector<v0::ChatSummary>> summaries(base::sqlite::Connection& db, std::string_view tail,
                                               const std::string& account_id, const Args&... args) {
    std::vector<v0::ChatSummary> out;
    auto walked = db.for_each(
        summary_sql + std::string(tail),
        [&](const base::sqlite::Statement& row) -> Result<void> {
            v0::ChatSummary chat{.chat_id = std::string(row.column_text(0)),
                                 .kind = static_cast<v0::ChatKind>(row.column_int64(1)),
                                 .title = std::string(row.column_text(8)),
                                 .last_seq = static_cast<std::uint64_t>(row.column_int64(2)),
                                 .read_seq = static_cast<std::uint64_t>(row.column_int64(3)),
                                 .peer_id = std::string(row.column_text(5)),
                                 .peer_read_seq = static_cast<std::uint64_t>(row.column_int64(6)),
                                 .created_at_ms = row.column_int64(4),
                                 .state = v0::ChatState{},
                                 .mentioned_seq = static_cast<std::uint64_t>(row.column_int64(9))};
            // The newest-entry column is NULL while a chat has no messages, and then the summary's
            // last entry stays unset. An entry that does not decode ends the walk with an error
            // instead of being left out.
            if (!row.column_is_null(7)) {
                auto blob = row.get<std::vector<std::uint8_t>>(7);
                if (!blob) return base::failed(blob);
                auto last = decoded<v0::Entry>(*blob);
                if (!last) return base::failed(last);
                chat.last = std::move(*last);
            }
            out.push_back(std::move(chat));
            return {};
        },
        account_id, args...);
    if (!walked) return base::failed(walked);
    return out;
}

// The name is read from accounts at query time, so a contact shows the current name, and an empty
// one after mark_deleted has cleared it. The LEFT JOIN keeps a contact even when no account row
// matches its id.
constexpr const char* contact_sql = R"sql(
SELECT k.account_id, coalesce(a.display_name, ''), k.remark, k.added_at_ms
FROM contacts k LEFT JOIN accounts a ON a.id = k.account_id WHERE k.owner_id = ?1)sql";

// The owner's contacts, narrowed as `summaries` narrows chats.
template <class... Args>
Result<std::vector<v0::Contact>> contact_rows(base::sqlite::Connection& db, std::string_view tail,
                                              const std::string& owner_id, const Args&... args) {
    auto rows = db.query_all<std::string, std::string, std::string, std::int64_t>(std::string(contact_sql).append(tail),
                                                                                  owner_id, args...);
    if (!rows) return base::failed(rows);
    std::vector<v0::Contact> out;
    for (auto& [id, name, remark, added_at] : *rows)
        out.push_back(v0::Contact{.account_id = std::move(id), .display_name = std::move(name),
                                  .remark = std::move(remark), .added_at_ms = added_at});
    return out;
}

// The rowid a cursor stands for, found by `sql` from the owner and the cursor:
// 0 for an empty cursor, none for one that finds nothing.
Result<std::optional<std::int64_t>> position(base::sqlite::Connection& db, const char* sql,
                                             const std::string& owner_id, const std::string& cursor) {
    // SQLite numbers rows from 1 unless told otherwise, so "rowid > 0" starts at the first row.
    if (cursor.empty()) return std::optional<std::int64_t>(0);
    return db.query_row<std::int64_t>(sql, owner_id, cursor);
}

// `rows` was read with one row more than a page holds, which says whether
// another page follows.
template <class T>
Page<T> paged(std::vector<T> rows, std::uint32_t limit, std::string T::*id) {
    Page<T> page;
    // With a limit of 2, three rows read mean that two are shown and the cursor is the id of the
    // second; the third is dropped and read again as the first of the next page. With exactly two
    // rows read the cursor stays empty, which marks the last page.
    if (rows.size() > limit) {
        rows.resize(limit);
        page.cursor = rows.back().*id;
    }
    page.items = std::move(rows);
    return page;
}

}  // namespace

// Pages run in order of the chats' rowid, that is, as they were created, so a new message does not
// move a chat between pages. The cursor is the id of the last chat shown and must name a chat this
// account belongs to. Any other cursor gives an empty optional, which differs from a page with no
// items.
Result<std::optional<Page<v0::ChatSummary>>> Store::chats(const std::string& account_id, const std::string& cursor,
                                                         std::uint32_t limit) {
    auto after = position(db_, "SELECT c.rowid FROM chats c JOIN members m ON m.chat_id = c.id "
                               "WHERE m.account_id = ?1 AND c.id = ?2",
                          account_id, cursor);
    if (!after) return base::failed(after);
    if (!*after) return std::optional<Page<v0::ChatSummary>>{};
    // The limit is widened to 64 bits before the extra row is added, so the largest 32-bit limit
    // does not wrap round to 0.
    auto rows = summaries(db_, " AND c.rowid > ?2 ORDER BY c.rowid LIMIT ?3", account_id, **after,
                          std::int64_t{limit} + 1);
    if (!rows) return base::failed(rows);
    return std::optional(paged(std::move(*rows), limit, &v0::ChatSummary::chat_id));
}

// The membership condition in summary_sql still applies, so an account outside the chat gets the
// same empty optional as for a chat that does not exist.
Result<std::optional<v0::ChatSummary>> Store::chat(const std::string& chat_id, const std::string& account_id) {
    auto found = summaries(db_, " AND c.id = ?2", account_id, chat_id);
    if (!found) return base::failed(found);
    if (found->empty()) return std::optional<v0::ChatSummary>{};
    return std::optional<v0::ChatSummary>(std::move(found->front()));
}

Result<std::vector<std::string>> Store::members(const std::string& chat_id) {
    return db_.query_all<std::string>("SELECT account_id FROM members WHERE chat_id = ?1 ORDER BY account_id",
                                      chat_id);
}

// The UPDATE raises the chat's counter and returns the new value in one statement: with last_seq
// at 7 the entry becomes number 8, and the first entry in a chat is 1. The transaction ties the
// counter to the stored row, so a failed insert should not use up a number. Any seq set by the
// caller is overwritten.
Result<v0::Entry> Store::append_entry(v0::Entry entry) {
    return in_transaction([&]() -> Result<v0::Entry> {
        auto seq = db_.query_row<std::int64_t>("UPDATE chats SET last_seq = last_seq + 1 WHERE id = ?1 RETURNING last_seq",
                                               entry.stream_id);
        if (!seq) return base::failed(seq);
        // The UPDATE returns no row when no chat has this id.
        if (!*seq) return base::fail(base::ErrorKind::not_found, "no such chat");
        // This has to come before encode, because the stored blob carries its own seq and readers
        // take it from there, not from the column.
        entry.seq = static_cast<std::uint64_t>(**seq);
        auto kept = db_.execute("INSERT INTO messages VALUES(?1, ?2, ?3)", entry.stream_id, **seq,
                                proto::wire::encode(entry));
        if (!kept) return base::failed(kept);
        // Runs after the number is assigned and inside the transaction, so a message and its
        // mentions are kept together or not at all.
        if (auto noted = mentions::note(db_, entry); !noted) return base::failed(noted);
        return entry;
    });
}

// Newest first, and before_seq itself is left out. In a chat of 10 entries with a limit of 3, a
// before_seq of 0 gives 10, 9, 8, and passing 8 next gives 7, 6, 5.
Result<std::vector<v0::Entry>> Store::history(const std::string& chat_id, std::uint64_t before_seq,
                                              std::uint32_t limit) {
    // Entries are numbered from 1, so 0 is free to mean "from the newest".
    const auto below = before_seq == 0 ? INT64_MAX : static_cast<std::int64_t>(before_seq);
    auto rows = db_.query_all<std::vector<std::uint8_t>>(
        "SELECT entry FROM messages WHERE chat_id = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT ?3", chat_id, below,
        static_cast<std::int64_t>(limit));
    if (!rows) return base::failed(rows);
    std::vector<v0::Entry> out;
    for (const auto& blob : *rows) {
        auto entry = decoded<v0::Entry>(blob);
        if (!entry) return base::failed(entry);
        out.push_back(std::move(*entry));
    }
    return out;
}

Result<std::optional<v0::Entry>> Store::entry(const std::string& chat_id, std::uint64_t seq) {
    auto row = db_.query_row<std::vector<std::uint8_t>>("SELECT entry FROM messages WHERE chat_id = ?1 AND seq = ?2",
                                                        chat_id, static_cast<std::int64_t>(seq));
    if (!row) return base::failed(row);
    if (!*row) return std::optional<v0::Entry>{};
    auto entry = decoded<v0::Entry>(**row);
    if (!entry) return base::failed(entry);
    return std::optional<v0::Entry>(std::move(*entry));
}

// The entry is found by its own stream_id and seq, so it must carry the values append_entry gave
// it. Only the blob changes: the chat's last_seq stays, and mentions::note is not run again.
Result<void> Store::replace_entry(const v0::Entry& entry) {
    auto done = db_.execute("UPDATE messages SET entry = ?3 WHERE chat_id = ?1 AND seq = ?2", entry.stream_id,
                            static_cast<std::int64_t>(entry.seq), proto::wire::encode(entry));
    if (!done) return base::failed(done);
    if (*done == 0) return base::fail(base::ErrorKind::not_found, "no such message");
    return {};
}

Result<void> Store::mark_read(const std::string& chat_id, const std::string& account_id, std::uint64_t seq) {
    // The max keeps the read mark from moving back: after reading up to 9, a late report of 5
    // leaves it at 9. An account that is not a member matches no row, and the call still succeeds.
    auto done = db_.execute("UPDATE members SET read_seq = max(read_seq, ?3) WHERE chat_id = ?1 AND account_id = ?2",
                            chat_id, account_id, static_cast<std::int64_t>(seq));
    if (!done) return base::failed(done);
    return {};
}

// Adding a contact again changes only the remark. The first added_at_ms stays, and so does the
// rowid, so the contact keeps its place in the paged list. The row is then read back, because the
// returned contact needs the account's display name and, for an existing contact, the original
// time.
Result<v0::Contact> Store::add_contact(const std::string& owner_id, const std::string& account_id,
                                       const std::string& remark) {
    auto kept = db_.execute("INSERT INTO contacts VALUES(?1, ?2, ?3, ?4) "
                            "ON CONFLICT(owner_id, account_id) DO UPDATE SET remark = excluded.remark",
                            owner_id, account_id, remark, base::unix_millis());
    if (!kept) return base::failed(kept);
    auto rows = contact_rows(db_, " AND k.account_id = ?2", owner_id, account_id);
    if (!rows) return base::failed(rows);
    if (rows->empty()) return base::fail(base::ErrorKind::database, "a contact just kept is missing");
    return std::move(rows->front());
}

// False means that there was no such contact, so calling it twice does no harm.
Result<bool> Store::remove_contact(const std::string& owner_id, const std::string& account_id) {
    auto gone = db_.execute("DELETE FROM contacts WHERE owner_id = ?1 AND account_id = ?2", owner_id, account_id);
    if (!gone) return base::failed(gone);
    return *gone > 0;
}

// Same paging as Store::chats, in the order the contacts were added. The cursor is the account_id
// of the last contact shown, and a cursor that is not among the owner's contacts gives an empty
// optional.
Result<std::optional<Page<v0::Contact>>> Store::contacts(const std::string& owner_id, const std::string& cursor,
                                                        std::uint32_t limit) {
    auto after = position(db_, "SELECT rowid FROM contacts WHERE owner_id = ?1 AND account_id = ?2", owner_id, cursor);
    if (!after) return base::failed(after);
    if (!*after) return std::optional<Page<v0::Contact>>{};
    auto rows = contact_rows(db_, " AND k.rowid > ?2 ORDER BY k.rowid LIMIT ?3", owner_id, **after,
                             std::int64_t{limit} + 1);
    if (!rows) return base::failed(rows);
    return std::optional(paged(std::move(*rows), limit, &v0::Contact::account_id));
}

// Numbers updates for each account as append_entry numbers messages for each chat: the counter in
// accounts goes up by one and the stored update carries the new value. The transaction keeps the
// counter and the log in step, so the numbers an account sees run 1, 2, 3.
Result<v0::Update> Store::append_update(const std::string& account_id, v0::Update update) {
    return in_transaction([&]() -> Result<v0::Update> {
        auto pts = db_.query_row<std::int64_t>("UPDATE accounts SET pts = pts + 1 WHERE id = ?1 RETURNING pts",
                                               account_id);
        if (!pts) return base::failed(pts);
        if (!*pts) return base::fail(base::ErrorKind::not_found, "no such account");
        // Set before encoding, because updates_after returns the decoded blob and does not read
        // the pts column back.
        update.pts = static_cast<std::uint64_t>(**pts);
        auto kept = db_.execute("INSERT INTO updates VALUES(?1, ?2, ?3)", account_id, **pts, proto::wire::encode(update));
        if (!kept) return base::failed(kept);
        return update;
    });
}

Result<std::uint64_t> Store::pts(const std::string& account_id) {
    auto row = db_.query_row<std::int64_t>("SELECT pts FROM accounts WHERE id = ?1", account_id);
    if (!row) return base::failed(row);
    // An unknown account gives 0, the same as an account that has had no updates yet.
    return static_cast<std::uint64_t>(row->value_or(0));
}

// Oldest first, with the update at since left out. With five updates, a since of 2 and a limit of
// 2 give 3 and 4; passing 4 next gives 5. The pts of the last update received is thus the value
// for the following call.
Result<std::vector<v0::Update>> Store::updates_after(const std::string& account_id, std::uint64_t since,
                                                     std::uint32_t limit) {
    auto rows = db_.query_all<std::vector<std::uint8_t>>(
        "SELECT body FROM updates WHERE account_id = ?1 AND pts > ?2 ORDER BY pts LIMIT ?3", account_id,
        static_cast<std::int64_t>(since), static_cast<std::int64_t>(limit));
    if (!rows) return base::failed(rows);
    std::vector<v0::Update> out;
    for (const auto& blob : *rows) {
        auto update = decoded<v0::Update>(blob);
        if (!update) return base::failed(update);
        out.push_back(std::move(*update));
    }
    return out;
}

// Finds the response that remember kept for this client message id, so that a repeated request can
// be recognised and given the same answer. The account is part of the key, so two accounts may use
// the same id without meeting.
Result<std::optional<v0::Response>> Store::answered(const std::string& account_id, const std::string& client_msg_id) {
    auto row = db_.query_row<std::vector<std::uint8_t>>(
        "SELECT response FROM answered WHERE account_id = ?1 AND client_msg_id = ?2", account_id, client_msg_id);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<v0::Response>{};
    auto response = decoded<v0::Response>(**row);
    if (!response) return base::failed(response);
    return std::optional<v0::Response>(std::move(*response));
}

Result<void> Store::remember(const std::string& account_id, const std::string& client_msg_id,
                             const v0::Response& response) {
    // A second response for the same id replaces the first.
    auto done = db_.execute("INSERT OR REPLACE INTO answered VALUES(?1, ?2, ?3)", account_id, client_msg_id,
                            proto::wire::encode(response));
    if (!done) return base::failed(done);
    return {};
}

// The table has no key, so a receipt sent twice is kept twice. team_receipts gives them back in
// the order they arrived.
Result<void> Store::add_team_receipt(const std::string& account_id, const v0::TeamReceipt& receipt) {
    auto done = db_.execute("INSERT INTO team_receipts VALUES(?1, ?2)", account_id, proto::wire::encode(receipt));
    if (!done) return base::failed(done);
    return {};
}

// Each report adds a row and earlier ones stay. team_map_reports reads an account's whole series,
// while team_maps picks only the newest for each device.
Result<void> Store::add_team_map(const std::string& account_id, const std::string& device_id, std::int64_t at_ms,
                                 const v0::ReportTeamMap& report) {
    auto done = db_.execute("INSERT INTO team_maps VALUES(?1, ?2, ?3, ?4)", account_id, device_id, at_ms,
                            proto::wire::encode(report));
    if (!done) return base::failed(done);
    return {};
}

Result<std::vector<v0::ReportTeamMap>> Store::team_map_reports(const std::string& account_id) {
    auto rows = db_.query_all<std::vector<std::uint8_t>>(
        "SELECT report FROM team_maps WHERE account_id = ?1 ORDER BY rowid", account_id);
    if (!rows) return base::failed(rows);
    std::vector<v0::ReportTeamMap> reports;
    for (const auto& bytes : *rows) {
        auto report = decoded<v0::ReportTeamMap>(bytes);
        if (!report) return base::failed(report);
        reports.push_back(std::move(*report));
    }
    return reports;
}

// Covers all accounts, with one map for each pair of account and device. The newest is the row
// inserted last, not the one with the highest at_ms. If device A has rows 1 and 4 and device B has
// row 3, the result is B's row 3, then A's row 4. The LEFT JOIN keeps the map of a device that has
// since been revoked, with an empty device name.
Result<std::vector<v0::MemberMap>> Store::team_maps() {
    auto rows = db_.query_all<std::string, std::string, std::int64_t, std::vector<std::uint8_t>, std::string>(
        "SELECT m.account_id, m.device_id, m.at_ms, m.report, COALESCE(d.name, '') FROM team_maps m "
        "LEFT JOIN devices d ON d.id = m.device_id "
        "WHERE m.rowid IN (SELECT MAX(rowid) FROM team_maps GROUP BY account_id, device_id) ORDER BY m.rowid");
    if (!rows) return base::failed(rows);
    std::vector<v0::MemberMap> maps;
    for (auto& [account_id, device_id, at_ms, bytes, device_name] : *rows) {
        auto report = decoded<v0::ReportTeamMap>(bytes);
        // One report that does not decode fails the whole call, for every account.
        if (!report) return base::failed(report);
        // The stand-in knows no work address of its accounts.
        maps.push_back(v0::MemberMap{.account_id = account_id,
                                     .email = {},
                                     .at_ms = at_ms,
                                     .sources = std::move(report->sources),
                                     .device_id = device_id,
                                     .device_name = device_name});
    }
    return maps;
}

Result<void> Store::add_crash_report(const std::string& account_id, const v0::ReportCrash& report) {
    auto done = db_.execute("INSERT INTO crash_reports VALUES(?1, ?2)", account_id, proto::wire::encode(report));
    if (!done) return base::failed(done);
    return {};
}

// In order of arrival, repeats included, as the table has no key of its own.
Result<std::vector<v0::ReportCrash>> Store::crash_reports(const std::string& account_id) {
    auto rows = db_.query_all<std::vector<std::uint8_t>>(
        "SELECT report FROM crash_reports WHERE account_id = ?1 ORDER BY rowid", account_id);
    if (!rows) return base::failed(rows);
    std::vector<v0::ReportCrash> reports;
    for (const auto& bytes : *rows) {
        auto report = decoded<v0::ReportCrash>(bytes);
        if (!report) return base::failed(report);
        reports.push_back(std::move(*report));
    }
    return reports;
}

Result<std::vector<v0::TeamReceipt>> Store::team_receipts(const std::string& account_id) {
    auto rows = db_.query_all<std::vector<std::uint8_t>>(
        "SELECT receipt FROM team_receipts WHERE account_id = ?1 ORDER BY rowid", account_id);
    if (!rows) return base::failed(rows);
    std::vector<v0::TeamReceipt> receipts;
    for (const auto& bytes : *rows) {
        auto receipt = decoded<v0::TeamReceipt>(bytes);
        if (!receipt) return base::failed(receipt);
        receipts.push_back(std::move(*receipt));
    }
    return receipts;
}

namespace {

// The key names here must stay the same as those facts_of looks up. Each inner pair of braces
// begins with a string, which is how the JSON library knows to build an object rather than an
// array of arrays.
nlohmann::json facts_json(const std::vector<v0::AskFact>& facts) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& fact : facts)
        out.push_back({{"name", fact.name}, {"shown", fact.shown}, {"words", fact.words}, {"why", fact.why}});
    return out;
}

// The reverse of facts_json. Text that is not an array, or an element that is not an object, fails
// the whole ask, while gaps inside a fact are tolerated: a missing text key reads as empty.
Result<std::vector<v0::AskFact>> facts_of(std::string_view kept) {
    auto parsed = base::parse_json(kept);
    if (!parsed || !parsed->is_array()) return base::fail(base::ErrorKind::database, "an ask's kept facts do not read");
    std::vector<v0::AskFact> facts;
    for (const auto& fact : *parsed) {
        if (!fact.is_object()) return base::fail(base::ErrorKind::database, "an ask's kept facts do not read");
        v0::AskFact out{.name = fact.value("name", ""), .shown = fact.value("shown", ""),
                        .words = fact.value("words", ""), .why = {}};
        // A missing "why", or one that is not an array, leaves the list empty, and elements that
        // are not strings are skipped.
        if (const auto why = fact.find("why"); why != fact.end() && why->is_array())
            for (const auto& arm : *why)
                if (arm.is_string()) out.why.push_back(arm.get<std::string>());
        facts.push_back(std::move(out));
    }
    return facts;
}

// The same columns in the same order as ask_row reads them.
constexpr const char* ask_insert = "INTO asks(account_id, ask_id, at_ms, writer, model, question, facts, answer, "
                                   "status, ms, device_id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

}  // namespace

// Stores an ask with a duration of 0, which finish_ask fills in later. REPLACE means that adding
// the same ask_id again overwrites the whole row, including an answer already written there.
Result<void> Store::add_ask(const std::string& account_id, const v0::HistoryItem& item) {
    auto done = db_.execute(std::string("INSERT OR REPLACE ") + ask_insert, account_id, item.ask_id, item.at_ms,
                            item.writer, item.model, item.question, facts_json(item.facts).dump(), item.answer,
                            item.status, std::int64_t{0}, item.device_id);
    if (!done) return base::failed(done);
    return {};
}

// Completes a row made by add_ask. If the ask has been deleted in the meantime, no row matches and
// the call still succeeds, so a late answer does not bring the ask back.
Result<void> Store::finish_ask(const std::string& account_id, const std::string& ask_id, const std::string& answer,
                               const std::string& status, std::uint32_t ms) {
    auto done = db_.execute("UPDATE asks SET answer = ?3, status = ?4, ms = ?5 WHERE account_id = ?1 AND ask_id = ?2",
                            account_id, ask_id, answer, status, std::int64_t{ms});
    if (!done) return base::failed(done);
    return {};
}

// Stores an ask that is already complete, with its duration. Unlike add_ask it uses IGNORE: when
// the ask_id is already kept for this account, the existing row stays untouched and the result is
// false.
Result<bool> Store::add_report(const std::string& account_id, const v0::HistoryItem& item, std::uint32_t ms) {
    auto done = db_.execute(std::string("INSERT OR IGNORE ") + ask_insert, account_id, item.ask_id, item.at_ms,
                            item.writer, item.model, item.question, facts_json(item.facts).dump(), item.answer,
                            item.status, std::int64_t{ms}, item.device_id);
    if (!done) return base::failed(done);
    return *done > 0;
}

// Newest first and strictly before before_ms; zero or a negative value starts from the newest.
// Asks from the same millisecond come with the later insert first. The stored duration is not
// among the columns read.
Result<std::vector<v0::HistoryItem>> Store::ask_history(const std::string& account_id, std::int64_t before_ms,
                                                        std::uint32_t limit) {
    const auto below = before_ms > 0 ? before_ms : INT64_MAX;
    auto rows = db_.query_all<std::string, std::int64_t, std::string, std::string, std::string, std::string,
                              std::string, std::string, std::string>(
        "SELECT ask_id, at_ms, writer, model, question, facts, answer, status, device_id FROM asks "
        "WHERE account_id = ?1 AND at_ms < ?2 ORDER BY at_ms DESC, rowid DESC LIMIT ?3",
        account_id, below, std::int64_t{limit});
    if (!rows) return base::failed(rows);
    std::vector<v0::HistoryItem> items;
    for (auto& [ask_id, at_ms, writer, model, question, facts, answer, status, device_id] : *rows) {
        auto read = facts_of(facts);
        if (!read) return base::failed(read);
        items.push_back(v0::HistoryItem{.ask_id = std::move(ask_id), .at_ms = at_ms, .writer = std::move(writer),
                                        .model = std::move(model), .question = std::move(question),
                                        .facts = std::move(*read), .answer = std::move(answer),
                                        .status = std::move(status), .device_id = std::move(device_id)});
    }
    return items;
}

// Replaces the account's whole profile, so an empty list clears it. The old rows must go first,
// because the new ones reuse positions from 0 and would clash with the primary key. The
// transaction keeps a failed insert from leaving a half-written profile.
Result<void> Store::set_profile_lines(const std::string& account_id, const std::vector<v0::ProfileLine>& lines) {
    return in_transaction([&]() -> Result<void> {
        if (auto gone = db_.execute("DELETE FROM profile_lines WHERE account_id = ?1", account_id); !gone)
            return base::failed(gone);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            v0::ProfileLine line = lines[i];
            // Only a line without an id gets a new one. Lines read back and stored again keep
            // theirs, so an id handed out earlier still works in forget_line after other lines
            // have changed.
            if (line.line_id.empty()) line.line_id = new_key();
            auto kept = db_.execute("INSERT INTO profile_lines VALUES(?1, ?2, ?3)", account_id,
                                    static_cast<std::int64_t>(i), proto::wire::encode(line));
            if (!kept) return base::failed(kept);
        }
        return {};
    });
}

Result<std::vector<v0::ProfileLine>> Store::profile_lines(const std::string& account_id) {
    auto rows = db_.query_all<std::vector<std::uint8_t>>(
        "SELECT line FROM profile_lines WHERE account_id = ?1 ORDER BY position", account_id);
    if (!rows) return base::failed(rows);
    std::vector<v0::ProfileLine> lines;
    for (const auto& bytes : *rows) {
        auto line = decoded<v0::ProfileLine>(bytes);
        if (!line) return base::failed(line);
        lines.push_back(std::move(*line));
    }
    return lines;
}

// When all is set, ask_ids is ignored. Otherwise only the listed asks go: an empty list deletes
// nothing, and an id that matches no ask is passed over without an error.
Result<void> Store::delete_asks(const std::string& account_id, const std::vector<std::string>& ask_ids, bool all) {
    return in_transaction([&]() -> Result<void> {
        if (all) {
            if (auto gone = db_.execute("DELETE FROM asks WHERE account_id = ?1", account_id); !gone)
                return base::failed(gone);
            return {};
        }
        for (const auto& id : ask_ids)
            if (auto gone = db_.execute("DELETE FROM asks WHERE account_id = ?1 AND ask_id = ?2", account_id, id); !gone)
                return base::failed(gone);
        return {};
    });
}

// The line id lives inside the encoded blob, where SQL cannot match it, so the profile is read,
// filtered and stored again. The remaining lines keep their ids and order but move up: removing
// position 1 of 0, 1, 2 leaves positions 0 and 1.
Result<bool> Store::forget_line(const std::string& account_id, const std::string& line_id) {
    auto lines = profile_lines(account_id);
    if (!lines) return base::failed(lines);
    const auto before = lines->size();
    std::erase_if(*lines, [&](const v0::ProfileLine& line) { return line.line_id == line_id; });
    // Nothing matched, so the stored lines are not rewritten.
    if (lines->size() == before) return false;
    if (auto kept = set_profile_lines(account_id, *lines); !kept) return base::failed(kept);
    return true;
}

// Replaces the lines that came from one device and leaves the others alone. The others keep their
// order and the new ones follow them: with lines A1, B1, A2 stored, setting A3 for device A leaves
// B1, A3. An empty list removes that device's lines.
Result<void> Store::set_device_lines(const std::string& account_id, const std::string& device_id,
                                     const std::vector<v0::ProfileLine>& lines) {
    auto kept = profile_lines(account_id);
    if (!kept) return base::failed(kept);
    std::erase_if(*kept, [&](const v0::ProfileLine& line) { return line.source == device_id; });
    for (auto line : lines) {
        // Whatever source the caller set is overwritten, because the next call finds this device's
        // lines by it.
        line.source = device_id;
        // Clearing the id makes set_profile_lines give the line a new one, so a device's lines
        // change ids on each call even when their content is the same.
        line.line_id.clear();
        kept->push_back(std::move(line));
    }
    return set_profile_lines(account_id, *kept);
}

}  // namespace morva::standin
