#pragma once
// The helper's text recognition mode: the lines of text in one picture, read
// by tesseract 5 (Chinese and English together), written only once the whole
// picture is done so a failure leaves standard output empty. The picture is
// decoded by korvex's own decoder (every format the catalogue knows, HEIC
// included, under its pixel cap) and handed over as pixels, never by name.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace glyph_scan {

// Tesseract's names for "zh-Hans" then "en-US".
inline constexpr std::string_view recognition_languages = "chi_sim+eng";
// Lines shorter than this share of the picture's height are dropped as noise.
inline constexpr double minimum_text_height = 0.015;

struct RecognisedLine {
    float confidence = 0;  // 0 to 1
    std::string text;      // trimmed, inner white space as recognised
    bool operator==(const RecognisedLine&) const = default;
};

// "unable to read image at <path>" when the file is missing or no picture we
// decode; the recogniser's own failure text otherwise.
std::expected<std::vector<RecognisedLine>, std::string> recognise_file(const std::string& path);

// Recognises the picture at `path`, then writes each line to stdout as
// "<confidence>\t<text>\n" (the confidence as the shortest text that reads back
// as the same float, always with a point: "1.0", "0.5"), or the error to stderr;
// answers the exit status.
int run_recognise_mode(const std::string& path);

}  // namespace glyph_scan
