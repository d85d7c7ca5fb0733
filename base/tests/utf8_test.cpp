/*
 * Runs tables of byte strings through the UTF-8 helpers and checks validity, repair, cutting to a
 * byte limit and character counting. Repair and counting follow the same rule for broken input,
 * one U+FFFD for one maximal invalid piece, so a change to that rule touches more than one table
 * here. Each row carries its own expected result, and the tests share no state.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::string_view name;
    std::string_view input;
    bool valid;
    std::string_view repaired;
};

// Each maximal invalid prefix is one U+FFFD, as browsers decode.
TEST(Utf8, ValidatesAndRepairsAsBrowsersDo) {
    // A hex escape swallows every hex digit after it, so text that follows one must not start with
    // 0-9 or a-f. "\xED\xA0\x80" repairs to three marks because A0 cannot follow ED, which leaves
    // each byte invalid alone, while "\xE2\x82" is a proper start cut short and gives one mark.
    const Case cases[] = {
        {"ascii", "plain", true, "plain"},
        {"two-byte", "caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"four-byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", false, "a\xEF\xBF\xBDz"},
        {"overlong slash", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated at end", "ok\xE2\x82", false, "ok\xEF\xBF\xBD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"valid runs between invalid bytes", "\xC3\xA9\x80-ok-\xFF\xE2\x82\xAC!", false,
         "\xC3\xA9\xEF\xBF\xBD-ok-\xEF\xBF\xBD\xE2\x82\xAC!"},
        {"empty", "", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::is_valid_utf8(c.input), c.valid) << c.name;
        EXPECT_EQ(base::to_valid_utf8(c.input), c.repaired) << c.name;
    }
}

// Long ASCII runs are stepped over several bytes at a time: a sequence at
// any offset in one, or split across where a step ends, is still judged.
TEST(Utf8, JudgesASequenceAtEveryOffsetOfAnAsciiRun) {
    const struct {
        std::string_view name;
        std::string_view sequence;
        bool valid;
    } sequences[] = {
        {"two-byte", "\xC3\xA9", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"lone continuation", "\x80", false},
        {"invalid lead", "\xFF", false},
        {"truncated three-byte", "\xE2\x82", false},
    };
    for (const auto& c : sequences) {
        // Offsets 0 to 20 place the sequence before, on and across the boundaries at 8 and 16
        // bytes.
        for (std::size_t offset = 0; offset <= 20; ++offset) {
            std::string text(offset, 'a');
            text += c.sequence;
            // Copied before the tail is added, so a sequence is judged both with 'z' after it and
            // as the last bytes, where nothing may be read past the end.
            const std::string ending_there = text;
            text.append(20, 'z');
            EXPECT_EQ(base::is_valid_utf8(text), c.valid) << c.name << " at " << offset;
            EXPECT_EQ(base::is_valid_utf8(ending_there), c.valid) << c.name << " ending the text at " << offset;
        }
    }
}

TEST(Utf8, PrefixEndsOnACharacterBoundary) {
    struct PrefixCase {
        std::string_view name;
        std::string_view input;
        std::size_t max_bytes;
        std::string_view prefix;
    };
    // With "a" and a four-byte character, a limit of 4 falls inside the character and the cut
    // moves back to 1 byte. In the continuation run, a limit of 5 moves back three to 2, which
    // leaves "a\x80".
    const PrefixCase cases[] = {
        {"fits", "caf\xC3\xA9", 5, "caf\xC3\xA9"},
        {"ascii cut", "plain", 3, "pla"},
        {"two-byte straddles", "caf\xC3\xA9", 4, "caf"},
        {"cut before a character", "caf\xC3\xA9", 3, "caf"},
        {"three-byte straddles", "a\xE2\x82\xAC", 3, "a"},
        {"four-byte straddles", "a\xF0\x9F\x98\x80z", 4, "a"},
        {"four-byte kept", "a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80"},
        {"first character too long", "\xF0\x9F\x98\x80", 2, ""},
        {"nothing allowed", "abc", 0, ""},
        // Not UTF-8: the step back stops after three bytes.
        {"continuation run", "a\x80\x80\x80\x80\x80", 5, "a\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::utf8_prefix(c.input, c.max_bytes), c.prefix) << c.name;
}

TEST(Utf8, LengthCountsCharactersNotBytes) {
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"", 0},
        {"plain", 5},
        {"caf\xC3\xA9", 4},
        {"+86\xE2\x80\xA6", 4},
        {"a\xF0\x9F\x98\x80z", 3},
        {"a\x80\x80z", 4},  // each stray byte counts, as its U+FFFD would
    };
    for (const auto& [input, length] : cases) EXPECT_EQ(base::utf8_length(input), length) << input;
}

}  // namespace
