#pragma once
// The embedding service's one writer to the engine database: file vectors
// (`embeddings`), passage vectors (`passages`), and the kind and label name
// work it carries to the meaning catalogues. Every call runs on the service's
// read-write connection and is awaited; after each vector write the search
// engine's in-memory index is told which file changed.
//
// Errors of the database read "Database error: <its text>"; the callers add
// what they were doing.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/search/vector_index.hpp"

namespace korvex::embed::store {

// The names its vectors are stored under, which search reads them by.
inline constexpr std::string_view text_model = search::vector_index::text_model;
inline constexpr std::string_view image_model = search::vector_index::image_model;
inline constexpr std::string_view model_version = "1.0";

struct Passage {
    std::uint32_t seq = 0;
    std::uint64_t char_start = 0;  // in characters of the whitespace-normalised text
    std::uint64_t char_end = 0;
    std::vector<float> vector;
};

using TextsToEmbed = std::vector<std::pair<std::string, std::vector<std::string>>>;

class EmbeddingStore {
public:
    explicit EmbeddingStore(std::shared_ptr<base::sqlite::AsyncConnection> connection)
        : connection_(std::move(connection)) {}

    // One row per file and model: a second write replaces the vector, its
    // dimensions and time, keeping the first model version and use case. A
    // vector with a component that is not a finite number is refused and
    // nothing is written.
    base::Result<void> upsert_text(std::string file_id, std::string model, std::vector<float> vector,
                                   std::string use_case) const;
    // Replaces the file's passages of the text model in one immediate
    // transaction; a failure leaves the old ones. An empty list removes them.
    base::Result<void> replace_passages(std::string file_id, std::vector<Passage> passages) const;

    // The meaning catalogues' work, for the text model.
    base::Result<TextsToEmbed> kinds_to_embed() const;
    base::Result<TextsToEmbed> kind_names_to_embed() const;
    base::Result<TextsToEmbed> label_names_to_embed() const;
    base::Result<void> put_kind_examples(std::string kind, std::vector<std::string> texts,
                                         std::vector<std::vector<float>> vectors) const;
    base::Result<void> put_kind_names(std::string kind, std::vector<std::string> texts,
                                      std::vector<std::vector<float>> vectors) const;
    base::Result<void> put_label_names(std::string tag, std::vector<std::string> texts,
                                       std::vector<std::vector<float>> vectors) const;
    // How many waiting papers the kind matcher handled.
    base::Result<std::uint64_t> match_kinds(std::uint64_t limit) const;

private:
    template <class F>
    auto on_connection(F&& job) const;

    std::shared_ptr<base::sqlite::AsyncConnection> connection_;
};

}  // namespace korvex::embed::store
