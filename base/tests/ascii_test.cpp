#include "base/ascii.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AsciiLower, LowersOnlyAsciiLetters) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"", ""},
        {"MiXeD Case 123", "mixed case 123"},
        {"@[`{", "@[`{"},                                                      // neighbours of A-Z and a-z
        {"\xc3\x84PFEL \xc3\x89T\xc3\x89", "\xc3\x84pfel \xc3\x89t\xc3\x89"},  // "ÄPFEL ÉTÉ": non-ASCII untouched
        {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(base::ascii_lower(c.text), c.expected) << c.text;
}

TEST(TrimAscii, DropsAsciiWhiteSpaceAtBothEndsOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  +44 7700  ", "+44 7700"},
        {"\x1f" "a\x0e", "\x1f" "a\x0e"},                  // neighbours of the white-space range stay
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(base::trim_ascii(text), trimmed) << text;
}

TEST(HexValue, DigitsOfEitherCaseAndNothingElse) {
    const std::pair<char, int> cases[] = {
        {'0', 0},
        {'9', 9},
        {'a', 10},
        {'f', 15},
        {'A', 10},
        {'F', 15},
        // neighbours of the three ranges, and bytes that a sloppy table maps
        {'/', -1},
        {':', -1},
        {'`', -1},
        {'g', -1},
        {'@', -1},
        {'G', -1},
        {' ', -1},
        {'\0', -1},
        {'\xff', -1},
        {'\xc6', -1},
    };
    for (const auto& [c, value] : cases) EXPECT_EQ(base::hex_value(c), value) << int(c);
}

TEST(ExtensionOf, LastComponentsExtensionLowerCased) {
    struct Case {
        std::string_view path;
        std::string_view expected;
    };
    const Case cases[] = {
        {"/a/Report.DOCX", "docx"},
        {"/a/Report.PDF", "pdf"},
        {"/a/archive.tar.gz", "gz"},
        {"archive.TGZ", "tgz"},
        {"/a/x.Numbers", "numbers"},
        {"/a/Makefile", ""},
        {"/a/.gitignore", ""},
        {"/a/.zshrc", ""},
        {".zshrc", ""},
        {"/a/..b", "b"},
        {"/a/trailing.", ""},
        {"/a.d/noext", ""},      // a dot in a folder name is not an extension
        {"dir.zip/readme", ""},  // nor in an archive member's folder
        {"/a/folder.app/", ""},  // the last component is empty
        {"/a/bad.\xff", ""},
        {"/a/na\xc3\xafve.\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base::extension_of(c.path), c.expected) << c.path;
}

}  // namespace
