/*
 * Manages user profiles: their rows in a SQLite table, their signing keys in the system keychain
 * and the avatars drawn from their seeds. Each Profiles operation opens its own connection, works
 * through a ProfileStore and returns summaries, which leave the secret key out. The first
 * connection also moves keys still stored in the table into the vault and puts a marker in their
 * place. Creating and deleting touch both table and vault, so the order of their steps decides
 * what is left after a failure. The free functions at the end share one Profiles object for the
 * process.
 */
#include "velk_terminal/core/profile.hpp"

#include <sodium.h>

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "korvex/db/database.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_terminal/core/identity.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::profile {
namespace {

constexpr std::string_view log_target = "velk_terminal::profile";

std::unexpected<base::Error> no_rows() { return base::fail(base::ErrorKind::not_found, "Query returned no rows"); }

// Moves the error out so that it can be returned under another result type. Call it on a failed
// result only, and do not use that result's error afterwards.
template <class T>
std::unexpected<base::Error> error_of(base::Result<T>& result) {
    return std::unexpected(std::move(result.error()));
}

// Trimmed of Unicode white space; blank gives none.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto trimmed = velk_text::trim_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Drops the count of changed rows, so a statement that matched nothing still succeeds. Callers
// that need a row to exist check the count themselves, as set_active() and update_details() do.
base::Result<void> done(base::Result<int> changed) {
    if (!changed) return error_of(changed);
    return {};
}

}  // namespace

// ---- store ----

namespace store {
namespace {

// The order here must match the type list and the bindings in read_record(), which go by position.
// A new column has to be added in all three places.
constexpr std::string_view record_columns =
    "pubkey, secret_key, display_name, email, phone, avatar_seed, created_at, last_used_at";

base::Result<ProfileRecord> read_record(const base::sqlite::Statement& row) {
    auto cells = row.row<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                         std::optional<std::string>, std::string, std::int64_t, std::optional<std::int64_t>>();
    if (!cells) return error_of(cells);
    auto& [pubkey, secret_key, display_name, email, phone, avatar_seed, created_at, last_used_at] = *cells;
    return ProfileRecord{std::move(pubkey), std::move(secret_key), std::move(display_name), std::move(email),
                         std::move(phone),  std::move(avatar_seed), created_at,              last_used_at};
}

}  // namespace

// An unknown pubkey is a success with an empty value, not an error, so callers must check both
// levels.
base::Result<std::optional<ProfileRecord>> ProfileStore::get(std::string_view pubkey) {
    std::optional<ProfileRecord> found;
    auto walked = connection_.for_each(
        fmt::format("SELECT {} FROM user_profiles WHERE pubkey = ?1", record_columns),
        [&](const base::sqlite::Statement& row) -> base::Result<void> {
            auto record = read_record(row);
            if (!record) return error_of(record);
            found = std::move(*record);
            return {};
        },
        pubkey);
    if (!walked) return error_of(walked);
    return found;
}

base::Result<std::vector<ProfileRecord>> ProfileStore::list() {
    std::vector<ProfileRecord> records;
    // In SQLite "last_used_at IS NULL" is 0 for used profiles and 1 for unused ones, so used
    // profiles come first. Rows last used at 100, NULL and 200 come out as 200, 100, NULL.
    // delete_profile() relies on this order to choose the next active profile.
    auto walked = connection_.for_each(
        fmt::format("SELECT {} FROM user_profiles "
                    "ORDER BY last_used_at IS NULL, last_used_at DESC, created_at DESC",
                    record_columns),
        [&](const base::sqlite::Statement& row) -> base::Result<void> {
            auto record = read_record(row);
            if (!record) return error_of(record);
            records.push_back(std::move(*record));
            return {};
        });
    if (!walked) return error_of(walked);
    return records;
}

base::Result<std::optional<std::string>> ProfileStore::get_active_pubkey() {
    return connection_.query_row<std::string>("SELECT pubkey FROM user_profiles WHERE is_active = 1");
}

// Clearing and setting share one transaction, so an unknown pubkey or a failed statement leaves
// the former active profile in place. The old flag is cleared first, so at no point do two rows
// carry it.
base::Result<void> ProfileStore::set_active(std::string_view pubkey) {
    auto transaction = connection_.begin_immediate();
    if (!transaction) return error_of(transaction);
    if (auto cleared = connection_.execute("UPDATE user_profiles SET is_active = 0 WHERE is_active = 1"); !cleared) {
        return error_of(cleared);
    }
    auto set = connection_.execute("UPDATE user_profiles SET is_active = 1 WHERE pubkey = ?1", pubkey);
    if (!set) return error_of(set);
    if (*set == 0) return no_rows();  // the transaction rolls back as it goes
    return transaction->commit();
}

base::Result<void> ProfileStore::touch_last_used(std::string_view pubkey) {
    // strftime gives text, so the cast is what stores the whole Unix seconds as an integer, the
    // type read_record() reads back.
    return done(connection_.execute(
        "UPDATE user_profiles SET last_used_at = CAST(strftime('%s', 'now') AS INTEGER) WHERE pubkey = ?1", pubkey));
}

// The secret_key column receives the marker instead of a key, so the real key must already be in
// the vault. Reusing ?1 makes the pubkey the avatar seed as well.
base::Result<void> ProfileStore::insert(std::string_view pubkey, const std::optional<std::string>& display_name) {
    return done(connection_.execute(
        "INSERT INTO user_profiles (pubkey, secret_key, display_name, email, phone, avatar_seed) "
        "VALUES (?1, ?2, ?3, NULL, NULL, ?1)",
        pubkey, db::keychain_marker, display_name));
}

// Writes all three columns every time, so a caller that wants to keep a value must pass it again.
// A pubkey that matches no row is an error here, unlike in remove().
base::Result<void> ProfileStore::update_details(std::string_view pubkey, const std::optional<std::string>& display_name,
                                                const std::optional<std::string>& email,
                                                const std::optional<std::string>& phone) {
    auto changed = connection_.execute(
        "UPDATE user_profiles SET display_name = ?2, email = ?3, phone = ?4 WHERE pubkey = ?1", pubkey, display_name,
        email, phone);
    if (!changed) return error_of(changed);
    if (*changed == 0) return no_rows();
    return {};
}

base::Result<void> ProfileStore::remove(std::string_view pubkey) {
    return done(connection_.execute("DELETE FROM user_profiles WHERE pubkey = ?1", pubkey));
}

}  // namespace store

// ---- keystore ----

namespace keystore {

base::Result<void> Keychain::put(std::string_view pubkey, const Secret& secret) {
    // The hex text is a second copy of the key, so it is wiped after the store attempt, whether
    // that succeeded or failed.
    auto password = base::to_hex(secret);
    auto kept = secrets_.put(keychain_service, pubkey, password);
    sodium_memzero(password.data(), password.size());
    return kept;
}

// Three outcomes: an error when the read fails or the entry is malformed, an empty value when
// there is no entry, and otherwise the key.
base::Result<std::optional<Secret>> Keychain::get(std::string_view pubkey) {
    auto password = secrets_.get(keychain_service, pubkey);
    if (!password) return error_of(password);
    if (!password->has_value()) return std::optional<Secret>();
    auto secret = secret_from_hex(**password);
    // Wiped before the parse result is checked, so the text is cleared on the malformed path too.
    sodium_memzero((*password)->data(), (*password)->size());
    if (!secret) {
        return base::fail(base::ErrorKind::invalid_input, "the keychain holds something that is not a profile key");
    }
    return secret;
}

base::Result<void> Keychain::remove(std::string_view pubkey) { return secrets_.remove(keychain_service, pubkey); }

// Surrounding ASCII white space is allowed, but the rest must decode to exactly the size of a
// Secret. Blank text, bad hex and a wrong length all give none.
std::optional<Secret> secret_from_hex(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return std::nullopt;
    auto bytes = base::from_hex(text.substr(first, text.find_last_not_of(space) - first + 1));
    if (!bytes || bytes->size() != Secret{}.size()) return std::nullopt;
    Secret secret{};
    std::ranges::copy(*bytes, secret.begin());
    sodium_memzero(bytes->data(), bytes->size());
    return secret;
}

// Derives the public key from the secret and compares it as text, so pubkey must be spelled the
// way public_key_hex() writes it.
bool belongs(const Secret& secret, std::string_view pubkey) {
    return identity::SigningKey::from_seed(secret).public_key_hex() == pubkey;
}

namespace {

// Why one row's key cannot move yet; none once it is safely in the vault.
std::optional<std::string> keep_reason(KeyVault& vault, std::string_view pubkey, std::string_view stored) {
    // Checked before the vault is touched, so a damaged or foreign key does not overwrite an entry
    // held under this pubkey.
    const auto secret = secret_from_hex(stored);
    if (!secret || !belongs(*secret, pubkey)) return "what is stored is not this profile's key";
    if (auto kept = vault.put(pubkey, *secret); !kept) return kept.error().message;
    // A successful put is not taken as proof. The key is read back and compared, because the
    // caller will overwrite the copy in the database.
    auto back = vault.get(pubkey);
    if (!back) return back.error().message;
    if (!back->has_value() || !base::constant_time_equal(**back, *secret)) {
        return "the keychain did not give the key back";
    }
    return std::nullopt;
}

}  // namespace

// Can be run again without harm: rows that already hold the marker are not selected, and a row
// that could not move stays as it was for a later run. Such rows are reported in kept and do not
// stop the others.
base::Result<Wrapped> wrap_plain(base::sqlite::Connection& connection, KeyVault& vault) {
    // The whole list is read into memory first, so the updates in the loop do not change a query
    // that is still being walked.
    auto pairs = connection.query_all<std::string, std::string>(
        "SELECT pubkey, secret_key FROM user_profiles WHERE secret_key <> ?1", db::keychain_marker);
    if (!pairs) return error_of(pairs);
    Wrapped wrapped;
    for (const auto& [pubkey, stored] : *pairs) {
        if (auto reason = keep_reason(vault, pubkey, stored)) {
            wrapped.kept.emplace_back(pubkey, std::move(*reason));
            continue;
        }
        // This erases the plain key from the row, so it must come after keep_reason() has
        // confirmed the vault's copy. If the update fails the pass ends, and the rows marked
        // before it stay marked.
        auto marked = connection.execute("UPDATE user_profiles SET secret_key = ?1 WHERE pubkey = ?2",
                                         db::keychain_marker, pubkey);
        if (!marked) return error_of(marked);
        ++wrapped.moved;
    }
    return wrapped;
}

}  // namespace keystore

// ---- avatar ----

namespace avatar {
namespace {

constexpr int grid = 5;

// Maps 0..1 to 0..255 by rounding, and clamps so that float error at the ends cannot overflow the
// byte.
std::uint8_t channel(float value) {
    return static_cast<std::uint8_t>(std::clamp(std::round(value * 255.0f), 0.0f, 255.0f));
}

}  // namespace

// Takes the hue in degrees and the other two as fractions from 0 to 1. For hue 120, saturation
// 0.55 and lightness 0.52, c is 0.528, x is 0 and m is 0.256. Sector 2 then gives 0.256, 0.784,
// 0.256, which is #41c841.
std::string hsl_to_hex(float hue, float saturation, float lightness) {
    const float c = saturation * (1.0f - std::fabs(2.0f * lightness - 1.0f));
    const float h = hue / 60.0f;
    float remainder = std::fmod(h, 2.0f);
    // fmod keeps the sign of its first argument, so a negative hue needs this shift to bring the
    // remainder into 0..2.
    if (remainder < 0.0f) remainder += 2.0f;
    const float x = c * (1.0f - std::fabs(remainder - 1.0f));
    const float m = lightness - c / 2.0f;
    // These starting values are the result for sector 5, hues from 300 up to 360, which the switch
    // leaves to its default branch.
    float r = c, g = 0.0f, b = x;
    switch (static_cast<int>(std::trunc(h))) {
        case 0: r = c, g = x, b = 0.0f; break;
        case 1: r = x, g = c, b = 0.0f; break;
        case 2: r = 0.0f, g = c, b = x; break;
        case 3: r = 0.0f, g = x, b = c; break;
        case 4: r = x, g = 0.0f, b = c; break;
        default: break;
    }
    return fmt::format("#{:02x}{:02x}{:02x}", channel(r + m), channel(g + m), channel(b + m));
}

// Draws the same picture for the same seed. The first two bytes choose the hue and the next two
// the cells, so seeds that share their first four bytes look alike.
std::string identicon_svg(std::string_view seed) {
    const auto decoded = base::from_hex(seed);
    // Starts as zeros and takes at most four bytes, so a short seed is padded. A seed that is not
    // hex leaves hue 0 and no filled cells, which still yields a valid image.
    std::array<std::uint8_t, 4> b{};
    if (decoded) std::copy_n(decoded->begin(), std::min(decoded->size(), b.size()), b.begin());

    // The first byte is the high one: bytes 0x01 and 0x2c make 300, so the hue is 300.
    const auto hue = static_cast<float>((b[0] * 256 + b[1]) % 360);
    const auto foreground = hsl_to_hex(hue, 0.55f, 0.52f);
    const auto background = hsl_to_hex(hue, 0.30f, 0.94f);

    std::array<std::array<bool, grid>, grid> filled{};
    const unsigned bits = b[2] + 256u * b[3];
    // Fifteen bits fill the left three columns from top to bottom, and each cell is mirrored to
    // the right. Bit 7 is row 2, column 1, and also sets column 3. Bits 10 to 14 lie in the middle
    // column and mirror onto themselves.
    for (int n = 0; n < 15; ++n) {
        if ((bits >> n & 1u) == 0) continue;
        filled[n % grid][n / grid] = true;
        filled[n % grid][grid - 1 - n / grid] = true;
    }

    std::string svg = fmt::format(
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100" shape-rendering="crispEdges">)"
        R"(<rect width="100" height="100" fill="{}"/>)",
        background);
    for (int row = 0; row < grid; ++row) {
        for (int column = 0; column < grid; ++column) {
            if (!filled[row][column]) continue;
            svg += fmt::format(R"(<rect x="{}" y="{}" width="20" height="20" fill="{}"/>)", 20 * column, 20 * row,
                               foreground);
        }
    }
    svg += "</svg>";
    return svg;
}

}  // namespace avatar

// ---- summaries ----

std::string short_fingerprint(std::string_view pubkey) {
    // Below eight characters the first four and the last four would overlap, so the text is shown
    // whole. From eight on it is shortened: abcdefgh becomes pk_abcd…efgh.
    if (pubkey.size() < 8) return fmt::format("pk_{}", pubkey);
    return fmt::format("pk_{}\u2026{}", pubkey.substr(0, 4), pubkey.substr(pubkey.size() - 4));
}

// The avatar is drawn afresh from the seed for each summary. With no active profile the comparison
// with the pubkey is false, so is_active needs no separate check.
ProfileSummary ProfileSummary::from_record(const store::ProfileRecord& record,
                                           const std::optional<std::string>& active) {
    return ProfileSummary{
        .pubkey = record.pubkey,
        .fingerprint = short_fingerprint(record.pubkey),
        .display_name = record.display_name,
        .email = record.email,
        .phone = record.phone,
        .avatar_svg = avatar::identicon_svg(record.avatar_seed),
        .created_at = record.created_at,
        .last_used_at = record.last_used_at,
        .is_active = active == record.pubkey,
    };
}

// Missing values are written as null and their keys stay present, so a reader finds the same nine
// members each time, in this order.
nlohmann::ordered_json ProfileSummary::to_json() const {
    const auto optional_text = [](const std::optional<std::string>& text) -> nlohmann::ordered_json {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json object;
    object["pubkey"] = pubkey;
    object["fingerprint"] = fingerprint;
    object["display_name"] = optional_text(display_name);
    object["email"] = optional_text(email);
    object["phone"] = optional_text(phone);
    object["avatar_svg"] = avatar_svg;
    object["created_at"] = created_at;
    object["last_used_at"] = last_used_at ? nlohmann::ordered_json(*last_used_at) : nlohmann::ordered_json(nullptr);
    object["is_active"] = is_active;
    return object;
}

// ---- operations ----

namespace {

// Returns the row as the database holds it, which brings in created_at and other values that
// insert() does not supply.
base::Result<store::ProfileRecord> read_back_new_row(store::ProfileStore& rows, std::string_view pubkey,
                                                     const std::optional<std::string>& display_name) {
    if (auto inserted = rows.insert(pubkey, display_name); !inserted) return error_of(inserted);
    auto record = rows.get(pubkey);
    if (!record) return error_of(record);
    if (!record->has_value()) return no_rows();
    return std::move(**record);
}

}  // namespace

base::Result<base::sqlite::Connection> Profiles::open_db() {
    auto connection = korvex::db::open_sync(db_path_);
    if (!connection) return std::unexpected(connection.error().context("Failed to open app db"));
    // A failed open returns before this line, so the move waits for the first connection that
    // works. Callers that arrive at the same time wait here until it is finished. It then does not
    // run again for this object, even if some keys stayed behind.
    std::call_once(wrapped_, [&] { wrap_once(*connection); });
    return connection;
}

// Problems are logged and not returned, so a keychain that refuses keys does not keep the profiles
// from being listed or used.
void Profiles::wrap_once(base::sqlite::Connection& connection) {
    auto wrapped = keystore::wrap_plain(connection, vault_);
    if (!wrapped) {
        base::log::warn(log_target, "Profile keys were not checked: {}", wrapped.error().message);
        return;
    }
    if (wrapped->moved > 0) base::log::info(log_target, "Moved {} profile key(s) into the keychain", wrapped->moved);
    for (const auto& [pubkey, reason] : wrapped->kept) {
        base::log::warn(log_target, "Profile {} keeps its key in the database: {}", short_fingerprint(pubkey), reason);
    }
}

base::Result<std::vector<ProfileSummary>> Profiles::list_profiles() {
    auto connection = open_db();
    if (!connection) return error_of(connection);
    store::ProfileStore rows(*connection);
    auto active = rows.get_active_pubkey();
    // Read once and compared with each record below, which saves a query per profile.
    if (!active) return error_of(active);
    auto records = rows.list();
    if (!records) return error_of(records);
    std::vector<ProfileSummary> summaries;
    for (const auto& record : *records) summaries.push_back(ProfileSummary::from_record(record, *active));
    return summaries;
}

base::Result<ProfileSummary> Profiles::create_profile(const std::optional<std::string>& display_name) {
    const auto key = identity::SigningKey::generate();
    const auto pubkey = key.public_key_hex();
    // Opened before the key is stored, so a database that will not open leaves no stray entry in
    // the keychain.
    auto connection = open_db();
    if (!connection) return error_of(connection);
    // The key goes in before the row. The row carries the marker, which promises that the vault
    // holds the key, so the other order could leave a profile without one.
    if (auto kept = vault_.put(pubkey, key.seed()); !kept) {
        return std::unexpected(kept.error().context("Failed to keep the profile's key in the keychain"));
    }
    store::ProfileStore rows(*connection);
    auto record = read_back_new_row(rows, pubkey, trimmed_or_none(display_name));
    if (!record) {
        (void)vault_.remove(pubkey);  // the row never claimed the key
        return error_of(record);
    }

    auto active = rows.get_active_pubkey();
    if (!active) return error_of(active);
    // Without an active profile the new one takes the role, as the first profile does. Otherwise
    // the active profile is left alone.
    if (!active->has_value()) {
        if (auto set = rows.set_active(pubkey); !set) {
            return std::unexpected(set.error().context("Failed to set active profile"));
        }
        if (auto touched = rows.touch_last_used(pubkey); !touched) return error_of(touched);
        base::log::info(log_target, "Adopted new profile {} as active", short_fingerprint(pubkey));
        // Updates the local copy as well, so that the summary below reports the new profile as
        // active.
        active = pubkey;
    }
    return ProfileSummary::from_record(*record, *active);
}

// An empty value means that no profile is active, or that its row went away between the two
// queries. Neither counts as an error.
base::Result<std::optional<ProfileSummary>> Profiles::get_active_profile() {
    auto connection = open_db();
    if (!connection) return error_of(connection);
    store::ProfileStore rows(*connection);
    auto active = rows.get_active_pubkey();
    if (!active) return error_of(active);
    if (!active->has_value()) return std::optional<ProfileSummary>();
    auto record = rows.get(**active);
    if (!record) return error_of(record);
    if (!record->has_value()) return std::optional<ProfileSummary>();
    return ProfileSummary::from_record(**record, *active);
}

base::Result<ProfileSummary> Profiles::switch_profile(std::string_view pubkey) {
    auto connection = open_db();
    if (!connection) return error_of(connection);
    store::ProfileStore rows(*connection);
    // Looked up first so that an unknown pubkey gives a clear "Profile not found" before any row
    // is changed.
    auto record = rows.get(pubkey);
    if (!record) return error_of(record);
    if (!record->has_value()) return base::fail(base::ErrorKind::not_found, "Profile not found");
    if (auto set = rows.set_active(pubkey); !set) return error_of(set);
    if (auto touched = rows.touch_last_used(pubkey); !touched) return error_of(touched);
    base::log::info(log_target, "Switched active profile to {}", short_fingerprint(pubkey));
    return ProfileSummary::from_record(**record, std::string(pubkey));
}

base::Result<ProfileSummary> Profiles::update_profile(std::string_view pubkey,
                                                      const std::optional<std::string>& display_name,
                                                      const std::optional<std::string>& email,
                                                      const std::optional<std::string>& phone) {
    auto connection = open_db();
    if (!connection) return error_of(connection);
    store::ProfileStore rows(*connection);
    // Blank input becomes none: an email of two spaces is stored as no email, and a name typed
    // with spaces around it loses them.
    auto updated = rows.update_details(pubkey, trimmed_or_none(display_name), trimmed_or_none(email),
                                       trimmed_or_none(phone));
    if (!updated) return error_of(updated);
    // Read again after the update, so the summary shows the stored, trimmed values and not the
    // arguments.
    auto record = rows.get(pubkey);
    if (!record) return error_of(record);
    if (!record->has_value()) return base::fail(base::ErrorKind::not_found, "Profile not found after update");
    auto active = rows.get_active_pubkey();
    if (!active) return error_of(active);
    return ProfileSummary::from_record(**record, *active);
}

base::Result<void> Profiles::delete_profile(std::string_view pubkey) {
    auto connection = open_db();
    if (!connection) return error_of(connection);
    store::ProfileStore rows(*connection);
    // Must be read before the row is removed, because the active flag goes with the row and the
    // check below could no longer tell.
    auto active = rows.get_active_pubkey();
    if (!active) return error_of(active);
    if (auto removed = rows.remove(pubkey); !removed) return removed;
    // The row goes first and the key second, so a failed row delete leaves the profile whole. A
    // key that cannot be removed is only logged, since the profile is already gone.
    if (auto forgotten = vault_.remove(pubkey); !forgotten) {
        base::log::warn(log_target, "Deleted profile {} but its key stayed in the keychain: {}",
                        short_fingerprint(pubkey), forgotten.error().message);
    }
    // Also returns here when no profile was active, as an empty value differs from any pubkey.
    if (*active != pubkey) return {};

    auto remaining = rows.list();
    if (!remaining) return error_of(remaining);
    if (remaining->empty()) {
        base::log::info(log_target, "Active profile deleted; no remaining profiles");
        return {};
    }
    // list() puts the most recently used profile first, so that one takes over. The reference
    // points into remaining, which must outlive the calls below.
    const auto& next = remaining->front().pubkey;
    if (auto set = rows.set_active(next); !set) return set;
    if (auto touched = rows.touch_last_used(next); !touched) return touched;
    base::log::info(log_target, "Active profile deleted; promoted {} as active", short_fingerprint(next));
    return {};
}

base::Result<std::string> Profiles::get_profile_avatar(std::string_view pubkey) {
    auto connection = open_db();
    if (!connection) return error_of(connection);
    auto record = store::ProfileStore(*connection).get(pubkey);
    if (!record) return error_of(record);
    if (!record->has_value()) return base::fail(base::ErrorKind::not_found, "Profile not found");
    return avatar::identicon_svg((*record)->avatar_seed);
}

// ---- the process's profiles ----

namespace {

// Both objects are built at the first call, and the language makes that start safe between
// threads. The keychain is declared first because profiles is given a reference to it: it is built
// earlier and destroyed later. Sharing one object also means that the key move runs once per
// process and not once per call.
Profiles& process_profiles() {
    static keystore::Keychain keychain(db::keychain());
    static Profiles profiles(db::get_db_path(), keychain);
    return profiles;
}

}  // namespace

// The functions from here down hold no state of their own. Each call opens the database anew, so
// after a failed open the next call simply tries again.
base::Result<std::vector<ProfileSummary>> list_profiles() { return process_profiles().list_profiles(); }

base::Result<ProfileSummary> create_profile(const std::optional<std::string>& display_name) {
    return process_profiles().create_profile(display_name);
}

base::Result<std::optional<ProfileSummary>> get_active_profile() { return process_profiles().get_active_profile(); }

base::Result<ProfileSummary> switch_profile(std::string_view pubkey) {
    return process_profiles().switch_profile(pubkey);
}

base::Result<ProfileSummary> update_profile(std::string_view pubkey, const std::optional<std::string>& display_name,
                                            const std::optional<std::string>& email,
                                            const std::optional<std::string>& phone) {
    return process_profiles().update_profile(pubkey, display_name, email, phone);
}

base::Result<void> delete_profile(std::string_view pubkey) { return process_profiles().delete_profile(pubkey); }

base::Result<std::string> get_profile_avatar(std::string_view pubkey) {
    return process_profiles().get_profile_avatar(pubkey);
}

}  // namespace velk_terminal::profile
