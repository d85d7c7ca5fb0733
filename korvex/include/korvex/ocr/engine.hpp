#pragma once
// One picture in, recognised lines out, and the name of the engine that read
// them. Two engines stand behind the facade: the recognition helper
// (glyph_scan_bin, tesseract inside, one process a picture) and the PP-OCR
// recogniser on ONNX Runtime. With both, both read every picture and one
// result is kept: PP-OCR's when it finds clearly more Chinese, Japanese or
// Korean than the helper, else the helper's. Results are never merged.
//
// The facade decodes nothing itself: PP-OCR is given pixels by the decoder it
// was made with, and the helper decodes in its own process. The content
// engine runs it inside its reader processes (extractor::recognition_reads).

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "korvex/image.hpp"
#include "korvex/ocr/helper.hpp"
#include "korvex/ocr/onnx.hpp"

namespace korvex::ocr::engine {

struct OcrLine {
    std::string text;
    std::optional<float> confidence;  // 0 to 1
    bool operator==(const OcrLine&) const = default;
};

// What ran, as stored with a file and shown in its provenance.
inline constexpr std::string_view helper_label = "tesseract";
inline constexpr std::string_view onnx_label = "pp-ocr-onnx";
inline constexpr std::string_view unavailable_label = "unavailable";
inline constexpr std::string_view auto_label = "auto (tesseract for latin \u00b7 pp-ocr-onnx for cjk)";

// The label for what is there: helper, PP-OCR, both or neither.
std::string_view backend_label_for(bool helper, bool onnx);

struct Attributed {
    std::vector<OcrLine> lines;  // in reading order
    std::string_view engine;     // helper_label or onnx_label
    bool operator==(const Attributed&) const = default;
};

// ---- the helper ----

// One picture may take this long; past it the helper's group is killed.
inline constexpr std::chrono::seconds helper_time_limit{120};

// The helper's lines: "confidence<TAB>text" gives a line with the confidence
// clamped to 0-1; any other non-blank line is all text, without one.
std::vector<OcrLine> parse_helper_output(std::string_view output);

// Where the helper is now, or nothing; asked again for every picture, so a
// helper installed or removed while the engine runs is noticed.
using FindHelper = std::function<std::optional<std::filesystem::path>()>;

// Runs the helper on one picture. Fails when it cannot start, overruns
// `limit`, prints more than a picture's text could be, or exits non-zero
// ("text recognition helper failed: " and its trimmed stderr).
base::Result<std::vector<OcrLine>> run_helper(const std::filesystem::path& helper, const std::filesystem::path& picture,
                                              std::chrono::milliseconds limit = helper_time_limit);

// The helper's non-blank lines of one picture, joined with "\n"; fails with
// "text recognition helper not found" when there is none.
base::Result<std::string> vision_text(const std::filesystem::path& picture,
                                      const FindHelper& find_helper = macos_vision_binary_path);

// ---- the choice ----

// Characters of the Han, kana and Hangul blocks in all the lines' texts.
std::size_t cjk_characters(const std::vector<OcrLine>& lines);

// Which result is kept; neither gives the "OCR unavailable: " error.
base::Result<Attributed> choose(std::optional<std::vector<OcrLine>> helper, std::optional<std::vector<OcrLine>> onnx);

// ---- the models ----

// KORVEX_OCR_MODELS_DIR, else the models this build ships.
std::filesystem::path models_folder();
// The model files not directly inside `folder`, each quoted.
std::vector<std::string> missing_model_files(const std::filesystem::path& folder);

// ---- the facade ----

class OcrEngine {
public:
    using DecodePicture = std::function<base::Result<image::Rgb8>(const std::filesystem::path&)>;

    explicit OcrEngine(DecodePicture decode, FindHelper find_helper = macos_vision_binary_path);

    // Loads PP-OCR from the folder once; a folder missing files or models that
    // fail to load leave the helper alone (logged, never an error). A second
    // call after either only logs.
    void load_models_from_dir(const std::filesystem::path& folder);
    // The same with KORVEX_OCR_MODELS_DIR, else the models this build ships.
    void load_models_from_repo();

    // Reads a picture on disk with both engines; either failing leaves the
    // other's result. The helper failing with nothing else read is the
    // call's error, and so is a picture PP-OCR's decoder refuses ("open image
    // for ONNX OCR: <path>") when the helper read nothing of it.
    base::Result<Attributed> ocr_image_path_attributed(const std::filesystem::path& picture);
    // Reads pixels already decoded: PP-OCR takes them as they are, the helper
    // a temporary PNG of them that is gone when the call returns.
    base::Result<Attributed> ocr_dynamic_image_attributed(const image::Rgb8& picture);

    std::string_view backend_label() const;
    bool is_configured() const;
    // PP-OCR is loaded or the helper is there now.
    bool is_runtime_available() const;

private:
    base::Result<Attributed> read_both(const std::filesystem::path& file,
                                       const std::function<base::Result<image::Rgb8>()>& pixels);

    DecodePicture decode_;
    FindHelper find_helper_;
    bool configured_ = false;  // guarded by onnx_mutex_
    mutable std::mutex onnx_mutex_;
    std::optional<onnx::PpOcrEngine> onnx_;
};

}  // namespace korvex::ocr::engine
