#pragma once
// A text model: the tokenizer in front of an ONNX session, pooling (mean over
// the attention mask, or the first token) and normalisation behind it, and an
// optional dense projection into another model's space. Built once from its
// files on disk by the worker thread that owns it; nothing is read from disk
// while embedding. One thread uses a model at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "korvex/vector/ort_text.hpp"
#include "korvex/vector/tokenizer.hpp"

namespace korvex::vector::service {

// A text model's files, found and read by the caller: the projection has
// been read already so that its faults carry the file's own name.
struct TextModelFiles {
    std::filesystem::path model;
    ort_text::TokenizerFiles tokenizer;
    bool mean_pool = false;
    std::optional<ort_text::Projection> projection;
};

class TextModel {
public:
    // Fails with the context "init text embedder from its files".
    static base::Result<TextModel> build(TextModelFiles files);

    // One vector per text, in order; an empty list runs nothing. The batch is
    // tokenised together, padded to its longest text and run once; any
    // failure fails the whole batch and leaves the model usable.
    base::Result<ort_text::Vectors> embed(std::vector<std::string> texts) const;

    bool takes_token_types() const { return token_types_; }

private:
    TextModel(tokenizer::Tokenizer tokenizer, ort_text::Session session, bool mean_pool, bool token_types,
              std::optional<ort_text::Projection> projection);

    base::Result<std::string> output_name() const;

    tokenizer::Tokenizer tokenizer_;
    ort_text::Session session_;
    bool mean_pool_;
    bool token_types_;
    std::optional<ort_text::Projection> projection_;
};

}  // namespace korvex::vector::service
