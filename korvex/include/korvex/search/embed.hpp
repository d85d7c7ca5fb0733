#pragma once
// What search needs of the embedding model service: whether the question
// models have loaded, a question's vector under the text model and under the
// picture-query text model, and a wait for loading to end. embed_query turns
// a question into both vectors, or neither: a question that cannot be
// embedded is searched by its words alone, never failed.

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace korvex::search::embed {

class QueryModels {
public:
    virtual ~QueryModels() = default;
    // Whether the models a question needs are ready now.
    virtual bool query_ready() = 0;
    // bge_m3_int8's vector of the text, unchanged.
    virtual base::Result<std::vector<float>> embed_text(std::string_view text) = 0;
    // The vector comparable with clip_vit_b_32's image vectors.
    virtual base::Result<std::vector<float>> embed_clip_text(std::string_view text) = 0;
    // Blocks until no model is still loading; false when one failed to load.
    virtual bool wait_loaded() = 0;
};

struct QueryVectors {
    std::vector<float> meaning;
    std::vector<float> picture;
};

// Both vectors, asked for together on `pool`; both empty when there are no
// models, they are still loading, or either request fails.
QueryVectors embed_query(QueryModels* models, std::string_view text, base::TaskPool& pool);

}  // namespace korvex::search::embed
