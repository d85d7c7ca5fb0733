/*
 * Builds a session from a sign-in answer, stores it as JSON text in a secret store, and reads it
 * back. A session made by kept() goes to save(), and load() later returns it after parsing it and
 * checking that it is complete. Both save() and forget() load first, because what lies in the
 * single session item may have to be copied under another name before it is replaced or removed.
 * store() supplies the process-wide store, a cache in front of the platform keychain. The
 * remaining code turns client errors into refusals to show, keeps an installation id in the
 * database, and reduces a session to account details without its secrets.
 */
#include "velk_terminal/velk_chat/account_link/session.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "velk_terminal/core/paths.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::velk_chat::account_link::session {

namespace {

using morva::proto::v0::Status;

constexpr std::string_view install_id_key = "install-id";

// Strings reaching the store were checked as UTF-8 on the wire; replacing
// rather than throwing keeps a hand-made value from ending the process.
std::string compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// No text and text that is not hex both give nullopt, so parse can test this field like the plain
// strings.
std::optional<std::vector<std::uint8_t>> hex_field(const nlohmann::json& object, std::string_view key) {
    auto text = base::get_string(object, key);
    if (!text) return std::nullopt;
    auto bytes = base::from_hex(*text);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// A missing key reads as false, so an item without it still parses. A key whose value cannot be
// read as a boolean gives nullopt, which makes parse refuse the whole item.
std::optional<bool> by_person_field(const nlohmann::json& object) {
    if (!object.contains("by_person")) return false;
    auto value = base::get_bool(object, "by_person");
    if (!value) return std::nullopt;
    return *value;
}

// Only the system clock, recognised by its address, goes through unix_millis; another clock is
// asked for its own time. Times before the epoch become 0, so the number keep_unreadable puts in
// an item name has no minus sign.
std::int64_t wall_millis(const base::Clock& clock) {
    const std::int64_t millis =
        &clock == &base::system_clock()
            ? base::unix_millis()
            : std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return std::max<std::int64_t>(millis, 0);
}

// The first character by its full upper-case mapping (ß becomes SS), the rest as it is.
std::string upper_first(std::string_view text) {
    if (text.empty()) return {};
    std::size_t rest = 0;
    // Moves `rest` past the first character, leaving its length in bytes: 2 for ß. Only those
    // bytes are upper-cased.
    velk_text::next_char(text, rest);
    std::string out;
    // The root locale makes the result independent of the user's language; Turkish rules would
    // turn i into İ.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(rest)))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    out.append(text.substr(rest));
    return out;
}

// A status message as a sentence: trimmed, capitalised, and ending in punctuation.
std::string sentence(std::string_view message) {
    // " too many devices " becomes "Too many devices." while a blank message stays empty instead
    // of becoming a lone full stop.
    std::string text = upper_first(velk_text::trim_space(message));
    if (!text.empty() && !text.ends_with('.') && !text.ends_with('!') && !text.ends_with('?')) text.push_back('.');
    return text;
}

// Rate limiting and unavailability carry the service's wait and no text. Every other code carries
// the service's own message and a wait of 0.
Refused refused_by_service(const Status& status) {
    switch (status.code) {
        case Status::Code::CODE_RATE_LIMITED: return {"rate", status.retry_after_ms, ""};
        case Status::Code::CODE_UNAVAILABLE: return {"busy", status.retry_after_ms, ""};
        default: return Refused::said(sentence(status.message));
    }
}

}  // namespace

// Byte fields are written as hex because a JSON string holds text. The key names must stay the
// ones parse reads, or items already saved stop loading.
nlohmann::ordered_json Session::to_json() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["account_id"] = account_id;
    json["display_name"] = display_name;
    json["session_token"] = session_token;
    json["device_key"] = base::to_hex(device_key);
    json["cert_body"] = base::to_hex(cert_body);
    json["cert_key_id"] = cert_key_id;
    json["cert_signature"] = base::to_hex(cert_signature);
    json["by_person"] = by_person;
    return json;
}

std::string Session::text() const { return compact(to_json()); }

std::optional<Session> Session::parse(std::string_view text) {
    // Strict: nlohmann keeps the last of two equal keys, so two readers could
    // see different sessions in the same item.
    auto parsed = base::parse_json_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& object = *parsed;
    auto account_id = base::get_string(object, "account_id");
    auto display_name = base::get_string(object, "display_name");
    auto session_token = base::get_string(object, "session_token");
    auto device_key = hex_field(object, "device_key");
    auto cert_body = hex_field(object, "cert_body");
    auto cert_key_id = base::get_string(object, "cert_key_id");
    auto cert_signature = hex_field(object, "cert_signature");
    auto by_person = by_person_field(object);
    // Every key but by_person has to be there. Empty strings pass at this point; complete() is
    // what turns them down.
    if (!account_id || !display_name || !session_token || !device_key || !cert_body || !cert_key_id ||
        !cert_signature || !by_person) {
        return std::nullopt;
    }
    // The values are matched to fields by position, so they must follow the declaration order.
    // Swapping two neighbouring strings would still compile.
    return Session{std::move(*account_id), std::move(*display_name), std::move(*session_token),  std::move(*device_key),
                   std::move(*cert_body),  std::move(*cert_key_id),  std::move(*cert_signature), *by_person};
}

// Checks the parts load() insists on: an account, a token and a device key of the exact size. An
// empty display name or certificate does not make a session incomplete.
bool Session::complete() const {
    return !account_id.empty() && !session_token.empty() && device_key.size() == device_key_size;
}

// An error means the read failed, while an empty optional inside a success means there is no such
// item. Callers rely on that difference, so the two must not be merged.
std::expected<std::optional<std::string>, std::string> Keychain::get(std::string_view account) {
    auto value = platform_store_.get(keychain_service, account);
    if (!value) return std::unexpected(std::move(value.error().message));
    return std::move(*value);
}

std::expected<void, std::string> Keychain::put(std::string_view account, std::string_view value) {
    auto written = platform_store_.put(keychain_service, account, value);
    if (!written) return std::unexpected(std::move(written.error().message));
    return {};
}

std::expected<void, std::string> Keychain::remove(std::string_view account) {
    auto removed = platform_store_.remove(keychain_service, account);
    if (!removed) return std::unexpected(std::move(removed.error().message));
    return {};
}

// An absent item is cached as nullopt, so it is not asked for again until a put or remove changes
// the entry. A failed read is not cached, so the next call tries the keychain again.
std::expected<std::optional<std::string>, std::string> ReadOnce::get(std::string_view account) {
    {
        std::lock_guard guard(lock_);
        if (auto found = cache_.find(account); found != cache_.end()) return found->second;
    }
    // Asked without the lock: a slow keychain must not hold up other items.
    auto value = wrapped_.get(account);
    if (!value) return value;
    // A put or remove that finished meanwhile knows better than this read.
    std::lock_guard guard(lock_);
    // try_emplace leaves an existing entry alone, and the entry is what gets returned. If this
    // call read "A" while a put stored "B", the caller receives "B".
    return cache_.try_emplace(std::string(account), std::move(*value)).first->second;
}

// The wrapped store is written first and the cache follows only on success, so a failed write does
// not make later reads return a value that was not stored.
std::expected<void, std::string> ReadOnce::put(std::string_view account, std::string_view value) {
    auto written = wrapped_.put(account, value);
    if (written) remember(account, std::string(value));
    return written;
}

// A successful removal is remembered as nullopt, so the next get reports the item absent without
// asking the keychain.
std::expected<void, std::string> ReadOnce::remove(std::string_view account) {
    auto removed = wrapped_.remove(account);
    if (removed) remember(account, std::nullopt);
    return removed;
}

// Overwrites the entry, unlike the try_emplace in get, because a finished write is newer than a
// cached read.
void ReadOnce::remember(std::string_view account, std::optional<std::string> value) {
    std::lock_guard guard(lock_);
    cache_.insert_or_assign(std::string(account), std::move(value));
}

// Both objects are built on the first call and shared by all callers, so they see one cache. The
// keychain must be declared first: read_once wraps it, and statics are destroyed in reverse order.
// The data root is read only on that first call.
SecretStore& store() {
    static Keychain keychain(platform::session_secret_store(paths::data_root() / "secrets"));
    static ReadOnce read_once(keychain);
    return read_once;
}

// No item is a success holding nullopt. A failed read, text that does not parse and a session with
// parts missing are all errors, which save() and forget() take as a sign that something may need
// setting aside.
std::expected<std::optional<Session>, std::string> load(SecretStore& store) {
    auto text = store.get(session_item);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::nullopt;
    auto session = Session::parse(**text);
    if (!session) return std::unexpected(std::string(not_a_session_text));
    if (!session->complete()) return std::unexpected(std::string(parts_missing_text));
    return session;
}

// Another account's session is copied aside before the item is overwritten, and so is unreadable
// text. A session of the same account is simply replaced. If the copy fails, the function returns
// before the put and the old item stays.
std::expected<void, std::string> save(SecretStore& store, const Session& session) {
    auto current = load(store);
    // A failed read lands here as well. keep_unreadable then asks the store again and, if that
    // fails too, its error ends the save.
    if (!current) {
        if (auto set_aside = keep_unreadable(store); !set_aside) return set_aside;
    } else if (*current && (*current)->account_id != session.account_id) {
        if (auto set_aside = keep_aside(store, **current); !set_aside) return set_aside;
    }
    return store.put(session_item, session.text());
}

// Returns whether there was an item to remove. A session with by_person false is copied aside
// first, as is unreadable text; one with by_person true is removed without a copy.
std::expected<bool, std::string> forget(SecretStore& store) {
    auto current = load(store);
    if (!current) {
        if (auto set_aside = keep_unreadable(store); !set_aside) return std::unexpected(std::move(set_aside.error()));
    } else if (*current && !(*current)->by_person) {
        if (auto set_aside = keep_aside(store, **current); !set_aside) {
            return std::unexpected(std::move(set_aside.error()));
        }
    }
    // Must be read before the removal, since afterwards the item would be reported absent.
    auto present = store.get(session_item);
    if (!present) return std::unexpected(std::move(present.error()));
    if (auto removed = store.remove(session_item); !removed) return std::unexpected(std::move(removed.error()));
    return present->has_value();
}

// The item name ends in the account id, so each account has one such copy and a later one goes
// under the same name.
std::expected<void, std::string> keep_aside(SecretStore& store, const Session& session) {
    return store.put(std::string(kept_item_prefix) + session.account_id, session.text());
}

// Copies the raw text, not a parsed form, so nothing in it is lost. With no item there is nothing
// to copy, and that counts as success.
std::expected<void, std::string> keep_unreadable(SecretStore& store, const base::Clock& clock) {
    auto text = store.get(session_item);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return {};
    return store.put(std::string(unreadable_item_prefix) + std::to_string(wall_millis(clock)), **text);
}

// A failed load and an absent session both answer false. The comparison is constant-time, so its
// duration does not tell where two tokens first differ.
bool is_kept(SecretStore& store, std::string_view token) {
    auto current = load(store);
    return current && *current && base::constant_time_equal((*current)->session_token, token);
}

// Refuses an answer lacking an account id, a certificate body or a session token, in that order.
// The certificate's key id and signature are copied unchecked. The device key comes from the
// caller's key, not from the answer.
std::expected<Session, std::string> kept(const morva::client::device_key::DeviceKey& key,
                                         const morva::proto::v0::SignedIn& signed_in) {
    if (!signed_in.account || signed_in.account->account_id.empty()) {
        return std::unexpected("The server's answer named no account.");
    }
    if (!signed_in.device_cert || signed_in.device_cert->body.empty()) {
        return std::unexpected("The server's answer had no device certificate.");
    }
    if (signed_in.session_token.empty()) return std::unexpected("The server's answer had no session.");
    const auto secret = key.secret();
    return Session{.account_id = signed_in.account->account_id,
                   .display_name = signed_in.account->display_name,
                   .session_token = signed_in.session_token,
                   .device_key = {secret.begin(), secret.end()},
                   .cert_body = signed_in.device_cert->body,
                   .cert_key_id = signed_in.device_cert->key_id,
                   .cert_signature = signed_in.device_cert->signature,
                   .by_person = true};
}

nlohmann::ordered_json Refused::to_json() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["kind"] = kind;
    json["wait_ms"] = wait_ms;
    json["text"] = text;
    return json;
}

Refused Refused::said(std::string text) { return {"said", 0, std::move(text)}; }

// Status errors are sorted by code, and protocol and store errors show their own text. Any other
// arm becomes "unreachable", including one added to the variant later, since the last branch
// accepts whatever is left.
Refused refused(const morva::client::Error& error) {
    using Error = morva::client::Error;
    return std::visit(
        [&error]<class Arm>(const Arm& arm) -> Refused {
            if constexpr (std::same_as<Arm, Status>) {
                return refused_by_service(arm);
            } else if constexpr (std::same_as<Arm, Error::Protocol> || std::same_as<Arm, Error::Store>) {
                return Refused::said(error.display());
            } else {
                return {"unreachable", 0, ""};
            }
        },
        error.value);
}

// A stored value that is not a string is replaced by a new id. The new id is returned only once it
// is stored; otherwise the next call would hand out a different one.
std::expected<std::string, std::string> install_id(base::sqlite::Connection& conn) {
    auto existing = kept::get(conn, kept::installation, install_id_key);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing && (*existing)->is_string()) return (*existing)->get<std::string>();
    std::string id = base::uuid_v4();
    if (auto stored = kept::put(conn, kept::installation, install_id_key, id, 0); !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    return id;
}

nlohmann::ordered_json Account::to_json() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["account_id"] = account_id;
    json["display_name"] = display_name;
    json["signed_in"] = signed_in;
    return json;
}

// signed_in is taken from by_person, so a stored session with by_person false still yields an
// account, but one not marked as signed in.
Account Account::from(const Session& session) { return {session.account_id, session.display_name, session.by_person}; }

std::expected<std::optional<Account>, std::string> account(SecretStore& store) {
    auto current = load(store);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return std::nullopt;
    return Account::from(**current);
}

}  // namespace velk_terminal::velk_chat::account_link::session
