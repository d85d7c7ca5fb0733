#pragma once
// The tiny ONNX models of testing/models/make_onnx.py, made once per test
// program into a private folder that goes with the program. Each graph has a
// real model's input and output names and shapes, with seeded weights:
//
//   <name>.onnx      text, text_no_types, pooled, hidden_among_others,
//                    text_embeds_among_others, four_d, empty_rows, no_input,
//                    image, image_hidden
//   text/            a meaning model (first token) with its four tokenizer files
//   clip_text/       a mean-pooled model with 2_Dense/model.safetensors (8 x 16)
//   image/           an image model with preprocessor_config.json (224, crop 224)
//   label_text/      a model like clip_text/ whose few words point where image/
//                    maps pure red, blue and green (make_onnx.py's LABEL_COLOURS)
//   meaning/         a meaning model of 1024 values whose grouped words share a
//                    row (make_onnx.py's MEANING_GROUPS); every token carries
//                    its text's mean, so any pooling sees the words
//   picture/         an image model like image/ of 512 values
//   ppocr/           PP-OCR's four files as korvex::ocr::onnx loads them: a
//                    detector scoring each pixel by its red level, a direction
//                    classifier answering [0.11, 0.89], a recogniser reading
//                    one class a column from its brightest green (32 x class),
//                    and the dictionary a to f (8 classes with the space and
//                    the blank); each model's first output is the one to read
//   ppocr_turned/    the same, its classifier answering [0.05, 0.95]
//   ppocr_flat/      its recogniser's scores flattened to two dimensions
//   ppocr_mismatch/  its recogniser scoring 9 classes; ppocr_mismatch_unknown/
//                    the same with the class count left open
//   ppocr_det_fixed/, ppocr_cls_fixed/, ppocr_rec_integers/,
//   ppocr_det_no_output/
//                    a detector or classifier taking one input size no test
//                    picture has, a recogniser answering 64-bit integers, a
//                    detector without an output

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/image.hpp"
#include "korvex/vector/config.hpp"
#include "korvex/vector/models.hpp"
#include "velk_testing/support.hpp"

#ifndef VELK_SOURCE_DIR
#error "onnx_models.hpp needs VELK_SOURCE_DIR"
#endif

namespace velk_testing {

// Values per token of the text graphs and per picture of the image graphs.
inline constexpr std::size_t onnx_text_width = 16;
inline constexpr std::size_t onnx_image_width = 8;

// A vector's Euclidean length, to tell unit vectors.
inline float length_of(const std::vector<float>& vector) {
    float squares = 0.0f;
    for (const float value : vector) squares += value * value;
    return std::sqrt(squares);
}

inline const std::filesystem::path& onnx_models() {
    static const base::PrivateTempDir folder = [] {
        auto made = ok(base::PrivateTempDir::create());
        const auto ran = ok(base::process::run(
            {.program = "/usr/bin/python3",
             .args = {std::string(VELK_SOURCE_DIR) + "/testing/models/make_onnx.py", made.path().string()},
             .time_limit = std::chrono::minutes(2)}));
        if (!ran.success()) throw std::runtime_error("make_onnx.py failed: " + ran.stderr_data);
        return made;
    }();
    return folder.path();
}

// Lays fixture files out as one repository of a model cache, as the hub's
// client leaves it: <cache>/<repo_folder>/refs/main naming the snapshot that
// holds each file. `files` pairs each file's path in the snapshot with the
// fixture it is copied from.
inline void put_in_model_cache(const std::filesystem::path& cache, const std::string& repo_folder,
                               const std::vector<std::pair<std::string, std::filesystem::path>>& files) {
    const auto repo = cache / repo_folder;
    const std::string snapshot(40, 'a');
    std::filesystem::create_directories(repo / "refs");
    ok(base::write_file_atomic(repo / "refs" / "main", snapshot));
    for (const auto& [file, from] : files) {
        const auto to = repo / "snapshots" / snapshot / file;
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    }
}

// The picture models (label_text/ as the picture-query text model, image/ as
// the image model) laid out in a model cache, each only when asked for.
inline void cache_picture_models(const std::filesystem::path& cache, bool text, bool image) {
    namespace service = korvex::vector::service;
    const auto& models = onnx_models();
    if (text) {
        const auto files = service::TextFiles::clip_multilingual_int8();
        std::vector<std::pair<std::string, std::filesystem::path>> from;
        for (const auto& file : files.spec().files) {
            from.emplace_back(file, models / "label_text" / (file == files.model_file ? "model.onnx" : file));
        }
        put_in_model_cache(cache, service::cache_folder(files.repo), from);
    }
    if (image) {
        const auto files = service::ImageFiles::clip_vit_b32();
        std::vector<std::pair<std::string, std::filesystem::path>> from;
        for (const auto& file : files.spec().files) from.emplace_back(file, models / "image" / file);
        put_in_model_cache(cache, service::cache_folder(files.repo), from);
    }
    std::filesystem::create_directories(cache);
}

// The fixture models copied into a model cache under the engine's three
// repositories: the small ones, or the meaning and image models at the
// engine's own widths. A repository's "onnx/" file is the fixture's model.
inline void cache_engine_models(const std::filesystem::path& cache, bool engine_widths = false) {
    namespace service = korvex::vector::service;
    const auto& models = onnx_models();
    const auto place = [&](const service::ModelSpec& spec, const std::filesystem::path& folder) {
        std::vector<std::pair<std::string, std::filesystem::path>> files;
        for (const auto& file : spec.files)
            files.emplace_back(file, folder / (file.starts_with("onnx/") ? "model.onnx" : file));
        put_in_model_cache(cache, service::cache_folder(spec.repo), files);
    };
    const service::VectorConfig defaults;
    place(defaults.text_files.spec(), models / (engine_widths ? "meaning" : "text"));
    place(defaults.clip_text_files.spec(), models / "clip_text");
    place(defaults.image_files.spec(), models / (engine_widths ? "picture" : "image"));
}

// The ppocr/ stand-ins' classes: 1 to 6 are a to f, 7 the space.
namespace ppocr_classes {
enum StandInClass : std::uint8_t { blank = 0, letter_a = 1, letter_b = 2, letter_c = 3, space = 7 };
}

// Lines of text for the stand-ins: on black, a red 280 x 20 band per line,
// its 20-pixel stripes green at 32 x the class each names (0, the blank,
// between repeats). Such a band is widened by exactly 14 on every side, so
// its cut-out is 308 x 48 and reaches the recogniser unscaled.
inline korvex::image::Rgb8 striped_lines(const std::vector<std::vector<std::uint8_t>>& lines) {
    korvex::image::Rgb8 picture{320, 192, std::vector<std::uint8_t>(320 * 192 * 3, 0)};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::uint32_t top = 14 + 56 * static_cast<std::uint32_t>(i);
        for (std::uint32_t y = top; y < top + 20; ++y) {
            for (std::uint32_t x = 14; x < 14 + 280; ++x) {
                const std::size_t stripe = (x - 14) / 20;
                std::uint8_t* pixel = &picture.pixels[(std::size_t{y} * picture.width + x) * 3];
                pixel[0] = 255;
                pixel[1] = stripe < lines[i].size() ? static_cast<std::uint8_t>(32 * lines[i][stripe]) : 0;
            }
        }
    }
    return picture;
}

}  // namespace velk_testing
