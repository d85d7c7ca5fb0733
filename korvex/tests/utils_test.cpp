#include "korvex/utils.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "base/channel.hpp"

namespace {

using korvex::utils::char_count;
using korvex::utils::char_slice;
using korvex::utils::decode_text;
using korvex::utils::fold_passes;
using korvex::utils::normalize_ws;
using korvex::utils::representative_passage;
using korvex::utils::RetryMemo;
using namespace std::string_literals;

// ---- pass folding, with command types shaped like the services' own

// Recognition and embedding: pass requests carry a force flag; a status
// request is move-only, as the services' commands carrying a reply channel are.
// (A variant holding a OneshotSender trips a false -Wmaybe-uninitialized of
// GCC 12 inside base::Receiver, hence the plain unique_ptr.)
struct RunPass {
    bool force = false;
};
struct Status {
    std::unique_ptr<int> asker;
};
using ForcedCmd = std::variant<RunPass, Status>;

std::optional<bool> pass_request_force(const ForcedCmd& command) {
    if (const auto* run = std::get_if<RunPass>(&command)) return run->force;
    return std::nullopt;
}

// Enrichment: pass requests carry no flag.
struct Enrich {};
struct Forget {
    int item = 0;
};
using PlainCmd = std::variant<Enrich, Forget>;

std::optional<bool> pass_request_force(const PlainCmd& command) {
    if (std::holds_alternative<Enrich>(command)) return false;
    return std::nullopt;
}

TEST(FoldPasses, AbsorbsQueuedPassRequestsUpToTheFirstOtherCommand) {
    auto [tx, rx] = base::unbounded_channel<ForcedCmd>();
    ASSERT_TRUE(tx.send(RunPass{false}));
    ASSERT_TRUE(tx.send(RunPass{true}));
    ASSERT_TRUE(tx.send(Status{std::make_unique<int>(7)}));
    ASSERT_TRUE(tx.send(RunPass{false}));

    const auto folded = fold_passes(rx, false);
    EXPECT_TRUE(folded.force);
    ASSERT_TRUE(folded.other.has_value());
    const auto* status = std::get_if<Status>(&*folded.other);
    ASSERT_NE(status, nullptr);
    ASSERT_NE(status->asker, nullptr) << "handed back whole";
    EXPECT_EQ(*status->asker, 7);

    // The request behind the other command waits for the loop's next turn.
    auto next = rx.try_recv();
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(std::holds_alternative<RunPass>(*next));
}

TEST(FoldPasses, ForceIsTheOrOfTheWakingAndTheQueuedRequests) {
    const std::vector<std::tuple<bool, std::vector<bool>, bool>> cases = {
        {false, {}, false},
        {true, {}, true},
        {false, {false, false}, false},
        {false, {false, true, false}, true},
        {true, {false}, true},
    };
    for (const auto& [waking, queued, expected] : cases) {
        auto [tx, rx] = base::unbounded_channel<ForcedCmd>();
        for (const bool force : queued) ASSERT_TRUE(tx.send(RunPass{force}));

        const auto folded = fold_passes(rx, waking);
        EXPECT_EQ(folded.force, expected) << "waking " << waking << ", " << queued.size() << " queued";
        EXPECT_FALSE(folded.other.has_value());
        const auto rest = rx.try_recv();
        ASSERT_FALSE(rest.has_value()) << "every request absorbed";
        EXPECT_EQ(rest.error(), base::RecvFailure::empty);
    }
}

TEST(FoldPasses, ClosedQueueEndsFoldingAfterWhatWasQueued) {
    auto [tx, rx] = base::unbounded_channel<ForcedCmd>();
    ASSERT_TRUE(tx.send(RunPass{true}));
    { auto gone = std::move(tx); }  // the last sender goes

    const auto folded = fold_passes(rx, false);
    EXPECT_TRUE(folded.force);
    EXPECT_FALSE(folded.other.has_value());
    const auto rest = rx.try_recv();
    ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(rest.error(), base::RecvFailure::closed);
}

TEST(FoldPasses, RequestsWithoutFlagLeaveTheFlagAsItWas) {
    for (const bool waking : {false, true}) {
        auto [tx, rx] = base::unbounded_channel<PlainCmd>();
        ASSERT_TRUE(tx.send(Enrich{}));
        ASSERT_TRUE(tx.send(Enrich{}));
        ASSERT_TRUE(tx.send(Forget{3}));

        const auto folded = fold_passes(rx, waking);
        EXPECT_EQ(folded.force, waking);
        ASSERT_TRUE(folded.other.has_value());
        EXPECT_EQ(std::get<Forget>(*folded.other).item, 3);
    }
}

// ---- retry memory

// The first pass from `from` on at which the key is tried.
std::uint64_t next_try(const RetryMemo& memo, std::string_view key, std::uint64_t from) {
    while (memo.should_skip(key, from)) ++from;
    return from;
}

TEST(RetryMemo, WaitDoublesWithEachFailureUpTo64Passes) {
    RetryMemo memo;
    std::uint64_t pass = 10;
    std::vector<std::uint64_t> waits;
    for (int failure = 1; failure <= 8; ++failure) {
        memo.record_failure("a.pdf", pass);
        const std::uint64_t retry = next_try(memo, "a.pdf", pass);
        waits.push_back(retry - pass);
        pass = retry;
    }
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{2, 4, 8, 16, 32, 64, 64, 64}));
}

TEST(RetryMemo, SkipsExactlyThePassesBeforeTheNextTry) {
    RetryMemo memo;
    memo.record_failure("a.pdf", 10);
    EXPECT_TRUE(memo.should_skip("a.pdf", 11));
    EXPECT_FALSE(memo.should_skip("a.pdf", 12));

    memo.record_failure("a.pdf", 12);
    for (std::uint64_t pass = 13; pass <= 15; ++pass) EXPECT_TRUE(memo.should_skip("a.pdf", pass)) << pass;
    EXPECT_FALSE(memo.should_skip("a.pdf", 16));

    memo.record_failure("a.pdf", 16);
    EXPECT_TRUE(memo.should_skip("a.pdf", 23));
    EXPECT_FALSE(memo.should_skip("a.pdf", 24));

    // Other keys are their own: one that never failed is never skipped.
    EXPECT_FALSE(memo.should_skip("b.pdf", 17));
    memo.record_failure("b.pdf", 17);
    EXPECT_EQ(next_try(memo, "b.pdf", 17), 19u);
}

TEST(RetryMemo, ASuccessStartsTheCountAgain) {
    RetryMemo memo;
    for (std::uint64_t pass : {1, 3, 7}) memo.record_failure("a.pdf", pass);
    memo.record_failure("b.pdf", 7);
    memo.forget("a.pdf");
    memo.forget("never-failed.pdf");
    EXPECT_FALSE(memo.should_skip("a.pdf", 8));
    memo.record_failure("a.pdf", 20);
    EXPECT_EQ(next_try(memo, "a.pdf", 20), 22u);
    EXPECT_TRUE(memo.should_skip("b.pdf", 8));
}

// ---- decoding

std::string utf8_of(std::u32string_view text) {
    std::string utf8;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()))
        .toUTF8String(utf8);
    return utf8;
}

// The bytes of a UTF-8 text in a legacy encoding, made with ICU's encoder.
std::string encode(const std::string& text, const char* encoding) {
    UErrorCode status = U_ZERO_ERROR;
    std::string bytes(text.size() * 4 + 16, '\0');
    const int32_t length = ucnv_convert(encoding, "UTF-8", bytes.data(), static_cast<int32_t>(bytes.size()),
                                        text.data(), static_cast<int32_t>(text.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << encoding << ": " << u_errorName(status);
    bytes.resize(static_cast<std::size_t>(length));
    return bytes;
}

TEST(DecodeText, ByteOrderMarksDecideAndAreDropped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xEF\xBB\xBF" "caf\xC3\xA9", "café"},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB\xBF" "a\xFF" "b", "a\uFFFDb"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "a", "\uFEFFa"},  // only the first mark is one
        {"\xFF\xFE" "A\0B\0"s, "AB"},
        {"\xFF\xFE" "A\0B"s, "A\uFFFD"},  // odd trailing byte
        {"\xFF\xFE" "\x3D\xD8\x00\xDE"s, "😀"},
        {"\xFF\xFE" "\x00\xD8" "A\0"s, "\uFFFDA"},  // unpaired surrogate
        {"\xFF\xFE", ""},
        {"\xFE\xFF" "\0A\0B"s, "AB"},
        {"\xFE\xFF" "\0A\0"s, "A\uFFFD"},
        {"\xFE\xFF", ""},
        {"\xFE\xFF" "\x4E\x2D\x65\x87", "中文"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(decode_text(bytes), text) << testing::PrintToString(bytes);
    }
}

TEST(DecodeText, ValidUtf8IsReturnedUnchanged) {
    for (const std::string& text : {""s, "plain"s, "naïve 日本語 😀\r\n\t"s, "\0nul inside"s}) {
        EXPECT_EQ(decode_text(text), text);
    }
}

// Texts long enough for the detector, each in an encoding it should find.
TEST(DecodeText, LegacyEncodingsAreGuessedAndDecoded) {
    const std::string chinese_simplified =
        "在这个世界上，每个人都有自己的梦想和追求。我们应该珍惜时间，努力学习，不断提高自己的能力。"
        "中华文化源远流长，博大精深，值得我们去了解和传承。";
    const std::string japanese =
        "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。"
        "何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。";
    const std::string chinese_traditional =
        "在這個世界上，每個人都有自己的夢想和追求。我們應該珍惜時間，努力學習，不斷提高自己的能力。";
    const std::string korean = "대한민국은 민주공화국이다. 대한민국의 주권은 국민에게 있고, 모든 권력은 국민으로부터 나온다.";
    const std::string russian =
        "Съешь же ещё этих мягких французских булок, да выпей чаю. "
        "Широкая электрификация южных губерний даст мощный толчок подъёму сельского хозяйства.";
    const std::string german = "Grüße aus München";

    const std::vector<std::pair<std::string, const char*>> cases = {
        {chinese_simplified, "GBK"}, {japanese, "Shift_JIS"},     {japanese, "EUC-JP"},
        {chinese_traditional, "Big5"}, {korean, "EUC-KR"},        {russian, "windows-1251"},
        {russian, "KOI8-R"},         {german, "ISO-8859-1"},
    };
    for (const auto& [text, encoding] : cases) {
        const std::string bytes = encode(text, encoding);
        ASSERT_NE(bytes, text) << encoding;
        EXPECT_EQ(decode_text(bytes), text) << encoding;
    }
}

// The detector may call these bytes UTF-8, which they are not; the answer is
// then windows-1252, never UTF-8 with replacement characters.
TEST(DecodeText, BrokenUtf8FallsBackToWindows1252) {
    const std::string bytes = "Grüße aus München, schöne Grüße und viel Glück.\xFF";
    const std::string text = decode_text(bytes);
    EXPECT_TRUE(text.starts_with("GrÃ¼ÃŸe aus MÃ¼nchen")) << text;
    EXPECT_TRUE(text.ends_with("GlÃ¼ck.ÿ")) << text;

    // Bytes 0x84 and 0x93 are the low and high quotes of windows-1252.
    EXPECT_EQ(decode_text("Er sagte: \x84Gr\xFC\xDF" "e aus M\xFCnchen\x93."), "Er sagte: „Grüße aus München“.");
}

// ---- white space

TEST(NormalizeWs, TrimsAndCollapsesUnicodeWhiteSpace) {
    // All 25 characters with the Unicode White_Space property.
    const std::string every_space =
        "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
        "\u2028\u2029\u202F\u205F\u3000";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\r\n ", ""},
        {every_space, ""},
        {"a" + every_space + "b", "a b"},
        {"one\ttwo\nthree\r\nfour", "one two three four"},
        {"  lead and trail  ", "lead and trail"},
        {"日本\u3000語", "日本 語"},
        {"word", "word"},
        // Not white space: zero-width space, word joiner, Mongolian vowel
        // separator, and the information separators that C's isspace counts.
        {"a\u200Bb\u2060c\u180Ed", "a\u200Bb\u2060c\u180Ed"},
        {"a\x1C\x1D\x1E\x1F" "b", "a\x1C\x1D\x1E\x1F" "b"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(normalize_ws(text), expected) << testing::PrintToString(text);
    }
}

// ---- passages

// n characters of 1 to 4 UTF-8 bytes, no two runs of them alike, no white space.
std::u32string distinct_text(std::size_t n) {
    std::u32string text;
    for (std::size_t i = 0; i < n; ++i) {
        const auto group = static_cast<char32_t>(i / 4);
        switch (i % 4) {
            case 0: text += U'a' + group % 26; break;
            case 1: text += U'\u00C0' + group % 64; break;
            case 2: text += U'\u4E00' + group % 5000; break;
            default: text += U'\U0001F600' + group % 64; break;
        }
    }
    return text;
}

struct Piece {
    std::size_t start;
    std::size_t length;
};

TEST(RepresentativePassage, HeadMiddleAndTailByCharacters) {
    struct Case {
        std::size_t length;
        std::size_t budget;
        std::vector<Piece> pieces;  // none: the text unchanged
    };
    const std::vector<Case> cases = {
        {4000, 5000, {}},
        {5000, 5000, {}},
        {0, 0, {}},
        {20000, 5000, {{0, 2000}, {9375, 1250}, {18250, 1750}}},
        {5001, 5000, {{0, 2000}, {1875, 1250}, {3251, 1750}}},
        {1000, 600, {{0, 240}, {425, 150}, {790, 210}}},
        // Below 600 the shares of 600 apply and repeat parts of a short text.
        {300, 100, {{0, 240}, {75, 150}, {90, 210}}},
        {100, 10, {{0, 100}, {0, 100}, {0, 100}}},
    };
    for (const auto& [length, budget, pieces] : cases) {
        const std::u32string text = distinct_text(length);
        std::string expected = utf8_of(text);
        if (!pieces.empty()) {
            expected.clear();
            for (const auto& [start, count] : pieces) {
                expected += (expected.empty() ? "" : " ") + utf8_of(std::u32string_view(text).substr(start, count));
            }
        }
        EXPECT_EQ(representative_passage(utf8_of(text), budget), expected) << length << " at budget " << budget;
    }
}

TEST(RepresentativePassage, WhiteSpaceIsNormalisedOnlyWhenCut) {
    std::string spaced;
    while (spaced.size() < 4000) spaced += "  word\t\r\n";
    EXPECT_EQ(representative_passage(spaced, 5000), spaced);

    const std::string passage = representative_passage(spaced, 600);
    EXPECT_EQ(passage, normalize_ws(passage));
    EXPECT_TRUE(passage.starts_with("word word")) << passage;
}

// Counting runs eight bytes at a time: characters of every width, at every
// offset against a word's edge, count and cut as one byte at a time would.
TEST(CharCount, CountsAndCutsCharactersOfEveryWidth) {
    const std::vector<std::string> widths = {"a", "\u00e9", "\u20ac", "\U0001F600"};
    std::string text;
    std::vector<std::size_t> starts;  // byte offset of each character
    for (std::size_t i = 0; i < 70; ++i) {
        starts.push_back(text.size());
        text += widths[(i * 7 + i / 5) % widths.size()];
    }
    for (std::size_t first = 0; first <= starts.size(); ++first) {
        const std::size_t begin = first < starts.size() ? starts[first] : text.size();
        for (std::size_t count : {0u, 1u, 3u, 8u, 17u, 100u}) {
            const std::size_t last = first + count;
            const std::size_t end = last < starts.size() ? starts[last] : text.size();
            EXPECT_EQ(char_slice(text, first, count), std::string_view(text).substr(begin, end - begin))
                << first << " + " << count;
        }
        EXPECT_EQ(char_count(std::string_view(text).substr(begin)), starts.size() - first) << first;
    }
    // A stray continuation byte begins no character.
    EXPECT_EQ(char_count("ab" "\x80" "cdefgh" "\x80\x80" "ij"), 10u);
}

}  // namespace
