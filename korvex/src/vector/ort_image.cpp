/*
 * Turns pictures into unit-length vectors with a CLIP image model run by ONNX Runtime. Prepare
 * takes its sizes, scale and normalisation from the preprocessor's JSON, and OrtImage::load pairs
 * it with an opened session. OrtImage::embed writes the pictures into one float batch, runs the
 * model once over it, then pools and normalises a vector for each picture. from_config refuses a
 * crop larger than the resized picture, which the cropping arithmetic depends on.
 */
#include "korvex/vector/ort_image.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace korvex::vector::ort_image {
namespace {

using base::ErrorKind;
using nlohmann::json;

constexpr std::size_t max_config_bytes = 1u << 20;

base::Error refused(std::string message) { return base::Error{ErrorKind::invalid_input, std::move(message)}; }

// Gives null both for an absent key and for a value that is not an object, so lookups can be
// chained. The pointer is into object and is valid no longer than it.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Only a JSON true counts: an absent key, 1 or "true" reads as false.
bool is_true(const json& config, const char* key) {
    const json* value = member(config, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// A side is a non-negative integer, or an object's shortest_edge, else its
// height; kept in 32 bits as the runtime's tensors are shaped.
std::optional<std::uint32_t> side_of(const json* value) {
    const auto whole = [](const json* v) -> std::optional<std::uint32_t> {
        if (v == nullptr || !v->is_number_integer()) return std::nullopt;
        if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return std::nullopt;
        return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    };
    // {"shortest_edge": 224} and {"height": 224, "width": 336} both give 224: the width is not
    // read, as pictures are made square. 224.0 is not an integer and gives nothing.
    if (value == nullptr) return std::nullopt;
    if (auto direct = whole(value)) return direct;
    if (auto shortest = whole(member(*value, "shortest_edge"))) return shortest;
    return whole(member(*value, "height"));
}

base::Result<std::array<float, 3>> three_numbers(const json& config, const char* key) {
    const json* value = member(config, key);
    if (value == nullptr || !value->is_array()) return std::unexpected(refused(fmt::format("no {}", key)));
    std::vector<float> numbers;
    // Entries that are not numbers are passed over, so three counts the numbers alone.
    for (const auto& entry : *value) {
        if (entry.is_number()) numbers.push_back(entry.get<float>());
    }
    if (numbers.size() != 3) return std::unexpected(refused(fmt::format("{} is not three numbers", key)));
    return std::array<float, 3>{numbers[0], numbers[1], numbers[2]};
}

}  // namespace

// do_resize, do_center_crop and do_normalize count only when they are an explicit true, while
// rescaling is on unless do_rescale is an explicit false. A config that names no processor type is
// accepted.
base::Result<Prepare> Prepare::from_config(const json& config) {
    if (const json* type = member(config, "image_processor_type"); type && type->is_string()) {
        if (const auto name = type->get<std::string>(); name != "CLIPImageProcessor") {
            return std::unexpected(refused(fmt::format("image processor {} is not one korvex runs", name)));
        }
    }
    if (!is_true(config, "do_resize")) return std::unexpected(refused("a CLIP model's pictures are resized"));
    Prepare prepare;
    const auto resize = side_of(member(config, "size"));
    if (!resize) return std::unexpected(refused("no resize size"));
    prepare.resize = *resize;
    prepare.crop = prepare.resize;
    if (is_true(config, "do_center_crop")) {
        const auto crop = side_of(member(config, "crop_size"));
        if (!crop) return std::unexpected(refused("no crop size"));
        // pixels_into takes resize - crop in unsigned arithmetic, which would wrap for a larger
        // crop.
        if (*crop > prepare.resize) {
            return std::unexpected(refused(fmt::format("crop {} is larger than the picture ({})", *crop, prepare.resize)));
        }
        prepare.crop = *crop;
    }
    const json* rescale = member(config, "do_rescale");
    if (rescale != nullptr && rescale->is_boolean() && !rescale->get<bool>()) {
        prepare.rescale = 1.0f;
    } else {
        const json* factor = member(config, "rescale_factor");
        // Without a factor, bytes 0 to 255 map to 0 to 1.
        prepare.rescale = factor != nullptr && factor->is_number() ? factor->get<float>() : 1.0f / 255.0f;
    }
    if (is_true(config, "do_normalize")) {
        auto mean = three_numbers(config, "image_mean");
        if (!mean) return base::failed(mean);
        auto deviation = three_numbers(config, "image_std");
        if (!deviation) return base::failed(deviation);
        prepare.mean = *mean;
        prepare.std = *deviation;
    }
    return prepare;
}

// Writes one whole colour plane after another, though the picture interleaves three bytes for each
// pixel. out must hold 3 * crop * crop floats, and the picture must hold the bytes its size
// implies, since rows are read through a raw pointer.
void Prepare::pixels_into(const image::Rgb8& picture, std::span<float> out) const {
    // A picture already of the right size is read in place; otherwise resized owns the pixels that
    // square refers to.
    const bool sized = picture.width == resize && picture.height == resize;
    const image::Rgb8 resized = sized ? image::Rgb8{} : image::resize_catmull_rom(picture, resize, resize);
    const image::Rgb8& square = sized ? picture : resized;
    // Resize 256 and crop 224 leave a margin of 16 on each side; an odd difference puts the
    // smaller part at the top and left.
    const std::size_t offset = (resize - crop) / 2;
    const std::size_t plane = std::size_t{crop} * crop;
    for (std::size_t y = 0; y < crop; ++y) {
        const std::uint8_t* row = square.pixels.data() + ((y + offset) * resize + offset) * 3;
        for (std::size_t x = 0; x < crop; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                // With rescale 1/255, mean 0.5 and std 0.5, byte 255 gives (1 - 0.5) / 0.5 = 1 and
                // byte 0 gives -1.
                out[c * plane + y * crop + x] = (rescale * static_cast<float>(row[x * 3 + c]) - mean[c]) / std[c];
            }
        }
    }
}

std::vector<float> Prepare::pixels(const image::Rgb8& picture) const {
    std::vector<float> out(std::size_t{3} * crop * crop);
    pixels_into(picture, out);
    return out;
}

OrtImage::OrtImage(ort_text::Session session, Prepare prepare) : session_(std::move(session)), prepare_(prepare) {}

base::Result<OrtImage> OrtImage::load(const std::filesystem::path& model, const std::filesystem::path& preprocessor) {
    auto text = base::read_file(preprocessor, max_config_bytes);
    if (!text) return std::unexpected(std::move(text.error()).context("read " + preprocessor.string()));
    auto config = base::with_context(base::parse_json(*text), "parse " + preprocessor.string());
    if (!config) return base::failed(config);
    auto session = ort_text::session(model);
    if (!session) return base::failed(session);
    auto prepare = Prepare::from_config(*config);
    if (!prepare) return base::failed(prepare);
    return OrtImage(std::move(*session), *prepare);
}

// A lone output is taken whatever its name, unless that is empty. Among several, the order of the
// list prefers image_embeds to last_hidden_state.
base::Result<std::string> OrtImage::output_name() const {
    const auto& outputs = session_.output_names();
    if (outputs.size() == 1) {
        if (!outputs.front().empty()) return outputs.front();
    } else {
        for (const char* wanted : {"image_embeds", "last_hidden_state"}) {
            if (std::ranges::find(outputs, wanted) != outputs.end()) return std::string(wanted);
        }
    }
    return base::fail(ErrorKind::invalid_input, "no image output among " + ort_text::debug_list(outputs));
}

base::Result<ort_text::Vectors> OrtImage::embed(std::vector<image::Rgb8> pictures) const {
    if (pictures.empty()) return ort_text::Vectors{};
    const std::size_t each = std::size_t{3} * prepare_.crop * prepare_.crop;
    std::vector<float> batch(pictures.size() * each);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        // Must come before pixels_into, which bounds its reads by width and height alone.
        if (pictures[i].pixels.size() != pictures[i].byte_count()) {
            return base::fail(ErrorKind::invalid_input,
                              fmt::format("a {}x{} picture of {} bytes", pictures[i].width, pictures[i].height,
                                          pictures[i].pixels.size()));
        }
        prepare_.pixels_into(pictures[i], std::span<float>(batch).subspan(i * each, each));
        pictures[i] = {};  // one full picture less held while the rest are prepared
    }
    const auto side = static_cast<std::int64_t>(prepare_.crop);
    // The tensor made from this borrows batch, so batch must outlive the run. front() is valid
    // because ort_text::session refuses a model without inputs.
    const ort_text::Input input{.name = session_.input_names().front(),
                                .shape = {static_cast<std::int64_t>(pictures.size()), 3, side, side},
                                .data = std::span<const float>(batch)};
    auto output_name = this->output_name();
    if (!output_name) return base::failed(output_name);
    auto output = session_.run(std::span(&input, 1), *output_name);
    if (!output) return base::failed(output);
    // With no mask, a three-dimensional output gives the vector of its first token.
    auto vectors = ort_text::pool_rows(output->shape(), output->floats(), std::nullopt);
    if (!vectors) return base::failed(vectors);
    for (auto& vector : *vectors) ort_text::normalize(vector);
    return vectors;
}

}  // namespace korvex::vector::ort_image
