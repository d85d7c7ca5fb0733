/*
 * Keeps the kinds and the vectors that stand for them, in the kinds and kind_examples tables. Rows
 * there belong to a tag and a model and carry a role: example, name, kept or turned_away. For the
 * shipped catalogue, the two functions that list texts to embed compare stored texts with the
 * catalogue's, and the put functions replace the rows once the vectors exist. A person's actions
 * go through make_kind, keep and turn_away, which change rows and tags together in one
 * transaction. The remaining functions look kinds up or list them.
 */
#include "korvex/kinds/store.hpp"

#include <algorithm>

#include "base/time.hpp"
#include "korvex/db/vector_blob.hpp"
#include "korvex/enricher/store.hpp"
#include "korvex/kinds/catalog.hpp"
#include "velk_text/chars.hpp"

namespace korvex::kinds {
namespace {

using base::sqlite::Statement;

constexpr std::string_view kind_prefix = "kind:";

// The non-null texts of the kind's rows of one role, in `seq` order; a value
// that is not text is passed over like a null.
base::Result<std::vector<std::string>> stored_texts(Connection& connection, std::int64_t tag, std::string_view model,
                                                    std::string_view role) {
    std::vector<std::string> texts;
    auto walked = connection.for_each(
        "SELECT text FROM kind_examples WHERE tag_id = ?1 AND model_name = ?2 AND role = ?3 ORDER BY seq",
        [&](const Statement& row) {
            auto text = row.get<std::optional<std::string>>(0);
            if (text && *text) texts.push_back(std::move(**text));
        },
        tag, model, role);
    if (!walked) return base::failed(walked);
    return texts;
}

// The next number is one above the highest the kind has for this model, whatever the role: rows 0,
// 1 and 4 give 5, no rows give 0. Call it in the transaction that inserts, so that no other writer
// can take the same number in between.
base::Result<std::int64_t> next_seq(Connection& connection, std::int64_t tag, std::string_view model) {
    auto row = connection.query_row<std::int64_t>(
        "SELECT COALESCE(MAX(seq), -1) + 1 FROM kind_examples WHERE tag_id = ?1 AND model_name = ?2", tag, model);
    if (!row) return base::failed(row);
    return row->value_or(0);
}

// The catalogue's name texts of a kind: labels, then further names.
std::vector<std::string> name_texts(const CatalogKind& kind) {
    std::vector<std::string> texts{kind.label};
    if (kind.label_zh) texts.push_back(*kind.label_zh);
    texts.insert(texts.end(), kind.names.begin(), kind.names.end());
    return texts;
}

// Makes sure the tag and its row in kinds exist, and can be run again at will. A kind first made
// by a person keeps the origin 'person' even when the catalogue now has it, and the matcher reads
// that origin to decide whether its name rows count.
base::Result<void> register_kind(Connection& connection, std::string_view name, std::string_view label,
                                 const std::optional<std::string>& label_zh, const std::optional<std::string>& parent,
                                 bool is_background) {
    auto tag = enricher::store::intern_tag(connection, name, true, label);
    if (!tag) return base::failed(tag);
    // The background kind's row becomes the catalogue's whoever made it; a
    // kind's row keeps its origin and age, its labels and parent following
    // the shipped catalogue.
    const std::string_view upsert =
        is_background ? "INSERT INTO kinds (tag_id, label, label_zh, parent, origin, created_at) "
                        "VALUES (?1, ?2, ?3, ?4, 'catalog', ?5) ON CONFLICT (tag_id) DO UPDATE SET "
                        "label = excluded.label, label_zh = excluded.label_zh, origin = 'catalog'"
                      : "INSERT INTO kinds (tag_id, label, label_zh, parent, origin, created_at) "
                        "VALUES (?1, ?2, ?3, ?4, 'catalog', ?5) ON CONFLICT (tag_id) DO UPDATE SET "
                        "label = excluded.label, label_zh = excluded.label_zh, parent = excluded.parent";
    auto written = connection.execute(upsert, *tag, label, label_zh, parent, base::nonnegative_unix_seconds());
    if (!written) return base::failed(written);
    return {};
}

// Replaces the kind's rows of one role by texts and vectors, in one
// immediate transaction; the new rows follow every row the kind keeps.
base::Result<void> replace_rows(Connection& connection, std::string_view kind, std::string_view model,
                                std::string_view role, std::span<const std::string> texts,
                                std::span<const Vector> vectors) {
    // The delete and the inserts must succeed together; a delete on its own would leave the kind
    // without vectors for this role.
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    auto tag = enricher::store::intern_tag(connection, kind, true);
    if (!tag) return base::failed(tag);
    auto removed = connection.execute("DELETE FROM kind_examples WHERE tag_id = ?1 AND model_name = ?2 AND role = ?3",
                                      *tag, model, role);
    if (!removed) return base::failed(removed);
    // Asked after the delete, so that only surviving rows count. With examples at 0 to 2 and a
    // kept row at 3, new examples start at 4; with no other rows they start again at 0.
    auto seq = next_seq(connection, *tag, model);
    if (!seq) return base::failed(seq);
    // Texts and vectors are paired by position and a surplus on either side is ignored. If vectors
    // are missing at the end, fewer texts are stored than the catalogue has, and the kind is
    // listed for embedding again.
    const std::size_t pairs = std::min(texts.size(), vectors.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        // Scaled before storing, because the matcher takes plain dot products with the stored
        // rows.
        const Vector stored = unit(vectors[i]);
        auto inserted = connection.execute(
            "INSERT INTO kind_examples (tag_id, model_name, seq, role, text, vector, dimensions, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            *tag, model, *seq + std::int64_t(i), role, texts[i], db::vector_blob::bytes(stored),
            std::int64_t(stored.size()), base::nonnegative_unix_seconds());
        if (!inserted) return base::failed(inserted);
    }
    return transaction->commit();
}

// Removes the paper's earlier kept or turned-away row of the kind and
// records a new one of `role`; the caller holds the transaction.
base::Result<std::optional<Vector>> replace_paper_row(Connection& connection, std::int64_t tag,
                                                      std::string_view file_id, std::string_view model,
                                                      std::string_view role, bool even_without_opening) {
    // Deletes by file whatever the role, so a paper cannot stand as both kept and turned away for
    // one kind and model; the latest choice wins.
    auto removed = connection.execute(
        "DELETE FROM kind_examples WHERE tag_id = ?1 AND model_name = ?2 AND file_id = ?3", tag, model, file_id);
    if (!removed) return base::failed(removed);
    auto first = opening(connection, file_id, model);
    if (!first) return base::failed(first);
    // A kept row is of use only through its vector, whereas a refusal works through the file id
    // alone and has to be recorded even with no vector.
    if (*first || even_without_opening) {
        auto added = add_example(connection, tag, model, role, file_id, std::nullopt, first->value_or(Vector{}));
        if (!added) return base::failed(added);
    }
    return first;
}

}  // namespace

// Absent values are written as null instead of being left out, so the object has the same keys for
// every kind, in the order given here.
nlohmann::ordered_json KindInfo::to_json() const {
    const auto or_null = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    return {{"tag_id", tag_id},
            {"key", key},
            {"label", label},
            {"label_zh", or_null(label_zh)},
            {"parent", or_null(parent)},
            {"by_person", by_person},
            {"files", files}};
}

// Turns "kind:invoice" into "invoice". A name without the prefix comes back unchanged, and so does
// the bare "kind:", which would otherwise give an empty key.
std::string key_of(std::string_view tag_name) {
    if (tag_name.size() > kind_prefix.size() && tag_name.starts_with(kind_prefix))
        return std::string(tag_name.substr(kind_prefix.size()));
    return std::string(tag_name);
}

// Appends one row after the kind's last one. The vector is stored as given, so callers scale it
// first, as make_kind and opening do. It opens no transaction of its own: number and insert are
// two statements, and the callers here hold an immediate transaction around them.
base::Result<void> add_example(Connection& connection, std::int64_t tag_id, std::string_view model,
                               std::string_view role, std::optional<std::string_view> file_id,
                               std::optional<std::string_view> text, std::span<const float> vector) {
    auto seq = next_seq(connection, tag_id, model);
    if (!seq) return base::failed(seq);
    auto inserted = connection.execute(
        "INSERT INTO kind_examples (tag_id, model_name, seq, role, file_id, text, vector, dimensions, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        tag_id, model, *seq, role, file_id, text, db::vector_blob::bytes(vector), std::int64_t(vector.size()),
        base::nonnegative_unix_seconds());
    if (!inserted) return base::failed(inserted);
    return {};
}

// Reads the vector of the paper's first passage, seq 0, the same one the matcher scores. A paper
// not yet embedded for this model is no error but an empty optional, which callers must tell apart
// from a failure.
base::Result<std::optional<Vector>> opening(Connection& connection, std::string_view file_id, std::string_view model) {
    auto row = connection.query_row<std::vector<std::uint8_t>>(
        "SELECT vector FROM passages WHERE file_id = ?1 AND model_name = ?2 AND seq = 0", file_id, model);
    if (!row) return base::failed(row);
    if (!*row) return std::optional<Vector>();
    return std::optional(unit(db::vector_blob::floats(std::span<const std::uint8_t>(**row))));
}

// Brings the catalogue's kinds into the database, then returns those whose example texts differ
// from the stored ones for this model. A model new to the database has no rows, so every kind with
// examples is listed. Kinds no longer in the catalogue are not visited and keep their rows.
base::Result<TextsToEmbed> catalog_to_embed(Connection& connection, std::string_view model) {
    const Catalog& catalog = CATALOG();
    if (auto registered = register_kind(connection, catalog.background_kind, catalog.background_label,
                                        catalog.background_label_zh, std::nullopt, true);
        !registered) {
        return base::failed(registered);
    }
    for (const auto& kind : catalog.kinds) {
        if (auto registered = register_kind(connection, kind.name, kind.label, kind.label_zh, kind.parent, false);
            !registered) {
            return base::failed(registered);
        }
    }
    TextsToEmbed out;
    const auto compare = [&](const std::string& name, const std::vector<std::string>& texts) -> base::Result<void> {
        auto tag = enricher::store::intern_tag(connection, name, true);
        if (!tag) return base::failed(tag);
        auto stored = stored_texts(connection, *tag, model, "example");
        if (!stored) return base::failed(stored);
        // Compared whole and in order, so one edited, added or moved text lists all texts of the
        // kind, to suit put_catalog_examples, which replaces the full set. A kind whose examples
        // were all removed is listed with no texts, and storing that empty set clears its old
        // rows.
        if (*stored != texts) out.emplace_back(name, texts);
        return {};
    };
    if (auto compared = compare(catalog.background_kind, catalog.background); !compared) return base::failed(compared);
    for (const auto& kind : catalog.kinds) {
        if (auto compared = compare(kind.name, kind.examples); !compared) return base::failed(compared);
    }
    return out;
}

// Stores the answer to catalog_to_embed. The texts must be passed on exactly as listed there,
// since the next comparison is made against them.
base::Result<void> put_catalog_examples(Connection& connection, std::string_view kind, std::string_view model,
                                        std::span<const std::string> texts, std::span<const Vector> vectors) {
    return replace_rows(connection, kind, model, "example", texts, vectors);
}

// The counterpart of catalog_to_embed for labels and further names. The background kind is not
// among them, and the rows in kinds are not touched, as no upsert happens here.
base::Result<TextsToEmbed> catalog_names_to_embed(Connection& connection, std::string_view model) {
    TextsToEmbed out;
    for (const auto& kind : CATALOG().kinds) {
        auto tag = enricher::store::intern_tag(connection, kind.name, true, kind.label);
        if (!tag) return base::failed(tag);
        auto stored = stored_texts(connection, *tag, model, "name");
        if (!stored) return base::failed(stored);
        auto texts = name_texts(kind);
        if (*stored != texts) out.emplace_back(kind.name, std::move(texts));
    }
    return out;
}

// Name rows are replaced apart from examples, so new names cost no new embedding of example texts.
base::Result<void> put_catalog_names(Connection& connection, std::string_view kind, std::string_view model,
                                     std::span<const std::string> texts, std::span<const Vector> vectors) {
    return replace_rows(connection, kind, model, "name", texts, vectors);
}

// Returns the tag of the kind named by these words, making it if needed. Repeating the call with
// the same words adds nothing; words that normalise to the same tag but are written differently
// add a further name row to it.
base::Result<std::int64_t> make_kind(Connection& connection, std::string_view words, std::string_view model,
                                     std::span<const float> vector) {
    const std::string label = velk_text::trim_space(words);
    // Blank words would make the tag "kind:" itself.
    if (label.empty()) return base::fail(base::ErrorKind::invalid_input, "a kind needs words to name it");
    const std::string name = std::string(kind_prefix) + enricher::store::normalize_tag_name(label);
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    auto tag = enricher::store::intern_tag(connection, name, false);
    if (!tag) return base::failed(tag);
    // An existing row is left as it is, so a kind from the catalogue does not change its label or
    // origin when a person names it again.
    auto made = connection.execute(
        "INSERT OR IGNORE INTO kinds (tag_id, label, origin, created_at) VALUES (?1, ?2, 'person', ?3)", *tag, label,
        base::nonnegative_unix_seconds());
    if (!made) return base::failed(made);
    // Looks for this very label under this model. With a second model the kind exists already but
    // still needs a name row, because vectors of different models are not comparable.
    auto named = connection.query_row<bool>(
        "SELECT EXISTS (SELECT 1 FROM kind_examples WHERE tag_id = ?1 AND model_name = ?2 AND role = 'name' "
        "AND text = ?3)",
        *tag, model, label);
    if (!named) return base::failed(named);
    if (!named->value_or(false)) {
        if (auto added = add_example(connection, *tag, model, "name", std::nullopt, label, unit(vector)); !added)
            return base::failed(added);
    }
    if (auto committed = transaction->commit(); !committed) return base::failed(committed);
    return *tag;
}

// Records that a person placed the paper in the kind: its opening becomes one more example for the
// matcher, and any earlier refusal for this model is lifted. A paper without an opening still gets
// the tag, just no example row.
base::Result<void> keep(Connection& connection, std::int64_t tag_id, std::string_view file_id, std::string_view model) {
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    if (auto kept = replace_paper_row(connection, tag_id, file_id, model, "kept", false); !kept)
        return base::failed(kept);
    auto tagged = connection.execute(
        "INSERT OR IGNORE INTO file_tags (file_id, tag_id, source, created_at) VALUES (?1, ?2, 'user', ?3)", file_id,
        tag_id, base::nonnegative_unix_seconds());
    if (!tagged) return base::failed(tagged);
    return transaction->commit();
}

// Records that the paper does not belong to the kind. The refusal row and the removal of the tag
// go together: with the tag alone removed, the next match could give it again.
base::Result<void> turn_away(Connection& connection, std::int64_t tag_id, std::string_view file_id,
                             std::string_view model) {
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    if (auto refused = replace_paper_row(connection, tag_id, file_id, model, "turned_away", true); !refused)
        return base::failed(refused);
    // Removes the tag whatever its source, so one that a person set goes as well.
    auto untagged = connection.execute("DELETE FROM file_tags WHERE file_id = ?1 AND tag_id = ?2", file_id, tag_id);
    if (!untagged) return base::failed(untagged);
    return transaction->commit();
}

// Finds a kind by its tag name or by either label, after trimming. No match gives an empty
// optional, not an error. The words are normalised in the same way as in make_kind, so those that
// made a kind find it again.
base::Result<std::optional<std::int64_t>> kind_named(Connection& connection, std::string_view words) {
    const std::string trimmed = velk_text::trim_space(words);
    const std::string name = std::string(kind_prefix) + enricher::store::normalize_tag_name(trimmed);
    // SQLite's lower() folds ASCII only: a Chinese label must match exactly.
    return connection.query_row<std::int64_t>(
        "SELECT k.tag_id FROM kinds k JOIN tag_defs td ON td.id = k.tag_id "
        "WHERE td.name = ?1 OR lower(k.label) = lower(?2) OR k.label_zh = ?2 LIMIT 1",
        name, trimmed);
}

base::Result<std::vector<KindInfo>> kinds(Connection& connection) {
    // The comparison with 'person' yields 1 or 0, so sorting it downwards puts a person's kinds
    // first, then by label. Files are counted once each and only on the current device; a kind
    // with none is still listed, with 0.
    auto rows = connection.query_all<std::int64_t, std::string, std::string, std::optional<std::string>,
                                     std::optional<std::string>, bool, std::int64_t>(
        "SELECT k.tag_id, td.name, k.label, k.label_zh, k.parent, k.origin = 'person', "
        "(SELECT COUNT(DISTINCT ft.file_id) FROM file_tags ft JOIN files f ON f.id = ft.file_id "
        "WHERE ft.tag_id = k.tag_id AND f.device_id = (SELECT id FROM devices WHERE is_current = 1)) "
        "FROM kinds k JOIN tag_defs td ON td.id = k.tag_id ORDER BY k.origin = 'person' DESC, k.label");
    if (!rows) return base::failed(rows);
    std::vector<KindInfo> out;
    out.reserve(rows->size());
    for (auto& [tag, name, label, label_zh, parent, by_person, files] : *rows) {
        // The key is cut from the tag name, while the label is the one stored for display; the two
        // may differ in spelling.
        out.push_back({tag, key_of(name), std::move(label), std::move(label_zh), std::move(parent), by_person, files});
    }
    return out;
}

// Asks the catalogue in memory, not the database, so a kind made by a person is not known here.
// Lower-cased words may equal the key without its prefix, either label or a further name; a part
// of a name is not enough.
bool catalog_knows(std::string_view words) {
    const std::string asked = velk_text::lower_text(velk_text::trim_space(words));
    // Blank words name no kind; stopping here keeps them from being compared with the texts below.
    if (asked.empty()) return false;
    const auto is_asked = [&](std::string_view text) { return velk_text::lower_text(text) == asked; };
    for (const auto& kind : CATALOG().kinds) {
        if (is_asked(key_of(kind.name)) || is_asked(kind.label) || (kind.label_zh && is_asked(*kind.label_zh)) ||
            std::ranges::any_of(kind.names, is_asked)) {
            return true;
        }
    }
    return false;
}

}  // namespace korvex::kinds
