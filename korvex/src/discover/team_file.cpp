/*
 * Converts team files between JSON text and TeamFile. read and from_json check only the shape of
 * the record, through read_file and its helpers; parse builds on read and also checks the version
 * and normalises the domains, so it is the entry for files that will be acted on. Errors are plain
 * strings, and the first one found ends the reading. to_json and pretty go the other way.
 */
#include "korvex/discover/team_file.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "base/record.hpp"
#include "korvex/kinds/store.hpp"
#include "velk_text/chars.hpp"

namespace korvex::discover::team {
namespace {

namespace record = base::record;
using record::Place;
using record::Read;
using Repeats = std::span<const base::JsonRepeat>;

// The order matters here and in the two lists below: record::fields hands the values back in this
// order, and the readers unpack them by position. The required keys stand first, because their
// values are used without a null check. A new key needs its place in both the list and the
// unpacking.
constexpr std::array<std::string_view, 7> file_keys = {"velk_team", "name",       "domains", "admins",
                                                       "sources",   "never_read", "models"};
constexpr std::array<std::string_view, 5> named_keys = {"kind", "name", "at", "how", "who"};
constexpr std::array<std::string_view, 2> models_keys = {"allowed", "never_leaves"};

// Where the value of a record's field sits: below the record, by key for an
// object and as "[]" for an array's element.
Place inside(const Place& place, const nlohmann::json& record, std::string_view key) {
    // Works on a copy, so the caller's place stays usable for the next field.
    Place child = place;
    child.emplace_back(record.is_object() ? std::string(key) : "[]");
    return child;
}

Read read_optional_texts(const nlohmann::json* value, std::vector<std::string>& out) {
    // A null pointer stands for an absent key; that is no error, and the list keeps what it held.
    return value == nullptr ? Read{} : record::read_texts(*value, out);
}

std::expected<Named, std::string> read_named(const nlohmann::json& value, Repeats repeats, const Place& place) {
    auto fields = record::fields(value, named_keys, 3, "struct Named", record::repeated_at(repeats, place));
    if (!fields) return std::unexpected(std::move(fields.error()));
    const auto& [kind, name, at, how, who] = *fields;
    Named named;
    auto read_kind = kind_from_json(*kind);
    if (!read_kind) return std::unexpected(std::move(read_kind.error()));
    named.kind = *read_kind;
    if (auto read = record::read_text(*name, named.name); !read) return std::unexpected(std::move(read.error()));
    if (auto read = record::read_text(*at, named.at); !read) return std::unexpected(std::move(read.error()));
    // An absent "how" and an explicit null both leave the field unset, and named_json then writes
    // no "how".
    if (how != nullptr && !how->is_null()) {
        auto read_how = how_from_json(*how);
        if (!read_how) return std::unexpected(std::move(read_how.error()));
        named.how = *read_how;
    }
    if (auto read = read_optional_texts(who, named.who); !read) return std::unexpected(std::move(read.error()));
    return named;
}

Read read_sources(const nlohmann::json& value, Repeats repeats, const Place& place, std::vector<Named>& out) {
    if (!value.is_array()) return std::unexpected(record::invalid_type(value, "a sequence"));
    // Elements are marked "[]" without an index, so one place, "sources" then "[]", serves all
    // entries.
    Place element = place;
    element.emplace_back("[]");
    // Collected aside, so the caller's list changes only when every entry could be read.
    std::vector<Named> sources;
    for (const auto& entry : value) {
        auto named = read_named(entry, repeats, element);
        if (!named) return std::unexpected(std::move(named.error()));
        sources.push_back(std::move(*named));
    }
    out = std::move(sources);
    return {};
}

Read read_models(const nlohmann::json& value, Repeats repeats, const Place& place, Models& out) {
    auto fields = record::fields(value, models_keys, 0, "struct Models", record::repeated_at(repeats, place));
    if (!fields) return std::unexpected(std::move(fields.error()));
    const auto& [allowed, never_leaves] = *fields;
    // Filled aside for the same reason: a bad second list must not leave the first one half
    // applied.
    Models models;
    if (auto read = read_optional_texts(allowed, models.allowed); !read) return read;
    if (auto read = read_optional_texts(never_leaves, models.never_leaves); !read) return read;
    out = std::move(models);
    return {};
}

std::expected<TeamFile, std::string> read_file(const nlohmann::json& value, Repeats repeats) {
    const Place root;
    auto fields = record::fields(value, file_keys, 3, "struct TeamFile", record::repeated_at(repeats, root));
    if (!fields) return std::unexpected(std::move(fields.error()));
    const auto& [version, name, domains, admins, sources, never_read, models] = *fields;
    TeamFile file;
    // Each step runs only if the one before succeeded, so the message returned belongs to the
    // first bad field in the order of file_keys, not in the order of the text.
    Read read = record::read_u32(*version, file.velk_team);
    if (read) read = record::read_text(*name, file.name);
    if (read) read = record::read_texts(*domains, file.domains);
    if (read) read = read_optional_texts(admins, file.admins);
    if (read && sources != nullptr) read = read_sources(*sources, repeats, inside(root, value, "sources"), file.sources);
    if (read) read = read_optional_texts(never_read, file.never_read);
    if (read && models != nullptr) read = read_models(*models, repeats, inside(root, value, "models"), file.models);
    if (!read) return std::unexpected(std::move(read.error()));
    return file;
}

nlohmann::ordered_json named_json(const Named& named) {
    nlohmann::ordered_json out{{"kind", word_of(named.kind)}, {"name", named.name}, {"at", named.at}};
    // "how" and "who" are left out when unset or empty, while to_json writes its own keys even for
    // empty lists.
    if (named.how) out["how"] = word_of(*named.how);
    if (!named.who.empty()) out["who"] = named.who;
    return out;
}

}  // namespace

std::expected<TeamFile, std::string> read(std::string_view text) {
    auto parsed = record::parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return read_file(parsed->value, parsed->repeats);
}

// A parsed JSON object holds each key once, so repeated keys can no longer be seen and none are
// passed on. Only read, which starts from the text, can supply them.
std::expected<TeamFile, std::string> from_json(const nlohmann::json& value) { return read_file(value, {}); }

nlohmann::ordered_json to_json(const TeamFile& file) {
    nlohmann::ordered_json sources = nlohmann::ordered_json::array();
    for (const auto& named : file.sources) sources.push_back(named_json(named));
    return nlohmann::ordered_json{
        {"velk_team", file.velk_team},
        {"name", file.name},
        {"domains", file.domains},
        {"admins", file.admins},
        {"sources", std::move(sources)},
        {"never_read", file.never_read},
        {"models", nlohmann::ordered_json{{"allowed", file.models.allowed},
                                          {"never_leaves", file.models.never_leaves}}}};
}

// Indents by two spaces. The strings must be valid UTF-8, since dump throws on anything else.
std::string pretty(const TeamFile& file) { return to_json(file).dump(2); }

// " Acme.Test. " becomes "acme.test", and "localhost" is dropped for want of a dot. Order and
// duplicates are kept. The result has the form download compares against.
std::vector<std::string> cleaned_domains(const std::vector<std::string>& domains) {
    std::vector<std::string> kept;
    for (const auto& domain : domains) {
        std::string cleaned = velk_text::trim_space(domain);
        while (cleaned.ends_with('.')) cleaned.pop_back();
        cleaned = velk_text::lower_text(cleaned);
        if (cleaned.find('.') != std::string::npos) kept.push_back(std::move(cleaned));
    }
    return kept;
}

std::expected<TeamFile, std::string> parse(std::string_view text) {
    auto file = read(text);
    if (!file) return std::unexpected("not a team file: " + file.error());
    if (file->velk_team != known_version)
        return std::unexpected(fmt::format("team file version {} is newer than this Velk knows", file->velk_team));
    file->domains = cleaned_domains(file->domains);
    // Tested after the cleaning, so a file that lists only "localhost" is refused just like one
    // with an empty list.
    if (file->domains.empty()) return std::unexpected("a team file names its domains");
    return file;
}

// Reports unknown kinds instead of refusing the file; parse does not call it, so a caller that
// cares has to ask. The names come back in file order, with repeats.
std::vector<std::string> unknown_never_leaves(const TeamFile& file) {
    std::vector<std::string> unknown;
    for (const auto& kind : file.models.never_leaves)
        if (!kinds::catalog_knows(kind)) unknown.push_back(kind);
    return unknown;
}

}  // namespace korvex::discover::team
