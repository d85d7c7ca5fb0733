/*
 * Reads text from pictures with two independent readers, an outside helper program and an
 * in-process PP-OCR model, and picks one reader's lines as the answer. Both public picture calls
 * end in read_both, which runs whichever readers are present, tolerates one failing when the other
 * succeeded, and leaves the decision to choose. The model and the configured flag are guarded by
 * onnx_mutex_. The helper is looked up anew on each call, so it can appear or vanish while the
 * program runs.
 */
#include "korvex/ocr/engine.hpp"

#include <png.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "korvex/ocr/helper.hpp"
#include "velk_text/chars.hpp"

namespace korvex::ocr::engine {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

constexpr std::string_view log_target = "korvex::ocr::engine";
// A picture's lines; a helper printing more than this is not reading text.
constexpr std::size_t max_helper_output = std::size_t{16} << 20;
constexpr std::string_view helper_missing =
    "text recognition helper not found (build glyph_scan_bin, or name one in KORVEX_GLYPH_SCAN_BINARY)";

// The whole text must be a number: "0.93" is accepted, "0.93x" is not, and "1.7" is held to 1. NaN
// is refused before the clamp, which would let it through.
std::optional<float> confidence_of(std::string_view text) {
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || std::isnan(value)) return std::nullopt;
    return std::clamp(value, 0.0f, 1.0f);
}

// Covers the main Chinese ideographs and Extension A, Japanese kana, and Korean syllables.
bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) ||
           (c >= 0xAC00 && c <= 0xD7AF);
}

std::string quoted(const fs::path& path) { return fmt::format("\"{}\"", path.string()); }

// PNG through libpng's simplified writer, which needs no longjmp handling.
base::Result<void> write_png(const fs::path& path, const image::Rgb8& picture) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = picture.width;
    png.height = picture.height;
    png.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that rows are packed without padding, so the pixels must hold
    // width * height * 3 bytes, 921600 for 640 by 480. A return of 0 means failure.
    if (png_image_write_to_file(&png, path.c_str(), 0, picture.pixels.data(), 0, nullptr) == 0) {
        std::string why = png.message;
        png_image_free(&png);
        return base::fail(ErrorKind::io, fmt::format("save temp OCR image to {}: {}", path.string(), why));
    }
    return {};
}

std::vector<OcrLine> lines_of(std::vector<onnx::RecognisedLine> recognised) {
    std::vector<OcrLine> lines;
    lines.reserve(recognised.size());
    for (auto& line : recognised) lines.push_back({std::move(line.text), line.confidence});
    return lines;
}

}  // namespace

// Names what is available, not which reader produced a given text.
std::string_view backend_label_for(bool helper, bool onnx) {
    if (helper && onnx) return auto_label;
    if (helper) return helper_label;
    if (onnx) return onnx_label;
    return unavailable_label;
}

// Each line is either a confidence, a tab and the text, or text alone. "0.93", tab, "Hello" gives
// Hello at 0.93; "Total", tab, "12" has no number in front, so the entire line is kept as text
// without a confidence. Blank lines are dropped.
std::vector<OcrLine> parse_helper_output(std::string_view output) {
    const std::string text = base::to_valid_utf8(output);
    std::vector<OcrLine> lines;
    for (std::size_t start = 0; start < text.size();) {
        // The last line may lack a newline: find then returns npos, which the minimum turns into
        // the text's size, and the next start passes the end and stops the loop.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = velk_text::trim_space(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        if (const auto tab = line.find('\t'); tab != std::string::npos) {
            const auto confidence = confidence_of(velk_text::trim_space(std::string_view(line).substr(0, tab)));
            std::string rest = velk_text::trim_space(std::string_view(line).substr(tab + 1));
            if (confidence && !rest.empty()) {
                lines.push_back({std::move(rest), confidence});
                continue;
            }
        }
        lines.push_back({line, std::nullopt});
    }
    return lines;
}

base::Result<std::vector<OcrLine>> run_helper(const fs::path& helper, const fs::path& picture,
                                              std::chrono::milliseconds limit) {
    auto ran = base::process::run(
        {.program = helper, .args = {picture.string()}, .time_limit = limit, .max_output_bytes = max_helper_output});
    if (!ran) {
        return std::unexpected(
            std::move(ran.error())
                .context(fmt::format("run text recognition helper {} for {}", helper.string(), picture.string())));
    }
    // Tested before success() so that a helper stopped for taking too long is reported as a
    // time-out and not as a bad picture.
    if (ran->timed_out) {
        return base::fail(ErrorKind::timeout, fmt::format("text recognition helper took longer than {} ms for {}",
                                                          limit.count(), picture.string()));
    }
    if (!ran->success()) {
        // The helper refuses a file it cannot read: the file's failing, not ours.
        return base::fail(ErrorKind::invalid_input, "text recognition helper failed: " +
                                                        velk_text::trim_space(base::to_valid_utf8(ran->stderr_data)));
    }
    return parse_helper_output(ran->stdout_data);
}

// Uses the helper alone and never the model. A picture without text gives an empty string and
// counts as success, and the joined lines carry no final newline.
base::Result<std::string> vision_text(const fs::path& picture, const FindHelper& find_helper) {
    const auto helper = find_helper();
    if (!helper) return base::fail(ErrorKind::unavailable, std::string(helper_missing));
    auto lines = run_helper(*helper, picture);
    if (!lines) return base::failed(lines);
    std::string text;
    bool first = true;
    for (const auto& line : *lines) {
        if (velk_text::trim_space(line.text).empty()) continue;
        if (!first) text += '\n';
        text += line.text;
        first = false;
    }
    return text;
}

// Counts characters, not bytes: next_char moves the position on by one whole character at a time.
std::size_t cjk_characters(const std::vector<OcrLine>& lines) {
    std::size_t count = 0;
    for (const auto& line : lines) {
        for (std::size_t at = 0; at < line.text.size();) count += is_cjk(velk_text::next_char(line.text, at));
    }
    return count;
}

// An absent list means that reader gave no result; a present but empty one means it ran and saw no
// text. Two empty lists therefore yield an empty answer under the helper's label, not an error.
base::Result<Attributed> choose(std::optional<std::vector<OcrLine>> helper, std::optional<std::vector<OcrLine>> onnx) {
    if (!helper && !onnx) {
        return base::fail(ErrorKind::unavailable,
                          "OCR unavailable: no PP-OCR ONNX engine loaded and no text recognition helper found. "
                          "Build glyph_scan_bin (the build makes it), or put the PP-OCR model files in a folder and "
                          "name it in KORVEX_OCR_MODELS_DIR.");
    }
    if (!helper) return Attributed{std::move(*onnx), onnx_label};
    if (!onnx) return Attributed{std::move(*helper), helper_label};
    if (helper->empty() && !onnx->empty()) return Attributed{std::move(*onnx), onnx_label};
    if (onnx->empty()) return Attributed{std::move(*helper), helper_label};
    const std::size_t p = cjk_characters(*onnx);
    const std::size_t v = cjk_characters(*helper);
    // The helper wins by default. The model needs more than three CJK characters and more than
    // twice the helper's count: 10 against 4 picks the model, 10 against 5 stays with the helper,
    // and 3 against 0 does too.
    if (p > 3 && p > 2 * v) return Attributed{std::move(*onnx), onnx_label};
    return Attributed{std::move(*helper), helper_label};
}

// ---- the models ----

fs::path models_folder() {
    const char* chosen = std::getenv("KORVEX_OCR_MODELS_DIR");
    // A variable that is set but empty counts as unset, so the shipped folder is used.
    return chosen && *chosen ? fs::path(chosen) : fs::path(KORVEX_OCR_MODELS_SHIPPED);
}

std::vector<std::string> missing_model_files(const fs::path& folder) {
    std::vector<std::string> missing;
    for (const std::string_view name : {onnx::det_file, onnx::rec_file, onnx::cls_file, onnx::dict_file}) {
        std::error_code error;
        // The overload with an error code does not throw; a folder that cannot be examined simply
        // makes its files count as missing.
        if (!fs::exists(folder / name, error)) missing.push_back(fmt::format("\"{}\"", name));
    }
    return missing;
}

// ---- the facade ----

OcrEngine::OcrEngine(DecodePicture decode, FindHelper find_helper)
    : decode_(std::move(decode)), find_helper_(std::move(find_helper)) {}

// Settles the setup once. The lock is held through the whole load, so a second caller waits and
// then finds the work done.
void OcrEngine::load_models_from_dir(const fs::path& folder) {
    const std::lock_guard lock(onnx_mutex_);
    if (configured_) {
        base::log::info(log_target, "OCR backend already configured; skipping re-init from {}", quoted(folder));
        return;
    }
    configured_ = true;
    const std::vector<std::string> missing = missing_model_files(folder);
    if (missing.empty()) {
        auto loaded = onnx::PpOcrEngine::load(folder);
        if (loaded) {
            onnx_.emplace(std::move(*loaded));
            base::log::info(log_target, "PP-OCR ONNX engine loaded from {} — cross-platform OCR active",
                            quoted(folder));
        } else {
            // A failed load is not returned to the caller, since the helper may still do the
            // reading.
            base::log::warn(log_target, "PP-OCR ONNX load failed from {}: {} — falling back to the helper",
                            quoted(folder), loaded.error().message);
        }
    } else {
        base::log::info(log_target, "PP-OCR ONNX model files missing in {}: [{}] — ONNX OCR unavailable",
                        quoted(folder), fmt::join(missing, ", "));
    }
    // With a helper present the engine stays configured even if the models failed, so later calls
    // will not try the models again.
    if (const auto helper = find_helper_()) {
        base::log::info(log_target, "Using the tesseract OCR backend ({})", helper->string());
    } else if (!onnx_) {
        base::log::warn(log_target,
                        "No OCR backend available: ONNX models not found in {} and the text recognition helper "
                        "unavailable. PDF scanned pages will not be readable.",
                        quoted(folder));
        // Nothing was found, so the flag is taken back and a later call may try once more, for
        // example after models have been put in place.
        configured_ = false;
    }
}

void OcrEngine::load_models_from_repo() {
    // The lock is released between this check and the load, so another thread may get in first.
    // That does no harm, because load_models_from_dir checks again under its own lock.
    if (is_configured()) {
        base::log::info(log_target, "OCR backend already configured; skipping repo init");
        return;
    }
    load_models_from_dir(models_folder());
}

// The pixels come from a callback so that a picture is decoded only when a model is loaded to use
// them.
base::Result<Attributed> OcrEngine::read_both(const fs::path& file,
                                              const std::function<base::Result<image::Rgb8>()>& pixels) {
    std::optional<std::vector<OcrLine>> helper;
    std::optional<base::Error> helper_failure;
    if (const auto program = find_helper_()) {
        // Runs before the lock is taken, so a slow helper does not hold up other threads that need
        // the model.
        auto read = run_helper(*program, file);
        if (read) {
            helper = std::move(*read);
        } else {
            helper_failure = std::move(read.error());
        }
    }
    std::optional<std::vector<OcrLine>> onnx;
    {
        // Held through decoding and recognition, so the model handles one picture at a time and
        // cannot be replaced meanwhile.
        const std::lock_guard lock(onnx_mutex_);
        if (onnx_) {
            auto picture = pixels();
            if (!picture) {
                auto refused =
                    std::move(picture.error()).context(fmt::format("open image for ONNX OCR: {}", file.string()));
                // What the helper read of a picture our decoder refuses still counts.
                if (!helper) return std::unexpected(std::move(refused));
                base::log::warn(log_target, "{}; the helper's lines kept", refused.message);
            } else if (auto read = onnx_->run_lines(*picture)) {
                onnx = lines_of(std::move(*read));
            } else {
                // A model failure is only logged; onnx stays absent and the helper's lines, if
                // there are any, become the answer.
                base::log::warn(log_target, "PP-OCR failed for {} ({})", file.string(), read.error().message);
            }
        }
    }
    if (helper_failure) {
        // With nothing else read, the helper's own reason is the answer.
        if (!onnx) return std::unexpected(std::move(*helper_failure));
        base::log::warn(log_target, "tesseract failed for {} ({}); using PP-OCR only", file.string(),
                        helper_failure->message);
    }
    return choose(std::move(helper), std::move(onnx));
}

base::Result<Attributed> OcrEngine::ocr_image_path_attributed(const fs::path& picture) {
    return read_both(picture, [&] { return decode_(picture); });
}

base::Result<Attributed> OcrEngine::ocr_dynamic_image_attributed(const image::Rgb8& picture) {
    // Hands the model the original pixels, so it need not decode the PNG written for the helper.
    const auto pixels = [&]() -> base::Result<image::Rgb8> { return picture; };
    // Only the helper reads a file; PP-OCR alone needs none.
    if (!find_helper_()) return read_both("korvex-ocr-in-memory.png", pixels);
    // The folder object stays in scope until read_both has returned, because the helper is given
    // the path of a file inside it.
    auto folder = base::PrivateTempDir::create();
    if (!folder) return std::unexpected(std::move(folder.error()).context("create temp image for OCR"));
    const fs::path file = folder->path() / ("korvex-ocr-" + base::uuid_v4_simple().substr(0, 6) + ".png");
    if (auto written = write_png(file, picture); !written) return base::failed(written);
    return read_both(file, pixels);
}

std::string_view OcrEngine::backend_label() const {
    const std::lock_guard lock(onnx_mutex_);
    return backend_label_for(find_helper_().has_value(), onnx_.has_value());
}

// Reports whether a load found some reader, which differs from is_runtime_available: a helper can
// be usable before any load was attempted.
bool OcrEngine::is_configured() const {
    const std::lock_guard lock(onnx_mutex_);
    return configured_;
}

bool OcrEngine::is_runtime_available() const {
    const std::lock_guard lock(onnx_mutex_);
    // With a model loaded the helper search is skipped.
    return onnx_.has_value() || find_helper_().has_value();
}

}  // namespace korvex::ocr::engine
