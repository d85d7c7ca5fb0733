// Text recognition of one picture, one process a picture, as the engine runs
// it: glyph_scan_bin beside tesseract's own command (`tesseract in.png -
// -l chi_sim+eng`) on the same pictures, under hyperfine. Both use the same
// tesseract library, so the ratio is what our decoding, pixel hand-over and
// line walk cost over its own. The helper is the one this build made, or the
// one KORVEX_GLYPH_SCAN_BINARY names.

#include <cstdio>
#include <string>
#include <vector>


#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/hyperfine.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;

struct Picture {
    std::string name;
    std::vector<std::string> drawing;  // convert's arguments before the output file
};

std::vector<Picture> pictures() {
    // A page of English prose: 30 lines at 150 dpi's letter size.
    std::vector<std::string> page = {"-size", "1275x1650", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "24"};
    for (int row = 0; row < 30; ++row) {
        page.insert(page.end(), {"-annotate", "+60+" + std::to_string(80 + row * 50),
                                 "Line " + std::to_string(row) + ": the quick brown fox jumps over the lazy dog"});
    }
    std::vector<std::string> chinese = {"-size", "1200x600", "xc:white"};
    if (const auto font = velk_testing::cjk_font_file(); !font.empty()) chinese.insert(chinese.end(), {"-font", font});
    chinese.insert(chinese.end(),
                   {"-pointsize", "40", "-annotate", "+40+120", "去年的发票在哪里", "-annotate", "+40+260",
                    "今天天气很好，我们去公园散步", "-annotate", "+40+400", "Invoice 2025 发票号码 12345678"});
    return {
        {"screenshot 900x260, two lines",
         {"-size", "900x260", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "48", "-annotate", "+20+80",
          "Hello world", "-annotate", "+20+200", "Second line"}},
        {"page 1275x1650, 30 lines", page},
        {"Chinese and English 1200x600, 3 lines", chinese},
        {"blank 1920x1080", {"-size", "1920x1080", "xc:white"}},
    };
}

}  // namespace

int main() {
    const auto helper = velk_testing::recognition_helper_or_say();
    if (!helper) return 1;
    auto dir = base::PrivateTempDir::create();
    if (!dir) return 1;

    std::printf("one process a picture, hyperfine means\n");
    std::printf("%-40s %14s %14s %8s\n", "picture", "helper ms", "tesseract ms", "ratio");
    auto all = pictures();
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto& picture = all[i];
        const auto png = dir->path() / ("picture" + std::to_string(i) + ".png");
        picture.drawing.push_back(png.string());
        if (!velk_testing::run_or_say("/usr/bin/convert", picture.drawing)) return 1;
        const auto means = velk_testing::hyperfine_means(
            {"-N", "--warmup", "2", "--min-runs", "10", helper->string() + " " + png.string(),
             "/usr/bin/tesseract " + png.string() + " - -l chi_sim+eng"},
            dir->path() / "hyperfine.json");
        if (means.size() != 2) {
            std::fprintf(stderr, "hyperfine gave no usable results for %s\n", picture.name.c_str());
            return 1;
        }
        std::printf("%-40s %14.1f %14.1f %8.2f\n", picture.name.c_str(), means[0] * 1000, means[1] * 1000,
                    means[0] / means[1]);
    }
    return 0;
}
