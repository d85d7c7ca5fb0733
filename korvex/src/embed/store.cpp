#include "korvex/embed/store.hpp"

#include <algorithm>
#include <cmath>

#include "base/time.hpp"
#include "korvex/db/vector_blob.hpp"
#include "korvex/kinds/matcher.hpp"
#include "korvex/kinds/store.hpp"
#include "korvex/labels/asked.hpp"
#include "korvex/search/vector_index.hpp"

namespace korvex::embed::store {
namespace {

using base::sqlite::Connection;
namespace vector_index = search::vector_index;

bool all_finite(std::span<const float> vector) {
    return std::ranges::all_of(vector, [](float x) { return std::isfinite(x); });
}

}  // namespace

// Runs the job on the connection's thread; its error, or a closed
// connection, reads "Database error: ...".
template <class F>
auto EmbeddingStore::on_connection(F&& job) const {
    auto answer = connection_->call_wait(std::forward<F>(job));
    using Answer = decltype(answer);
    if (!answer) return Answer(base::fail(base::ErrorKind::database, "Database error: " + answer.error().message));
    return answer;
}

base::Result<void> EmbeddingStore::upsert_text(std::string file_id, std::string model, std::vector<float> vector,
                                               std::string use_case) const {
    if (!all_finite(vector))
        return base::fail(base::ErrorKind::invalid_input, "the vector holds a value that is not a finite number");
    return on_connection([&](Connection& connection) -> base::Result<void> {
        auto written = connection.execute(
            "INSERT INTO embeddings (file_id, model_name, model_version, vector, dimensions, use_case, indexed_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (file_id, model_name) DO UPDATE SET "
            "vector = excluded.vector, dimensions = excluded.dimensions, indexed_at = excluded.indexed_at",
            file_id, model, model_version, db::vector_blob::bytes(vector), std::int64_t(vector.size()), use_case,
            base::nonnegative_unix_seconds());
        if (!written) return base::failed(written);
        vector_index::vectors_changed(connection, vector_index::Source::whole_file(model), file_id);
        return {};
    });
}

base::Result<void> EmbeddingStore::replace_passages(std::string file_id, std::vector<Passage> passages) const {
    for (const auto& passage : passages) {
        if (!all_finite(passage.vector))
            return base::fail(base::ErrorKind::invalid_input,
                              "a passage vector holds a value that is not a finite number");
    }
    return on_connection([&](Connection& connection) -> base::Result<void> {
        const std::int64_t indexed_at = base::nonnegative_unix_seconds();
        auto transaction = connection.begin_immediate();
        if (!transaction) return base::failed(transaction);
        auto removed =
            connection.execute("DELETE FROM passages WHERE file_id = ?1 AND model_name = ?2", file_id, text_model);
        if (!removed) return base::failed(removed);
        auto insert = connection.prepare_cached(
            "INSERT INTO passages (file_id, model_name, seq, char_start, char_end, vector, dimensions, indexed_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!insert) return base::failed(insert);
        for (const auto& passage : passages) {
            if (auto bound = insert->bind_all(file_id, text_model, passage.seq, passage.char_start, passage.char_end,
                                              db::vector_blob::bytes(passage.vector),
                                              std::int64_t(passage.vector.size()), indexed_at);
                !bound) {
                return bound;
            }
            if (auto inserted = insert->execute(); !inserted) return base::failed(inserted);
        }
        if (auto committed = transaction->commit(); !committed) return committed;
        vector_index::vectors_changed(connection, vector_index::Source::passages(), file_id);
        return {};
    });
}

base::Result<TextsToEmbed> EmbeddingStore::kinds_to_embed() const {
    return on_connection([](Connection& connection) { return kinds::catalog_to_embed(connection, text_model); });
}

base::Result<TextsToEmbed> EmbeddingStore::kind_names_to_embed() const {
    return on_connection([](Connection& connection) { return kinds::catalog_names_to_embed(connection, text_model); });
}

base::Result<TextsToEmbed> EmbeddingStore::label_names_to_embed() const {
    return on_connection([](Connection& connection) { return labels::names_to_embed(connection, text_model); });
}

base::Result<void> EmbeddingStore::put_kind_examples(std::string kind, std::vector<std::string> texts,
                                                     std::vector<std::vector<float>> vectors) const {
    return on_connection([&](Connection& connection) {
        return kinds::put_catalog_examples(connection, kind, text_model, texts, vectors);
    });
}

base::Result<void> EmbeddingStore::put_kind_names(std::string kind, std::vector<std::string> texts,
                                                  std::vector<std::vector<float>> vectors) const {
    return on_connection(
        [&](Connection& connection) { return kinds::put_catalog_names(connection, kind, text_model, texts, vectors); });
}

base::Result<void> EmbeddingStore::put_label_names(std::string tag, std::vector<std::string> texts,
                                                   std::vector<std::vector<float>> vectors) const {
    return on_connection(
        [&](Connection& connection) { return labels::put_names(connection, tag, text_model, texts, vectors); });
}

base::Result<std::uint64_t> EmbeddingStore::match_kinds(std::uint64_t limit) const {
    return on_connection([&](Connection& connection) { return kinds::match_waiting(connection, text_model, limit); });
}

}  // namespace korvex::embed::store
