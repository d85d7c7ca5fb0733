#include "korvex/enricher/store.hpp"

#include "base/time.hpp"
#include "velk_text/chars.hpp"

namespace korvex::enricher::store {

using base::sqlite::Connection;

std::string normalize_tag_name(std::string_view text) {
    std::string out;
    bool in_space = false;
    for (const char32_t c : velk_text::to_chars(velk_text::lower_text(velk_text::trim_space(text)))) {
        if (velk_text::is_space(c)) {
            in_space = true;
            continue;
        }
        if (in_space) out += ' ';
        in_space = false;
        velk_text::append_char(out, c);
    }
    return out;
}

base::Result<std::int64_t> intern_tag(Connection& connection, std::string_view name, bool is_system,
                                      std::optional<std::string_view> description) {
    const std::string normal = normalize_tag_name(name);
    auto known = connection.query_row<std::int64_t>("SELECT id FROM tag_defs WHERE name = ?1", normal);
    if (!known) return std::unexpected(std::move(known.error()).context("looking up tag definition"));
    if (*known) return **known;
    const std::size_t colon = normal.find(':');
    const auto family = colon == std::string::npos ? std::nullopt : std::optional(normal.substr(0, colon));
    auto made = connection.execute(
        "INSERT INTO tag_defs (name, family, is_system, description, created_at) VALUES (?1, ?2, ?3, ?4, ?5)", normal,
        family, is_system, description, base::unix_seconds());
    if (!made) return std::unexpected(std::move(made.error()).context("creating tag definition"));
    return connection.last_insert_rowid();
}

base::Result<std::size_t> assign_system_tags(Connection& connection, std::string_view file_id,
                                             const std::vector<SystemTag>& tags, std::int64_t now) {
    std::size_t written = 0;
    for (const SystemTag& tag : tags) {
        const auto failing = [&](base::Error error) {
            return std::unexpected(std::move(error).context("assigning system tag " + tag.name));
        };
        auto id = intern_tag(connection, tag.name, true);
        if (!id) return failing(std::move(id.error()));
        auto put = connection.execute(
            "INSERT OR REPLACE INTO file_tags (file_id, tag_id, source, confidence, extractor, created_at) "
            "SELECT ?1, ?2, 'system', ?3, ?4, ?5 WHERE NOT EXISTS (SELECT 1 FROM kind_examples "
            "WHERE tag_id = ?2 AND file_id = ?1 AND role = 'turned_away')",
            file_id, *id, tag.confidence, tag.extractor, now);
        if (!put) return failing(std::move(put.error()));
        written += static_cast<std::size_t>(*put);
    }
    return written;
}

base::Result<std::size_t> replace_system_tags(Connection& connection, std::string_view file_id,
                                              const std::vector<SystemTag>& tags) {
    // LIKE is case-blind for ASCII letters only, as the kept prefix is meant.
    auto cleared = connection.execute(
        "DELETE FROM file_tags WHERE file_id = ?1 AND source = 'system' "
        "AND COALESCE(extractor, '') NOT LIKE 'kinds\\_%' ESCAPE '\\' "
        "AND tag_id NOT IN (SELECT id FROM tag_defs WHERE family = 'label')",
        file_id);
    if (!cleared) return std::unexpected(std::move(cleared.error()).context("clearing previous system tags"));
    return assign_system_tags(connection, file_id, tags, base::unix_seconds());
}

}  // namespace korvex::enricher::store
