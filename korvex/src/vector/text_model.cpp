/*
 * Turns a batch of texts into embedding vectors with a tokenizer and a model session. Building
 * loads both and notes whether the model declares a token type input. Embedding then encodes the
 * texts, flattens them into row-by-row integer arrays, runs the session for one chosen output,
 * pools that output into one vector per text, normalizes each vector and projects it if a
 * projection was given. The first step that fails ends the call with its error, so a batch gives
 * all its vectors or none.
 */
#include "korvex/vector/text_model.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace korvex::vector::service {
namespace {

constexpr std::string_view build_context = "init text embedder from its files";
// Listed by preference: a model that offers both last_hidden_state and text_embeds is read through
// text_embeds.
constexpr std::array<std::string_view, 3> text_outputs = {"text_embeds", "last_hidden_state", "sentence_embedding"};

}  // namespace

TextModel::TextModel(tokenizer::Tokenizer tokenizer, ort_text::Session session, bool mean_pool, bool token_types,
                     std::optional<ort_text::Projection> projection)
    : tokenizer_(std::move(tokenizer)),
      session_(std::move(session)),
      mean_pool_(mean_pool),
      token_types_(token_types),
      projection_(std::move(projection)) {}

base::Result<TextModel> TextModel::build(TextModelFiles files) {
    auto session = ort_text::session(files.model);
    if (!session) return std::unexpected(std::move(session.error()).context(build_context));
    const auto& inputs = session->input_names();
    // inputs refers into the session, so it has to be searched before the session is moved into
    // the TextModel below.
    const bool token_types = std::ranges::find(inputs, "token_type_ids") != inputs.end();
    auto tokenizer = ort_text::tokenizer(files.tokenizer);
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()).context(build_context));
    return TextModel(std::move(*tokenizer), std::move(*session), files.mean_pool, token_types,
                     std::move(files.projection));
}

base::Result<std::string> TextModel::output_name() const {
    const auto& outputs = session_.output_names();
    // A lone output is taken whatever its name, as long as it has one; the preferred names matter
    // only when there are several.
    if (outputs.size() == 1) {
        if (!outputs.front().empty()) return outputs.front();
    } else {
        for (const std::string_view wanted : text_outputs) {
            if (std::ranges::find(outputs, wanted) != outputs.end()) return std::string(wanted);
        }
    }
    return base::fail(base::ErrorKind::invalid_input, "no text output among " + ort_text::debug_list(outputs));
}

base::Result<ort_text::Vectors> TextModel::embed(std::vector<std::string> texts) const {
    // Besides saving a run, this keeps encodings.front() below valid, since encode_batch gives one
    // encoding per text.
    if (texts.empty()) return ort_text::Vectors{};
    auto encoded = tokenizer_.encode_batch(texts, true);
    if (!encoded) return base::fail(base::ErrorKind::invalid_input, "tokenize: " + encoded.error());
    const auto& encodings = encoded.value();
    const std::size_t rows = encodings.size();
    const std::size_t length = encodings.front().ids.size();
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> mask;
    std::vector<std::int64_t> types;
    ids.reserve(rows * length);
    mask.reserve(rows * length);
    types.reserve(rows * length);
    for (const auto& encoding : encodings) {
        // The flat arrays are read as rows * length, so each row must have the same width. With
        // the tokenizer's padding off, texts of 5 and 9 tokens end here.
        if (encoding.ids.size() != length) {
            return base::fail(base::ErrorKind::internal, "tokenize: the batch was not padded to one length");
        }
        ids.insert(ids.end(), encoding.ids.begin(), encoding.ids.end());
        mask.insert(mask.end(), encoding.attention_mask.begin(), encoding.attention_mask.end());
        types.insert(types.end(), encoding.type_ids.begin(), encoding.type_ids.end());
    }
    const std::vector<std::int64_t> shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(length)};
    std::vector<ort_text::Input> inputs{
        {.name = "input_ids", .shape = shape, .data = std::span<const std::int64_t>(ids)},
        {.name = "attention_mask", .shape = shape, .data = std::span<const std::int64_t>(mask)},
    };
    if (token_types_) inputs.push_back({.name = "token_type_ids", .shape = shape, .data = std::span<const std::int64_t>(types)});

    auto output_name = this->output_name();
    if (!output_name) return base::failed(output_name);
    auto output = session_.run(inputs, *output_name);
    if (!output) return base::failed(output);
    auto pooled = ort_text::pool_rows(output->shape(), output->floats(),
                                      mean_pool_ ? std::optional(ort_text::Mask{mask, length}) : std::nullopt);
    if (!pooled) return base::failed(pooled);
    // Normalizing comes first, so the projection is given the normalized vector.
    for (auto& vector : *pooled) {
        ort_text::normalize(vector);
        if (!projection_) continue;
        auto projected = ort_text::project(*projection_, vector);
        if (!projected) return base::failed(projected);
        vector = std::move(*projected);
    }
    return pooled;
}

}  // namespace korvex::vector::service
