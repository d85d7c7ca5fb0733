/*
 * Keeps the list of added model servers in a database table and talks to them over HTTP: their
 * models list and their streamed chat answers. Addresses are checked and normalized before they
 * are stored or contacted by command, because later code simply appends paths such as "/models" to
 * them. Keys are not written to the table; a row holds at most the id of a vault login, and
 * key_for fetches the key when it is needed. A streamed answer goes from the HTTP sink through
 * Deltas, which cuts it into lines and text pieces, to the caller's callback. The commands at the
 * end tie these steps together.
 */
#include "velk_terminal/commands/socket/endpoints.hpp"

#include <algorithm>
#include <array>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/http.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "velk_terminal/commands/vault/commands.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::socket {
namespace {

using drusk::manager::VaultManager;
using router::Answer;
using router::Args;

constexpr auto list_limit = std::chrono::seconds(8);
// The probes in servers_here run one after another, so the longest wait is about this limit times
// the number of addresses tried.
constexpr auto here_limit = std::chrono::milliseconds(600);
// 8 shifted left by 20 is 8 MiB, the ceiling for a models list that is gathered in memory.
constexpr std::uint64_t max_list_bytes = std::uint64_t{8} << 20;
constexpr std::uint64_t max_answer_bytes = std::uint64_t{256} << 20;
// A model may think a while before its first word; a stop ends it sooner.
constexpr auto answer_stall_limit = std::chrono::seconds(600);

std::string trimmed(std::string_view text) { return velk_text::trim_space(text); }

bool blank(const std::optional<std::string>& text) { return !text || trimmed(*text).empty(); }

// A missing or blank key sends no Authorization header at all. The key is trimmed because a pasted
// line break would otherwise end up inside the header.
std::vector<std::pair<std::string, std::string>> bearer(const std::optional<std::string>& key) {
    if (blank(key)) return {};
    return {{"Authorization", "Bearer " + trimmed(*key)}};
}

// The origin of a checked address, which is where its key login lives.
std::string origin_of(const std::string& checked) {
    auto url = base::Url::parse(checked);
    return url ? url->origin() : checked;
}

std::string unlock_to_answer(const Endpoint& endpoint) {
    return "Unlock the vault to answer with " + endpoint.name + ": its key is kept there.";
}

// "401 Unauthorized": the status as a person reads it.
std::string status_words(long status) {
    // A code the library does not know is shown as the bare number, so 799 reads "799".
    const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
    if (known == boost::beast::http::status::unknown) return std::to_string(status);
    return fmt::format("{} {}", status, std::string_view(boost::beast::http::obsolete_reason(known)));
}

// The content delta of one event's JSON, if it holds a non-empty one.
std::optional<std::string> content_of(std::string_view data) {
    // Parsing without exceptions: broken JSON gives a discarded value, which is not an object and
    // so is dropped like any other event without text. Each level is checked for its type before
    // it is entered, because the server decides the shape.
    const auto event = nlohmann::json::parse(data, nullptr, false);
    if (!event.is_object()) return std::nullopt;
    const auto choices = event.find("choices");
    if (choices == event.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const auto& first = (*choices)[0];
    if (!first.is_object()) return std::nullopt;
    const auto delta = first.find("delta");
    if (delta == first.end() || !delta->is_object()) return std::nullopt;
    const auto content = delta->find("content");
    if (content == delta->end() || !content->is_string()) return std::nullopt;
    auto text = content->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

nlohmann::ordered_json Found::to_json() const { return {{"name", name}, {"base_url", base_url}, {"models", models}}; }

std::expected<std::string, std::string> checked_base(std::string_view text) {
    const std::string address = trimmed(text);
    auto url = base::Url::parse(address);
    if (!url) return std::unexpected(std::string(not_an_address));
    const bool secure = url->scheme() == "https";
    const bool here = url->scheme() == "http" && is_local(address);
    // Plain http is accepted only for this machine, since a key or a question would otherwise
    // cross a network unencrypted. Any other scheme is refused.
    if ((!secure && !here) || url->hostname().empty()) return std::unexpected(std::string(address_rule));
    std::string checked = url->origin() + url->pathname();
    while (checked.ends_with('/')) checked.pop_back();
    return checked;
}

// Compares the parsed host name with three exact spellings and resolves nothing, so another
// machine on the same network is not local, nor is 127.0.0.2. The scheme plays no part, and an
// address that cannot be parsed is not local.
bool is_local(std::string_view address) {
    auto url = base::Url::parse(address);
    if (!url) return false;
    const std::string host = url->hostname();
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::string host_of(std::string_view address) {
    auto url = base::Url::parse(address);
    return url ? url->hostname() : std::string();
}

// ---- the table ----

base::Result<void> ensure(Connection& connection) {
    // Each table function runs this first, so none of them depends on an earlier setup step.
    if (auto made = connection.execute_batch(
            "CREATE TABLE IF NOT EXISTS model_endpoints (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
            "base_url TEXT NOT NULL, model TEXT NOT NULL, added_at INTEGER NOT NULL)");
        !made)
        return made;
    // The CREATE statement has no key_id, so a new table gets the column through the ALTER below,
    // just like a table made without it. The count guards the ALTER, because SQLite fails on
    // adding a column that already exists.
    auto late = connection.query_row<std::int64_t>(
        "SELECT COUNT(*) FROM pragma_table_info('model_endpoints') WHERE name = 'key_id'");
    if (!late) return std::unexpected(late.error());
    if (late->value_or(0) > 0) return {};
    return connection.execute_batch("ALTER TABLE model_endpoints ADD COLUMN key_id TEXT");
}

base::Result<std::vector<Endpoint>> endpoints(Connection& connection) {
    if (auto made = ensure(connection); !made) return std::unexpected(made.error());
    // added_at is in whole seconds, so rowid settles the order of servers added within the same
    // second. The order matters: choosing a default takes the first fitting server. The selected
    // columns must stay in step with the type list.
    auto rows = connection.query_all<std::string, std::string, std::string, std::string, std::optional<std::string>>(
        "SELECT id, name, base_url, model, key_id FROM model_endpoints ORDER BY added_at, rowid");
    if (!rows) return std::unexpected(rows.error());
    std::vector<Endpoint> out;
    out.reserve(rows->size());
    for (auto& [id, name, base_url, model, key_id] : *rows)
        out.push_back(Endpoint{std::move(id), std::move(name), std::move(base_url), std::move(model), std::move(key_id)});
    return out;
}

// For callers that can go on without servers: a failure to open or read the database looks the
// same as an empty list.
std::vector<Endpoint> endpoints_now(const OpenDb& open_db) {
    auto connection = open_db();
    if (!connection) return {};
    auto listed = endpoints(*connection);
    return listed ? std::move(*listed) : std::vector<Endpoint>{};
}

// Stores the values as they are given, so the address must already have been through checked_base.
// The result is the new random id by which the server is found from then on.
base::Result<std::string> add(Connection& connection, std::string_view name, std::string_view base_url,
                              std::string_view model, const std::optional<std::string>& key_id,
                              std::uint64_t added_at) {
    if (auto made = ensure(connection); !made) return std::unexpected(made.error());
    std::string id = base::uuid_v4();
    auto inserted = connection.execute(
        "INSERT INTO model_endpoints (id, name, base_url, model, added_at, key_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        id, name, base_url, model, static_cast<std::int64_t>(added_at), key_id);
    if (!inserted) return std::unexpected(inserted.error());
    return id;
}

// Removing an id that is not there succeeds too. Only the table row goes; a vault login it points
// to is not touched.
base::Result<void> remove(Connection& connection, std::string_view id) {
    if (auto made = ensure(connection); !made) return made;
    auto deleted = connection.execute("DELETE FROM model_endpoints WHERE id = ?1", id);
    if (!deleted) return std::unexpected(deleted.error());
    return {};
}

// ---- keys ----

std::expected<std::optional<std::string>, std::string> key_for(SharedVault& vault, const Endpoint& endpoint) {
    using Key = std::expected<std::optional<std::string>, std::string>;
    // Three outcomes: a key, nullopt when there is none and the server may be tried without, or an
    // error text for the person. The whole lookup runs inside one with call, so the state checks
    // and the reads use the same manager.
    auto looked = vault.with([&endpoint](VaultManager& manager) -> Key {
        // A locked vault is no obstacle for a server on this machine, which is then asked without
        // a key. For a remote one the person is told to unlock, rather than being sent into a
        // refusal by the server.
        const auto when_locked = [&endpoint]() -> Key {
            if (is_local(endpoint.base_url)) return std::nullopt;
            return std::unexpected(unlock_to_answer(endpoint));
        };
        if (!manager.is_unlocked()) return when_locked();
        // A login that cannot be opened is no key, unless the session just ran out.
        const auto opened = [&](const std::string& id) -> Key {
            auto login = manager.get_login(id);
            if (login) return std::string(login->password);
            if (!manager.is_unlocked()) return when_locked();
            return std::nullopt;
        };
        // A row that names its login uses that one and does not search by address, even if the
        // login can no longer be opened.
        if (endpoint.key_id) return opened(*endpoint.key_id);
        auto matches = manager.match_origin(endpoint.base_url);
        if (!matches) {
            if (!manager.is_unlocked()) return when_locked();
            return std::unexpected(matches.error().text());
        }
        for (const auto& match : *matches) {
            // Without a stored id, only a login for exactly this origin with the reserved user
            // name will do. An ordinary website login at the same origin must not be sent as a
            // model key.
            if (match.kind == drusk::entries::MatchKind::exact && match.entry.username == key_username)
                return opened(match.entry.id);
        }
        return std::nullopt;
    });
    // The outer failure means the vault could not be used at all; the inner result carries the
    // outcome of the lookup.
    if (!looked) return std::unexpected(std::string(vault_unavailable));
    return std::move(*looked);
}

// ---- the models list ----

std::vector<std::string> model_ids(const nlohmann::json& answer) {
    // Reads {"data": [{"id": ..., "created": ...}]} leniently: another shape gives an empty list,
    // and entries without a text id are skipped.
    if (!answer.is_object()) return {};
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) return {};
    std::vector<std::pair<std::int64_t, std::string>> listed;
    for (const auto& entry : *data) {
        if (!entry.is_object()) continue;
        const auto id = entry.find("id");
        if (id == entry.end() || !id->is_string()) continue;
        const auto created = entry.find("created");
        // Zero stands for a missing or unusable creation time, which puts such models behind those
        // with a positive one.
        std::int64_t at = 0;
        if (created != entry.end() && created->is_number_integer()) {
            // An unsigned count past the signed range is no integer of ours.
            if (created->is_number_unsigned() && created->get<std::uint64_t>() > INT64_MAX) {
                at = 0;
            } else {
                at = created->get<std::int64_t>();
            }
        }
        listed.emplace_back(at, id->get<std::string>());
    }
    // Newest first, then by name. With b at 5, a at 5, c at 9 and d without a time, the order is
    // c, a, b, d.
    std::ranges::stable_sort(listed, [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    });
    std::vector<std::string> ids;
    ids.reserve(listed.size());
    for (auto& entry : listed) ids.push_back(std::move(entry.second));
    return ids;
}

// Fetches and parses the list within the limit. Failures come back as short phrases that callers
// show as they are.
std::expected<Listed, std::string> models_at(std::string_view base_url, const std::optional<std::string>& key,
                                             std::chrono::milliseconds limit, const Reach& reach) {
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t ms = 0;
    std::string body;
    // The stall limit takes whole seconds, so the conversion rounds down and one second is added:
    // 600 ms becomes 0 + 1 = 1 s, and 8 s becomes 9 s. It is thus always longer than time_limit
    // and never zero, which leaves time_limit to end a slow request. Redirects are not followed,
    // so the key goes to the given address only.
    const base::http::Request request{
        .method = base::http::Method::get,
        .url = std::string(base_url) + "/models",
        .headers = bearer(key),
        .body = {},
        .max_body_bytes = max_list_bytes,
        .stall_limit = std::chrono::duration_cast<std::chrono::seconds>(limit) + std::chrono::seconds(1),
        .time_limit = limit,
        .follow_redirects = false,
        .may_reach = {},
        .connect_to = reach.connect_to,
        .trusted_roots = reach.trusted_roots,
        .on_head = [&](const base::http::Response&) -> base::Result<void> {
            // Timed at the response head, so a long list does not make the server look slow.
            ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count());
            return {};
        },
        .stop = {}};
    auto answered = base::http::fetch(request, [&body](std::string_view bytes) -> base::Result<void> {
        body.append(bytes);
        return {};
    });
    if (!answered) {
        if (answered.error().kind == base::ErrorKind::timeout) return std::unexpected(std::string("no answer"));
        if (answered.error().kind == base::ErrorKind::network) return std::unexpected(std::string("not reachable"));
        return std::unexpected(answered.error().message);
    }
    // These two codes get their own phrase because the person can act on them by changing the key;
    // other codes outside 200 to 299 are reported by number.
    if (answered->status == 401 || answered->status == 403) return std::unexpected(std::string("the key was refused"));
    if (answered->status < 200 || answered->status > 299)
        return std::unexpected(fmt::format("answered {}", answered->status));
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    // Only text that is not JSON is an error here. Valid JSON without a models list gives a
    // success with no ids.
    if (parsed.is_discarded()) return std::unexpected(std::string("the models list is not JSON"));
    return Listed{.ids = model_ids(parsed), .ms = ms};
}

// ---- streamed answers ----

Deltas::Step Deltas::take(std::string_view chunk) {
    // Network chunks may break anywhere, so text is kept in pending_ until its line end arrives.
    // If "data: {"cho" comes first, it yields nothing; the next chunk completes the line and the
    // piece is returned then.
    Step step;
    pending_.append(chunk);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
        // UTF-8 is repaired on the whole line, not on the chunk, so a character split between two
        // chunks is joined before the repair looks at it. Trimming also removes the carriage
        // return of a CRLF ending.
        const std::string line = trimmed(base::to_valid_utf8(std::string_view(pending_).substr(start, end - start)));
        // Event streams also carry blank lines, comments and other fields; only data lines hold
        // text.
        if (line.size() < 5 || !line.starts_with("data:")) continue;
        const std::string rest = trimmed(std::string_view(line).substr(5));
        if (rest == "[DONE]") {
            step.finished = true;
            // Going on instead of stopping lets the loop consume the remaining complete lines, so
            // pending_ keeps only an unfinished one.
            continue;
        }
        if (auto content = content_of(rest)) step.pieces.push_back(std::move(*content));
    }
    // One erase after the loop, since start is then just past the last line end. What remains is a
    // single unfinished line, and the limit below applies to that alone, so a large chunk of many
    // short lines passes.
    pending_.erase(0, start);
    if (pending_.size() > max_pending_line) {
        pending_.clear();
        step.overflowed = true;
    }
    return step;
}

// Blocks until the answer is over. Text arrives through piece with done false, and exactly one
// last call has done true, carrying either nothing or a note on what went wrong. The exception is
// a requested stop, after which no closing call is made.
void stream(const Endpoint& endpoint, const std::optional<std::string>& key, const std::string& prompt,
            const Reach& reach, const std::function<void(std::string_view text, bool done)>& piece,
            std::stop_token stop) {
    const std::string host = host_of(endpoint.base_url);
    auto headers = bearer(key);
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Accept", "text/event-stream");
    const nlohmann::ordered_json body{
        {"model", endpoint.model},
        {"stream", true},
        {"messages", nlohmann::ordered_json::array({{{"role", "user"}, {"content", prompt}}})}};

    // These three record why the transfer ended. The code ends it early by returning errors, so
    // the result of fetch alone cannot tell a finished answer from a broken one.
    std::optional<long> refused_status;
    bool began = false;
    enum class End { open, finished, overflowed } end = End::open;
    Deltas deltas;
    // There is no overall time limit, since a long answer may stream for as long as data keeps
    // coming; only the stall limit applies. The body is dumped with replacement of invalid UTF-8,
    // because the default would throw on a prompt that contains some.
    const base::http::Request request{
        .method = base::http::Method::post,
        .url = endpoint.base_url + "/chat/completions",
        .headers = std::move(headers),
        .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        .max_body_bytes = max_answer_bytes,
        .stall_limit = answer_stall_limit,
        .time_limit = std::nullopt,
        .follow_redirects = false,
        .may_reach = {},
        .connect_to = reach.connect_to,
        .trusted_roots = reach.trusted_roots,
        .on_head = [&](const base::http::Response& head) -> base::Result<void> {
            // Set before the status is judged: it says that the server was reached, whatever it
            // answered.
            began = true;
            if (head.status >= 200 && head.status <= 299) return {};
            // Kept here because the error returned next says only "refused", and the closing
            // message needs the number.
            refused_status = head.status;
            return base::fail(base::ErrorKind::cancelled, "refused");
        },
        .stop = stop};
    // The sink's errors only end the transfer early; what happened is in `end`.
    auto answered = base::http::fetch(request, [&](std::string_view bytes) -> base::Result<void> {
        auto step = deltas.take(bytes);
        // Pieces go out before the two checks, so text that shares a chunk with the end mark or
        // precedes an overlong line still reaches the person.
        for (const auto& text : step.pieces) piece(text, false);
        if (step.overflowed) {
            end = End::overflowed;
            return base::fail(base::ErrorKind::cancelled, "overflowed");
        }
        // Ends the transfer at the end mark instead of waiting for the server to close the
        // connection.
        if (step.finished) {
            end = End::finished;
            return base::fail(base::ErrorKind::cancelled, "finished");
        }
        return {};
    });
    // Checked first, because a stop also makes fetch fail and would otherwise be reported as a
    // network error.
    if (stop.stop_requested()) return;
    // From here the most specific cause comes first; a refused status must be seen before the
    // general error it produced.
    if (refused_status) {
        piece(fmt::format("({} answered {})", host, status_words(*refused_status)), true);
    } else if (end == End::overflowed) {
        piece(fmt::format("\n(a line of the answer grew past {})", base::http::size_text(max_pending_line)), true);
    } else if (end == End::finished || answered) {
        piece("", true);
    } else if (!began) {
        piece(fmt::format("({} could not be reached: {})", host, answered.error().message), true);
    } else {
        // The connection broke after the answer had begun, so the note starts on a new line below
        // any text already shown.
        piece(fmt::format("\n({})", answered.error().message), true);
    }
}

// ---- the commands ----

namespace {

class EndpointCommands {
public:
    explicit EndpointCommands(EndpointServices services) : s_(std::move(services)) {}

    // The key goes into the vault before the row is written, because the row stores the login's
    // id. If the vault refuses, for instance because it is locked, no row is added, so the person
    // is not left with a server that lacks the key they typed.
    Answer add_endpoint(const Args& args) {
        router::ArgReader read(args);
        const auto name = read.required<std::string>("name");
        const auto address = read.required<std::string>("baseUrl");
        const auto model = read.required<std::string>("model");
        const auto key = read.optional<std::string>("key");
        if (read.failed()) return read.error();
        auto base_url = checked_base(address);
        if (!base_url) return std::unexpected(std::move(base_url.error()));
        const std::string model_name = trimmed(model);
        if (model_name.empty()) return std::unexpected(std::string(model_needed));
        std::string shown = trimmed(name);
        // A blank name falls back to the host, which checked_base has ensured is not empty.
        if (shown.empty()) shown = host_of(*base_url);

        std::optional<std::string> key_id;
        if (!blank(key)) {
            auto kept = keep_key(shown, *base_url, model_name, trimmed(*key));
            if (!kept) return std::unexpected(std::move(kept.error()));
            key_id = std::move(*kept);
            vault::nudge_fleet(s_.app.get());
        }
        auto connection = s_.open_db();
        if (!connection) return std::unexpected(connection.error().message);
        auto id = add(*connection, shown, *base_url, model_name, key_id,
                      static_cast<std::uint64_t>(base::nonnegative_unix_seconds()));
        if (!id) return std::unexpected(id.error().message);
        return nlohmann::ordered_json(*id);
    }

    Answer remove_endpoint(const Args& args) {
        router::ArgReader read(args);
        const auto id = read.required<std::string>("id");
        if (read.failed()) return read.error();
        auto connection = s_.open_db();
        if (!connection) return std::unexpected(connection.error().message);
        if (auto removed = remove(*connection, id); !removed) return std::unexpected(removed.error().message);
        return nullptr;
    }

    // Works for a server not yet added as well as for a stored one. A typed key wins; without one,
    // the key of the named endpoint is used; with neither, the list is asked for without a key.
    Answer list_models(const Args& args) {
        router::ArgReader read(args);
        const auto address = read.required<std::string>("baseUrl");
        const auto typed_key = read.optional<std::string>("key");
        const auto endpoint_id = read.optional<std::string>("endpoint");
        if (read.failed()) return read.error();
        auto base_url = checked_base(address);
        if (!base_url) return std::unexpected(std::move(base_url.error()));
        std::optional<std::string> key;
        if (!blank(typed_key)) {
            key = typed_key;
        } else if (endpoint_id) {
            auto stored = stored_key(*endpoint_id, *base_url);
            if (!stored) return std::unexpected(std::move(stored.error()));
            key = std::move(*stored);
        }
        auto listed = models_at(*base_url, key, list_limit, s_.reach);
        if (!listed) return std::unexpected(std::move(listed.error()));
        return nlohmann::ordered_json(listed->ids);
    }

    // Tries the configured addresses without a key and returns those that list at least one model.
    // A server that is not running is the normal case, so failures are skipped and not reported.
    Answer servers_here(const Args&) {
        nlohmann::ordered_json found = nlohmann::ordered_json::array();
        // One after the other: a person's machine is no place for a burst of probes.
        for (const auto& [name, base_url] : s_.here) {
            auto listed = models_at(base_url, std::nullopt, here_limit, s_.reach);
            if (!listed || listed->ids.empty()) continue;
            found.push_back(Found{name, base_url, std::move(listed->ids)}.to_json());
        }
        return found;
    }

private:
    // The key as a vault login at the server's origin; the vault lock is
    // held from the look at the lock until the login is in.
    std::expected<std::string, std::string> keep_key(const std::string& name, const std::string& base_url,
                                                     const std::string& model, const std::string& key) {
        if (!s_.vault) return std::unexpected(std::string(vault_unavailable));
        drusk::entries::Login login;
        login.name = name + " \u2014 model key";
        login.username = std::string(key_username);
        login.password = key;
        login.urls = {origin_of(base_url)};
        login.note = "The key Velk answers with through " + model + " at " + host_of(base_url) + ".";
        auto added = s_.vault->with([&login](VaultManager& manager) -> std::expected<std::string, std::string> {
            // Looked at inside the same with call that adds the login, so the vault cannot be
            // locked through it in between.
            if (!manager.is_unlocked()) return std::unexpected(std::string(unlock_to_add));
            auto id = manager.add_login(login);
            if (!id) return std::unexpected(id.error().text());
            return std::move(*id);
        });
        if (!added) return std::unexpected(std::string(vault_unavailable));
        return std::move(*added);
    }

    // The stored server's key, only for its own address.
    std::expected<std::optional<std::string>, std::string> stored_key(const std::string& id,
                                                                      const std::string& base_url) {
        const auto servers = endpoints_now(s_.open_db);
        const auto found = std::ranges::find(servers, id, &Endpoint::id);
        // An unknown id means no key, and the list is then asked for without one; a database that
        // cannot be read ends here too.
        if (found == servers.end()) return std::nullopt;
        // The stored address is normalized the same way as the typed one, so a trailing slash
        // makes no difference. Any other difference is refused, because the key would otherwise be
        // sent to an address it was not saved for.
        const auto own = checked_base(found->base_url);
        if (!own || *own != base_url) return std::unexpected(std::string(not_own_address));
        if (!s_.vault) return std::unexpected(std::string(vault_unavailable));
        return key_for(*s_.vault, *found);
    }

    EndpointServices s_;
};

}  // namespace

base::Result<void> register_endpoint_commands(router::Router& router, EndpointServices services) {
    // Only the database is required. Without a vault, servers can still be added and listed
    // without a key, and a typed key is refused when a server is added.
    if (!services.open_db) return base::fail(base::ErrorKind::invalid_input, "the endpoint commands need velk.db");
    auto commands = std::make_shared<EndpointCommands>(std::move(services));
    return router::handle_all(router, commands,
                              {std::pair{"model_endpoint_add", &EndpointCommands::add_endpoint},
                               std::pair{"model_endpoint_remove", &EndpointCommands::remove_endpoint},
                               std::pair{"model_list", &EndpointCommands::list_models},
                               std::pair{"model_servers_here", &EndpointCommands::servers_here}});
}

}  // namespace velk_terminal::commands::socket
