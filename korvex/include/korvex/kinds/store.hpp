#pragma once
// Kinds in the engine database: the catalogue registered as tags and `kinds`
// rows with its example and name vectors, and the person's own kinds (made
// from a few words, papers kept in them or turned away from them). Nothing
// here compares vectors; the matcher and the question matcher read what is
// stored here.
//
// Every vector is stored per model at unit length (`unit`), so the dot
// product of two stored vectors is their cosine similarity. Rows of a kind
// and model are numbered by `seq`, each new row taking the highest plus one.
// Every function runs on the caller's connection; the writers that must not
// be seen half done run in one immediate transaction each.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/similarity.hpp"

namespace korvex::kinds {

using base::sqlite::Connection;
using Vector = std::vector<float>;

// A kind and the texts still to embed for it, in the order to hand them back.
using TextsToEmbed = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One kind as the interface lists it.
struct KindInfo {
    std::int64_t tag_id = 0;
    std::string key;
    std::string label;
    std::optional<std::string> label_zh{};
    std::optional<std::string> parent{};
    bool by_person = false;
    std::int64_t files = 0;  // distinct files of this device carrying it

    // "tag_id", "key", "label", "label_zh", "parent", "by_person", "files".
    nlohmann::ordered_json to_json() const;
    bool operator==(const KindInfo&) const = default;
};

// The tag name without its "kind:" prefix; any other name is its own key.
std::string key_of(std::string_view tag_name);

// Each component over the larger of the vector's length and 1e-9.
using similarity::unit;

// ---- the catalogue, for the embedding pass ----

// Registers the background kind and every catalogue kind (labels and parents
// follow the catalogue), then answers the kinds whose stored example texts
// for `model` differ from the catalogue's, background first. What it
// registered before an error stays.
base::Result<TextsToEmbed> catalog_to_embed(Connection& connection, std::string_view model);
// Replaces the kind's example rows for the model, texts and vectors paired
// up to the shorter list.
base::Result<void> put_catalog_examples(Connection& connection, std::string_view kind, std::string_view model,
                                        std::span<const std::string> texts, std::span<const Vector> vectors);
// The kinds whose stored name rows differ from their labels (English, then
// Chinese) and further names.
base::Result<TextsToEmbed> catalog_names_to_embed(Connection& connection, std::string_view model);
// Replaces every name row of the kind for the model, a person's included.
base::Result<void> put_catalog_names(Connection& connection, std::string_view kind, std::string_view model,
                                     std::span<const std::string> texts, std::span<const Vector> vectors);

// ---- the person's kinds, for the kind commands ----

// The kind "kind:" + the words in tag-name form, made when new, with the
// trimmed words as its label and a name row holding `vector` unless one
// with that text exists. Blank words are refused.
base::Result<std::int64_t> make_kind(Connection& connection, std::string_view words, std::string_view model,
                                     std::span<const float> vector);
// The paper joins the kind as the person's tag; its opening (when it has
// one) becomes a kept example, replacing an earlier kept or turned-away one.
base::Result<void> keep(Connection& connection, std::int64_t tag_id, std::string_view file_id, std::string_view model);
// The kind leaves the paper, whoever gave it, and the refusal is recorded
// as a turned-away row (of 0 dimensions when the paper has no opening).
base::Result<void> turn_away(Connection& connection, std::int64_t tag_id, std::string_view file_id,
                             std::string_view model);
// The kind the words name: by tag name, English label in any ASCII case or
// exact Chinese label; none when no kind with a `kinds` row matches.
base::Result<std::optional<std::int64_t>> kind_named(Connection& connection, std::string_view words);
// Every kind, the person's first, each group by label in byte order.
base::Result<std::vector<KindInfo>> kinds(Connection& connection);
// Whether a catalogue kind has these words as key, label or name (full
// Unicode case-insensitive); the background kind is not one.
bool catalog_knows(std::string_view words);

// ---- shared with the matchers ----

// Appends one row, its vector stored as given.
base::Result<void> add_example(Connection& connection, std::int64_t tag_id, std::string_view model,
                               std::string_view role, std::optional<std::string_view> file_id,
                               std::optional<std::string_view> text, std::span<const float> vector);
// The paper's first passage for the model at unit length; none without one.
base::Result<std::optional<Vector>> opening(Connection& connection, std::string_view file_id, std::string_view model);

}  // namespace korvex::kinds
