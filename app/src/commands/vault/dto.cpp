/*
 * Turns login data and vault reports into JSON for the command layer, and reads a login back from
 * JSON. In the reading direction, login_from_dto has fields_of reduce an object or an array to six
 * pointers in a fixed field order, then decodes them one by one and stops at the first error. The
 * writing functions are independent of each other and share no state. They build ordered_json,
 * which keeps insertion order, so the order of keys in the code is the order in the output.
 */
#include "velk_terminal/commands/vault/dto.hpp"

#include <array>
#include <optional>

#include <fmt/core.h>

#include "base/record.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::vault {
namespace {

using drusk::login::Login;

using base::record::invalid_type;
using base::record::read_text;

using Decoded = std::expected<void, std::string>;

// A missing field and an explicit null both succeed and leave out untouched, which is an empty
// optional for a fresh Login. The value is decoded into a local first, so out changes only when
// read_text succeeds.
Decoded read_optional_text(const nlohmann::json* value, std::optional<std::string>& out) {
    if (value == nullptr || value->is_null()) return {};
    std::string text;
    if (auto read = read_text(*value, text); !read) return read;
    out = std::move(text);
    return {};
}

// Only a missing field is skipped here. An explicit null is handed to read_texts like any other
// value, unlike in read_optional_text.
Decoded read_urls(const nlohmann::json* value, std::vector<std::string>& out) {
    if (value == nullptr) return {};
    return base::record::read_texts(*value, out);
}

// The order is a contract: it gives the position of each element in the array form, and
// login_from_dto unpacks the pointers in the same order. Moving a name means changing both the
// unpacking and the callers that send arrays.
constexpr std::array<std::string_view, 6> field_names = {"name", "username", "password", "urls", "totp", "note"};
// Counts from the front of field_names, so name, username and password are mandatory and must stay
// the first three.
constexpr std::size_t required_fields = 3;

// The six values in field order; nullptr where absent.
std::expected<std::array<const nlohmann::json*, 6>, std::string> fields_of(const nlohmann::json& value) {
    // The empty braces set every pointer to null, which is what marks a field as absent below.
    std::array<const nlohmann::json*, 6> fields{};
    if (value.is_object()) {
        for (std::size_t at = 0; at < field_names.size(); ++at) {
            const auto found = value.find(field_names[at]);
            // The pointer borrows from value, so the result must not outlive the JSON it was made
            // from. Keys outside field_names are never looked up and so are ignored.
            if (found != value.end()) fields[at] = &*found;
        }
        // Reports the first gap in field order: {"password": "x"} gives "missing field `name`". A
        // required key holding null passes this test and is left to read_text.
        for (std::size_t at = 0; at < required_fields; ++at)
            if (fields[at] == nullptr) return std::unexpected(fmt::format("missing field `{}`", field_names[at]));
        return fields;
    }
    if (value.is_array()) {
        // Trailing optional elements may be left off, so 3 to 6 elements are accepted. With 4
        // elements urls is set while totp and note stay null; 2 or 7 elements fail with the length
        // message.
        if (value.size() < required_fields || value.size() > field_names.size())
            return std::unexpected(fmt::format("invalid length {}, expected struct LoginDto with 6 elements",
                                               value.size()));
        for (std::size_t at = 0; at < value.size(); ++at) fields[at] = &value[at];
        return fields;
    }
    return std::unexpected(invalid_type(value, "struct LoginDto"));
}

// A stored totp that trims to nothing counts as having none.
bool has_totp(const Login& login) { return login.totp && !velk_text::trim_space(*login.totp).empty(); }

// A default-constructed ordered_json is null, so an empty optional keeps its key in the output
// with a null value.
ordered_json nullable(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(); }

// Calling array() fixes the result as a JSON array; with a bare braced list the library would
// choose between array and object from the contents.
ordered_json pair(auto first, auto second) { return ordered_json::array({std::move(first), std::move(second)}); }

}  // namespace

// Writes the whole login, password and totp text included; entry_dto is the form without them. The
// keys match field_names, so login_from_dto can read the object back.
ordered_json login_dto(const Login& login) {
    return ordered_json{{"name", login.name},          {"username", login.username}, {"password", login.password},
                        {"urls", login.urls},          {"totp", nullable(login.totp)},
                        {"note", nullable(login.note)}};
}

std::expected<Login, std::string> login_from_dto(const nlohmann::json& value) {
    auto fields = fields_of(value);
    if (!fields) return std::unexpected(std::move(fields.error()));
    const auto& [name, username, password, urls, totp, note] = *fields;
    Login login;
    // These three pointers can be dereferenced without a test because fields_of has already failed
    // if one was missing. The other three may be null and go through helpers that accept that.
    for (auto [field, out] : {std::pair{name, &login.name}, std::pair{username, &login.username},
                              std::pair{password, &login.password}})
        if (auto read = read_text(*field, *out); !read) return std::unexpected(std::move(read.error()));
    if (auto read = read_urls(urls, login.urls); !read) return std::unexpected(std::move(read.error()));
    if (auto read = read_optional_text(totp, login.totp); !read) return std::unexpected(std::move(read.error()));
    if (auto read = read_optional_text(note, login.note); !read) return std::unexpected(std::move(read.error()));
    return login;
}

// Leaves out the password and reduces totp to a yes or no, so neither value appears in the result.
ordered_json entry_dto(const Login& login) {
    return ordered_json{{"name", login.name},
                        {"username", login.username},
                        {"urls", login.urls},
                        {"has_totp", has_totp(login)},
                        {"note", nullable(login.note)}};
}

ordered_json summary_dtos(const std::vector<drusk::entries::EntrySummary>& summaries) {
    // Starting from array() makes an empty input come out as [] instead of null; the other list
    // builders here do the same.
    ordered_json out = ordered_json::array();
    for (const auto& summary : summaries)
        out.push_back(ordered_json{
            {"id", summary.id}, {"name", summary.name}, {"username", summary.username}, {"urls", summary.urls}});
    return out;
}

ordered_json history_dtos(const std::vector<drusk::entries::HistoryVersion>& versions) {
    ordered_json out = ordered_json::array();
    for (const auto& version : versions)
        out.push_back(ordered_json{{"id", version.id}, {"replaced_at", version.replaced_at}, {"reason", version.reason}});
    return out;
}

ordered_json totp_dto(std::string_view code, std::uint64_t seconds_remaining) {
    return ordered_json{{"code", code}, {"seconds_remaining", seconds_remaining}};
}

ordered_json import_report_dto(const drusk::import::ImportReport& report, std::string_view source, bool kept_file) {
    ordered_json failed = ordered_json::array();
    // Each failure becomes a two-element array, [row, reason], not an object with keys.
    for (const auto& [row, reason] : report.failed) failed.push_back(pair(row, reason));
    return ordered_json{{"imported", report.imported},
                        {"failed", std::move(failed)},
                        {"resembles_existing", report.resembles_existing},
                        {"dry_run", report.dry_run},
                        {"source", source},
                        {"kept_file", kept_file}};
}

ordered_json audit_report_dto(const drusk::audit::AuditReport& report) {
    ordered_json reused = ordered_json::array();
    // Each group contributes its own list of ids, so reused is a list of lists, while weak and
    // stale hold [id, score] and [id, days] pairs.
    for (const auto& group : report.reused) reused.push_back(group.entry_ids);
    ordered_json weak = ordered_json::array();
    for (const auto& entry : report.weak) weak.push_back(pair(entry.id, entry.score));
    ordered_json stale = ordered_json::array();
    for (const auto& entry : report.stale) stale.push_back(pair(entry.id, entry.days));
    // True only when all three finding lists are empty. The unreadable value is reported beside it
    // and has no influence on it.
    const bool is_clean = report.reused.empty() && report.weak.empty() && report.stale.empty();
    return ordered_json{{"examined", report.examined}, {"unreadable", report.unreadable},
                        {"reused", std::move(reused)},  {"weak", std::move(weak)},
                        {"stale", std::move(stale)},    {"is_clean", is_clean}};
}

ordered_json verify_report_dto(const drusk::verify::Report& report) {
    ordered_json checks = ordered_json::array();
    for (const auto& check : report.checks)
        checks.push_back(ordered_json{{"name", check.name}, {"ok", check.ok}, {"detail", check.detail}});
    return ordered_json{{"ok", report.ok()}, {"failures", report.failures()}, {"checks", std::move(checks)}};
}

ordered_json migration_report_dto(const drusk::migrate::MigrationReport& report) {
    return ordered_json{{"entries_moved", report.entries_moved},
                        {"versions_moved", report.versions_moved},
                        {"recovery_key", report.recovery_key}};
}

// The caller decides is_empty; it is not derived from the batch text.
ordered_json change_batch_dto(std::string batch_base64, drusk::batch::Cursor cursor, bool is_empty) {
    return ordered_json{{"batch", std::move(batch_base64)}, {"cursor", cursor}, {"is_empty", is_empty}};
}

ordered_json merge_report_dto(const drusk::sync::MergeReport& report) {
    // Only the four applied counters count as a change. A merge with entries_unchanged at 5 and
    // every applied counter at 0 gives false, while a single applied history record gives true.
    const bool changed = report.vaults_applied != 0 || report.entries_applied != 0 || report.history_applied != 0 ||
                         report.match_sets_applied != 0;
    return ordered_json{{"vaults_applied", report.vaults_applied},
                        {"entries_applied", report.entries_applied},
                        {"entries_kept_local", report.entries_kept_local},
                        {"entries_unchanged", report.entries_unchanged},
                        {"conflicts_preserved", report.conflicts_preserved},
                        {"history_applied", report.history_applied},
                        {"match_sets_applied", report.match_sets_applied},
                        {"records_skipped", report.records_skipped},
                        {"duplicates_skipped", report.duplicates_skipped},
                        {"changed", changed}};
}

}  // namespace velk_terminal::commands::vault
