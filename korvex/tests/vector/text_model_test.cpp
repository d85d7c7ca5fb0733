/*
 * Small ONNX graphs embed short texts, and the vectors are compared with one another, or with a
 * length or width, rather than with stored numbers. files_for gathers the graph path, tokenizer
 * files and pooling choice; model hands them to TextModel::build and unwraps the result, and embed
 * turns a batch of texts into one vector per text, in order. Tests that expect a failure keep the
 * result instead of unwrapping it and check how its message begins.
 */
#include "korvex/vector/text_model.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "velk_testing/onnx_models.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace ort_text = korvex::vector::ort_text;
using korvex::vector::service::TextModel;
using korvex::vector::service::TextModelFiles;
using velk_testing::ok;
using velk_testing::length_of;
using velk_testing::onnx_models;

// The size check comes first because the loop indexes both vectors by the length of got. A fatal
// assertion here leaves just this helper, so the calling test runs on.
void expect_near(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << what << " at " << i;
}

// The tokenizer folder is separate from the graph, so a test can pair the plain text graph with
// altered tokenizer settings. The projection starts unset; a test that needs one fills it in
// before building.
TextModelFiles files_for(const std::filesystem::path& model, bool mean_pool,
                         const std::filesystem::path& tokenizer_folder = onnx_models() / "text") {
    return {.model = model,
            .tokenizer = ort_text::TokenizerFiles::in(tokenizer_folder),
            .mean_pool = mean_pool,
            .projection = std::nullopt};
}

TextModel model(const std::string& graph, bool mean_pool) {
    return ok(TextModel::build(files_for(onnx_models() / (graph + ".onnx"), mean_pool)));
}

TEST(TextModelTest, MeanPoolingGivesATextTheSameUnitVectorAloneAndInABatch) {
    const TextModel text = model("text", true);
    EXPECT_TRUE(text.takes_token_types());
    const auto alone = ok(text.embed({"cat"}));
    const auto batch = ok(text.embed({"the dog ran in the park", "cat", "cat sat"}));
    ASSERT_EQ(batch.size(), 3u);
    // "cat" is shorter than its neighbour, so it is padded here and not when alone. If padding
    // entered the mean, these two vectors would differ.
    expect_near(batch[1], alone[0], "padded in a batch");
    EXPECT_NE(batch[0], batch[2]);
    for (const auto& vector : batch) {
        EXPECT_EQ(vector.size(), velk_testing::onnx_text_width);
        EXPECT_NEAR(length_of(vector), 1.0f, 1e-5);
    }
    // An empty batch is a success with no vectors, not an error.
    EXPECT_TRUE(ok(text.embed({})).empty());
}

TEST(TextModelTest, FirstTokenPoolingReadsOnlyTheLeadingSpecialToken) {
    // Every text starts with [CLS] of type 0, so the first token's vector is
    // the same whatever follows; mean pooling tells the texts apart.
    const auto first = ok(model("text", false).embed({"cat", "the dog ran"}));
    expect_near(first[0], first[1], "first token");
    const auto mean = ok(model("text", true).embed({"cat", "the dog ran"}));
    EXPECT_NE(mean[0], mean[1]);
}

TEST(TextModelTest, ReadsTheOutputItsNamesPoint) {
    const std::vector<std::string> texts{"cat sat", "a photo of the park"};
    // These two runs of the plain graph, one for each pooling, are the references that the other
    // graphs are held against.
    const auto hidden = ok(model("text", true).embed(texts));
    const auto first = ok(model("text", false).embed(texts));
    // hidden_among_others gives last_hidden_state beside its negation, and
    // text_embeds_among_others adds text_embeds, the negation's first token.
    expect_near(ok(model("hidden_among_others", true).embed(texts))[1], hidden[1], "last_hidden_state");
    // Mean pooling is asked for, yet the expected vector comes from the first token: text_embeds
    // is taken as it is and the pooling flag has no say.
    const auto embeds = ok(model("text_embeds_among_others", true).embed(texts));
    // Negating a vector keeps its length, so the negated unit vector equals the unit vector of the
    // negated output.
    std::vector<float> negated = first[0];
    for (float& value : negated) value = -value;
    expect_near(embeds[0], negated, "text_embeds");
    // A single output is read whatever its name; pooled already, it ignores the mask.
    expect_near(ok(model("pooled", true).embed(texts))[0], first[0], "single output");
}

TEST(TextModelTest, TheModelsInputsDecideWhetherTypeIdsAreSent) {
    const TextModel plain = model("text_no_types", true);
    EXPECT_FALSE(plain.takes_token_types());
    // The embedding has to succeed too, which shows that a graph without the type id input runs on
    // the remaining inputs.
    EXPECT_EQ(ok(plain.embed({"cat"}))[0].size(), velk_testing::onnx_text_width);
}

TEST(TextModelTest, ALongTextIsCutToTheMaximumLengthSpecialTokensIncluded) {
    velk_testing::TempFiles folder;
    // The tokenizer's other files are copied unchanged, so the limit written below is what cuts
    // the texts.
    for (const char* name : {"tokenizer.json", "config.json", "special_tokens_map.json"}) {
        std::filesystem::copy_file(onnx_models() / "text" / name, folder.temp.path() / name);
    }
    folder.write("tokenizer_config.json", R"({"model_max_length": 6, "pad_token": "[PAD]"})");
    const auto cut = ok(TextModel::build(files_for(onnx_models() / "text.onnx", true, folder.temp.path())));
    // Four words fit beside [CLS] and [SEP]; what comes after them is never seen.
    const auto vectors = ok(cut.embed({"the cat sat on the mat", "the cat sat on a dog ran"}));
    expect_near(vectors[0], vectors[1], "after the sixth token");
}

TEST(TextModelTest, AProjectionTakesVectorsIntoAnotherSpace) {
    const auto dense = ok(base::read_file(onnx_models() / "clip_text/2_Dense/model.safetensors", 1 << 20));
    auto files = files_for(onnx_models() / "clip_text/model.onnx", true, onnx_models() / "clip_text");
    files.projection = ok(ort_text::read_projection(dense));
    const auto projected = ok(ok(TextModel::build(files)).embed({"cat", "猫的照片"}));
    ASSERT_EQ(projected.size(), 2u);
    EXPECT_EQ(projected[0].size(), velk_testing::onnx_image_width);
    EXPECT_NE(projected[0], projected[1]);
    // Normalised before the projection, not after it.
    EXPECT_GT(std::abs(length_of(projected[0]) - 1.0f), 1e-3);

    // The 24 weights fit 2 rows of 12, so the projection is consistent in itself and the build
    // succeeds. The clash with the model's 16 values per vector shows up when a text is embedded.
    files.projection = ort_text::Projection{.rows = 2, .cols = 12, .weights = std::vector<float>(24, 1.0f)};
    const auto wrong = ok(TextModel::build(files)).embed({"cat"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "projection takes 12 dims, got 16");
}

TEST(TextModelTest, ABatchTheModelCannotAnswerFailsWhole) {
    struct Case {
        const char* graph;
        std::string want;  // the start of the message
    };
    // The leading 2 in both shapes is the number of texts in the batch below.
    const std::vector<Case> cases = {
        {"four_d", "an output shaped [2, 1, "},
        {"empty_rows", "an output shaped [2, 0] has no values in a vector"},
    };
    for (const auto& c : cases) {
        const TextModel failing = model(c.graph, true);
        const auto embedded = failing.embed({"cat", "the cat"});
        ASSERT_FALSE(embedded) << c.graph;
        EXPECT_TRUE(embedded.error().message.starts_with(c.want)) << c.graph << ": " << embedded.error().message;
    }
    // Invalid UTF-8 fails in the tokenizer; the model stays usable.
    const TextModel text = model("text", true);
    // The first text is valid, but one bad text fails the whole batch and no partial result is
    // returned.
    const auto broken = text.embed({"cat", "\xff\xfe"});
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("tokenize: ")) << broken.error().message;
    EXPECT_TRUE(text.embed({"cat"}));
}

TEST(TextModelTest, BuildFailuresNameWhatWasBeingBuilt) {
    velk_testing::TempFiles folder;
    // The pad token is written as an object holding its content, where the build wants a plain
    // string.
    folder.write("tokenizer_config.json", R"({"model_max_length": 512, "pad_token": {"content": "[PAD]"}})");
    for (const char* name : {"tokenizer.json", "config.json", "special_tokens_map.json"}) {
        std::filesystem::copy_file(onnx_models() / "text" / name, folder.temp.path() / name);
    }
    struct Case {
        const char* name;
        TextModelFiles files;
        std::string want;
    };
    // Nothing creates this path, so loading fails, and the message has to name the full path.
    const auto absent = folder.temp.path() / "absent.onnx";
    const std::vector<Case> cases = {
        {"no model file", files_for(absent, true), "init text embedder from its files: load " + absent.string()},
        {"a pad token object", files_for(onnx_models() / "text.onnx", true, folder.temp.path()),
         "init text embedder from its files: no pad_token"},
    };
    for (const auto& c : cases) {
        const auto built = TextModel::build(c.files);
        ASSERT_FALSE(built) << c.name;
        EXPECT_TRUE(built.error().message.starts_with(c.want)) << c.name << ": " << built.error().message;
    }
}

}  // namespace
