#include "korvex/extractor/spotlight.hpp"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace spotlight = korvex::extractor::spotlight;
using velk_testing::ok;

TEST(SpotlightDumpTest, TextContentIsUnescaped) {
    struct Case {
        std::string dump;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {"kMDItemTitle = \"t\"\nkMDItemTextContent = \"a\\nb\\tc \\\"q\\\" \\\\ \\r\"\n", "a\nb\tc \"q\" \\ \r"},
        {"kMDItemTextContent = \"\\Ud83d\\UDE00!\"", "\U0001F600!"},
        {"kMDItemTextContent = \"x\\Ud83dy\"", "x\uFFFDy"},
        {"kMDItemTextContent = \"\\Ud83d\"", "\uFFFD"},
        {"kMDItemTextContent = \"\\U00e9t\\u00e9 caf\u00e9\"", "\u00e9tu00e9 caf\u00e9"},
        {"kMDItemTextContent = \"first\" kMDItemTextContent = \"second\"", "first"},
        {"kMDItemTextContent = \"  padded  \"", "  padded  "},
        {"kMDItemTextContent = \"\"", ""},
        {"kMDItemTitle = \"no text\"", std::nullopt},
        {"kMDItemTextContent = \"never closed", std::nullopt},
        {"kMDItemTextContent = \"ends in \\", std::nullopt},
        {"kMDItemTextContent = \"\\U12\"", std::nullopt},
        {"kMDItemTextContent = \"\\U12g4\"", std::nullopt},
        {"kMDItemTextContent = (\"not quoted\")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(spotlight::text_in_dump(c.dump), c.text) << c.dump;
}

class SpotlightConverterTest : public testing::Test {
protected:
    base::PrivateTempDir temp = ok(base::PrivateTempDir::create());

    fs::path script(std::string_view name, std::string_view body) const {
        const fs::path path = temp.path() / std::string(name);
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }
};

TEST_F(SpotlightConverterTest, OutputIsTrimmedAndExitStatusIgnored) {
    const fs::path doc = temp.path() / "-deck.key";
    std::ofstream(doc) << "x";
    struct Case {
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"printf '  slide one\\n\\tslide two \\n'; echo noise >&2", "slide one\n\tslide two"},
        {"echo partial; exit 3", "partial"},
        {"echo 'only errors' >&2; exit 1", ""},
        {"printf 'caf\\351'", "caf\uFFFD"},
        {"case \"$1\" in /*) echo absolute;; *) echo relative;; esac", "absolute"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(spotlight::run_converter(script("conv", c.body), doc)), c.text) << c.body;
        fs::remove(temp.path() / "conv");
    }
}

TEST_F(SpotlightConverterTest, AHangingConverterIsKilledAtItsLimit) {
    const fs::path doc = temp.path() / "slow.pages";
    const auto result =
        spotlight::run_converter(script("hang", "sleep 30 & wait"), doc, std::chrono::milliseconds(200));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "the importer took too long: " + doc.string());

    EXPECT_FALSE(spotlight::run_converter(temp.path() / "missing", doc).has_value());
}

TEST_F(SpotlightConverterTest, RealConvertersGiveEmptyTextForFilesTheyCannotRead) {
    EXPECT_EQ(spotlight::converter_for("key"), fs::path("/usr/bin/key2text"));
    EXPECT_EQ(spotlight::converter_for("ppt"), fs::path("/usr/bin/catppt"));
    EXPECT_EQ(spotlight::converter_for("pptx"), std::nullopt);
    for (std::string name : {"junk.key", "junk.PAGES", "junk.numbers", "junk.ppt"}) {
        const fs::path doc = temp.path() / name;
        std::ofstream(doc) << "not a document at all";
        EXPECT_EQ(ok(spotlight::extract_by_spotlight(doc)), "") << name;
    }
    EXPECT_FALSE(spotlight::extract_by_spotlight(temp.path() / "a.txt").has_value());
}

}  // namespace
