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

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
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

}  // namespace velk_testing
