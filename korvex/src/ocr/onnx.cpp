#include "korvex/ocr/onnx.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include <fmt/core.h>
#include <onnxruntime_cxx_api.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "korvex/ort_env.hpp"

namespace korvex::ocr::onnx {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

constexpr float longest_detection_side = 960.0f;
constexpr std::uint32_t detection_multiple = 32;
constexpr std::array<float, 3> detection_mean = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> detection_deviation = {0.229f, 0.224f, 0.225f};
constexpr float text_threshold = 0.3f;
constexpr float unclip_ratio = 1.5f;
constexpr float smallest_box_area = 200.0f;
constexpr std::uint32_t line_height = 48;
constexpr std::uint32_t direction_width = 192;
constexpr std::array<float, 3> line_mean = {0.5f, 0.5f, 0.5f};
constexpr std::array<float, 3> line_deviation = {0.5f, 0.5f, 0.5f};
constexpr float upside_down_threshold = 0.9f;

// PP-OCR dictionaries are tens of kilobytes; this only bounds a wrong file.
constexpr std::size_t max_dictionary_bytes = 16u << 20;

base::Error error_of(const Ort::Exception& e) {
    switch (e.GetOrtErrorCode()) {
        case ORT_NO_SUCHFILE: return {ErrorKind::not_found, e.what()};
        case ORT_INVALID_ARGUMENT:
        case ORT_INVALID_PROTOBUF:
        case ORT_INVALID_GRAPH:
        case ORT_NO_MODEL: return {ErrorKind::invalid_input, e.what()};
        default: return {ErrorKind::internal, e.what()};
    }
}

// Runs one step that may throw (the runtime's C++ API does), giving every
// failure of it, thrown or answered, the step's context.
template <class Step>
auto guarded(std::string_view context, Step&& step) -> decltype(step()) {
    try {
        return base::with_context(step(), context);
    } catch (const Ort::Exception& e) {
        return std::unexpected(error_of(e).context(context));
    } catch (const std::exception& e) {
        return std::unexpected(base::Error{ErrorKind::internal, e.what()}.context(context));
    }
}

// A model's session with the names of its first input and first output.
struct Model {
    std::string short_name;  // "det", "cls" or "rec", as contexts name the model
    // Run is not const in the C++ API, though a session may be run from any thread.
    mutable Ort::Session session{nullptr};
    std::string input;
    std::optional<std::string> output;  // none when the model declares no output
};

base::Result<Ort::SessionOptions> session_options() {
    Ort::SessionOptions options;
    if (ort_env::has_global_thread_pools()) options.DisablePerSessionThreads();
    // A session's idle threads would spin for work on a core each after
    // every run, loading the model included: a start that reads nothing paid
    // seconds of CPU for it.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    // Pages and lines come in every size, so no buffers are planned per
    // shape. The arena stays: one run's tensors reuse its chunks instead of
    // scattering over the allocator's per-thread heaps (a page's detection
    // peaks about a third lower), and every run gives the arena back (below).
    options.DisableMemPattern();
    return options;
}

base::Result<Model> load_model(std::string_view short_name, const fs::path& file) {
    auto options = guarded(fmt::format("{} session options", short_name), session_options);
    if (!options) return base::failed(options);
    return guarded(fmt::format("load {} model", short_name), [&]() -> base::Result<Model> {
        auto env = ort_env::get();
        if (!env) return base::failed(env);
        // The environment is the process's and never released, so the session
        // is made through the C API rather than from an owning Ort::Env.
        OrtSession* raw = nullptr;
        Ort::ThrowOnError(Ort::GetApi().CreateSession(*env, file.c_str(), *options, &raw));
        Model model{std::string(short_name), Ort::Session(raw), {}, std::nullopt};
        if (model.session.GetInputCount() == 0) {
            return base::fail(ErrorKind::invalid_input, file.string() + " declares no input");
        }
        Ort::AllocatorWithDefaultOptions allocator;
        model.input = model.session.GetInputNameAllocated(0, allocator).get();
        if (model.session.GetOutputCount() > 0) model.output = model.session.GetOutputNameAllocated(0, allocator).get();
        return model;
    });
}

// The last dimension the model declares for its first output; none when it
// has no output or leaves that dimension open.
base::Result<std::optional<std::int64_t>> declared_classes(const Model& model) {
    if (!model.output) return std::nullopt;
    return guarded("load rec model", [&]() -> base::Result<std::optional<std::int64_t>> {
        const auto shape = model.session.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        if (shape.empty() || shape.back() < 0) return std::nullopt;
        return shape.back();
    });
}

base::Result<void> check_classes(std::int64_t classes, std::size_t characters) {
    if (classes >= 0 && static_cast<std::uint64_t>(classes) == characters + 1) return {};
    return base::fail(ErrorKind::invalid_input,
                      fmt::format("the rec model scores {} classes, but the character list needs {} ({} entries and "
                                  "the blank)",
                                  classes, characters + 1, characters));
}

base::Result<std::vector<std::string>> read_character_list(const fs::path& file) {
    const std::string context = "read character dictionary " + file.string();
    auto text = base::read_file(file, max_dictionary_bytes);
    if (!text) return std::unexpected(std::move(text.error()).context(context));
    if (!base::is_valid_utf8(*text)) return base::fail(ErrorKind::invalid_input, context + ": not UTF-8 text");
    return character_list(*text);
}

// A run that frees the arena's unused chunks as it ends, so the largest page
// met is not held until the next.
Ort::RunOptions run_options() {
    Ort::RunOptions options;
    options.AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
    return options;
}

// One output as the runtime made it, read as 32-bit floats.
struct Output {
    Ort::Value value{nullptr};
    std::vector<std::int64_t> shape;
    std::span<const float> floats;
};

base::Result<Output> run(const Model& model, std::vector<float>& planes, std::uint32_t width, std::uint32_t height) {
    const std::array<std::int64_t, 4> shape = {1, 3, height, width};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    auto input = guarded(fmt::format("{} input tensor", model.short_name), [&]() -> base::Result<Ort::Value> {
        return Ort::Value::CreateTensor<float>(memory, planes.data(), planes.size(), shape.data(), shape.size());
    });
    if (!input) return base::failed(input);
    auto ran = guarded(fmt::format("{} session.run", model.short_name), [&]() -> base::Result<Ort::Value> {
        if (!model.output) return base::fail(ErrorKind::invalid_input, "the model declares no output");
        const char* input_name = model.input.c_str();
        const char* output_name = model.output->c_str();
        auto outputs = model.session.Run(run_options(), &input_name, &*input, 1, &output_name, 1);
        if (outputs.empty()) return base::fail(ErrorKind::internal, "the run gave no output");
        return std::move(outputs.front());
    });
    if (!ran) return base::failed(ran);
    return guarded(fmt::format("{} extract tensor", model.short_name), [&]() -> base::Result<Output> {
        if (!ran->IsTensor()) return base::fail(ErrorKind::invalid_input, "the output is not a tensor");
        const auto info = ran->GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            return base::fail(ErrorKind::invalid_input, "the output does not hold 32-bit floats");
        }
        Output output{std::move(*ran), info.GetShape(), {}};
        const std::size_t count = info.GetElementCount();
        if (count > 0) output.floats = {output.value.GetTensorData<float>(), count};
        return output;
    });
}

bool is_white_space_only(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

image::Rgb8 crop(const image::Rgb8& picture, const Rect& rect) {
    image::Rgb8 out{rect.width, rect.height, std::vector<std::uint8_t>(std::size_t{rect.width} * rect.height * 3)};
    const std::size_t row_bytes = std::size_t{rect.width} * 3;
    for (std::uint32_t y = 0; y < rect.height; ++y) {
        const std::size_t from = ((std::size_t{rect.y} + y) * picture.width + rect.x) * 3;
        std::memcpy(&out.pixels[y * row_bytes], &picture.pixels[from], row_bytes);
    }
    return out;
}

image::Rgb8 at_line_height(const image::Rgb8& cut) {
    const auto width =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{cut.width} * line_height / cut.height));
    return image::resize_triangle(cut, width, line_height);
}

// Halves away from zero; negatives (and NaN) to 0.
std::uint32_t whole_pixels(float value) {
    if (!(value > 0.0f)) return 0;
    const float rounded = std::round(value);
    if (rounded >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

}  // namespace

std::vector<float> rgb_to_chw_f32(const image::Rgb8& picture, const std::array<float, 3>& mean,
                                  const std::array<float, 3>& deviation) {
    const std::size_t plane = std::size_t{picture.width} * picture.height;
    std::vector<float> out(plane * 3);
    for (std::size_t i = 0; i < plane && i * 3 + 2 < picture.pixels.size(); ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            out[c * plane + i] = (static_cast<float>(picture.pixels[i * 3 + c]) / 255.0f - mean[c]) / deviation[c];
        }
    }
    return out;
}

Size detection_size(Size picture) {
    const auto longest = static_cast<float>(std::max(picture.width, picture.height));
    // An empty picture's ratio is infinite, which the cap turns into 1.
    const float ratio = std::min(longest_detection_side / longest, 1.0f);
    const auto side = [ratio](std::uint32_t length) {
        const float multiples = std::round(static_cast<float>(length) * ratio / static_cast<float>(detection_multiple));
        return std::max(detection_multiple, detection_multiple * static_cast<std::uint32_t>(multiples));
    };
    return {side(picture.width), side(picture.height)};
}

std::vector<Box> boxes_from_mask(std::span<const float> mask, Size mask_size, Size picture) {
    const std::uint32_t width = mask_size.width;
    const std::uint32_t height = mask_size.height;
    const float sx = static_cast<float>(picture.width) / static_cast<float>(width);
    const float sy = static_cast<float>(picture.height) / static_cast<float>(height);
    const auto right_edge = static_cast<float>(picture.width) - 1.0f;
    const auto bottom_edge = static_cast<float>(picture.height) - 1.0f;

    // One byte a pixel: text not yet met, or anything else (no text, or
    // already pushed). Missing scores stay "anything else".
    enum : std::uint8_t { other = 0, unvisited_text = 1 };
    std::vector<std::uint8_t> pixels(std::size_t{width} * height, other);
    const std::size_t scored = std::min(pixels.size(), mask.size());
    for (std::size_t i = 0; i < scored; ++i) pixels[i] = mask[i] > text_threshold ? unvisited_text : other;

    struct Point {
        std::uint32_t x;
        std::uint32_t y;
    };
    std::vector<Box> boxes;
    std::vector<Point> stack;
    for (std::uint32_t first_y = 0; first_y < height; ++first_y) {
        for (std::uint32_t first_x = 0; first_x < width; ++first_x) {
            std::uint8_t& first = pixels[std::size_t{first_y} * width + first_x];
            if (first != unvisited_text) continue;
            first = other;
            stack.push_back({first_x, first_y});
            std::uint32_t min_x = first_x, max_x = first_x, min_y = first_y, max_y = first_y;
            while (!stack.empty()) {
                const Point at = stack.back();
                stack.pop_back();
                min_x = std::min(min_x, at.x);
                max_x = std::max(max_x, at.x);
                min_y = std::min(min_y, at.y);
                max_y = std::max(max_y, at.y);
                const auto visit = [&](std::uint32_t x, std::uint32_t y) {
                    std::uint8_t& pixel = pixels[std::size_t{y} * width + x];
                    if (pixel != unvisited_text) return;
                    pixel = other;  // marked when pushed, so no pixel is pushed twice
                    stack.push_back({x, y});
                };
                if (at.x > 0) visit(at.x - 1, at.y);
                if (at.x + 1 < width) visit(at.x + 1, at.y);
                if (at.y > 0) visit(at.x, at.y - 1);
                if (at.y + 1 < height) visit(at.x, at.y + 1);
            }
            const auto bw = static_cast<float>(max_x - min_x + 1);
            const auto bh = static_cast<float>(max_y - min_y + 1);
            const float d = bw * bh * unclip_ratio / (2.0f * (bw + bh));
            const Box box{
                .left = std::max((static_cast<float>(min_x) - d) * sx, 0.0f),
                .top = std::max((static_cast<float>(min_y) - d) * sy, 0.0f),
                .right = std::min((static_cast<float>(max_x + 1) + d) * sx, right_edge),
                .bottom = std::min((static_cast<float>(max_y + 1) + d) * sy, bottom_edge),
            };
            if ((box.right - box.left) * (box.bottom - box.top) >= smallest_box_area) boxes.push_back(box);
        }
    }
    return boxes;
}

Rect cut_out(const Box& box, Size picture) {
    if (picture.width == 0 || picture.height == 0) return {0, 0, 0, 0};
    const std::uint32_t x = std::min(whole_pixels(box.left), picture.width - 1);
    const std::uint32_t y = std::min(whole_pixels(box.top), picture.height - 1);
    return {x, y, std::min(whole_pixels(box.right - box.left), picture.width - x),
            std::min(whole_pixels(box.bottom - box.top), picture.height - y)};
}

bool is_upside_down(std::span<const float> direction_scores) {
    return direction_scores.size() > 1 && direction_scores[1] > upside_down_threshold;
}

RecognisedLine ctc_decode(std::span<const float> scores, std::size_t steps, std::size_t classes,
                          const std::vector<std::string>& characters) {
    RecognisedLine line{.text = {}, .confidence = 0.0f};
    if (classes == 0) return line;
    steps = std::min(steps, scores.size() / classes);
    std::size_t previous = 0;
    float sum = 0.0f;
    std::size_t emitted = 0;
    for (std::size_t t = 0; t < steps; ++t) {
        const auto step = scores.subspan(t * classes, classes);
        std::size_t best = 0;
        float best_score = -std::numeric_limits<float>::infinity();
        for (std::size_t k = 0; k < classes; ++k) {
            if (step[k] >= best_score) {
                best = k;
                best_score = step[k];
            }
        }
        if (best == previous) continue;
        previous = best;
        if (best == 0 || best - 1 >= characters.size()) continue;
        line.text += characters[best - 1];
        sum += best_score;
        ++emitted;
    }
    if (emitted > 0) line.confidence = std::clamp(sum / static_cast<float>(emitted), 0.0f, 1.0f);
    return line;
}

std::vector<std::string> character_list(std::string_view dictionary_text) {
    std::vector<std::string> characters;
    while (!dictionary_text.empty()) {
        const std::size_t end = dictionary_text.find('\n');
        std::string_view line = dictionary_text.substr(0, end);
        if (end == std::string_view::npos) {
            characters.emplace_back(line);
            break;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        characters.emplace_back(line);
        dictionary_text.remove_prefix(end + 1);
    }
    characters.emplace_back(" ");
    return characters;
}

// ---- PpOcrEngine ----

struct PpOcrEngine::Sessions {
    Model det;
    Model cls;
    Model rec;
    std::vector<std::string> characters;

    base::Result<std::vector<Box>> detect(const image::Rgb8& picture) const;
    base::Result<bool> upside_down(const image::Rgb8& line) const;
    base::Result<RecognisedLine> recognise(const image::Rgb8& line) const;
};

base::Result<std::vector<Box>> PpOcrEngine::Sessions::detect(const image::Rgb8& picture) const {
    const Size size{picture.width, picture.height};
    const Size input = detection_size(size);
    std::vector<float> planes = input == size
                                    ? rgb_to_chw_f32(picture, detection_mean, detection_deviation)
                                    : rgb_to_chw_f32(image::resize_triangle(picture, input.width, input.height),
                                                     detection_mean, detection_deviation);
    auto scores = run(det, planes, input.width, input.height);
    if (!scores) return base::failed(scores);
    return boxes_from_mask(scores->floats, input, size);
}

base::Result<bool> PpOcrEngine::Sessions::upside_down(const image::Rgb8& line) const {
    std::vector<float> planes =
        rgb_to_chw_f32(image::resize_triangle(line, direction_width, line_height), line_mean, line_deviation);
    auto scores = run(cls, planes, direction_width, line_height);
    if (!scores) return base::failed(scores);
    return is_upside_down(scores->floats);
}

base::Result<RecognisedLine> PpOcrEngine::Sessions::recognise(const image::Rgb8& line) const {
    // One line at a time at its own width: no padding to change its scores.
    std::vector<float> planes = rgb_to_chw_f32(line, line_mean, line_deviation);
    auto scores = run(rec, planes, line.width, line.height);
    if (!scores) return base::failed(scores);
    if (scores->shape.size() < 3) return RecognisedLine{.text = {}, .confidence = 0.0f};
    const std::int64_t steps = scores->shape[1];
    const std::int64_t classes = scores->shape[2];
    // Caught at load unless the model leaves its class count open.
    if (auto checked = check_classes(classes, characters.size()); !checked) {
        return std::unexpected(std::move(checked.error()).context("rec decode"));
    }
    return ctc_decode(scores->floats, static_cast<std::size_t>(std::max<std::int64_t>(steps, 0)),
                      static_cast<std::size_t>(classes), characters);
}

PpOcrEngine::PpOcrEngine(std::unique_ptr<Sessions> sessions) : sessions_(std::move(sessions)) {}
PpOcrEngine::PpOcrEngine(PpOcrEngine&&) noexcept = default;
PpOcrEngine& PpOcrEngine::operator=(PpOcrEngine&&) noexcept = default;
PpOcrEngine::~PpOcrEngine() = default;

base::Result<PpOcrEngine> PpOcrEngine::load(const fs::path& folder) {
    auto det = load_model("det", folder / det_file);
    if (!det) return base::failed(det);
    auto cls = load_model("cls", folder / cls_file);
    if (!cls) return base::failed(cls);
    auto rec = load_model("rec", folder / rec_file);
    if (!rec) return base::failed(rec);
    auto characters = read_character_list(folder / dict_file);
    if (!characters) return base::failed(characters);
    auto classes = declared_classes(*rec);
    if (!classes) return base::failed(classes);
    if (*classes) {
        if (auto checked = check_classes(**classes, characters->size()); !checked) {
            return std::unexpected(std::move(checked.error()).context("load rec model"));
        }
    }
    return PpOcrEngine(std::make_unique<Sessions>(
        Sessions{std::move(*det), std::move(*cls), std::move(*rec), std::move(*characters)}));
}

base::Result<std::vector<RecognisedLine>> PpOcrEngine::run_lines(const image::Rgb8& picture) const {
    if (picture.pixels.size() != picture.byte_count()) {
        return base::fail(ErrorKind::invalid_input, fmt::format("a {}x{} picture of {} bytes", picture.width,
                                                                picture.height, picture.pixels.size()));
    }
    if (picture.width == 0 || picture.height == 0) return std::vector<RecognisedLine>{};
    auto boxes = sessions_->detect(picture);
    if (!boxes) return base::failed(boxes);
    std::vector<RecognisedLine> lines;
    for (const Box& box : *boxes) {
        const Rect rect = cut_out(box, {picture.width, picture.height});
        if (rect.width == 0 || rect.height == 0) continue;
        image::Rgb8 line = at_line_height(crop(picture, rect));
        auto turned = sessions_->upside_down(line);
        if (!turned) return base::failed(turned);
        // Turning keeps the line 48 high, as recognition takes it.
        if (*turned) line = image::turn_180(line);
        auto read = sessions_->recognise(line);
        if (!read) return base::failed(read);
        if (!is_white_space_only(read->text)) lines.push_back(std::move(*read));
    }
    return lines;
}

}  // namespace korvex::ocr::onnx
