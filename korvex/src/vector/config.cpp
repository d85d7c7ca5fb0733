#include "korvex/vector/config.hpp"

namespace korvex::vector::service {

TextFiles TextFiles::bge_m3_int8() {
    return {.repo = "Xenova/bge-m3",
            .model_file = "onnx/model_int8.onnx",
            .extra_files = {},
            .dense_file = std::nullopt,
            .mean_pool = false};
}

TextFiles TextFiles::clip_multilingual_int8() {
    return {.repo = "sentence-transformers/clip-ViT-B-32-multilingual-v1",
            .model_file = "onnx/model_qint8_arm64.onnx",
            .extra_files = {},
            .dense_file = "2_Dense/model.safetensors",
            .mean_pool = true};
}

ModelSpec TextFiles::spec() const {
    ModelSpec spec{.repo = repo, .files = {model_file}};
    spec.files.insert(spec.files.end(), extra_files.begin(), extra_files.end());
    spec.files.insert(spec.files.end(), std::begin(tokenizer_files), std::end(tokenizer_files));
    if (dense_file) spec.files.push_back(*dense_file);
    return spec;
}

ImageFiles ImageFiles::clip_vit_b32() {
    return {.repo = "Qdrant/clip-ViT-B-32-vision", .model_file = "model.onnx"};
}

ModelSpec ImageFiles::spec() const { return {.repo = repo, .files = {model_file, image_preprocessor_file}}; }

std::vector<ModelSpec> VectorConfig::model_specs() const {
    return {text_files.spec(), clip_text_files.spec(), image_files.spec()};
}

}  // namespace korvex::vector::service
