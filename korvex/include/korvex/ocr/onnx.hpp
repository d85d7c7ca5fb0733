#pragma once
// The PP-OCR recogniser on ONNX Runtime: a text detector marks where text is,
// a direction classifier says whether a cut-out line is upside down, and a
// line recogniser's per-step class scores are decoded into characters (CTC).
// The models are PaddleOCR's PP-OCRv4 mobile detector and recogniser with the
// v2.0 direction classifier, and the recogniser's character list. Inputs and
// outputs are taken by position: each model's first input and first output.
//
// Nothing here decodes a file: pictures arrive as pixels.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "korvex/image.hpp"

namespace korvex::ocr::onnx {

// The four files of a model folder, all directly inside it.
inline constexpr std::string_view det_file = "ch_PP-OCRv4_det_infer.onnx";
inline constexpr std::string_view cls_file = "ch_ppocr_mobile_v2.0_cls_infer.onnx";
inline constexpr std::string_view rec_file = "ch_PP-OCRv4_rec_infer.onnx";
inline constexpr std::string_view dict_file = "ppocr_keys_v1.txt";

struct RecognisedLine {
    std::string text;  // as decoded, untrimmed
    float confidence;  // 0 to 1
    bool operator==(const RecognisedLine&) const = default;
};

// The planes of a picture for a model: red, green, blue, each row-major, each
// value (channel / 255 - mean[c]) / deviation[c].
std::vector<float> rgb_to_chw_f32(const image::Rgb8& picture, const std::array<float, 3>& mean,
                                  const std::array<float, 3>& deviation);

// ---- the steps, apart so that each is tested on its own ----

struct Size {
    std::uint32_t width;
    std::uint32_t height;
    bool operator==(const Size&) const = default;
};

// The detector's input for a picture: shrunk to 960 on its longest side (never
// enlarged), each side rounded to a multiple of 32, at least 32.
Size detection_size(Size picture);

// A kept box in picture pixels, widened by the unclip ratio.
struct Box {
    float left;
    float top;
    float right;
    float bottom;
    bool operator==(const Box&) const = default;
};

// The boxes of a detector's score map over `mask` (width x height scores, row
// by row; missing values are no text): regions of four-connected pixels
// scoring above 0.3, in the order their first pixel is met row by row, each
// widened and scaled to `picture`, kept when they cover at least 200 pixels.
std::vector<Box> boxes_from_mask(std::span<const float> mask, Size mask_size, Size picture);

// A rectangle of whole pixels.
struct Rect {
    std::uint32_t x;
    std::uint32_t y;
    std::uint32_t width;
    std::uint32_t height;
    bool operator==(const Rect&) const = default;
};

// The pixels of `picture` a box cuts out: its left, top, width and height
// rounded (halves away from zero, negatives to 0), the corner kept inside the
// picture and the sides cut at its edges. A side of 0 means nothing to read.
Rect cut_out(const Box& box, Size picture);

// Whether the direction classifier's scores say a line is upside down: the
// second score (the turned class) above 0.9.
bool is_upside_down(std::span<const float> direction_scores);

// The CTC reading of one line's scores, steps x classes: class 0 is the blank,
// class k is entry k - 1 of `characters`; repeats collapse. The confidence is
// the mean of the emitted steps' scores, limited to 0 to 1, and 0 when none
// were. A step takes the last of its equal highest classes; a class past the
// list emits nothing.
RecognisedLine ctc_decode(std::span<const float> scores, std::size_t steps, std::size_t classes,
                          const std::vector<std::string>& characters);

// The recogniser's character list: the dictionary's lines (a carriage return
// before a line feed dropped, nothing trimmed, empty lines kept), then " ".
std::vector<std::string> character_list(std::string_view dictionary_text);

class PpOcrEngine {
public:
    // Loads the three models and the character list from `folder`. Fails,
    // naming the model ("det", "cls", "rec") or the dictionary's path, when a
    // file cannot be loaded, and when the recogniser's class count is not the
    // character list's length plus the blank.
    static base::Result<PpOcrEngine> load(const std::filesystem::path& folder);

    PpOcrEngine(PpOcrEngine&&) noexcept;
    PpOcrEngine& operator=(PpOcrEngine&&) noexcept;
    ~PpOcrEngine();

    // The lines of one picture in box order; lines that decode to white space
    // are dropped. A runtime failure fails the whole call, with the model's
    // short name and the step in its context; so does a class count the
    // recogniser left open at load and that turns out wrong. Calls must not
    // overlap.
    base::Result<std::vector<RecognisedLine>> run_lines(const image::Rgb8& picture) const;

private:
    struct Sessions;
    explicit PpOcrEngine(std::unique_ptr<Sessions> sessions);
    std::unique_ptr<Sessions> sessions_;
};

}  // namespace korvex::ocr::onnx
