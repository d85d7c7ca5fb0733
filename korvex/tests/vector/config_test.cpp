/*
 * Pins the defaults of a VectorConfig and the file lists that specs derive from them, so a renamed
 * repository, a dropped file or a changed order fails here. Both tests build plain values and
 * compare them with literal lists; they start no service and fetch nothing.
 */
#include "korvex/vector/config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using korvex::vector::service::ModelSpec;
using korvex::vector::service::VectorConfig;

TEST(VectorConfig, DefaultsNameTheThreeModelsAndTheFilesEachNeeds) {
    const VectorConfig config;
    EXPECT_TRUE(config.model_dirs.empty());
    EXPECT_FALSE(config.cache_dir);
    EXPECT_EQ(config.queue_capacity, 1024u);
    EXPECT_FALSE(config.text_files.mean_pool);
    EXPECT_TRUE(config.clip_text_files.mean_pool);

    // Vectors compare in order, so each file list must match by position too: the clip text
    // model's dense layer has to stand last, behind the tokenizer files.
    const std::vector<ModelSpec> expected = {
        {"Xenova/bge-m3",
         {"onnx/model_int8.onnx", "tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"}},
        {"sentence-transformers/clip-ViT-B-32-multilingual-v1",
         {"onnx/model_qint8_arm64.onnx", "tokenizer.json", "config.json", "special_tokens_map.json",
          "tokenizer_config.json", "2_Dense/model.safetensors"}},
        {"Qdrant/clip-ViT-B-32-vision", {"model.onnx", "preprocessor_config.json"}},
    };
    EXPECT_EQ(config.model_specs(), expected);
}

TEST(VectorConfig, ExtraFilesComeRightAfterTheModelFile) {
    auto files = korvex::vector::service::TextFiles::bge_m3_int8();
    // Two extras, so the comparison also shows that they keep the order they were given in.
    files.extra_files = {"onnx/model_int8.onnx_data", "sentencepiece.bpe.model"};
    const std::vector<std::string> expected = {"onnx/model_int8.onnx", "onnx/model_int8.onnx_data",
                                               "sentencepiece.bpe.model", "tokenizer.json", "config.json",
                                               "special_tokens_map.json", "tokenizer_config.json"};
    EXPECT_EQ(files.spec().files, expected);
}

}  // namespace
