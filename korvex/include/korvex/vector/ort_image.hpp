#pragma once
// The image model: pictures (already decoded, in reader processes) prepared
// as the model's preprocessor_config.json says (a CLIP image processor:
// squashed to a square with Catmull-Rom, centre-cropped, rescaled and
// normalised per channel), run in one batch, and normalised to unit vectors.
// One thread uses a model at a time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "korvex/image.hpp"
#include "korvex/vector/ort_text.hpp"

namespace korvex::vector::ort_image {

// How a picture becomes the model's input.
struct Prepare {
    std::uint32_t resize = 0;  // the side of the square a picture is squashed to
    std::uint32_t crop = 0;    // the side of the centred square kept; at most resize
    float rescale = 1.0f;      // applied to each 8-bit value
    std::array<float, 3> mean{0.0f, 0.0f, 0.0f};
    std::array<float, 3> std{1.0f, 1.0f, 1.0f};

    // The settings of a preprocessor_config.json, or the first thing wrong
    // with them ("a CLIP model's pictures are resized", "no resize size", ...).
    static base::Result<Prepare> from_config(const nlohmann::json& config);

    // The picture's 3 x crop x crop values: the red plane, then green, then
    // blue, each row-major. A picture of the resize size already is not
    // resized again.
    std::vector<float> pixels(const image::Rgb8& picture) const;
    // The same, written into `out` (3 x crop x crop values).
    void pixels_into(const image::Rgb8& picture, std::span<float> out) const;
};

class OrtImage {
public:
    // Reads the preprocessor settings ("read <path>", "parse <path>") and
    // opens the session ("load <path>").
    static base::Result<OrtImage> load(const std::filesystem::path& model, const std::filesystem::path& preprocessor);

    // One unit vector per picture, in order; an empty list runs nothing.
    base::Result<ort_text::Vectors> embed(std::vector<image::Rgb8> pictures) const;

    const Prepare& prepare() const { return prepare_; }

private:
    OrtImage(ort_text::Session session, Prepare prepare);

    base::Result<std::string> output_name() const;

    ort_text::Session session_;
    Prepare prepare_;
};

}  // namespace korvex::vector::ort_image
