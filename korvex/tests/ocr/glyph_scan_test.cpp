// The recognition helper as the engine runs it: a child with one picture path,
// read on its exit status, standard error and standard output. The pictures
// are drawn here with ImageMagick (and heif-enc for HEIC) so each case shows
// what is in it.

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace {

using velk_testing::ok;

const std::filesystem::path helper = KORVEX_GLYPH_SCAN_BUILT;
const std::filesystem::path convert = "/usr/bin/convert";  // /usr/local/bin's is a wrapper

struct Line {
    float confidence = 0;
    std::string text;
};

// Splits "conf\ttext\n" lines, failing the test on any line of another shape.
std::vector<Line> parse_lines(const std::string& out) {
    std::vector<Line> lines;
    static const std::regex shape(R"(^([0-9.]+)\t(\S(.*\S)?)$)");
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated last line: " << out.substr(start);
            break;
        }
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        std::smatch parts;
        if (!std::regex_match(line, parts, shape)) {
            ADD_FAILURE() << "not a result line: " << line;
            continue;
        }
        const std::string digits = parts[1];
        float confidence = -1;
        std::from_chars(digits.data(), digits.data() + digits.size(), confidence);
        // The shortest text of the float reads back as it and prints as it.
        char again[32];
        const auto again_end = std::to_chars(again, again + sizeof again, confidence, std::chars_format::fixed).ptr;
        std::string shortest(again, again_end);
        if (shortest.find('.') == std::string::npos) shortest += ".0";
        EXPECT_EQ(digits, shortest) << line;
        EXPECT_GT(confidence, 0.0f) << line;
        EXPECT_LE(confidence, 1.0f) << line;
        lines.push_back({confidence, parts[2]});
    }
    return lines;
}

class GlyphScanTest : public ::testing::Test {
protected:
    base::PrivateTempDir dir_ = ok(base::PrivateTempDir::create());

    std::filesystem::path draw(const std::string& name, std::vector<std::string> args) const {
        const auto out = dir_.path() / name;
        args.push_back(out.string());
        const auto drawn = ok(base::process::run({.program = convert, .args = std::move(args)}));
        EXPECT_TRUE(drawn.success()) << drawn.stderr_data;
        return out;
    }

    base::process::Output scan(std::vector<std::string> args, std::optional<std::vector<std::string>> env = {}) const {
        // The limit only stops a hung child from stalling the whole run.
        return ok(base::process::run({.program = helper,
                                      .args = std::move(args),
                                      .env = std::move(env),
                                      .working_dir = dir_.path(),
                                      .time_limit = std::chrono::minutes(2)}));
    }
};

std::vector<std::string> text_picture(const std::string& size, std::vector<std::pair<int, std::string>> rows,
                                      const std::string& font = "DejaVu-Sans", int points = 48) {
    std::vector<std::string> args = {"-size", size, "xc:white", "-font", font, "-pointsize", std::to_string(points)};
    for (auto& [y, text] : rows) {
        args.insert(args.end(), {"-annotate", "+20+" + std::to_string(y), text});
    }
    return args;
}

struct PictureCase {
    const char* name;
    std::vector<std::string> drawing;  // convert's arguments before the output file
    std::vector<std::string> lines;    // the texts expected, in order
};

TEST_F(GlyphScanTest, ReadsTheLinesOfAPictureInReadingOrder) {
    const std::vector<PictureCase> cases = {
        {"two.png",
         text_picture("900x260", {{80, "Hello world"}, {200, "Second line"}}),
         {"Hello world", "Second line"}},
        {"chinese.png", text_picture("900x200", {{110, "你好世界"}}, velk_testing::cjk_font_file()), {"你好世界"}},
        {"blank.png", {"-size", "900x200", "xc:white"}, {}},
        // Both small lines are readable (tesseract's own command reads them);
        // only the 16-pixel one is under 1.5 % of the 1,200-pixel height.
        {"floor.png",
         {"-size",      "1200x1200", "xc:white",  "-font",   "DejaVu-Sans",
          "-pointsize", "64",        "-annotate", "+20+100", "Big heading",
          "-pointsize", "24",        "-annotate", "+20+400", "small print above the floor",
          "-pointsize", "16",        "-annotate", "+20+700", "small print below the floor"},
         {"Big heading", "small print above the floor"}},
        // A line far from the rest is found by the page's layout, not lost as noise of one text block.
        {"apart.png",
         {"-size", "1200x800", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "64", "-annotate", "+20+100",
          "Big heading", "-pointsize", "16", "-annotate", "+20+400", "small print set apart"},
         {"Big heading", "small print set apart"}},
        {"grey.jpg",
         {"-size", "900x200", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "48", "-annotate", "+20+100",
          "Grey picture", "-colorspace", "Gray"},
         {"Grey picture"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picture = draw(c.name, c.drawing);
        const auto run = scan({picture.string()});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.stderr_data, "");
        std::vector<std::string> texts;
        for (const auto& line : parse_lines(run.stdout_data)) texts.push_back(line.text);
        EXPECT_EQ(texts, c.lines);
    }
}

TEST_F(GlyphScanTest, KeepsTheSpacesInsideALine) {
    const auto picture = draw("gap.png", text_picture("1400x200", {{100, "Hello        world"}}));
    const auto run = scan({picture.string()});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_data;
    const auto lines = parse_lines(run.stdout_data);
    ASSERT_EQ(lines.size(), 1u);
    // How many spaces the gap is worth is the recogniser's call; folding it to one is ours to avoid.
    EXPECT_TRUE(std::regex_match(lines[0].text, std::regex("Hello {2,}world"))) << lines[0].text;
}

TEST_F(GlyphScanTest, ReadsAHeicByItsPixelsLikeThePngItWasMadeFrom) {
    const auto png = draw("hello.png", text_picture("900x260", {{80, "Hello world"}, {200, "Second line"}}));
    // A name that says nothing: the bytes decide what the picture is.
    const auto heic = dir_.path() / "hello.picture";
    const auto made =
        ok(base::process::run({.program = "/usr/bin/heif-enc",
                               .args = {"-q", "90", png.string(), "-o", (dir_.path() / "hello.heic").string()}}));
    ASSERT_TRUE(made.success()) << made.stderr_data;
    std::filesystem::rename(dir_.path() / "hello.heic", heic);

    const auto run = scan({heic.string(), "extra", "--labels"});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_data;
    std::vector<std::string> texts;
    for (const auto& line : parse_lines(run.stdout_data)) texts.push_back(line.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Hello world", "Second line"}));
}

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    std::string stderr_text;
};

TEST_F(GlyphScanTest, RefusalsGoToStandardErrorWithStatusOneAndNothingElse) {
    ASSERT_TRUE(base::write_file_atomic(dir_.path() / "notes.png", "not a picture\n"));
    std::filesystem::create_directory(dir_.path() / "folder.png");
    // A PNG whose header claims 60000 x 60000: refused from the header alone.
    ok(velk_testing::run_tool("/usr/bin/python3",
                              {"-c",
                               "import struct, sys, zlib\n"
                               "def chunk(kind, data):\n"
                               "    return struct.pack('>I', len(data)) + kind + data + "
                               "struct.pack('>I', zlib.crc32(kind + data))\n"
                               "header = struct.pack('>IIBBBBB', 60000, 60000, 8, 2, 0, 0, 0)\n"
                               "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', header) + "
                               "chunk(b'IDAT', zlib.compress(b'')) + chunk(b'IEND', b''))\n",
                               (dir_.path() / "huge.png").string()}));
    const auto missing = (dir_.path() / "missing.png").string();
    const std::vector<CommandCase> cases = {
        {"no arguments", {}, "usage: swift glyph_scan.swift <image-path>\n"},
        {"missing file", {missing}, "unable to read image at " + missing + "\n"},
        {"path kept as given", {"./missing.png"}, "unable to read image at ./missing.png\n"},
        {"text named .png", {"notes.png"}, "unable to read image at notes.png\n"},
        {"a folder", {"folder.png"}, "unable to read image at folder.png\n"},
        {"over the pixel cap", {"huge.png"}, "unable to read image at huge.png\n"},
        {"empty path", {""}, "unable to read image at \n"},
        {"extra arguments ignored", {"notes.png", "--translate", "more"}, "unable to read image at notes.png\n"},
        {"--speech alone is a picture path", {"--speech"}, "unable to read image at --speech\n"},
        {"modes are case-sensitive", {"--Labels"}, "unable to read image at --Labels\n"},
        {"a path that is not UTF-8, byte for byte", {"bad\xff\xfe.png"}, "unable to read image at bad\xff\xfe.png\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = scan(c.args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.stderr_data, c.stderr_text);
        EXPECT_EQ(run.stdout_data, "");
    }
}

TEST_F(GlyphScanTest, AMissingLanguageIsTheRecognisersFailure) {
    const auto picture = draw("hello.png", text_picture("900x200", {{100, "Hello world"}}));
    // Tesseract looks for its data here instead of Debian's folder, and finds none.
    std::vector<std::string> env = {"TESSDATA_PREFIX=" + dir_.path().string()};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    const auto run = scan({picture.string()}, env);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.stdout_data, "");
    EXPECT_EQ(run.stderr_data,
              "tesseract could not load the languages chi_sim+eng from " + dir_.path().string() + "/\n");
}

TEST_F(GlyphScanTest, TranslateComesFirstWhateverFollowsIt) {
    const auto run = ok(base::process::run({.program = helper,
                                            .args = {"--translate", "--labels", "picture.png"},
                                            .stdin_data = "en\tde\thello\n",
                                            .time_limit = std::chrono::minutes(2)}));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_data, "{\"skipped\":\"en>de is not installed on this computer\"}\n");
}

}  // namespace
