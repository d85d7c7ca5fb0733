#include "korvex/vector/ort_image.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velk_testing/onnx_models.hpp"
#include "velk_testing/support.hpp"

namespace {

using korvex::image::Rgb8;
using korvex::vector::ort_image::OrtImage;
using korvex::vector::ort_image::Prepare;
using nlohmann::json;
using velk_testing::ok;
using velk_testing::onnx_models;

// Every pixel the same colour.
Rgb8 filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> colour) {
    Rgb8 picture{width, height, {}};
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        picture.pixels.insert(picture.pixels.end(), colour.begin(), colour.end());
    }
    return picture;
}

json clip_config() {
    return json::parse(R"({
        "image_processor_type": "CLIPImageProcessor", "do_resize": true, "size": {"shortest_edge": 224},
        "do_center_crop": true, "crop_size": {"height": 224, "width": 224}, "do_rescale": true,
        "rescale_factor": 0.00392156862745098, "do_normalize": true,
        "image_mean": [0.48145466, 0.4578275, 0.40821073], "image_std": [0.26862954, 0.26130258, 0.27577711]})");
}

json with(json config, const std::string& key, json value) {
    if (value.is_null()) {
        config.erase(key);
    } else {
        config[key] = std::move(value);
    }
    return config;
}

TEST(PrepareTest, ReadsEveryRuleOfTheProcessorSettings) {
    struct Case {
        const char* name;
        json config;
        std::uint32_t resize, crop;
        float rescale;
        std::array<float, 3> mean, std;
    };
    const std::array<float, 3> clip_mean{0.48145466f, 0.4578275f, 0.40821073f};
    const std::array<float, 3> clip_std{0.26862954f, 0.26130258f, 0.27577711f};
    const std::array<float, 3> zero{0, 0, 0};
    const std::array<float, 3> one{1, 1, 1};
    const float by_255 = 1.0f / 255.0f;
    const std::vector<Case> cases = {
        {"CLIP's own", clip_config(), 224, 224, by_255, clip_mean, clip_std},
        {"size as a number", with(clip_config(), "size", 256), 256, 224, by_255, clip_mean, clip_std},
        {"size by height", with(with(clip_config(), "size", json::parse(R"({"height": 224, "width": 224})")), "do_center_crop", false),
         224, 224, by_255, clip_mean, clip_std},
        {"no processor type", with(clip_config(), "image_processor_type", nullptr), 224, 224, by_255, clip_mean, clip_std},
        {"a processor type that is not text", with(clip_config(), "image_processor_type", 3), 224, 224, by_255, clip_mean,
         clip_std},
        {"no crop", with(with(clip_config(), "do_center_crop", false), "crop_size", 999), 224, 224, by_255, clip_mean,
         clip_std},
        {"no rescale flag nor factor", with(with(clip_config(), "do_rescale", nullptr), "rescale_factor", nullptr), 224,
         224, by_255, clip_mean, clip_std},
        {"rescale off", with(clip_config(), "do_rescale", false), 224, 224, 1.0f, clip_mean, clip_std},
        {"rescale flag not a boolean", with(with(clip_config(), "do_rescale", "no"), "rescale_factor", 0.5), 224, 224,
         0.5f, clip_mean, clip_std},
        {"no normalize flag", with(clip_config(), "do_normalize", nullptr), 224, 224, by_255, zero, one},
        {"means skip what is not a number", with(clip_config(), "image_mean", {0.5, "x", 0.25, 0.125}), 224, 224, by_255,
         {0.5f, 0.25f, 0.125f}, clip_std},
    };
    for (const auto& c : cases) {
        const auto prepare = ok(Prepare::from_config(c.config));
        EXPECT_EQ(prepare.resize, c.resize) << c.name;
        EXPECT_EQ(prepare.crop, c.crop) << c.name;
        EXPECT_FLOAT_EQ(prepare.rescale, c.rescale) << c.name;
        EXPECT_EQ(prepare.mean, c.mean) << c.name;
        EXPECT_EQ(prepare.std, c.std) << c.name;
    }
}

TEST(PrepareTest, RefusesSettingsThatAreNotACLIPProcessors) {
    struct Case {
        const char* name;
        json config;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"another processor", with(clip_config(), "image_processor_type", "ViTImageProcessor"),
         "image processor ViTImageProcessor is not one korvex runs"},
        {"not resized", with(clip_config(), "do_resize", false), "a CLIP model's pictures are resized"},
        {"no resize flag", with(clip_config(), "do_resize", nullptr), "a CLIP model's pictures are resized"},
        {"size as text", with(clip_config(), "size", "224"), "no resize size"},
        {"a negative size", with(clip_config(), "size", -224), "no resize size"},
        {"no crop size", with(clip_config(), "crop_size", nullptr), "no crop size"},
        {"a crop past the picture", with(clip_config(), "crop_size", 256), "crop 256 is larger than the picture (224)"},
        {"four means", with(clip_config(), "image_mean", {0.1, 0.2, 0.3, 0.4}), "image_mean is not three numbers"},
        {"deviations not a list", with(clip_config(), "image_std", 0.5), "no image_std"},
        {"not an object", json::array(), "a CLIP model's pictures are resized"},
    };
    for (const auto& c : cases) {
        const auto prepare = Prepare::from_config(c.config);
        ASSERT_FALSE(prepare) << c.name;
        EXPECT_EQ(prepare.error().message, c.want) << c.name;
    }
}

TEST(PrepareTest, CutsTheCentredSquareAndWritesPlanesRedGreenBlue) {
    // 256 x 256, each pixel's red its column, green its row, blue 7.
    Rgb8 picture{256, 256, {}};
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            picture.pixels.insert(picture.pixels.end(),
                                  {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), std::uint8_t{7}});
        }
    }
    const Prepare prepare{.resize = 256, .crop = 224, .rescale = 0.5f, .mean = {1, 2, 3}, .std = {2, 4, 8}};
    const auto pixels = prepare.pixels(picture);
    ASSERT_EQ(pixels.size(), 3u * 224 * 224);
    const std::size_t plane = 224 * 224;
    // The square kept starts at pixel 16 on both axes.
    EXPECT_FLOAT_EQ(pixels[0], (0.5f * 16 - 1) / 2);
    EXPECT_FLOAT_EQ(pixels[plane], (0.5f * 16 - 2) / 4);
    EXPECT_FLOAT_EQ(pixels[2 * plane], (0.5f * 7 - 3) / 8);
    // Row 1, column 2 of the square is pixel (18, 17).
    EXPECT_FLOAT_EQ(pixels[224 + 2], (0.5f * 18 - 1) / 2);
    EXPECT_FLOAT_EQ(pixels[plane + 224 + 2], (0.5f * 17 - 2) / 4);
}

TEST(PrepareTest, SquashesALargePictureWithoutCroppingAnythingAway) {
    // Left half red, right half blue, 4000 x 3000.
    Rgb8 picture{4000, 3000, {}};
    picture.pixels.reserve(picture.byte_count());
    for (std::uint32_t y = 0; y < 3000; ++y) {
        for (std::uint32_t x = 0; x < 4000; ++x) {
            const bool left = x < 2000;
            picture.pixels.insert(picture.pixels.end(), {std::uint8_t(left ? 255 : 0), 0, std::uint8_t(left ? 0 : 255)});
        }
    }
    const Prepare prepare{.resize = 224, .crop = 224, .rescale = 1.0f / 255.0f};
    const auto pixels = prepare.pixels(picture);
    const std::size_t plane = 224 * 224;
    for (const std::size_t y : {0u, 111u, 223u}) {
        EXPECT_NEAR(pixels[y * 224], 1.0f, 1e-3) << "red at the left edge, row " << y;
        EXPECT_NEAR(pixels[y * 224 + 223], 0.0f, 1e-3) << "no red at the right edge, row " << y;
        EXPECT_NEAR(pixels[2 * plane + y * 224 + 223], 1.0f, 1e-3) << "blue at the right edge, row " << y;
    }
}

TEST(OrtImageTest, EmbedsABatchIntoUnitVectorsInOrder) {
    const auto model = ok(OrtImage::load(onnx_models() / "image/model.onnx",
                                         onnx_models() / "image/preprocessor_config.json"));
    EXPECT_EQ(model.prepare().crop, 224u);
    const std::vector<Rgb8> pictures{filled(300, 200, {200, 10, 10}), filled(224, 224, {10, 200, 10}),
                                     filled(17, 900, {10, 10, 200})};
    const auto vectors = ok(model.embed(pictures));
    ASSERT_EQ(vectors.size(), 3u);
    for (const auto& vector : vectors) {
        ASSERT_EQ(vector.size(), velk_testing::onnx_image_width);
        EXPECT_NEAR(velk_testing::length_of(vector), 1.0f, 1e-5);
    }
    EXPECT_NE(vectors[0], vectors[1]);
    // Each picture alone gets the vector it got in the batch.
    const auto alone = ok(model.embed({pictures[2]}));
    for (std::size_t i = 0; i < alone[0].size(); ++i) EXPECT_NEAR(alone[0][i], vectors[2][i], 1e-5);
    EXPECT_TRUE(ok(model.embed({})).empty());

    // image_embeds is read from among two outputs; a lone last_hidden_state by its first token, the same vector.
    const auto hidden = ok(OrtImage::load(onnx_models() / "image_hidden.onnx",
                                          onnx_models() / "image/preprocessor_config.json"));
    const auto first_tokens = ok(hidden.embed(pictures));
    for (std::size_t i = 0; i < first_tokens[0].size(); ++i) EXPECT_NEAR(first_tokens[0][i], vectors[0][i], 1e-5);

    const auto broken = model.embed({Rgb8{10, 10, std::vector<std::uint8_t>(12)}});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "a 10x10 picture of 12 bytes");
}

TEST(OrtImageTest, LoadFailuresNameTheFile) {
    velk_testing::TempFiles files;
    const auto model = onnx_models() / "image/model.onnx";
    const auto absent = files.temp.path() / "absent.json";
    const auto garbled = files.write("garbled.json", "{\"do_resize\":");
    const auto unresized = files.write("unresized.json", R"({"do_resize": false, "size": 224})");
    const auto settings = onnx_models() / "image/preprocessor_config.json";
    struct Case {
        const char* name;
        std::filesystem::path model, settings;
        std::string want;  // the start of the message
    };
    const std::vector<Case> cases = {
        {"no settings", model, absent, "read " + absent.string()},
        {"settings not JSON", model, garbled, "parse " + garbled.string()},
        {"settings refused", model, unresized, "a CLIP model's pictures are resized"},
        {"no model", absent, settings, "load " + absent.string()},
        {"a model without inputs", onnx_models() / "no_input.onnx", settings, "load "},
    };
    for (const auto& c : cases) {
        const auto loaded = OrtImage::load(c.model, c.settings);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_TRUE(loaded.error().message.starts_with(c.want)) << c.name << ": " << loaded.error().message;
    }
}

}  // namespace
