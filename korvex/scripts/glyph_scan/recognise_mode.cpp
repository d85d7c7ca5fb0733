#include "recognise_mode.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

#include "base/fs.hpp"
#include "korvex/extractor/picture.hpp"

namespace glyph_scan {

namespace {

// Past the pixel cap no picture is decoded anyway; this only keeps a huge
// file that is no picture from being read whole.
constexpr std::size_t max_file_bytes = std::size_t{1} << 30;

std::string unreadable(const std::string& path) { return "unable to read image at " + path; }

std::expected<korvex::image::Rgb8, std::string> load_picture(const std::string& path) {
    auto bytes = base::read_file(path, max_file_bytes);
    if (!bytes) return std::unexpected(unreadable(path));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    auto picture = korvex::extractor::picture::decode(std::span(data, bytes->size()));
    // The caller shows one reason for every picture it cannot use, so the
    // decoder's own detail is dropped here.
    if (!picture) return std::unexpected(unreadable(path));
    return std::move(picture).value();
}

std::string load_failure(tesseract::TessBaseAPI& api) {
    std::string text = "tesseract could not load the languages " + std::string(recognition_languages);
    if (const char* folder = api.GetDatapath(); folder && *folder) text += " from " + std::string(folder);
    return text;
}

// White space and line breaks are cut from both ends only.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blank = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

std::string format_line(const RecognisedLine& line) {
    char digits[32];
    // Fixed notation with no precision is the shortest text that reads back
    // as the same float; a whole number still gets its ".0".
    const auto end = std::to_chars(digits, digits + sizeof digits, line.confidence, std::chars_format::fixed).ptr;
    std::string out(digits, end);
    if (out.find('.') == std::string::npos) out += ".0";
    out += '\t';
    out += line.text;
    out += '\n';
    return out;
}

}  // namespace

std::expected<std::vector<RecognisedLine>, std::string> recognise_file(const std::string& path) {
    auto picture = load_picture(path);
    if (!picture) return std::unexpected(std::move(picture.error()));

    tesseract::TessBaseAPI api;
    // Tesseract talks on stderr (resolution guesses, loading trouble); our
    // stderr carries one error line, so its chatter goes nowhere.
    api.SetVariable("debug_file", "/dev/null");
    // No data path: tesseract finds Debian's tessdata (or TESSDATA_PREFIX) itself.
    if (api.Init(nullptr, recognition_languages.data(), tesseract::OEM_LSTM_ONLY) != 0) {
        return std::unexpected(load_failure(api));
    }

    const auto width = static_cast<int>(picture->width);
    const auto height = static_cast<int>(picture->height);
    // Layout analysis as tesseract's own command runs it; the library's default reads one block and
    // loses lines that stand apart.
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(picture->pixels.data(), width, height, 3, width * 3);
    if (api.Recognize(nullptr) != 0) return std::unexpected(std::string("tesseract could not recognise the picture"));

    std::vector<RecognisedLine> lines;
    const double floor = minimum_text_height * height;
    const std::unique_ptr<tesseract::ResultIterator> at(api.GetIterator());
    if (!at) return lines;
    constexpr auto level = tesseract::RIL_TEXTLINE;
    do {
        if (at->Empty(level)) continue;
        int left = 0, top = 0, right = 0, bottom = 0;
        if (!at->BoundingBox(level, &left, &top, &right, &bottom) || bottom - top < floor) continue;
        const std::unique_ptr<char[]> text(at->GetUTF8Text(level));
        if (!text) continue;
        const auto kept = trim(text.get());
        if (kept.empty()) continue;
        const float confidence = std::clamp(at->Confidence(level) / 100.0f, 0.0f, 1.0f);
        lines.push_back({confidence, std::string(kept)});
    } while (at->Next(level));
    return lines;
}

int run_recognise_mode(const std::string& path) {
    const auto lines = recognise_file(path);
    if (!lines) {
        std::fprintf(stderr, "%s\n", lines.error().c_str());
        return 1;
    }
    std::string out;
    for (const auto& line : *lines) out += format_line(line);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace glyph_scan
