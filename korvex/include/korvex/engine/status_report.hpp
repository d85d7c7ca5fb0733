#pragma once
// How far the engine has got with the person's files, in one record: what is
// catalogued, read, tagged and embedded, how large things are, why files have
// no text, and how much work each stage still has waiting. Vectors for a
// model that is not here are no stage's work: they are counted apart. Read-only; every
// figure is one SQL count, so a large catalogue is never listed to be measured.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/embed/store.hpp"
#include "korvex/enricher/classify.hpp"
#include "korvex/search/records.hpp"

namespace korvex::engine {

inline constexpr std::string_view enrich_version = enricher::classify::extractor_tag;
// The stages' own names, so each queue figure is its service's selection.
inline constexpr std::string_view text_model = embed::store::text_model;
inline constexpr std::string_view image_model = embed::store::image_model;

struct IndexStatus {
    std::int64_t files = 0;
    std::int64_t content_rows = 0;
    std::int64_t content_with_text = 0;
    std::int64_t system_tags = 0;
    std::int64_t user_tags = 0;
    std::int64_t fields = 0;
    std::vector<std::pair<std::string, std::int64_t>> embeddings{};  // by model name
    std::uint64_t index_bytes = 0;
    std::uint64_t managed_bytes = 0;
    std::vector<std::pair<search::UnreadReason, std::uint64_t>> unread{};
    std::uint64_t queue_extract = 0;
    std::uint64_t queue_ocr = 0;
    std::uint64_t queue_enrich = 0;
    std::uint64_t queue_embed_text = 0;
    std::uint64_t queue_embed_image = 0;
    // Text and picture vectors that wait for a model that is not here, as
    // the two queues above would count them; no stage will take them.
    std::uint64_t waiting_for_model = 0;

    // The fields as keys of one object, in order.
    nlohmann::ordered_json to_json() const;
    bool operator==(const IndexStatus&) const = default;
};

// Which embedding models can run here: one that is missing or failed to
// load never takes its queue.
struct ModelsHere {
    bool text = true;
    bool image = true;
};

// The figures of the database behind `connection`, every vector queue
// counted as if its model were here and without the file sizes: what a
// kept copy can hold (see status_keeper.hpp). The first error met ends it.
base::Result<IndexStatus> measure_status(base::sqlite::Connection& connection);

// A measured status as this computer reports it now: the vector queues of
// models that are not here moved to waiting_for_model, the index's bytes read
// from the files at `db_path`.
IndexStatus as_seen_here(IndexStatus status, const std::filesystem::path& db_path, ModelsHere here);

// Measured on a connection of its own, then as seen here. The first error
// met ends the report; nothing partial is returned.
base::Result<IndexStatus> status_report(const std::filesystem::path& db_path, ModelsHere here = {});

}  // namespace korvex::engine
