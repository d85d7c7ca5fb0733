// The meaning models end to end from their files: both kinds of text model
// and the image model built from fixture folders, the image model fed
// pictures of every name a person's photos carry, decoded by a reader
// process as the image worker has them decoded.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "korvex/vector/ort_image.hpp"
#include "korvex/vector/text_model.hpp"
#include "velk_testing/onnx_models.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace ort_text = korvex::vector::ort_text;
namespace pool = korvex::extractor::reader_pool;
using korvex::vector::ort_image::OrtImage;
using korvex::vector::service::TextModel;
using velk_testing::ok;
using velk_testing::length_of;
using velk_testing::onnx_models;

// Adds only the temporary folder, which receives the pictures written by the test.
class ModelsFromFilesTest : public ::testing::Test, protected velk_testing::TempFiles {};

TEST_F(ModelsFromFilesTest, TextsAndPicturesOfEveryKindBecomeUnitVectorsOfTheirModelsSizes) {
    const auto& models = onnx_models();
    // First kind of text model: its output is used without mean pooling and without a projection.
    const TextModel meaning = ok(TextModel::build({.model = models / "text/model.onnx",
                                                   .tokenizer = ort_text::TokenizerFiles::in(models / "text"),
                                                   .mean_pool = false,
                                                   .projection = std::nullopt}));
    const auto dense = ok(base::read_file(models / "clip_text/2_Dense/model.safetensors", 1 << 20));
    // Second kind: token outputs are averaged, then passed through the dense layer read above. The
    // projection brings a query to the image model's width, checked below, so that it can be
    // compared with picture vectors.
    const TextModel picture_query = ok(TextModel::build({.model = models / "clip_text/model.onnx",
                                                         .tokenizer = ort_text::TokenizerFiles::in(models / "clip_text"),
                                                         .mean_pool = true,
                                                         .projection = ok(ort_text::read_projection(dense))}));
    const OrtImage image = ok(OrtImage::load(models / "image/model.onnx", models / "image/preprocessor_config.json"));

    // One English and one Chinese text, so the tokenizers also meet a script without spaces
    // between words.
    const std::vector<std::string> texts{"a photo of the cat", "猫的照片"};
    for (const auto& vector : ok(meaning.embed(texts))) {
        EXPECT_EQ(vector.size(), velk_testing::onnx_text_width);
        EXPECT_NEAR(length_of(vector), 1.0f, 1e-5);
    }
    const auto queries = ok(picture_query.embed(texts));
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].size(), velk_testing::onnx_image_width);

    // ImageMagick's built-in rose, written under each name; HEIC and HEIF by libheif's encoder.
    const auto rose = temp.path() / "rose.png";
    // The PNG is written first because the HEIF encoder further down takes it as its input.
    ok(velk_testing::run_tool("/usr/bin/convert", {"rose:", rose.string()}));
    std::vector<std::filesystem::path> files;
    for (const char* name : {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp"}) {
        files.push_back(temp.path() / (std::string("photo.") + name));
        // convert picks the format from the file name's extension, so jpg and jpeg, like tif and
        // tiff, give one format under two names.
        ok(velk_testing::run_tool("/usr/bin/convert", {"rose:", files.back().string()}));
    }
    for (const char* name : {"heic", "heif"}) {
        files.push_back(temp.path() / (std::string("photo.") + name));
        ok(velk_testing::run_tool("/usr/bin/heif-enc", {rose.string(), "-o", files.back().string()}));
    }

    // Decoding happens in two reader processes, not in the test's own; the pool has to be running
    // before the first picture is read.
    auto readers = ok(pool::ReaderPool::start({.program = KORVEX_READER_PATH, .workers = 2}));
    std::vector<korvex::image::Rgb8> pictures;
    // The reader is given the resize that the model's preprocessor file asks for, so a picture
    // comes back in the size the model expects. Pictures are collected in the order of the files,
    // which lets index i below name both a vector and its file.
    for (const auto& file : files) pictures.push_back(ok(pool::read_picture(*readers, file, image.prepare().resize)));
    const auto vectors = ok(image.embed(pictures));
    ASSERT_EQ(vectors.size(), files.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        EXPECT_EQ(vectors[i].size(), velk_testing::onnx_image_width) << files[i];
        EXPECT_NEAR(length_of(vectors[i]), 1.0f, 1e-5) << files[i];
        // Ten encodings of one rose land close together.
        float cosine = 0.0f;
        // Both vectors have length 1, so their dot product is the cosine. The first file, the jpg,
        // is the reference and is compared with itself at i = 0, which gives about 1.
        for (std::size_t d = 0; d < vectors[i].size(); ++d) cosine += vectors[i][d] * vectors[0][d];
        // The bound stays below 1 because lossy formats and the GIF palette change pixels
        // slightly; swapped colour channels or a wrong size in one decoder should cost more than
        // that.
        EXPECT_GT(cosine, 0.99f) << files[i];
    }
}

}  // namespace
