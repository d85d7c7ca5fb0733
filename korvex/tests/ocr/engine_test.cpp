// The recognition facade: the helper's output and its failures through fake
// helpers (shell scripts), the choice between the two engines' results, the
// labels and the in-memory path.

#include "korvex/ocr/engine.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/onnx_models.hpp"
#include "velk_testing/support.hpp"

namespace korvex::ocr::engine {
namespace {

namespace fs = std::filesystem;
using velk_testing::ok;
using velk_testing::ShellScript;
using namespace velk_testing::ppocr_classes;

// Texts are C strings, so one with an embedded NUL would be cut there. A nullopt confidence stands
// for a line the helper gave no usable number for, which is different from a confidence of 0.
std::vector<OcrLine> lines(std::initializer_list<std::pair<const char*, std::optional<float>>> given) {
    std::vector<OcrLine> out;
    for (const auto& [text, confidence] : given) out.push_back({text, confidence});
    return out;
}

TEST(OcrHelperOutput, ParsesConfidenceTabTextAndKeepsEverythingElseAsText) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<OcrLine> expected;
    };
    // A line splits at its tab only when a number stands before it and something other than blanks
    // follows it. Otherwise it stays whole with no confidence, so "abc\tdef" keeps its tab.
    // Numbers outside 0 to 1 are clamped rather than refused: 1.7 becomes 1.0 and -0.2 becomes
    // 0.0. "nan" counts as text, which keeps a value that compares unequal to itself out of the
    // results.
    const std::vector<Case> cases = {
        {"confidence and text", "0.87\tInvoice 2023\n", lines({{"Invoice 2023", 0.87f}})},
        {"above one is one", "1.7\tTotal\n", lines({{"Total", 1.0f}})},
        {"below zero is zero", "-0.2\tTotal\n", lines({{"Total", 0.0f}})},
        {"no number before the tab: the whole line", "abc\tdef\n", lines({{"abc\tdef", std::nullopt}})},
        {"nothing after the tab: the whole line, trimmed", "0.5\t   \n", lines({{"0.5", std::nullopt}})},
        {"no tab", "Total\n", lines({{"Total", std::nullopt}})},
        {"blank lines give nothing", "\n  \n\t\n", {}},
        {"CRLF as LF, inner spaces kept", "0.5\t  two  words \r\n0.25\tnext\r\n",
         lines({{"two  words", 0.5f}, {"next", 0.25f}})},
        {"no last line feed", "0.5\tlast", lines({{"last", 0.5f}})},
        {"not a number at all", "nan\tword\n", lines({{"nan\tword", std::nullopt}})},
        {"invalid UTF-8 replaced", "0.5\tbad \xff byte\n", lines({{"bad \xef\xbf\xbd byte", 0.5f}})},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_helper_output(c.output), c.expected) << c.name;
}

TEST(OcrChoice, TakesPpOcrOnlyForClearlyMoreCjkAndNeverMerges) {
    // The empty first line shows that characters are counted over the whole list and that a line
    // without text adds nothing. Each character is three bytes of UTF-8, so cjk(3) is nine bytes
    // but must count as 3.
    const auto cjk = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "\xe5\x8f\x91";  // 发
        return lines({{"", 0.9f}, {text.c_str(), 0.9f}});
    };
    const auto latin = lines({{"Invoice", 0.9f}});
    // For both engines nullopt means there is no result at all, while an empty list means the
    // engine ran and found no text. The cases depend on that difference: two empty lists are still
    // a valid answer, two nullopts are an error.
    struct Case {
        const char* name;
        std::optional<std::vector<OcrLine>> helper;
        std::optional<std::vector<OcrLine>> onnx;
        std::string_view engine;
    };
    // Two conditions have to hold before PP-OCR wins on CJK: more than twice the helper's count,
    // and more than three characters. 4 against 1 passes both (4 > 2). 4 against 2 fails the
    // first. 3 against 0 passes the first (3 > 0) and is stopped by the second. An engine that
    // found nothing loses to one that found something, whatever the script.
    const std::vector<Case> cases = {
        {"4 against 1: PP-OCR", cjk(1), cjk(4), onnx_label},
        {"4 against 2: the helper (4 > 4 is false)", cjk(2), cjk(4), helper_label},
        {"3 against 0: the helper", latin, cjk(3), helper_label},
        {"Latin only: the helper", latin, latin, helper_label},
        {"the helper found nothing: PP-OCR", std::vector<OcrLine>{}, latin, onnx_label},
        {"PP-OCR found nothing: the helper", latin, std::vector<OcrLine>{}, helper_label},
        {"both empty: the helper", std::vector<OcrLine>{}, std::vector<OcrLine>{}, helper_label},
        {"PP-OCR alone", std::nullopt, latin, onnx_label},
        {"the helper alone", latin, std::nullopt, helper_label},
    };
    for (const auto& c : cases) {
        const auto chosen = choose(c.helper, c.onnx);
        ASSERT_TRUE(chosen) << c.name;
        EXPECT_EQ(chosen->engine, c.engine) << c.name;
        // The expected lines are one engine's input list, whole and in order, so a result that
        // mixed the two would fail here. The dereference is sound because each case gives a list
        // for the engine it expects.
        EXPECT_EQ(chosen->lines, c.engine == onnx_label ? *c.onnx : *c.helper) << c.name;
    }
    const auto neither = choose(std::nullopt, std::nullopt);
    ASSERT_FALSE(neither);
    // Only the start of the message is fixed; whatever follows it may change without breaking this
    // test.
    EXPECT_THAT(neither.error().message,
                testing::StartsWith("OCR unavailable: no PP-OCR ONNX engine loaded and no text recognition helper"));
}

TEST(OcrChoice, CountsHanKanaAndHangulOnly) {
    // Two Han, two hiragana, two katakana and two hangul characters make 8, and the Extension A
    // ideograph on the second line makes 9. The spaces, "abc" and the accented letter add nothing.
    EXPECT_EQ(cjk_characters(lines({{"发票 かな カナ 한국 abc é", std::nullopt}, {"㐀", std::nullopt}})), 9u);
    // These signs take several bytes in UTF-8 too, so a count of everything outside ASCII would
    // not give 0.
    EXPECT_EQ(cjk_characters(lines({{"Invoice ½ — €", std::nullopt}})), 0u);
}

TEST(OcrLabels, NameWhatIsThere) {
    // The first argument says whether the helper is there, the second whether PP-OCR is. The
    // labels are spelled out here instead of using the constants, so a changed constant shows up
    // as a failure.
    EXPECT_EQ(backend_label_for(false, false), "unavailable");
    EXPECT_EQ(backend_label_for(false, true), "pp-ocr-onnx");
    EXPECT_EQ(backend_label_for(true, false), "tesseract");
    EXPECT_EQ(backend_label_for(true, true), "auto (tesseract for latin \u00b7 pp-ocr-onnx for cjk)");
}

TEST(OcrHelperRun, FailuresSayWhat) {
    struct Case {
        const char* name;
        std::string body;
        // Matched anywhere in the message, not only at its start: "bytes of output" comes after
        // other text.
        std::string error_start;
    };
    // Three ways for a started helper to fail. The first reports what the script wrote to standard
    // error, without the blanks around it. The last never stops writing, so the reader needs a
    // bound on output as well as on time; its message has to be about the bytes, not about the 300
    // ms.
    const std::vector<Case> cases = {
        {"non-zero exit: its trimmed stderr", "echo '  unable to read image at x.png  ' >&2; exit 1",
         "text recognition helper failed: unable to read image at x.png"},
        {"past the limit", "sleep 30", "text recognition helper took longer than 300 ms for "},
        {"garbage without end", "cat /dev/zero", "bytes of output"},
    };
    for (const auto& c : cases) {
        const ShellScript helper(c.body);
        // The picture need not exist, because none of these scripts opens it. The short limit ends
        // the 30 second sleep early and keeps the test quick.
        const auto read = run_helper(helper.program(), "/pictures/x.png", std::chrono::milliseconds(300));
        ASSERT_FALSE(read) << c.name;
        EXPECT_THAT(read.error().message, testing::HasSubstr(c.error_start)) << c.name;
    }
    // Here the program cannot even be started. The message has to name both the program and the
    // picture, since no standard error exists to explain the failure.
    const auto missing = run_helper("/nonexistent/glyph_scan_bin", "/pictures/x.png");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message,
                testing::StartsWith("run text recognition helper /nonexistent/glyph_scan_bin for /pictures/x.png"));
}

// A fake helper that answers fixed lines and notes the file it was given.
class EngineWithFakeHelper : public ::testing::Test {
protected:
    // The first callback decodes a picture for PP-OCR, the second says where the helper is, with
    // nullopt for none. The decoder captures the fixture, so the engine must not outlive the test
    // that made it.
    std::unique_ptr<OcrEngine> engine(std::optional<fs::path> helper) {
        return std::make_unique<OcrEngine>(
            [this](const fs::path& path) -> base::Result<image::Rgb8> {
                decoded_.push_back(path);
                // Two by two pixels of three bytes each: 12 bytes, all white.
                return image::Rgb8{2, 2, std::vector<std::uint8_t>(12, 255)};
            },
            [helper] { return helper; });
    }

    // The script writes its argument to "seen" without a line feed, so the file's content is
    // exactly the path. It copies the picture while it still exists, because the engine removes a
    // temporary one after the call. A path with no file behind it only skips the copy, and the
    // last printf still gives the answer and exit status 0.
    ShellScript helper_{
        "printf '%s' \"$1\" > \"$(dirname \"$0\")/seen\"; test -f \"$1\" && cp \"$1\" "
        "\"$(dirname \"$0\")/copy\"; printf '0.9\\tHello world\\n'"};
    std::vector<fs::path> decoded_;
};

TEST_F(EngineWithFakeHelper, TheHelperAloneReadsPathsAndPixels) {
    auto ocr = engine(helper_.program());
    EXPECT_EQ(ocr->backend_label(), "tesseract");
    EXPECT_TRUE(ocr->is_runtime_available());
    // No file exists at this path, and the call succeeds all the same: the path goes to the helper
    // as it is, without being opened first.
    const auto read = ok(ocr->ocr_image_path_attributed("/pictures/receipt.jpg"));
    EXPECT_EQ(read, (Attributed{lines({{"Hello world", 0.9f}}), helper_label}));
    EXPECT_TRUE(decoded_.empty()) << "nothing is decoded without PP-OCR";

    // Three by two pixels of three bytes each, 18 bytes of pure red. The helper only takes a path,
    // so pixels in memory have to be written to a file for it.
    const image::Rgb8 red{3, 2, {255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0}};
    EXPECT_EQ(ok(ocr->ocr_dynamic_image_attributed(red)).engine, helper_label);
    // The second call has overwritten "seen", so this is the temporary picture's path and no
    // longer /pictures/receipt.jpg.
    const fs::path seen = ok(base::read_file(helper_.dir() / "seen", 4096));
    EXPECT_THAT(seen.filename().string(), testing::MatchesRegex("korvex-ocr-[0-9a-f]{6}\\.png"));
    EXPECT_FALSE(fs::exists(seen)) << "the temporary picture is gone after the call";
    const auto copy = ok(base::read_file(helper_.dir() / "copy", 1 << 20));
    EXPECT_TRUE(copy.starts_with("\x89PNG\r\n\x1a\n")) << "the helper was given a PNG";
}

TEST_F(EngineWithFakeHelper, NeitherEngineIsUnavailable) {
    auto ocr = engine(std::nullopt);
    // The capture has to be in place before the load, which is where both messages checked below
    // are logged.
    velk_testing::LogCapture log("info");
    // The folder exists but holds the script instead of models, so the message must list all four
    // files and not stop at the first one missing.
    ocr->load_models_from_dir(helper_.dir());
    EXPECT_FALSE(ocr->is_configured());
    EXPECT_EQ(ocr->backend_label(), "unavailable");
    EXPECT_FALSE(ocr->is_runtime_available());
    const auto read = ocr->ocr_image_path_attributed("/pictures/receipt.jpg");
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message, testing::StartsWith("OCR unavailable: "));
    EXPECT_TRUE(log.has("PP-OCR ONNX model files missing in \"" + helper_.dir().string() +
                        "\": [\"ch_PP-OCRv4_det_infer.onnx\", \"ch_PP-OCRv4_rec_infer.onnx\", "
                        "\"ch_ppocr_mobile_v2.0_cls_infer.onnx\", \"ppocr_keys_v1.txt\"]"))
        << log.text();
    EXPECT_TRUE(log.has("No OCR backend available: ")) << log.text();
}

TEST_F(EngineWithFakeHelper, ASecondConfigurationOnlyLogs) {
    auto ocr = engine(helper_.program());
    velk_testing::LogCapture log("info");
    ocr->load_models_from_dir(helper_.dir());
    // The first load found no model files either, yet the engine counts as configured because the
    // helper is there. With no helper the same folder leaves it unconfigured.
    EXPECT_TRUE(ocr->is_configured());
    ocr->load_models_from_dir("/elsewhere");
    EXPECT_TRUE(log.has("OCR backend already configured; skipping re-init from \"/elsewhere\"")) << log.text();
    // A count of one proves that the second folder was not even looked at; it would have added its
    // own line about missing files.
    EXPECT_EQ(log.count("model files missing"), 1u);
}

// Both engines: the helper a script, PP-OCR the stand-in models, shown the
// striped picture they read as "ab".
class EngineWithBoth : public ::testing::Test {
protected:
    // Each call makes its own script and engine and loads the models before returning, so PP-OCR
    // is ready from the first read. With decodes set to false the picture decoder fails, while the
    // helper still gets the path.
    std::unique_ptr<OcrEngine> engine(const std::string& helper_body, bool decodes = true) {
        helpers_.push_back(std::make_unique<ShellScript>(helper_body));
        auto ocr = std::make_unique<OcrEngine>(
            [decodes](const fs::path&) -> base::Result<image::Rgb8> {
                if (!decodes) return base::fail(base::ErrorKind::invalid_input, "not a picture");
                return velk_testing::striped_lines({{letter_a, letter_b}});
            },
            [program = helpers_.back()->program()] { return std::optional(program); });
        ocr->load_models_from_dir(velk_testing::onnx_models() / "ppocr");
        return ocr;
    }

    // The engines keep only the path of their script, so the scripts are held here until the test
    // ends.
    std::vector<std::unique_ptr<ShellScript>> helpers_;
};

TEST_F(EngineWithBoth, TheRuleChoosesAndAFailingHelperLeavesPpOcrsLines) {
    velk_testing::LogCapture log("info");
    struct Case {
        const char* name;
        std::string helper;
        Attributed expected;
    };
    const std::vector<Case> cases = {
        {"Latin from both: the helper's", "printf '0.9\\tHello\\n'", {lines({{"Hello", 0.9f}}), helper_label}},
        {"nothing from the helper: PP-OCR's", "true", {{{"ab", std::nullopt}}, onnx_label}},
        {"the helper failing: PP-OCR's", "echo broken >&2; exit 1", {{{"ab", std::nullopt}}, onnx_label}},
    };
    for (const auto& c : cases) {
        auto ocr = engine(c.helper);
        EXPECT_EQ(ocr->backend_label(), auto_label) << c.name;
        auto read = ok(ocr->ocr_image_path_attributed("/pictures/a.png"));
        // PP-OCR's confidence comes out of a model and has no exact value to compare with. It is
        // checked against a floor and then cleared, so that the whole result can be compared with
        // an expected one that carries nullopt. A missing confidence counts as 0 and fails the
        // check.
        for (auto& line : read.lines) {
            if (read.engine == onnx_label) {
                EXPECT_GT(line.confidence.value_or(0), 0.99f) << c.name;
                line.confidence.reset();
            }
        }
        EXPECT_EQ(read, c.expected) << c.name;
    }
    // The helper's failure does not reach the caller when PP-OCR has lines; the log is the only
    // place that tells of it.
    EXPECT_TRUE(
        log.has("tesseract failed for /pictures/a.png (text recognition helper failed: broken); using "
                "PP-OCR only"))
        << log.text();
    EXPECT_TRUE(log.has("PP-OCR ONNX engine loaded from ")) << log.text();
}

TEST_F(EngineWithBoth, APictureOurDecoderRefusesKeepsWhatTheHelperRead) {
    velk_testing::LogCapture log("info");
    auto read_by_helper = engine("printf '0.9\\tHello\\n'", false);
    EXPECT_EQ(ok(read_by_helper->ocr_image_path_attributed("/pictures/a.png")),
              (Attributed{lines({{"Hello", 0.9f}}), helper_label}));
    EXPECT_TRUE(log.has("open image for ONNX OCR: /pictures/a.png: not a picture; the helper's lines kept"))
        << log.text();

    auto refused_by_both = engine("echo 'unable to read image' >&2; exit 1", false);
    const auto read = refused_by_both->ocr_image_path_attributed("/pictures/a.png");
    ASSERT_FALSE(read);
    // When both fail, the caller gets the decoder's error and not the helper's "unable to read
    // image".
    EXPECT_EQ(read.error().message, "open image for ONNX OCR: /pictures/a.png: not a picture");
}

TEST_F(EngineWithBoth, PixelsInMemoryReachPpOcrAsTheyAre) {
    auto ocr = engine("true");
    // The fixture's decoder would give the picture read as "ab". Passing one that reads "ca" shows
    // that the given pixels were used, and in their own order. The silent helper leaves the choice
    // to PP-OCR.
    const auto read = ok(ocr->ocr_dynamic_image_attributed(velk_testing::striped_lines({{letter_c, letter_a}})));
    EXPECT_EQ(read.engine, onnx_label);
    ASSERT_EQ(read.lines.size(), 1u);
    EXPECT_EQ(read.lines[0].text, "ca");
}

TEST(OcrModels, AFolderWithBrokenModelsLeavesTheHelper) {
    velk_testing::LogCapture log("info");
    const ShellScript helper("true");
    OcrEngine ocr([](const fs::path&) -> base::Result<image::Rgb8> { return image::Rgb8{}; },
                  [program = helper.program()] { return std::optional(program); });
    // The model files are there this time but do not load together, which logs a different message
    // from missing files and must not take the helper away.
    ocr.load_models_from_dir(velk_testing::onnx_models() / "ppocr_mismatch");
    EXPECT_EQ(ocr.backend_label(), "tesseract");
    EXPECT_TRUE(log.has("PP-OCR ONNX load failed from ")) << log.text();
}

}  // namespace
}  // namespace korvex::ocr::engine
