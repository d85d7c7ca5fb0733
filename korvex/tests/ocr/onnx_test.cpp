// The PP-OCR recogniser: each step on small hand-made inputs; whole runs over
// stand-in models whose answers follow what a test draws (make_onnx.py's
// ppocr folders: red marks text, each column's green level names a class);
// and the real PP-OCRv4 models on text ImageMagick renders.

#include "korvex/ocr/onnx.hpp"

#include <malloc.h>

#include <filesystem>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "korvex/extractor/picture.hpp"
#include "velk_testing/onnx_models.hpp"
#include "velk_testing/peak_memory.hpp"
#include "velk_testing/support.hpp"

namespace korvex::ocr::onnx {
void PrintTo(const Size& size, std::ostream* out) { *out << size.width << "x" << size.height; }
void PrintTo(const Rect& rect, std::ostream* out) {
    *out << rect.width << "x" << rect.height << " at " << rect.x << "," << rect.y;
}
}  // namespace korvex::ocr::onnx

namespace {

namespace fs = std::filesystem;
namespace ocr = korvex::ocr::onnx;
using korvex::image::Rgb8;
using ::testing::HasSubstr;
using velk_testing::ok;

// ---- the steps ----

TEST(PpOcrStepsTest, DetectionSizeShrinksToTheCapAndRoundsToThirtyTwos) {
    struct Case {
        const char* name;
        ocr::Size picture, expected;
    };
    const std::vector<Case> cases = {
        {"photo", {4000, 3000}, {960, 736}},
        {"portrait photo", {3000, 4000}, {736, 960}},
        {"wide", {1000, 500}, {960, 480}},
        {"small, not enlarged", {100, 50}, {96, 64}},
        {"tiny, at least 32", {10, 10}, {32, 32}},
        {"a half rounds up, 2.5 to 3", {80, 48}, {96, 64}},
        {"a half rounds up, 22.5 to 23", {960, 720}, {960, 736}},
        {"nothing", {0, 0}, {32, 32}},
    };
    for (const auto& c : cases) EXPECT_EQ(ocr::detection_size(c.picture), c.expected) << c.name;
}

// A score map of `size` with each rectangle filled with `score`.
struct Region {
    ocr::Rect rect;
    float score = 1.0f;
};
std::vector<float> mask_of(ocr::Size size, const std::vector<Region>& regions) {
    std::vector<float> mask(std::size_t{size.width} * size.height, 0.0f);
    for (const auto& region : regions) {
        for (std::uint32_t y = region.rect.y; y < region.rect.y + region.rect.height; ++y) {
            for (std::uint32_t x = region.rect.x; x < region.rect.x + region.rect.width; ++x) {
                mask[std::size_t{y} * size.width + x] = region.score;
            }
        }
    }
    return mask;
}

TEST(PpOcrStepsTest, BoxesFromMaskGrowFourConnectedRegionsWidenAndScaleThem) {
    struct Case {
        const char* name;
        ocr::Size mask_size, picture;
        std::vector<Region> regions;
        std::vector<ocr::Box> expected;
        std::size_t values = 0;  // the mask's length when not width x height
    };
    const std::vector<Case> cases = {
        // 20 x 20: d = 400 x 1.5 / 80 = 7.5.
        {"touching only at a corner is two regions",
         {64, 64},
         {64, 64},
         {{{10, 10, 20, 20}}, {{30, 30, 20, 20}}},
         {{2.5f, 2.5f, 37.5f, 37.5f}, {22.5f, 22.5f, 57.5f, 57.5f}}},
        {"sharing a side is one region",
         {64, 64},
         {64, 64},
         {{{10, 10, 20, 20}}, {{30, 10, 20, 20}}},
         // 40 x 20: d = 10.
         {{0.0f, 0.0f, 60.0f, 40.0f}}},
        // 100 x 20: d = 2000 x 1.5 / 240 = 12.5, then x 3 across and x 2 down.
        {"widened by 12.5 on every side, then scaled",
         {160, 64},
         {480, 128},
         {{{20, 20, 100, 20}}},
         {{22.5f, 15.0f, 397.5f, 105.0f}}},
        {"clamped to the picture's edges",
         {64, 64},
         {64, 64},
         {{{0, 0, 20, 20}}, {{44, 44, 20, 20}}},
         {{0.0f, 0.0f, 27.5f, 27.5f}, {36.5f, 36.5f, 63.0f, 63.0f}}},
        // The whole mask clamps to the picture: (W - 1) x (H - 1) pixels.
        {"a box of exactly 200 picture pixels is kept", {32, 32}, {11, 21}, {{{0, 0, 32, 32}}}, {{0, 0, 10, 20}}},
        {"a box of 190 picture pixels is dropped", {32, 32}, {11, 20}, {{{0, 0, 32, 32}}}, {}},
        // 306 mask pixels once widened, but a quarter of that in the picture.
        {"the area is counted in picture pixels", {64, 64}, {32, 32}, {{{20, 20, 10, 10}}}, {}},
        {"a score of 0.3 is not text", {64, 64}, {64, 64}, {{{10, 10, 20, 20}, 0.3f}}, {}},
        {"a score just over 0.3 is", {64, 64}, {64, 64}, {{{10, 10, 20, 20}, 0.31f}}, {{2.5f, 2.5f, 37.5f, 37.5f}}},
        // The square's first pixel is met before the L's, though the L's box
        // reaches further left: boxes keep the order of their first pixel.
        {"in the order their first pixel is met",
         {96, 64},
         {96, 64},
         {{{50, 5, 4, 20}}, {{2, 20, 52, 5}}, {{20, 5, 15, 10}}, {{40, 40, 10, 10}}, {{5, 40, 10, 10}}},
         {{15.5f, 0.5f, 39.5f, 19.5f},
          {0.0f, 0.0f, 64.833336f, 35.833332f},
          {1.25f, 36.25f, 18.75f, 53.75f},
          {36.25f, 36.25f, 53.75f, 53.75f}}},
        // Only rows 0 to 11 have scores: the region is cut off at row 11.
        {"missing scores are not text",
         {32, 32},
         {32, 32},
         {{{4, 4, 20, 20}}},
         {{0.0f, 0.0f, 28.285713f, 16.285713f}},
         32 * 12},
        {"scores past the mask are ignored",
         {32, 32},
         {32, 32},
         {{{4, 4, 20, 20}}},
         {{0.0f, 0.0f, 31.0f, 31.0f}},
         32 * 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> mask = mask_of(c.mask_size, c.regions);
        // Past the end the scores say text everywhere; nothing there may count.
        if (c.values != 0) mask.resize(c.values, 1.0f);
        const auto boxes = ocr::boxes_from_mask(mask, c.mask_size, c.picture);
        ASSERT_EQ(boxes.size(), c.expected.size());
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_FLOAT_EQ(boxes[i].left, c.expected[i].left) << "box " << i;
            EXPECT_FLOAT_EQ(boxes[i].top, c.expected[i].top) << "box " << i;
            EXPECT_FLOAT_EQ(boxes[i].right, c.expected[i].right) << "box " << i;
            EXPECT_FLOAT_EQ(boxes[i].bottom, c.expected[i].bottom) << "box " << i;
        }
    }
}

TEST(PpOcrStepsTest, CutOutRoundsTheBoxAndKeepsItInsideThePicture) {
    struct Case {
        const char* name;
        ocr::Box box;
        ocr::Rect expected;
    };
    const ocr::Size picture{100, 80};
    const std::vector<Case> cases = {
        {"halves round away from zero", {10.5f, 2.5f, 30.0f, 13.0f}, {11, 3, 20, 11}},
        {"under a half rounds down", {10.49f, 0.4f, 30.4f, 20.8f}, {10, 0, 20, 20}},
        {"past the right and bottom edges", {95.0f, 70.0f, 120.0f, 130.0f}, {95, 70, 5, 10}},
        {"the corner kept inside", {150.0f, 90.0f, 160.0f, 99.0f}, {99, 79, 1, 1}},
        {"a negative width is nothing", {9.6f, 2.0f, 9.2f, 8.0f}, {10, 2, 0, 6}},
    };
    for (const auto& c : cases) EXPECT_EQ(ocr::cut_out(c.box, picture), c.expected) << c.name;
}

TEST(PpOcrStepsTest, ALineIsUpsideDownOnlyWhenTheSecondScoreIsOverNineTenths) {
    struct Case {
        const char* name;
        std::vector<float> scores;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"0.95", {0.05f, 0.95f}, true},
        {"0.89", {0.11f, 0.89f}, false},
        {"0.9 is not over", {0.1f, 0.9f}, false},
        {"one score", {0.95f}, false},
        {"no scores", {}, false},
        {"the second of three", {0.0f, 0.95f, 0.05f}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(ocr::is_upside_down(c.scores), c.expected) << c.name;
}

// Steps of `classes` scores, each giving its class `score` and the others 0.
std::vector<float> one_hot(const std::vector<std::pair<std::size_t, float>>& steps, std::size_t classes) {
    std::vector<float> scores(steps.size() * classes, 0.0f);
    for (std::size_t t = 0; t < steps.size(); ++t) scores[t * classes + steps[t].first] = steps[t].second;
    return scores;
}

TEST(PpOcrStepsTest, CtcDecodingCollapsesRepeatsAndSkipsBlanks) {
    // a to g and the space: 8 entries, 9 classes with the blank; class 9 is
    // one the list has no entry for.
    const auto characters = ocr::character_list("a\nb\nc\nd\ne\nf\ng\n");
    ASSERT_EQ(characters.size(), 8u);
    constexpr std::size_t classes = 10;
    struct Case {
        const char* name;
        std::vector<float> scores;
        std::size_t steps;
        ocr::RecognisedLine expected;
    };
    const std::vector<Case> cases = {
        {"entries 4, 4 and 6 from classes 0 5 5 0 5 7 7",
         one_hot({{0, 0.9f}, {5, 0.8f}, {5, 0.2f}, {0, 0.9f}, {5, 0.6f}, {7, 0.4f}, {7, 0.1f}}, classes),
         7,
         {"eeg", 0.6f}},
        {"the class equal to the list's length is the space",
         one_hot({{1, 1.0f}, {8, 1.0f}, {2, 1.0f}}, classes),
         3,
         {"a b", 1.0f}},
        {"a class past the list emits nothing but ends a repeat",
         one_hot({{5, 0.5f}, {9, 1.0f}, {5, 0.5f}}, classes),
         3,
         {"ee", 0.5f}},
        {"of equal highest scores the last wins",
         {0.0f, 0.0f, 0.6f, 0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
         1,
         {"c", 0.6f}},
        {"blanks only", one_hot({{0, 1.0f}, {0, 1.0f}}, classes), 2, {"", 0.0f}},
        {"no steps", {}, 0, {"", 0.0f}},
        {"raw scores above 1 are limited to 1", one_hot({{1, 3.0f}, {2, 5.0f}}, classes), 2, {"ab", 1.0f}},
        {"negative scores are limited to 0",
         {-1.0f, -0.5f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f},
         1,
         {"a", 0.0f}},
        {"steps past the scores are not read", one_hot({{1, 0.5f}}, classes), 3, {"a", 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = ocr::ctc_decode(c.scores, c.steps, classes, characters);
        EXPECT_EQ(line.text, c.expected.text);
        EXPECT_FLOAT_EQ(line.confidence, c.expected.confidence);
    }
}

TEST(PpOcrStepsTest, CharacterListKeepsEveryLineAsItIsAndEndsWithTheSpace) {
    struct Case {
        const char* name;
        std::string dictionary;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"line feeds", "a\nb\n", {"a", "b", " "}},
        {"carriage returns before line feeds dropped", "a\r\nb\r\n", {"a", "b", " "}},
        {"a lone carriage return kept", "a\rb\n", {"a\rb", " "}},
        {"empty lines kept", "a\n\n\nb\n", {"a", "", "", "b", " "}},
        {"nothing trimmed", " x \n\t\n", {" x ", "\t", " "}},
        {"no final line feed", "a\n猫", {"a", "猫", " "}},
        {"empty", "", {" "}},
    };
    for (const auto& c : cases) EXPECT_EQ(ocr::character_list(c.dictionary), c.expected) << c.name;
}

TEST(PpOcrStepsTest, PlanesAreRedGreenBlueEachScaledByItsMeanAndDeviation) {
    // Two pixels, so that a pixel-major layout or swapped planes show.
    const Rgb8 picture{2, 1, {0, 51, 255, 255, 102, 0}};
    struct Case {
        const char* name;
        std::array<float, 3> mean, deviation;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"lines", {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {-1.0f, 1.0f, -0.6f, -0.2f, 1.0f, -1.0f}},
        {"detection",
         {0.485f, 0.456f, 0.406f},
         {0.229f, 0.224f, 0.225f},
         {-2.1179039f, 2.2489083f, -1.1428571f, -0.25f, 2.64f, -1.8044444f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto planes = ocr::rgb_to_chw_f32(picture, c.mean, c.deviation);
        ASSERT_EQ(planes.size(), c.expected.size());
        for (std::size_t i = 0; i < planes.size(); ++i) EXPECT_FLOAT_EQ(planes[i], c.expected[i]) << "value " << i;
    }
}

// ---- whole runs over the stand-in models ----

using velk_testing::striped_lines;
using namespace velk_testing::ppocr_classes;

std::vector<std::string> texts_of(const std::vector<ocr::RecognisedLine>& lines) {
    std::vector<std::string> texts;
    for (const auto& line : lines) texts.push_back(line.text);
    return texts;
}

TEST(PpOcrEngineTest, ReadsTheLinesTheStandInsAreShown) {
    struct Case {
        const char* name;
        const char* folder;
        Rgb8 picture;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"one line", "ppocr", striped_lines({{letter_a, letter_b}}), {"ab"}},
        {"lines in box order; spaces only dropped, spaces around kept",
         "ppocr",
         striped_lines({{space, blank, space}, {space, letter_a, space}, {letter_a, blank, letter_a, letter_c}}),
         {" a ", "aac"}},
        // The classifier answers [0.05, 0.95] here, [0.11, 0.89] above.
        {"turned before reading when the classifier says so",
         "ppocr_turned",
         striped_lines({{letter_a, letter_b, letter_c}}),
         {"cba"}},
        {"an output of two dimensions reads as no text", "ppocr_flat", striped_lines({{letter_a, letter_b}}), {}},
        {"nothing detected", "ppocr", striped_lines({}), {}},
        {"no pixels", "ppocr", Rgb8{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto engine = ok(ocr::PpOcrEngine::load(velk_testing::onnx_models() / c.folder));
        const auto lines = ok(engine.run_lines(c.picture));
        EXPECT_EQ(texts_of(lines), c.expected);
        for (const auto& line : lines) {
            EXPECT_GT(line.confidence, 0.99f) << line.text;
            EXPECT_LE(line.confidence, 1.0f) << line.text;
        }
    }
}

TEST(PpOcrEngineTest, LoadingFailsNamingTheModelOrTheDictionary) {
    const auto dir = ok(base::PrivateTempDir::create());
    struct Case {
        const char* name;
        const char* folder;
        std::string_view removed;  // a file taken out of a copy of the folder
        base::ErrorKind kind;
        std::vector<std::string> said;
    };
    using enum base::ErrorKind;
    const std::vector<Case> cases = {
        {"no detector", "ppocr", ocr::det_file, not_found, {"load det model: ", std::string(ocr::det_file)}},
        {"no classifier", "ppocr", ocr::cls_file, not_found, {"load cls model: ", std::string(ocr::cls_file)}},
        {"no recogniser", "ppocr", ocr::rec_file, not_found, {"load rec model: ", std::string(ocr::rec_file)}},
        {"no dictionary",
         "ppocr",
         ocr::dict_file,
         not_found,
         {"read character dictionary " + (dir.path() / "ppocr" / ocr::dict_file).string() + ": "}},
        {"a class too many",
         "ppocr_mismatch",
         {},
         invalid_input,
         {"load rec model: the rec model scores 9 classes, but the character list needs 8 (7 entries and the blank)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir.path() / c.folder;
        fs::remove_all(folder);
        fs::copy(velk_testing::onnx_models() / c.folder, folder);
        if (!c.removed.empty()) fs::remove(folder / c.removed);
        const auto loaded = ocr::PpOcrEngine::load(folder);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().kind, c.kind);
        for (const auto& words : c.said) EXPECT_THAT(loaded.error().message, HasSubstr(words));
    }
}

TEST(PpOcrEngineTest, ARuntimeFailureFailsTheCallNamingTheModelAndStep) {
    struct Case {
        const char* folder;
        std::string said;  // the start of the error's text
    };
    const std::vector<Case> cases = {
        {"ppocr_det_fixed", "det session.run: "},
        {"ppocr_det_no_output", "det session.run: the model declares no output"},
        {"ppocr_cls_fixed", "cls session.run: "},
        {"ppocr_rec_integers", "rec extract tensor: "},
        // Open at load, so found on the first output.
        {"ppocr_mismatch_unknown",
         "rec decode: the rec model scores 9 classes, but the character list needs 8 (7 entries and the blank)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto engine = ok(ocr::PpOcrEngine::load(velk_testing::onnx_models() / c.folder));
        const auto lines = engine.run_lines(striped_lines({{letter_a, letter_b}}));
        ASSERT_FALSE(lines.has_value());
        EXPECT_THAT(lines.error().message, ::testing::StartsWith(c.said));
    }
    const auto engine = ok(ocr::PpOcrEngine::load(velk_testing::onnx_models() / "ppocr"));
    const auto short_picture = engine.run_lines(Rgb8{4, 4, std::vector<std::uint8_t>(10)});
    ASSERT_FALSE(short_picture.has_value());
    EXPECT_EQ(short_picture.error().kind, base::ErrorKind::invalid_input);
}

// ---- the real PP-OCRv4 models ----

const fs::path shipped_models = KORVEX_OCR_MODELS_SHIPPED;
const fs::path convert = "/usr/bin/convert";  // /usr/local/bin's is a wrapper

// convert's arguments for black text on white, one (baseline, text) a line.
std::vector<std::string> text_picture(const std::string& size, const std::string& font,
                                      const std::vector<std::pair<int, std::string>>& lines) {
    std::vector<std::string> args = {"-size", size, "xc:white", "-font", font, "-pointsize", "48", "-fill", "black"};
    for (const auto& [baseline, text] : lines) {
        args.insert(args.end(), {"-annotate", fmt::format("+30+{}", baseline), text});
    }
    return args;
}

Rgb8 drawn(const fs::path& file, std::vector<std::string> drawing) {
    drawing.push_back(file.string());
    ok(velk_testing::run_tool(convert, std::move(drawing)));
    const std::string bytes = ok(base::read_file(file, std::size_t{64} << 20));
    auto decoded = korvex::extractor::picture::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!decoded) throw std::runtime_error(file.string() + ": " + decoded.error());
    return std::move(decoded).value();
}

TEST(PpOcrRealModelsTest, ReadsRenderedEnglishAndChineseLinesEitherWayUp) {
    if (!fs::exists(shipped_models / ocr::rec_file)) GTEST_SKIP() << "no PP-OCR models in " << shipped_models;
    // Loading checks the 6,625 classes against the dictionary's 6,623 lines.
    const auto engine = ok(ocr::PpOcrEngine::load(shipped_models));
    const auto dir = ok(base::PrivateTempDir::create());
    struct Case {
        const char* name;
        std::vector<std::string> drawing;
        std::vector<std::string> expected;
    };
    auto turned = text_picture("900x160", "DejaVu-Sans", {{100, "Hello world 2025"}});
    turned.insert(turned.end(), {"-rotate", "180"});
    std::vector<Case> cases = {
        {"english", text_picture("900x160", "DejaVu-Sans", {{100, "Hello world 2025"}}), {"Hello world 2025"}},
        {"english upside down", turned, {"Hello world 2025"}},
        {"two lines, top first",
         text_picture("900x260", "DejaVu-Sans", {{80, "Hello world"}, {200, "Second line"}}),
         {"Hello world", "Second line"}},
        {"blank", {"-size", "900x200", "xc:white"}, {}},
    };
    if (const auto font = velk_testing::cjk_font_file(); !font.empty()) {
        cases.push_back({"chinese", text_picture("900x160", font, {{100, "今天天气很好"}}), {"今天天气很好"}});
    } else {
        ADD_FAILURE() << "no Chinese font to draw with";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = ok(engine.run_lines(drawn(dir.path() / (std::string(c.name) + ".png"), c.drawing)));
        EXPECT_EQ(texts_of(lines), c.expected);
        for (const auto& line : lines) EXPECT_GT(line.confidence, 0.8f) << line.text;
    }
}

// What the process holds now beyond `base` KiB, freed memory given back first.
std::int64_t held_beyond(std::uint64_t base) {
    ::malloc_trim(0);
    velk_testing::reset_peak_memory();
    return static_cast<std::int64_t>(velk_testing::peak_memory_kib()) - static_cast<std::int64_t>(base);
}

TEST(PpOcrRealModelsTest, APageRunsWithinItsBoundAndLeavesNothingHeldAfter) {
    if (!fs::exists(shipped_models / ocr::rec_file)) GTEST_SKIP() << "no PP-OCR models in " << shipped_models;
    const auto engine = ok(ocr::PpOcrEngine::load(shipped_models));
    const auto dir = ok(base::PrivateTempDir::create());
    std::vector<std::pair<int, std::string>> rows;
    for (int row = 0; row < 12; ++row) rows.emplace_back(80 + row * 75, fmt::format("Line {} of the page", row));
    const Rgb8 page = drawn(dir.path() / "page.png", text_picture("1275x1000", "DejaVu-Sans", rows));
    const Rgb8 line = drawn(dir.path() / "line.png", text_picture("900x160", "DejaVu-Sans", {{100, "Hello"}}));
    // A first run makes what every run shares (the kernels' packed weights).
    ok(engine.run_lines(line));
    const std::uint64_t before = static_cast<std::uint64_t>(held_beyond(0));

    EXPECT_EQ(ok(engine.run_lines(page)).size(), rows.size());
    // Detection at 960 x 736 with each run's tensors in the runtime's arena
    // peaks near 115 MiB here; tensors scattered over the allocator's
    // per-thread heaps reached 175.
    const auto peak_mib = static_cast<std::int64_t>(velk_testing::peak_memory_kib() - before) / 1024;
    EXPECT_LT(peak_mib, 140);
    // The arena is given back at each run's end (about 17 MiB stays in the
    // allocator), not kept for the next page (85).
    EXPECT_LT(held_beyond(before) / 1024, 32);
    EXPECT_EQ(texts_of(ok(engine.run_lines(line))), std::vector<std::string>{"Hello"});
    EXPECT_LT(held_beyond(before) / 1024, 32);
}

}  // namespace
