/*
 * Tokenizer JSON is loaded, texts are encoded, and the ids, tokens, type ids and masks are
 * compared with an outside reference or with values worked out by hand. The Unigram tests take
 * their expected ids from spm_encode and are skipped when its trained fixture is absent; the
 * others start from the small documents in tokenizer_fixtures and change one section at a time.
 * Settings found in the JSON apply from loading on, and set_padding, set_truncation and
 * add_special_tokens change a loaded tokenizer before it encodes. Failures in loading or encoding
 * come back as results whose text is checked for its cause.
 */
#include "korvex/vector/tokenizer.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vector/tokenizer_fixtures.hpp"
#include "velk_testing/support.hpp"
#include "velk_testing/unigram_tokenizer.hpp"

namespace {

using namespace korvex::vector::tokenizer;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using velk_testing::ok;
using Json = nlohmann::json;
using Ids = std::vector<std::int64_t>;
namespace fixtures = korvex::vector::tokenizer_fixtures;

Tokenizer load(const Json& json) { return ok(Tokenizer::from_json(json.dump())); }

// A single text goes through the batch call as a batch of one, so padding to the longest has
// nothing to add here. The encoding is moved out of the local batch, which is about to be
// destroyed.
Encoding encode_one(const Tokenizer& tokenizer, const std::string& text, bool add_special_tokens = true) {
    auto batch = ok(tokenizer.encode_batch(std::vector<std::string>{text}, add_special_tokens));
    return std::move(batch.at(0));
}

Ids ids_of(const Tokenizer& tokenizer, const std::string& text, bool add_special_tokens = true) {
    return encode_one(tokenizer, text, add_special_tokens).ids;
}

// ---- Unigram against spm_encode ----

class TokenizerUnigram : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. The accessors below dereference the
    // fixture without a check and depend on that.
    void SetUp() override {
        if (!velk_testing::unigram_tokenizer()) SKIP_WITHOUT_SETUP(velk_testing::spm_train_program << " is not installed");
    }
    const velk_testing::UnigramTokenizer& fixture() const { return *velk_testing::unigram_tokenizer(); }
    Json json() const { return Json::parse(fixture().json); }
    // The layout whose pre-tokenizer cuts at whitespace before Metaspace, as
    // newer files of the family have it.
    Json whitespace_split_json() const {
        // The old pre_tokenizer is copied into the new list before the assignment replaces it, so
        // Metaspace ends up as the second step, fed with words that are already cut.
        Json made = json();
        made["pre_tokenizer"] = {{"type", "Sequence"},
                                 {"pretokenizers", {{{"type", "WhitespaceSplit"}}, made["pre_tokenizer"]}}};
        return made;
    }
    // The ids come without <s> and </s>; tests that encode with special tokens put those around
    // them.
    Ids spm(const std::string& text) const { return velk_testing::spm_encode_ids(fixture().model, {text}).at(0); }
};

// One text for which spm_encode supplies the expected ids, so a case holds no ids of its own.
struct OracleCase {
    const char* label;
    std::string text;
    // The plain Metaspace layout keeps a lone "▁" for spaces at the end,
    // which spm strips; the WhitespaceSplit layout does not.
    bool trailing_mark = false;
};

TEST_F(TokenizerUnigram, MatchesSpmEncodeWithTheTemplatesSpecialTokens) {
    const std::vector<OracleCase> cases = {
        {"latin", "the quick brown fox jumps over the lazy dog"},
        {"cjk", "我们的数据引擎搜索文件"},
        {"mixed", "search 照片 in 東京 from 2024, then travel!"},
        {"capitals", "Tokyo and Osaka in summer"},
        {"digits", "1234567890 0042 2025"},
        {"emoji, unknown to the model", "😀 music 🎵"},
        {"unknown characters in a row fuse", "city ØÆÅ river 😀😀😀"},
        {"combining mark composed by nfkc", "cafe\u0301 notes"},
        {"full-width forms", "ｆｕｌｌ ｗｉｄｔｈ １２３ ＡＢＣ"},
        {"ideographic space", "東京\u3000大阪"},
        {"tab", "music\tnotes"},
        {"multiple spaces", "river     garden   window"},
        {"leading spaces", "    city river"},
        {"trailing spaces", "city river   ", true},
        {"only spaces", "     ", true},
        {"empty", ""},
        {"words unseen in training", "xylophone quantum zebra"},
    };
    std::vector<std::string> texts;
    for (const OracleCase& c : cases) texts.push_back(c.text);
    // All texts go to spm_encode in one call. Its answers keep the order of the texts, so
    // expected[i] belongs to cases[i].
    const auto expected = velk_testing::spm_encode_ids(fixture().model, texts);

    const Tokenizer plain = load(json());
    const Tokenizer split = load(whitespace_split_json());
    // The ids are looked up by their text, so the test does not depend on where training placed
    // these tokens in the vocabulary.
    const std::int64_t bos = *plain.token_to_id("<s>");
    const std::int64_t eos = *plain.token_to_id("</s>");
    const std::int64_t mark = *plain.token_to_id("\u2581");
    const auto plain_batch = ok(plain.encode_batch(texts, true));
    const auto split_batch = ok(split.encode_batch(texts, true));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        Ids want = {bos};
        want.insert(want.end(), expected[i].begin(), expected[i].end());
        want.push_back(eos);
        // The split layout is checked before want is changed, since it has to agree with spm for
        // the trailing-space cases as well.
        EXPECT_THAT(split_batch[i].ids, ElementsAreArray(want));
        // The position is one before the end, so the mark lands in front of </s>. For a text of
        // spaces, from which spm makes no ids, want goes from <s> </s> to <s> ▁ </s>.
        if (cases[i].trailing_mark) want.insert(want.end() - 1, mark);
        EXPECT_THAT(plain_batch[i].ids, ElementsAreArray(want));
        // By now want may hold the extra mark, so its size is the length of the plain encoding. No
        // padding is set, hence a mask of ones throughout.
        EXPECT_EQ(plain_batch[i].type_ids, Ids(want.size(), 0));
        EXPECT_EQ(plain_batch[i].attention_mask, Ids(want.size(), 1));
    }
}

TEST_F(TokenizerUnigram, MatchesSpmEncodeOnGeneratedLinesAndWithoutSpecialTokens) {
    const auto lines = velk_testing::mixed_lines(200, 99);
    const auto expected = velk_testing::spm_encode_ids(fixture().model, lines);
    // Special tokens are off, so the ids must equal spm's output with nothing added around them.
    // The line itself is printed on a mismatch, as generated lines have no label.
    const auto batch = ok(load(json()).encode_batch(lines, false));
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(batch[i].ids, ElementsAreArray(expected[i])) << lines[i];
}

TEST_F(TokenizerUnigram, TruncatesAnOverLongTextKeepingItsSpecialTokens) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "mountain 花园 river 2024 ";
    Tokenizer tokenizer = load(json());
    // The limit counts the template's two special tokens, which leaves 16 - 2 = 14 ids for the
    // text.
    tokenizer.set_truncation(Truncation{.max_length = 16});
    const Ids expected = spm(text);
    // This guards begin() + 14 below, and it also makes sure that the text is long enough for
    // truncation to happen at all.
    ASSERT_GT(expected.size(), 14u);
    Ids want = {*tokenizer.token_to_id("<s>")};
    // Truncation has to keep the first 14 ids exactly as spm gives them for the full text; cutting
    // the text before encoding could split its end differently.
    want.insert(want.end(), expected.begin(), expected.begin() + 14);
    want.push_back(*tokenizer.token_to_id("</s>"));
    EXPECT_THAT(ids_of(tokenizer, text), ElementsAreArray(want));
}

TEST_F(TokenizerUnigram, MatchesTheMaskTokenWhereverItStandsTakingTheSpaceBeforeIt) {
    const Tokenizer tokenizer = load(json());
    const std::int64_t mask = *tokenizer.token_to_id("<mask>");
    const std::int64_t bos = *tokenizer.token_to_id("<s>");
    const std::int64_t eos = *tokenizer.token_to_id("</s>");
    // Glues separately encoded runs together between one <s> and one </s>. It states the rule
    // under test: the text on either side of an added token is encoded as if it stood alone.
    const auto joined = [&](std::vector<Ids> runs) {
        Ids all = {bos};
        for (const Ids& run : runs) all.insert(all.end(), run.begin(), run.end());
        all.push_back(eos);
        return all;
    };
    // The space before the mask belongs to the mask's match, so "city" gets no trailing mark. The
    // space after it adds nothing either, since " river" gives the same ids as "river".
    EXPECT_THAT(ids_of(tokenizer, "city <mask> river"), ElementsAreArray(joined({spm("city"), {mask}, spm("river")})));
    EXPECT_THAT(ids_of(tokenizer, "<mask>花园"), ElementsAreArray(joined({{mask}, spm("花园")})));
    // The special tokens themselves, written in the text.
    EXPECT_THAT(ids_of(tokenizer, "<s>city</s>"), ElementsAreArray(joined({{bos}, spm("city"), {eos}})));

    // Without lstrip the space before it is a word of its own.
    Json json = this->json();
    // With the flag off, "city " keeps its space, and the plain layout turns a space at the end of
    // a piece into a lone ▁ before the mask.
    for (Json& added : json["added_tokens"]) added["lstrip"] = false;
    const Ids mark = {*tokenizer.token_to_id("\u2581")};
    EXPECT_THAT(ids_of(load(json), "city <mask>"), ElementsAreArray(joined({spm("city"), mark, {mask}})));
}

TEST_F(TokenizerUnigram, EncodesABigBatchOnThreadsInOrder) {
    const auto lines = velk_testing::mixed_lines(400, 5);
    std::vector<std::string> texts;
    // The bound i + 4 <= size keeps lines[i + 3] inside the vector. Up to three lines left over at
    // the end are dropped.
    for (std::size_t i = 0; i + 4 <= lines.size(); i += 4) {
        texts.push_back(lines[i] + " " + lines[i + 1] + " " + lines[i + 2] + " " + lines[i + 3]);
    }
    const Tokenizer tokenizer = load(json());
    const auto batch = ok(tokenizer.encode_batch(texts, true));
    ASSERT_EQ(batch.size(), texts.size());
    // Every seventeenth text is encoded again in a batch of one and compared at its own index, so
    // results that landed in the wrong slot would show.
    for (std::size_t i = 0; i < texts.size(); i += 17) EXPECT_EQ(batch[i].ids, ids_of(tokenizer, texts[i])) << i;
}

// ---- a BERT tokenizer, by hand ----

struct BertCase {
    const char* label;
    std::string text;
    // An empty list means that the text yields nothing but the two special tokens.
    std::vector<std::string> tokens;  // between [CLS] and [SEP]
};

TEST(TokenizerBert, SplitsNormalizesAndMatchesGreedilyLongestFirst) {
    // "unkn" starts with "un"; then "##known" does not fit the rest, so "##k" and "##n" follow.
    // "plays" starts with "play", but no piece covers "s", and the whole word becomes [UNK]
    // instead of keeping its first half. The limit is 10 characters: "a" and nine "b" still match
    // piece by piece, while one more "b" gives [UNK] although the same pieces would cover it.
    const std::vector<BertCase> cases = {
        {"continuations", "Playing played", {"play", "##ing", "play", "##ed"}},
        {"a word with an unmatched remainder is one unknown", "plays", {"[UNK]"}},
        {"unknown word", "zebra", {"[UNK]"}},
        {"longest first", "unknown", {"un", "##known"}},
        {"shorter when the longest fails", "unkn", {"un", "##k", "##n"}},
        {"accents stripped with lowercase", "CAFÉ Café", {"cafe", "cafe"}},
        {"punctuation is its own word", "hello,world.", {"hello", ",", "world", "."}},
        {"ascii symbols count as punctuation", "a$b", {"a", "$", "b"}},
        {"cjk ideographs stand alone", "中文play", {"中", "文", "play"}},
        {"control characters removed, tabs are spaces", "hel\x01lo\tworld", {"hello", "world"}},
        {"at the longest word allowed",
         "abbbbbbbbb",
         {"a", "##b", "##b", "##b", "##b", "##b", "##b", "##b", "##b", "##b"}},
        {"past the longest word allowed", "abbbbbbbbbb", {"[UNK]"}},
        {"empty", "", {}},
    };
    const Tokenizer tokenizer = load(fixtures::bert());
    for (const BertCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Encoding encoding = encode_one(tokenizer, c.text);
        std::vector<std::string> want = {"[CLS]"};
        want.insert(want.end(), c.tokens.begin(), c.tokens.end());
        want.push_back("[SEP]");
        EXPECT_THAT(encoding.tokens, ElementsAreArray(want));
        Ids ids;
        // The expected ids are looked up from the expected tokens, so this checks that ids and
        // tokens agree. Ids worked out by hand are in a test further down.
        for (const std::string& token : want) ids.push_back(*tokenizer.token_to_id(token));
        EXPECT_THAT(encoding.ids, ElementsAreArray(ids));
    }
}

TEST(TokenizerBert, KeepsCaseAndAccentsWithoutLowercase) {
    Json json = fixtures::bert();
    // The fixture leaves strip_accents null, and then it follows lowercase. Turning lowercase off
    // therefore keeps accents as well, and "Café" has no entry in the vocabulary.
    json["normalizer"]["lowercase"] = false;
    const Tokenizer tokenizer = load(json);
    EXPECT_THAT(encode_one(tokenizer, "Hello hello Café").tokens,
                ElementsAreArray({"[CLS]", "Hello", "hello", "[UNK]", "[SEP]"}));
    // strip_accents set on its own strips them with the case kept.
    json["normalizer"]["strip_accents"] = true;
    // "Café" becomes "Cafe" with its capital kept, which is still not in the vocabulary. The
    // lowercase text on the next line is the one that shows the accent going.
    EXPECT_THAT(encode_one(load(json), "Café").tokens, ElementsAreArray({"[CLS]", "[UNK]", "[SEP]"}));
    EXPECT_THAT(encode_one(load(json), "café").tokens, ElementsAreArray({"[CLS]", "cafe", "[SEP]"}));
}

TEST(TokenizerBert, HandWorkedIdsAndTheTemplatesTypeIds) {
    const Tokenizer bert = load(fixtures::bert());
    // The ids are positions in the fixture's vocabulary: play 7, ##ing 8, the 5, [UNK] 1 for
    // "zebra", and the full stop 13, between [CLS] 2 and [SEP] 3.
    EXPECT_THAT(ids_of(bert, "Playing the zebra."), ElementsAreArray<std::int64_t>({2, 7, 8, 5, 1, 13, 3}));
    EXPECT_THAT(ids_of(bert, "Playing the zebra.", false), ElementsAreArray<std::int64_t>({7, 8, 5, 1, 13}));

    Json json = fixtures::bert();
    // Just [CLS] keeps type 0. The type of $A spreads over all tokens of the text, so two words
    // and [SEP] give 0, 1, 1, 1.
    json["post_processor"] =
        fixtures::template_processing({"[CLS]:0", "$A:1", "[SEP]:1"}, {{"[CLS]", 2}, {"[SEP]", 3}});
    const Encoding encoding = encode_one(load(json), "hello world");
    EXPECT_THAT(encoding.ids, ElementsAreArray<std::int64_t>({2, 18, 20, 3}));
    EXPECT_THAT(encoding.type_ids, ElementsAreArray<std::int64_t>({0, 1, 1, 1}));
    // Without special tokens the template is not applied, type ids included.
    EXPECT_THAT(encode_one(load(json), "hello world", false).type_ids, ElementsAreArray<std::int64_t>({0, 0}));
}

// ---- padding and truncation ----

struct LengthCase {
    // Names the case in the failure trace, since all cases run in one test body.
    const char* label;
    std::optional<Padding> padding;
    std::optional<Truncation> truncation;
    bool add_special_tokens;
    std::vector<Ids> ids;
    std::vector<Ids> masks;
};

TEST(TokenizerLengths, PadsAndTruncatesTheBatch) {
    // "hello" = 18, "world" = 20, "." = 13; [CLS] 2, [SEP] 3, [PAD] 0.
    const std::vector<std::string> texts = {"hello", "hello world .", ""};
    // With a limit of 4, two places remain beside [CLS] and [SEP]; cutting from the left keeps the
    // last two ids, 20 and 13. A limit of 1 leaves no room for text, yet both special tokens stay,
    // so the result is longer than the limit. A fixed length of 5 rounds up to 8, the next
    // multiple of 4. In the last case the batch is padded to 3, the longest length after
    // truncation, and not to the 5 it had before.
    const std::vector<LengthCase> cases = {
        {"neither",
         std::nullopt,
         std::nullopt,
         true,
         {{2, 18, 3}, {2, 18, 20, 13, 3}, {2, 3}},
         {{1, 1, 1}, {1, 1, 1, 1, 1}, {1, 1}}},
        {"padded to the longest, on the right",
         Padding{},
         std::nullopt,
         true,
         {{2, 18, 3, 0, 0}, {2, 18, 20, 13, 3}, {2, 3, 0, 0, 0}},
         {{1, 1, 1, 0, 0}, {1, 1, 1, 1, 1}, {1, 1, 0, 0, 0}}},
        {"padded on the left with another id",
         Padding{.pad_id = 9, .side = Side::left},
         std::nullopt,
         false,
         {{9, 9, 18}, {18, 20, 13}, {9, 9, 9}},
         {{0, 0, 1}, {1, 1, 1}, {0, 0, 0}}},
        {"padded to a fixed length rounded to a multiple",
         Padding{.length = 5, .multiple_of = 4},
         std::nullopt,
         false,
         {{18, 0, 0, 0, 0, 0, 0, 0}, {18, 20, 13, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
         {{1, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}},
        {"truncated with the special tokens counted in",
         std::nullopt,
         Truncation{.max_length = 4},
         true,
         {{2, 18, 3}, {2, 18, 20, 3}, {2, 3}},
         {{1, 1, 1}, {1, 1, 1, 1}, {1, 1}}},
        {"truncated from the left",
         std::nullopt,
         Truncation{.max_length = 4, .side = Side::left},
         true,
         {{2, 18, 3}, {2, 20, 13, 3}, {2, 3}},
         {{1, 1, 1}, {1, 1, 1, 1}, {1, 1}}},
        {"a limit below the special tokens leaves them alone",
         std::nullopt,
         Truncation{.max_length = 1},
         true,
         {{2, 3}, {2, 3}, {2, 3}},
         {{1, 1}, {1, 1}, {1, 1}}},
        {"truncated without special tokens",
         std::nullopt,
         Truncation{.max_length = 2},
         false,
         {{18}, {18, 20}, {}},
         {{1}, {1, 1}, {}}},
        {"truncated, then padded",
         Padding{},
         Truncation{.max_length = 3},
         true,
         {{2, 18, 3}, {2, 18, 3}, {2, 3, 0}},
         {{1, 1, 1}, {1, 1, 1}, {1, 1, 0}}},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh tokenizer for each case keeps the settings of one case out of the next.
        Tokenizer tokenizer = load(fixtures::bert());
        tokenizer.set_padding(c.padding);
        tokenizer.set_truncation(c.truncation);
        const auto batch = ok(tokenizer.encode_batch(texts, c.add_special_tokens));
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_THAT(batch[i].ids, ElementsAreArray(c.ids[i])) << i;
            EXPECT_THAT(batch[i].attention_mask, ElementsAreArray(c.masks[i])) << i;
            // Type ids and tokens have to be cut and padded along with the ids, or the columns of
            // one encoding would no longer line up.
            EXPECT_EQ(batch[i].type_ids.size(), c.ids[i].size());
            EXPECT_EQ(batch[i].tokens.size(), c.ids[i].size());
        }
    }
}

TEST(TokenizerLengths, TakesTheFilesOwnSectionsAsTheStartingSettings) {
    Json json = fixtures::bert();
    // A limit of 3 leaves one place for text, so "hello world" keeps "hello" alone.
    json["truncation"] = {{"direction", "Right"}, {"max_length", 3}, {"strategy", "LongestFirst"}, {"stride", 0}};
    // The pad id, type and token differ from the 0, 0 and [PAD] that a BERT file would normally
    // use, so the padded place shows that the values come from this section.
    json["padding"] = {
        {"strategy", "BatchLongest"}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr}, {"pad_id", 1},
        {"pad_type_id", 2},           {"pad_token", "[UNK]"}};
    const auto batch = ok(load(json).encode_batch(std::vector<std::string>{"hello world", ""}, true));
    EXPECT_THAT(batch[0].ids, ElementsAreArray<std::int64_t>({2, 18, 3}));
    EXPECT_THAT(batch[1].ids, ElementsAreArray<std::int64_t>({2, 3, 1}));
    EXPECT_THAT(batch[1].type_ids, ElementsAreArray<std::int64_t>({0, 0, 2}));
    EXPECT_THAT(batch[1].tokens, ElementsAreArray({"[CLS]", "[SEP]", "[UNK]"}));
}

// ---- added tokens ----

struct AddedCase {
    const char* label;
    // The cases give the first added token id 5 and a second one id 6. Both lie above the one id
    // of the words() model, so the id tells an added token from plain text.
    std::vector<Json> added;  // ids from 5
    std::string text;
    std::vector<std::string> tokens;  // an added token's text marked with @
};

TEST(TokenizerAdded, MatchesAddedTokensAsTheirFlagsSay) {
    // Starts from "<m>" with its matching flags off and lets the given fields replace the
    // defaults, content and id included.
    const auto token = [](Json flags) {
        Json added = fixtures::added_token(5, "<m>");
        added.update(flags);
        return added;
    };
    // A single-word token is refused when a letter or digit touches either side, while a comma or
    // a space does not stop it. In "a<m> <m>b" each "<m>" touches a letter on one side, so the
    // text stays whole. Without the normalized flag "<M>" is not matched and is lowercased later,
    // so it comes out as plain text that merely looks like the token. With the flag the token's
    // own content is lowercased for matching, so both spellings match, while the reported token
    // keeps its written form.
    const std::vector<AddedCase> cases = {
        {"plain", {token(Json::object())}, "a <m> b", {"a ", "@<m>", " b"}},
        {"lstrip", {token({{"lstrip", true}})}, "a \t<m> b", {"a", "@<m>", " b"}},
        {"rstrip", {token({{"rstrip", true}})}, "a <m>  b", {"a ", "@<m>", "b"}},
        {"both", {token({{"lstrip", true}, {"rstrip", true}})}, "a <m> b", {"a", "@<m>", "b"}},
        {"single word, standing alone", {token({{"single_word", true}})}, "a <m>, b", {"a ", "@<m>", ", b"}},
        {"single word, touching a letter", {token({{"single_word", true}})}, "a<m> <m>b", {"a<m> <m>b"}},
        {"single word, touching a digit", {token({{"single_word", true}})}, "1<m>", {"1<m>"}},
        {"not normalized: matched as written only", {token(Json::object())}, "<M>", {"<m>"}},
        {"normalized: matched in the normalized text",
         {token({{"content", "<M>"}, {"normalized", true}})},
         "<M> <m>",
         {"@<M>", " ", "@<M>"}},
        {"longest first", {token({{"content", "<m>b"}}), token({{"id", 6}})}, "a<m>b<m>", {"a", "@<m>b", "@<m>"}},
        {"side by side", {token(Json::object())}, "<m><m>", {"@<m>", "@<m>"}},
    };
    for (const AddedCase& c : cases) {
        SCOPED_TRACE(c.label);
        Json json = fixtures::words();
        // Lowercasing makes the text as written and the normalized text differ, which is what
        // tells the two ways of matching apart.
        json["normalizer"] = {{"type", "Lowercase"}};
        json["added_tokens"] = c.added;
        std::vector<std::string> tokens;
        const Encoding encoding = encode_one(load(json), c.text, false);
        for (std::size_t i = 0; i < encoding.ids.size(); ++i) {
            // In this model plain text comes out as the unknown token with id 0, so an id of 5 or
            // more means that an added token was matched.
            tokens.push_back(encoding.ids[i] >= 5 ? "@" + encoding.tokens[i] : encoding.tokens[i]);
        }
        EXPECT_THAT(tokens, ElementsAreArray(c.tokens));
    }
}

TEST(TokenizerAdded, MetaspaceFirstPrependsOnlyWhereTheTextStarts) {
    Json json = fixtures::words();
    json["added_tokens"] = Json::array({fixtures::added_token(5, "<m>")});
    json["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "first"}};
    // "b" follows an added token and is not at the start of the text, so it gets no mark. The mark
    // on "c" comes from the space before it and not from prepending.
    EXPECT_THAT(encode_one(load(json), "a<m>b c", false).tokens, ElementsAreArray({"\u2581a", "<m>", "b", "\u2581c"}));
    EXPECT_THAT(encode_one(load(json), "<m>b", false).tokens, ElementsAreArray({"<m>", "b"}));
    json["pre_tokenizer"]["prepend_scheme"] = "always";
    // With "always", each piece between added tokens gets the mark, wherever it stands in the
    // text.
    EXPECT_THAT(encode_one(load(json), "<m>b", false).tokens, ElementsAreArray({"<m>", "\u2581b"}));
}

TEST(TokenizerAdded, AddSpecialTokensKeepsKnownIdsAndGivesNewOnesTheNext) {
    Tokenizer tokenizer = load(fixtures::bert());
    const std::vector<AddedToken> tokens = {
        {.content = "[MASK]", .normalized = false},  // in the vocabulary as 4
        {.content = "<extra>", .normalized = false},
        {.content = "<more>", .normalized = false},
    };
    tokenizer.add_special_tokens(tokens);
    // The vocabulary has 25 entries with ids 0 to 24, so the two unknown tokens get 25 and 26.
    const std::uint32_t next = fixtures::bert_vocab_end;
    EXPECT_EQ(tokenizer.token_to_id("[MASK]"), 4u);
    EXPECT_EQ(tokenizer.token_to_id("<extra>"), next);
    EXPECT_EQ(tokenizer.token_to_id("<more>"), next + 1);
    // If [MASK] had not been registered, its brackets would be split off as punctuation and come
    // out as unknown tokens, not as id 4.
    EXPECT_THAT(ids_of(tokenizer, "hello [MASK]<extra> world<more>", false),
                ElementsAreArray<std::int64_t>({18, 4, next, 20, next + 1}));
    // Adding again changes nothing.
    tokenizer.add_special_tokens(tokens);
    EXPECT_EQ(tokenizer.token_to_id("<more>"), next + 1);
    EXPECT_EQ(tokenizer.token_to_id("<missing>"), std::nullopt);
}

// ---- the other components ----

struct ComponentCase {
    const char* label;
    // A null normalizer or pre_tokenizer leaves that step out, so a case can test one of them by
    // itself.
    Json normalizer;
    Json pre_tokenizer;
    std::string text;
    std::vector<std::string> tokens;
};

TEST(TokenizerComponents, EachNormalizerAndPreTokenizerCutsAsTheFormatSays) {
    const Json null;
    // Wraps a regular expression as the format spells it. In the case with Oniguruma's classes,
    // \s+(?!\S) first takes both spaces in "b  c", sees "c" after them and gives one back, so the
    // result is " " and then " c".
    const auto regex = [](const char* pattern) { return Json{{"Regex", pattern}}; };
    // The behaviours differ in where a matched "b" goes. For "abbc", MergedWithPrevious gives
    // "ab", "b", "c": the second match does not join a piece that already ends in a match.
    // MergedWithNext mirrors this with "a", "b", "bc". Contiguous joins neighbouring matches into
    // "bb". With invert set, the text outside the matches is what gets cut.
    const auto split = [](Json pattern, const char* behavior, bool invert = false) {
        return Json{{"type", "Split"}, {"pattern", pattern}, {"behavior", behavior}, {"invert", invert}};
    };
    // The key is a parameter because the format names the list "normalizers" in one kind of
    // sequence and "pretokenizers" in the other.
    const auto sequence = [](const char* key, std::vector<Json> steps) {
        return Json{{"type", "Sequence"}, {key, steps}};
    };
    // Spaces become ▁ and a cut is made before each one, so "a  b " turns into "▁a▁▁b▁" and then
    // "▁a", "▁", "▁b", "▁". The case with no further fields also shows that a mark is prepended by
    // default.
    const Json metaspace = {{"type", "Metaspace"}, {"replacement", "\u2581"}};
    // Takes its base by value, so the shared metaspace object stays as it was for the other cases.
    const auto with = [](Json base, Json more) {
        base.update(more);
        return base;
    };
    // Replacing "ab" by "b" in "aabab" gives "abb": the output is not scanned again, or the new
    // "ab" would be replaced too. With x* on "axb", the match of "x" is not followed by an empty
    // match at its end, hence "-a-b-" without a doubled dash. Lowercasing looks at single
    // characters, so a Σ at the end of a word becomes σ and not ς. Bert cleaning drops the form
    // feed, U+0085 and the zero-width space, turns tab and U+3000 into spaces, and puts a space on
    // both sides of the ideograph.
    const std::vector<ComponentCase> cases = {
        {"NFKC", {{"type", "NFKC"}}, null, "ｂ①ﬁ", {"b1fi"}},
        {"NFC composes", {{"type", "NFC"}}, null, "e\u0301", {"é"}},
        {"NFD decomposes", {{"type", "NFD"}}, null, "é", {"e\u0301"}},
        {"NFKD", {{"type", "NFKD"}}, null, "ﬁé", {"fie\u0301"}},
        {"StripAccents drops marks, NFD before it splits them off",
         sequence("normalizers", {{{"type", "NFD"}}, {{"type", "StripAccents"}}}),
         null,
         "çé",
         {"ce"}},
        {"StripAccents alone leaves composed letters", {{"type", "StripAccents"}}, null, "çe\u0301", {"çe"}},
        {"Lowercase, one character at a time", {{"type", "Lowercase"}}, null, "AΣΑΣ İ", {"aσασ i\u0307"}},
        {"Strip, left only",
         {{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}},
         null,
         " \u3000a ",
         {"a "}},
        {"Strip, both", {{"type", "Strip"}}, null, "\t a b\n", {"a b"}},
        {"Replace a string",
         {{"type", "Replace"}, {"pattern", {{"String", "ab"}}}, {"content", "b"}},
         null,
         "aabab",
         {"abb"}},
        {"Replace a regex",
         {{"type", "Replace"}, {"pattern", regex(" {2,}")}, {"content", " "}},
         null,
         "a   b  c",
         {"a b c"}},
        {"Replace at empty matches",
         {{"type", "Replace"}, {"pattern", regex("x*")}, {"content", "-"}},
         null,
         "axb",
         {"-a-b-"}},
        {"Prepend", {{"type", "Prepend"}, {"prepend", "\u2581"}}, null, "a", {"\u2581a"}},
        {"Prepend leaves an empty text empty", {{"type", "Prepend"}, {"prepend", "\u2581"}}, null, "", {}},
        {"Bert cleaning",
         {{"type", "BertNormalizer"}, {"lowercase", false}},
         null,
         "a\x0c\u0085b\u200bc\td\u4e2d\u3000e",
         {"abc d \u4e2d  e"}},
        {"Whitespace", null, {{"type", "Whitespace"}}, "ab, c!! dé", {"ab", ",", "c", "!!", "dé"}},
        {"WhitespaceSplit", null, {{"type", "WhitespaceSplit"}}, " ab,\u3000c ", {"ab,", "c"}},
        {"Punctuation", null, {{"type", "Punctuation"}}, "a,b!?", {"a", ",", "b", "!", "?"}},
        {"Punctuation merged with the previous word",
         null,
         {{"type", "Punctuation"}, {"behavior", "MergedWithPrevious"}},
         "a,,b",
         {"a,", ",", "b"}},
        {"Digits together", null, {{"type", "Digits"}, {"individual_digits", false}}, "ab12c3", {"ab", "12", "c", "3"}},
        {"Digits one by one", null, {{"type", "Digits"}, {"individual_digits", true}}, "a12", {"a", "1", "2"}},
        {"Split Removed", null, split({{"String", "b"}}, "Removed"), "abcbba", {"a", "c", "a"}},
        {"Split Isolated", null, split(regex("b+"), "Isolated"), "abbcb", {"a", "bb", "c", "b"}},
        {"Split MergedWithPrevious", null, split(regex("b"), "MergedWithPrevious"), "abbc", {"ab", "b", "c"}},
        {"Split MergedWithNext", null, split(regex("b"), "MergedWithNext"), "abbc", {"a", "b", "bc"}},
        {"Split Contiguous", null, split(regex("b"), "Contiguous"), "abbcb", {"a", "bb", "c", "b"}},
        {"Split inverted", null, split(regex("[ac]"), "Removed", true), "abc", {"a", "c"}},
        {"Split with Oniguruma's classes",
         null,
         split(regex("\\p{Han}+|\\s+(?!\\S)"), "Isolated"),
         "a中文b  c",
         {"a", "中文", "b", " ", " c"}},
        {"Metaspace, always", null, with(metaspace, {{"prepend_scheme", "always"}}), "a b", {"\u2581a", "\u2581b"}},
        {"Metaspace, never and not split",
         null,
         with(metaspace, {{"prepend_scheme", "never"}, {"split", false}}),
         "a b",
         {"a\u2581b"}},
        {"Metaspace, first: only the text's first word",
         null,
         sequence("pretokenizers", {{{"type", "WhitespaceSplit"}}, with(metaspace, {{"prepend_scheme", "first"}})}),
         "a b",
         {"\u2581a", "b"}},
        {"Metaspace, from an older file's add_prefix_space",
         null,
         with(metaspace, {{"add_prefix_space", false}}),
         "a",
         {"a"}},
        {"Metaspace, runs of spaces", null, metaspace, "a  b ", {"\u2581a", "\u2581", "\u2581b", "\u2581"}},
        {"BertPreTokenizer", null, {{"type", "BertPreTokenizer"}}, "a.b c«d»", {"a", ".", "b", "c", "«", "d", "»"}},
    };
    for (const ComponentCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The words() model gives each word back as one token, so the tokens compared below are
        // the pieces that the normalizer and pre-tokenizer made.
        Json json = fixtures::words();
        json["normalizer"] = c.normalizer;
        json["pre_tokenizer"] = c.pre_tokenizer;
        EXPECT_THAT(encode_one(load(json), c.text, false).tokens, ElementsAreArray(c.tokens));
    }
}

TEST(TokenizerComponents, PrecompiledAppliesTheLongestRuleAndPassesTheRest) {
    Json json = fixtures::words();
    json["normalizer"] = {
        {"type", "Precompiled"},
        {"precompiled_charsmap", fixtures::charsmap({{"a", "X"}, {"ab", "Y"}, {"c", ""}, {"é", "e"}})}};
    // At the start "ab" wins over "a" and gives "Y"; the next "a" gives "X", "c" is deleted, "é"
    // becomes "e", and "d" has no rule and passes through.
    EXPECT_THAT(encode_one(load(json), "abacéd", false).tokens, ElementsAreArray({"YXed"}));
    // A rule that ends inside a character is not followed.
    json["normalizer"]["precompiled_charsmap"] = fixtures::charsmap({{"\xc3", "X"}});
    // The rule matches the first of the two bytes of "é", C3 A9. Following it would leave the
    // second byte behind as invalid UTF-8.
    EXPECT_THAT(encode_one(load(json), "é", false).tokens, ElementsAreArray({"é"}));
    // An empty map changes nothing.
    json["normalizer"]["precompiled_charsmap"] = "";
    EXPECT_THAT(encode_one(load(json), "abc", false).tokens, ElementsAreArray({"abc"}));
}

TEST(TokenizerComponents, UnigramModelOptions) {
    Json json = fixtures::words();
    // An entry's position is its id: "a" is 1, "b" is 2, "ab" is 3, and the two byte pieces are 4
    // and 5.
    json["model"]["vocab"] = fixtures::unigram_vocab(
        {{"<unk>", 0.0}, {"a", -1.0}, {"b", -1.0}, {"ab", -1.5}, {"<0xC3>", -2.0}, {"<0xA9>", -2.0}});
    // The best path takes "ab" (-1.5) over "a" + "b" (-2); unknown runs fuse.
    EXPECT_THAT(encode_one(load(json), "abéøa", false).tokens, ElementsAreArray({"ab", "éø", "a"}));
    // The two unknown characters share a single id 0, in line with the one fused token above.
    EXPECT_THAT(ids_of(load(json), "abéøa", false), ElementsAreArray<std::int64_t>({3, 0, 1}));
    json["model"]["byte_fallback"] = true;
    // "é" is C3 A9 and both byte pieces exist, so it falls back to bytes. "ø" is C3 B8, and as B8
    // has no piece the whole character stays unknown instead of being half replaced.
    EXPECT_THAT(encode_one(load(json), "éaø", false).tokens, ElementsAreArray({"<0xC3>", "<0xA9>", "a", "ø"}));
    // Without an unknown token, a text with a character nothing covers fails.
    json["model"]["unk_id"] = nullptr;
    json["model"]["byte_fallback"] = false;
    const Tokenizer no_unknown = load(json);
    // A missing unknown token is not an error at loading, and a text that the vocabulary covers
    // still encodes.
    EXPECT_THAT(ids_of(no_unknown, "ab", false), ElementsAreArray<std::int64_t>({3}));
    // The first text is fine, but the batch fails as a whole, and the message gives the failing
    // text's index counted from 0.
    const auto failed = no_unknown.encode_batch(std::vector<std::string>{"ab", "aø"}, false);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr("text 1 of the batch"));
    EXPECT_THAT(failed.error(), HasSubstr("no unknown token"));
}

TEST(TokenizerComponents, ReadsRobertaAndBertProcessingAndModelsWithoutAType) {
    Json json = fixtures::bert();
    json["post_processor"] = {{"type", "RobertaProcessing"},
                              {"sep", {"[SEP]", 3}},
                              {"cls", {"[CLS]", 2}},
                              {"trim_offsets", true},
                              {"add_prefix_space", false}};
    // Without its type, the model has to be recognised as WordPiece from its other fields.
    json["model"].erase("type");
    // The cls and sep pairs put 2 and 3 around the id of "hello", the same result as with the
    // fixture's template.
    EXPECT_THAT(ids_of(load(json), "hello"), ElementsAreArray<std::int64_t>({2, 18, 3}));
}

// ---- hostile input ----

struct HostileCase {
    const char* label;
    // Held as text and not as a Json value, because some of the inputs are not JSON at all.
    std::string json;
    // A part of the expected message, enough to show which field was refused and why.
    const char* error;
};

TEST(TokenizerHostile, EveryBrokenFileIsAnErrorThatSaysWhy) {
    // The starting document loads as it stands, so the error in a patched case comes from what the
    // patch changed.
    const Json good = fixtures::bert();
    // patch returns a changed copy and leaves good untouched, so the cases do not affect one
    // another.
    const auto with = [&good](const Json& patch) { return good.patch(patch).dump(); };
    // In JSON Patch, "add" on a member that already exists replaces it, so the same helper both
    // overwrites fields and inserts new ones.
    const auto set = [&](const char* path, Json value) {
        return with(Json::array({{{"op", "add"}, {"path", path}, {"value", value}}}));
    };
    const std::string text = good.dump();
    Json deep = {{"type", "Lowercase"}};
    // Each round wraps the previous document in one more Sequence, so the Lowercase step ends up
    // 40 levels down.
    for (int i = 0; i < 40; ++i) deep = {{"type", "Sequence"}, {"normalizers", Json::array({deep})}};
    // A message gives the path to the broken part, with list places counted from 0, as in
    // pretokenizers[1]. The id 4294967296 is 2^32, one more than 32 bits can hold. The Corrupt
    // values spoil one charsmap in three ways: a replacement position 100 past the end of the
    // strings, a child node's offset far outside the array, and the same offset at the root, which
    // is read before any text is.
    const std::vector<HostileCase> cases = {
        {"empty", "", "is not JSON"},
        {"truncated", text.substr(0, text.size() / 2), "is not JSON"},
        {"not an object", "[1, 2]", "tokenizer.json: is an array, not an object"},
        {"no model", with(Json::array({{{"op", "remove"}, {"path", "/model"}}})), "model is missing"},
        {"model of another kind", set("/model/type", "BPE"), "model: BPE is not a kind this reader knows"},
        {"BPE without a type", set("/model", {{"vocab", Json::object()}, {"merges", Json::array()}}),
         "model: BPE is not"},
        {"pre-tokenizer of another kind", set("/pre_tokenizer", {{"type", "ByteLevel"}}),
         "pre_tokenizer: ByteLevel is not a kind this reader knows"},
        {"inside a Sequence",
         set("/pre_tokenizer",
             {{"type", "Sequence"}, {"pretokenizers", Json::array({{{"type", "Digits"}}, {{"type", "ByteLevel"}}})}}),
         "pre_tokenizer.pretokenizers[1]: ByteLevel is not a kind"},
        {"normalizer of another kind", set("/normalizer", {{"type", "Nmt"}}), "normalizer: Nmt is not a kind"},
        {"post-processor of another kind", set("/post_processor", {{"type", "ByteLevel"}}),
         "post_processor: ByteLevel is not a kind"},
        {"component without a type", set("/normalizer", Json::object()), "normalizer: type is missing"},
        {"flag of the wrong type", set("/normalizer/lowercase", "yes"),
         "normalizer: lowercase is a string, not true or false"},
        {"vocabulary of the wrong type", set("/model/vocab", "hello"), "model: vocab is a string, not an object"},
        {"vocabulary missing", with(Json::array({{{"op", "remove"}, {"path", "/model/vocab"}}})),
         "model: vocab is missing"},
        {"huge vocabulary id", set("/model/vocab/hello", 4294967296ull), "vocab entry \"hello\" has no id"},
        {"negative vocabulary id", set("/model/vocab/hello", -1), "vocab entry \"hello\" has no id"},
        {"no unknown token in the vocabulary", set("/model/unk_token", "<nope>"),
         "unk_token <nope> is not in the vocabulary"},
        {"Unigram with an empty vocabulary", set("/model", {{"type", "Unigram"}, {"vocab", Json::array()}}),
         "the vocabulary is empty"},
        {"Unigram entry not a pair", set("/model", {{"type", "Unigram"}, {"vocab", Json::array({Json::array({"a"})})}}),
         "vocab[0] is not a [token, score] pair"},
        {"Unigram unk_id outside",
         set("/model", {{"type", "Unigram"}, {"unk_id", 3}, {"vocab", fixtures::unigram_vocab({{"a", -1.0}})}}),
         "unk_id 3 is outside the vocabulary of 1"},
        {"added token id of the wrong type", set("/added_tokens/0/id", "0"), "added_tokens[0]: id is not an id"},
        {"huge added token id", set("/added_tokens/0/id", 1e12), "added_tokens[0]: id is not an id"},
        {"added token without content", with(Json::array({{{"op", "remove"}, {"path", "/added_tokens/0/content"}}})),
         "added_tokens[0]: content is missing"},
        {"charsmap not base64", set("/normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "@@@@"}}),
         "is not base64"},
        {"charsmap too short", set("/normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "AAA="}}),
         "too short"},
        {"charsmap trie larger than the map",
         set("/normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "/wAAAAAA"}}), "does not fit"},
        {"charsmap value past its strings",
         set("/normalizer", {{"type", "Precompiled"},
                             {"precompiled_charsmap", fixtures::charsmap({{"a", "X"}}, fixtures::Corrupt::value)}}),
         "points outside its replacement strings"},
        {"charsmap node past its array",
         set("/normalizer", {{"type", "Precompiled"},
                             {"precompiled_charsmap", fixtures::charsmap({{"a", "X"}}, fixtures::Corrupt::offset)}}),
         "points outside its array"},
        {"charsmap root past its array",
         set("/normalizer", {{"type", "Precompiled"},
                             {"precompiled_charsmap", fixtures::charsmap({{"a", "X"}}, fixtures::Corrupt::root)}}),
         "points outside its array"},
        {"charsmap replacement not UTF-8",
         set("/normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", fixtures::charsmap({{"a", "\xff"}})}}),
         "not UTF-8"},
        {"pattern Oniguruma refuses",
         set("/pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}}),
         "is not one Oniguruma reads"},
        {"pattern of neither kind",
         set("/pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Glob", "*"}}}, {"behavior", "Isolated"}}),
         "names neither a String nor a Regex"},
        {"split behavior unknown",
         set("/pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", "a"}}}, {"behavior", "Sideways"}}),
         "behavior Sideways is not one"},
        {"metaspace replacement of two characters",
         set("/pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "ab"}}), "replacement must be one character"},
        {"template naming a missing token",
         set("/post_processor", fixtures::template_processing({"[CLS]", "$A", "<x>"}, {{"[CLS]", 2}})),
         "names <x>, which special_tokens lacks"},
        {"template with a second text", set("/post_processor", fixtures::template_processing({"$A", "$B"}, {})),
         "names $B"},
        {"bert processing without ids",
         set("/post_processor", {{"type", "BertProcessing"}, {"sep", Json::array({"[SEP]"})}, {"cls", {"[CLS]", 2}}}),
         "cls and sep must each be a [token, id] pair"},
        {"truncation needing a pair", set("/truncation", {{"max_length", 5}, {"strategy", "OnlySecond"}}),
         "needs a second text"},
        {"padding of an unknown side", set("/padding", {{"direction", "Up"}}), "direction Up"},
        {"padding to a length no model has", set("/padding", {{"strategy", {{"Fixed", 1ull << 40}}}}), "Fixed is past"},
        {"sequences nested too deeply", set("/normalizer", deep), "nest too deeply"},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The result is kept and not unwrapped, since a failure is what is wanted, and an accepted
        // document ends the test at once.
        const auto loaded = Tokenizer::from_json(c.json);
        ASSERT_FALSE(loaded);
        EXPECT_THAT(loaded.error(), HasSubstr(c.error));
    }
}

TEST(TokenizerHostile, ANormalizerThatGrowsTextsWithoutBoundFailsTheText) {
    Json json = fixtures::words();
    const Json doubling = {{"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", "aa"}};
    // The 40 steps lie side by side in one Sequence, so the limit on nesting does not apply and
    // the document loads.
    json["normalizer"] = {{"type", "Sequence"}, {"normalizers", std::vector<Json>(40, doubling)}};
    // Run to the end, four characters doubled 40 times would be 4 * 2^40 = 2^42, over four million
    // million. The growth has to be stopped between steps, and it is the text that fails, not the
    // tokenizer.
    const auto encoded = load(json).encode_batch(std::vector<std::string>{"aaaa"}, false);
    ASSERT_FALSE(encoded);
    EXPECT_THAT(encoded.error(), HasSubstr("text 0 of the batch: normalizing grew a text"));
}

TEST(TokenizerHostile, InvalidUtf8NamesTheTextsPlace) {
    const Tokenizer tokenizer = load(fixtures::bert());
    // In order: a byte that UTF-8 does not use, a lead byte with nothing after it, the surrogate
    // U+D800, an overlong form of "/", and U+110000, one past the last code point.
    const std::vector<std::string> cases = {"ab\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"};
    for (const std::string& bad : cases) {
        SCOPED_TRACE(bad);
        // The bad text stands last behind two valid ones, so the message must report index 2 and
        // not merely that something in the batch failed.
        const auto encoded = tokenizer.encode_batch(std::vector<std::string>{"hello", "world", bad}, true);
        ASSERT_FALSE(encoded);
        EXPECT_THAT(encoded.error(), HasSubstr("text 2 of the batch is not UTF-8 at byte"));
    }
}

}  // namespace
