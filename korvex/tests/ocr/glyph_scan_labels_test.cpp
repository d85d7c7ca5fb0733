// The helper's labels mode as the photo labeller runs it: a child given
// picture paths on standard input, one answer line back for each. The
// picture models are make_onnx.py's fixtures laid out in a model cache under
// the real repositories; their words point where the image model maps pure
// red, blue and green, so each colour's labels are known in advance.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/labels/dictionary.hpp"
#include "korvex/vector/config.hpp"
#include "korvex/vector/models.hpp"
#include "velk_testing/onnx_models.hpp"
#include "velk_testing/reporting_child.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = korvex::vector::service;
using velk_testing::ok;

const fs::path helper = KORVEX_GLYPH_SCAN_BUILT;

// What make_onnx.py's LABEL_COLOURS gives each colour. Red: tomato 0.400,
// strawberry 0.314, cherry 0.286 (under the floor). Blue: "lake" names both
// lake and water_body (0.4 each; the tie keeps the dictionary's order), jeans
// 0.2. Green: four labels of 0.25, none above the floor.
const std::string red_labels = "tomato:0.40,strawberry:0.31";
const std::string blue_labels = "lake:0.40,water_body:0.40";
const std::string green_labels = "";

// The expected output of a batch: each path, a tab and its answer.
std::string answers(const std::vector<std::pair<std::string, std::string>>& lines) {
    std::string out;
    for (const auto& [path, answer] : lines) out += path + "\t" + answer + "\n";
    return out;
}

std::string paths_of(const std::vector<std::pair<std::string, std::string>>& lines) {
    std::string in;
    for (const auto& [path, answer] : lines) in += path + "\n";
    return in;
}

class GlyphScanLabelsTest : public ::testing::Test {
protected:
    base::PrivateTempDir dir_ = ok(base::PrivateTempDir::create());

    fs::path cache() const { return dir_.path() / "model-cache"; }

    // A picture of one colour, drawn under a plain name and then given `name`.
    std::string draw(const std::string& name, const std::string& colour, const std::string& size = "64x48") const {
        const auto drawn = dir_.path() / "drawing.png";
        ok(velk_testing::run_tool("/usr/bin/convert", {"-size", size, "xc:" + colour, drawn.string()}));
        const auto path = dir_.path() / name;
        fs::rename(drawn, path);
        return path.string();
    }

    // Only PATH and, when given, the model cache: nothing of this process's own cache leaks in.
    std::vector<std::string> env(const std::optional<fs::path>& cache) const {
        std::vector<std::string> env;
        if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
        if (cache) env.push_back(std::string(service::cache_variable) + "=" + cache->string());
        return env;
    }

    base::process::Output label(const std::string& input, const std::optional<fs::path>& cache,
                                std::vector<std::string> args = {"--labels"}) const {
        // The limit only stops a hung child from stalling the whole run.
        return ok(base::process::run({.program = helper,
                                      .args = std::move(args),
                                      .env = env(cache),
                                      .working_dir = dir_.path(),
                                      .stdin_data = input,
                                      .time_limit = std::chrono::minutes(2)}));
    }
};

TEST_F(GlyphScanLabelsTest, WithoutBothPictureModelsEveryPathIsAnsweredWithTheMark) {
    const auto red = draw("red.png", "#ff0000");
    ok(base::write_file_atomic(dir_.path() / "notes.png", "not a picture\n"));
    struct Case {
        const char* name;
        std::optional<fs::path> cache;
        bool text = false, image = false;
    };
    const std::vector<Case> cases = {
        {"no model cache set", std::nullopt},
        {"a cache folder that is not there", dir_.path() / "nowhere"},
        {"only the image model", dir_.path() / "image-only", false, true},
        {"only the text model", dir_.path() / "text-only", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text || c.image) velk_testing::cache_picture_models(*c.cache, c.text, c.image);
        const auto held = [&] { return c.cache ? velk_testing::names_in(*c.cache) : std::vector<std::string>{}; };
        const auto before = held();
        // Arguments after --labels are ignored; the last path has no line feed.
        const auto run = label(red + "\n\nnotes.png\n" + red + "  \n" + red, c.cache, {"--labels", "--translate", "x"});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.stdout_data, answers({{red, "!"}, {"", "!"}, {"notes.png", "!"}, {red + "  ", "!"}, {red, "!"}}));
        EXPECT_EQ(held(), before) << "nothing is fetched into the cache";
    }
}

TEST_F(GlyphScanLabelsTest, EachColourGetsTheLabelsItsNamesPointAt) {
    const auto& labels = korvex::labels::DICTIONARY().labels;
    for (const char* id : {"tomato", "strawberry", "cherry", "lake", "jeans", "grass", "lime", "frog", "moss"}) {
        ASSERT_TRUE(labels.contains(id) && labels.at(id).en == std::vector<std::string>{id})
            << id << " is the fixture's one-word label";
    }
    ASSERT_TRUE(labels.contains("water_body"));
    ASSERT_NE(std::ranges::find(labels.at("water_body").en, "lake"), labels.at("water_body").en.end());
    velk_testing::cache_picture_models(cache(), true, true);

    const std::vector<std::pair<std::string, std::string>> batch = {
        {draw("red.png", "#ff0000"), red_labels},
        {draw("blue.png", "#0000ff"), blue_labels},
        {draw("green.png", "#00ff00"), green_labels},
        // A large picture is decoded to the model's square, with the same answer.
        {draw("large red.png", "#ff0000", "3000x2000"), red_labels},
        {draw("one red pixel.png", "#ff0000", "1x1"), red_labels},
    };
    const auto run = label(paths_of(batch), cache());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_data, answers(batch));

    // Every list has the shape the labeller reads, whatever the pictures.
    static const std::regex shape(R"(^[^\t]*\t(([a-z0-9_]+:[01]\.[0-9]{2})(,[a-z0-9_]+:[01]\.[0-9]{2}){0,9})?$)");
    std::size_t start = 0;
    while (start < run.stdout_data.size()) {
        const auto end = run.stdout_data.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = run.stdout_data.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        start = end + 1;
    }
}

TEST_F(GlyphScanLabelsTest, PathsAreUsedExactlyAsReadAndAFailureEndsOnlyItsOwnLine) {
    velk_testing::cache_picture_models(cache(), true, true);
    const auto red = draw("red.png", "#ff0000");
    const auto spaced = draw("blue.png  ", "#0000ff");
    const auto carriage = draw("blue\r", "#0000ff");
    ok(base::write_file_atomic(dir_.path() / "notes.png", "not a picture\n"));
    const auto whole = ok(base::read_file(red, 1 << 20));
    ok(base::write_file_atomic(dir_.path() / "cut.png", whole.substr(0, whole.size() / 2)));
    fs::create_directory(dir_.path() / "folder.png");
    // A FIFO nobody writes to would block a reader that opened it.
    ASSERT_EQ(::mkfifo((dir_.path() / "pipe.png").c_str(), 0600), 0);

    const std::vector<std::pair<std::string, std::string>> batch = {
        {red, red_labels},
        {"", "!"},
        {spaced, blue_labels},
        {(dir_.path() / "blue.png").string(), "!"},  // the same name without its spaces
        {red + " ", "!"},
        {" " + red, "!"},
        {carriage, blue_labels},
        {red + "\r", "!"},
        {std::string(red) + '\0' + "more", "!"},  // not red.png, which the bytes before the NUL name
        {"red.png", red_labels},                  // relative to the working folder
        {(dir_.path() / "missing.png").string(), "!"},
        {"notes.png", "!"},
        {"cut.png", "!"},
        {"folder.png", "!"},
        {"pipe.png", "!"},
        {red, red_labels},
    };
    const auto run = label(paths_of(batch), cache());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_data, answers(batch));
}

TEST_F(GlyphScanLabelsTest, EachAnswerIsWrittenBeforeTheNextPathIsRead) {
    velk_testing::cache_picture_models(cache(), true, true);
    const auto red = draw("red.png", "#ff0000");
    const auto blue = draw("blue.png", "#0000ff");
    struct Case {
        const char* name;
        std::optional<fs::path> cache;
        std::string red_answer, blue_answer;
    };
    const std::vector<Case> cases = {
        {"with the models", cache(), red_labels, blue_labels},
        {"without them", std::nullopt, "!", "!"},
    };
    const base::process::SigpipeBlock no_sigpipe;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = ok(base::process::Child::spawn(
            {.program = helper, .args = {"--labels"}, .env = env(c.cache), .discard_stderr = true}));
        // Input stays open: an answer that waits for more input, or for the
        // end of it, never arrives and fails the test at the limit.
        for (const auto& [path, answer] : {std::pair{red, c.red_answer}, std::pair{blue, c.blue_answer}}) {
            ASSERT_TRUE(base::write_all(child.stdin_fd(), path + "\n"));
            ASSERT_EQ(velk_testing::first_line(child, std::chrono::seconds(30)), path + "\t" + answer);
        }
        child.close_stdin();
        EXPECT_EQ(ok(child.wait()), (base::process::ExitStatus{.exit_code = 0}));
    }
}

}  // namespace
