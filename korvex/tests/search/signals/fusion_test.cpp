/*
 * Checks how hits from several arms become one ranked answer: evidence_of grades a single hit,
 * either_language merges a translated question's hits into the question's own, and fuse_signals
 * scores, filters, orders and cuts the files. Hits carry an evidence value and a raw score apart,
 * because evidence feeds the file's score while the raw number breaks ties and is reported back. A
 * distance arm's hit with no evidence is graded from its raw score. The expected numbers rest on
 * the default ranking profile, so a change to its gates or weights can move them.
 */
#include "korvex/search/signals/fusion.hpp"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rule_cases.hpp"

namespace {

using namespace korvex::search;
using namespace korvex::search::signals;
using korvex::search::ranking::RankingProfile;
using korvex_testing::rule_cases;
using testing::DoubleNear;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Finds the arm for a why word by trying kinds 0 to 7, which works because the eight words differ.
// An unknown word throws, so a misspelt case stops the test instead of landing on some other arm.
SignalKind arm_named(const std::string& word) {
    for (int k = 0; k < 8; ++k) {
        if (to_string(why_of(static_cast<SignalKind>(k))) == word) return static_cast<SignalKind>(k);
    }
    throw std::invalid_argument(word);
}

// The third argument is the raw number: a distance for the meaning and picture arms, the text rank
// for words.
SignalHit evidence(std::string id, std::optional<double> value, double score = 0) {
    return {value, std::nullopt, std::move(id), score, 1};
}

// Wraps one hit as an arm's whole output. A test may pass several outputs of the same kind, and
// the fusion has to join them by file id.
SignalOutput one(SignalKind kind, SignalHit hit) { return {kind, {std::move(hit)}}; }

std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.file_id);
    return out;
}

const RankingProfile& profile() {
    // Built once and kept for the whole run, so references to it, such as the one each distance
    // case holds, stay valid.
    static const RankingProfile built_in = RankingProfile::default_profile();
    return built_in;
}

TEST(Fusion, CasesOfTheRule) {
    // Each shared case lists hits as arm word, id and number, and the answer as id, why words and
    // the maybe flag, in the expected order.
    for (const auto& c : rule_cases()["fuse"]) {
        std::vector<SignalOutput> outputs;
        for (const auto& h : c["hits"]) {
            // The one number serves as both evidence and raw score.
            outputs.push_back(one(arm_named(h[0]), evidence(h[1], h[2].get<double>(), h[2].get<double>())));
        }
        std::vector<std::tuple<std::string, std::vector<std::string>, bool>> got;
        for (const auto& hit : fuse_signals(outputs, profile(), 25)) {
            std::vector<std::string> whys;
            for (const Why why : hit.why) whys.emplace_back(to_string(why));
            got.emplace_back(hit.file_id, whys, hit.maybe);
        }
        std::vector<std::tuple<std::string, std::vector<std::string>, bool>> want;
        for (const auto& a : c["answer"]) {
            want.emplace_back(a[0], a[1].get<std::vector<std::string>>(), a[2].get<bool>());
        }
        EXPECT_EQ(got, want) << c["hits"].dump();
    }
}

TEST(Fusion, DistancesPassThroughTheGates) {
    RankingProfile no_gate = profile();
    // With no gate, evidence is 1 minus the distance, held to at most 1: 0.25 gives 0.75, and -0.5
    // would give 1.5 but counts as 1.
    no_gate.meaning_gate.reset();
    RankingProfile flat_gate = profile();
    // With strong equal to the gate there is no slope between them, and a formula dividing by
    // their difference would divide by zero. A distance below both, 0.45, must give full evidence.
    flat_gate.meaning_strong = *flat_gate.meaning_gate;
    struct Case {
        const char* name;
        SignalKind kind;
        SignalHit hit;
        // A reference, so the changed profiles above must live as long as the cases do.
        const RankingProfile& with;
        double want;
    };
    // Between strong and gate the evidence falls in a straight line. For meaning, 0.30 gives 1 and
    // 0.50 gives 0, so 0.40 gives (0.50 - 0.40) / (0.50 - 0.30) = 0.5. For pictures, 0.72 gives
    // (0.76 - 0.72) / (0.76 - 0.71) = 0.8. Evidence already given on a distance arm is used as it
    // is, even 1.3, but a raw distance past the gate still makes it 0. The other arms are held
    // between 0 and 1, and NaN or absent evidence counts as 0.
    const std::vector<Case> cases{
        {"meaning strong", SignalKind::content_semantic, evidence("f", {}, 0.30), profile(), 1.0},
        {"meaning half", SignalKind::content_semantic, evidence("f", {}, 0.40), profile(), 0.5},
        {"meaning at the gate", SignalKind::content_semantic, evidence("f", {}, 0.50), profile(), 0.0},
        {"meaning past the gate", SignalKind::content_semantic, evidence("f", {}, 0.55), profile(), 0.0},
        {"picture strong", SignalKind::clip_image, evidence("f", {}, 0.71), profile(), 1.0},
        {"picture 0.72", SignalKind::clip_image, evidence("f", {}, 0.72), profile(), 0.8},
        {"picture past", SignalKind::clip_image, evidence("f", {}, 0.76), profile(), 0.0},
        {"given evidence is not clamped", SignalKind::content_semantic, evidence("f", 1.3, 0.2), profile(), 1.3},
        {"given evidence past the gate", SignalKind::content_semantic, evidence("f", 1.0, 0.6), profile(), 0.0},
        {"no gate", SignalKind::content_semantic, evidence("f", {}, 0.25), no_gate, 0.75},
        {"no gate, negative distance", SignalKind::content_semantic, evidence("f", {}, -0.5), no_gate, 1.0},
        {"gate not above strong", SignalKind::content_semantic, evidence("f", {}, 0.45), flat_gate, 1.0},
        {"distance not a number", SignalKind::content_semantic, evidence("f", {}, nan), profile(), 0.0},
        {"kind above 1", SignalKind::kind_intent, evidence("f", 3.0), profile(), 1.0},
        {"place below 0", SignalKind::place, evidence("f", -1.0), profile(), 0.0},
        {"label not a number", SignalKind::label, evidence("f", nan), profile(), 0.0},
        {"words absent", SignalKind::content_fts, evidence("f", {}), profile(), 0.0},
    };
    // Compared with a small tolerance because the gate's subtraction and division are not exact in
    // binary.
    for (const auto& c : cases) EXPECT_THAT(evidence_of(c.kind, c.hit, c.with), DoubleNear(c.want, 1e-12)) << c.name;
}

TEST(Fusion, WeakArmsNeedCompanyAndKeepTheirRawNumbers) {
    // Full evidence from the when arm is not enough by itself to put a file in the answer.
    const auto alone = fuse_signals({one(SignalKind::when, evidence("day", 1.0))}, profile(), 25);
    EXPECT_THAT(alone, IsEmpty());

    // When and place together carry the file to 0.7. The meaning hit at 0.55 lies past the gate,
    // so it adds no why word, yet its distance is still reported in meaning_evidence. No name arm
    // spoke, so name_evidence stays empty rather than 0.
    const auto lifted = fuse_signals(
        {one(SignalKind::when, evidence("day", 1.0)), one(SignalKind::content_semantic, evidence("day", {}, 0.55)),
         one(SignalKind::place, evidence("day", 0.2))},
        profile(), 25);
    ASSERT_EQ(lifted.size(), 1u);
    EXPECT_THAT(lifted[0].why, ElementsAre(Why::when, Why::place));
    EXPECT_DOUBLE_EQ(lifted[0].score, 0.7);
    EXPECT_EQ(lifted[0].meaning_evidence, 0.55);
    EXPECT_FALSE(lifted[0].name_evidence);

    // Two words hits for one file count as one. The raw number kept is that of the second hit,
    // which is also the stronger one, and the why word is listed once.
    const auto replaced = fuse_signals({one(SignalKind::content_fts, evidence("f", 0.2, -1.0)),
                                        one(SignalKind::content_fts, evidence("f", 0.9, -2.0))},
                                       profile(), 25);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].words_evidence, -2.0);
    EXPECT_THAT(replaced[0].why, ElementsAre(Why::words));
}

// Only the words arm speaks for a text holding every term; such a file stays
// below the floor as a maybe, and a translation never holds the question's terms.
TEST(Fusion, ATextHoldingEveryTermStaysBelowTheFloorAsAMaybe) {
    const auto holding = [](std::string id, double value) {
        SignalHit hit = evidence(std::move(id), value, value);
        hit.every_term = true;
        return hit;
    };
    struct Case {
        const char* name;
        std::vector<SignalOutput> outputs;
        std::vector<std::tuple<std::string, bool>> answer;  // id, maybe
    };
    // In the second case "all" at 0.48 stays as a maybe, while "some" at 0.3 has no flag and is
    // dropped. At 0.6 the flag changes nothing, as the file passes by its score. The name arm's
    // flag is ignored. In the translated case 0.9 × 0.5 = 0.45 falls below the floor and the flag
    // does not carry over, so nothing is left.
    const std::vector<Case> cases{
        {"far apart and late", {one(SignalKind::content_fts, holding("all", 0.48))}, {{"all", true}}},
        {"beside a strong hit",
         {{SignalKind::content_fts, {evidence("strong", 1.0), holding("all", 0.48), evidence("some", 0.3)}}},
         {{"strong", false}, {"all", true}}},
        {"above the floor as before", {one(SignalKind::content_fts, holding("all", 0.6))}, {{"all", false}}},
        {"the flag from another arm", {one(SignalKind::filename_path, holding("named", 0.3))}, {}},
        {"translated",
         {either_language({SignalKind::content_fts, {}}, {holding("other", 0.9)}, profile(), 0.5)},
         {}},
    };
    for (const auto& c : cases) {
        std::vector<std::tuple<std::string, bool>> got;
        for (const auto& hit : fuse_signals(c.outputs, profile(), 25)) got.emplace_back(hit.file_id, hit.maybe);
        EXPECT_EQ(got, c.answer) << c.name;
    }
}

TEST(Fusion, TiesGoByRawNumbersThenId) {
    // Evidence is chosen so that the files tie at 1.0; a name hit needs only 2/3 for that, where
    // words need 1.0. Only v-name has a name number, so it leads. For words the lower raw number
    // is better, so the two at -9.0 come before -3.2 and -1.5, and between those two the id
    // decides.
    const auto hits = fuse_signals(
        {
            one(SignalKind::content_fts, evidence("z-words-worse", 1.0, -1.5)),
            one(SignalKind::content_fts, evidence("y-words-better", 1.0, -3.2)),
            one(SignalKind::kind_intent, evidence("x-kind", 1.0)),
            one(SignalKind::kind_intent, evidence("w-kind", 1.0)),
            one(SignalKind::content_fts, evidence("x-kind", 0.5, -9.0)),
            one(SignalKind::content_fts, evidence("w-kind", 0.5, -9.0)),
            one(SignalKind::filename_path, evidence("v-name", 2.0 / 3.0, 0.1)),
        },
        profile(), 25);
    // All score 1.0: the name number first, then the better words rank, then the id.
    EXPECT_THAT(ids(hits), ElementsAre("v-name", "w-kind", "x-kind", "y-words-better", "z-words-worse"));
    // Confirms that the scores really tie; otherwise the order above would show the scores at work
    // and not the tie-breaks.
    for (const auto& hit : hits) EXPECT_DOUBLE_EQ(hit.score, 1.0);
}

// For a question of two words or more, a file holding every word (in its
// text, or all in its name) comes before better scored ones holding fewer.
TEST(Fusion, FilesHoldingEveryWordComeFirstForLongerQuestions) {
    // The lowest evidence in the test, so only the every_term flag can move this file forward.
    SignalHit all_words = evidence("c-every-word", 0.4);
    all_words.every_term = true;
    const std::vector<SignalOutput> outputs{
        {SignalKind::content_fts, {evidence("a-some-words", 0.9), evidence("b-fewer-words", 0.7), all_words}},
        {SignalKind::filename_path, {evidence("d-name-every-word", 1.0)}},
    };
    // With one term the order follows the scores and c-every-word is last. With two it passes both
    // partial matches, while the name match stays first.
    const struct {
        std::size_t question_terms;
        std::vector<std::string> order;
    } cases[] = {
        {1, {"d-name-every-word", "a-some-words", "b-fewer-words", "c-every-word"}},
        {2, {"d-name-every-word", "c-every-word", "a-some-words", "b-fewer-words"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question_terms);
        EXPECT_EQ(ids(fuse_signals(outputs, profile(), 25, c.question_terms)), c.order);
        // The same order cut to two. For two terms c-every-word must survive, so files holding
        // every word have to be moved forward before the cut.
        EXPECT_EQ(ids(fuse_signals(outputs, profile(), 2, c.question_terms)),
                  std::vector<std::string>(c.order.begin(), c.order.begin() + 2));
    }
}

TEST(Fusion, LimitCutsBeforeMaybesAndNotANumberAddsNothing) {
    EXPECT_THAT(fuse_signals({one(SignalKind::filename_path, evidence("a", 1.0))}, profile(), 0), IsEmpty());

    const auto cut = fuse_signals(
        {one(SignalKind::filename_path, evidence("a", 1.0)), one(SignalKind::content_fts, evidence("b", 0.6))},
        profile(), 1);
    EXPECT_THAT(ids(cut), ElementsAre("a"));
    EXPECT_FALSE(cut[0].maybe);

    // The NaN name evidence adds neither score nor why word and does not spoil the sum. The words
    // hit still counts in full although its raw number is NaN, since that number is not part of
    // the score.
    const auto odd = fuse_signals({one(SignalKind::filename_path, evidence("a", nan, nan)),
                                   one(SignalKind::content_fts, evidence("a", 1.0, nan))},
                                  profile(), 25);
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_DOUBLE_EQ(odd[0].score, 1.0);
    EXPECT_THAT(odd[0].why, ElementsAre(Why::words));
}

TEST(EitherLanguage, EachFileOnceByItsStrongerEvidence) {
    // Taken from the ranking rules, but the literals below hold only while it is 0.5.
    const double factor = korvex::search::ranking::other_language();
    SignalOutput own{SignalKind::filename_path, {evidence("both", 0.8, 0.8), evidence("own-only", 0.3, 0.3)}};
    std::vector<SignalHit> translated{evidence("translated-only", 1.0, 1.0), evidence("both", 1.0, 1.0),
                                      evidence("own-only", 1.0, 1.0)};
    // A translated hit's evidence is multiplied by the factor before the two are compared. For
    // "both", 1.0 × 0.5 = 0.5 loses to the question's own 0.8. "own-only" and "translated-only"
    // then tie at 0.5 and go by id.
    const auto merged = either_language(std::move(own), std::move(translated), profile(), factor);
    EXPECT_EQ(merged.kind, SignalKind::filename_path);
    ASSERT_EQ(merged.hits.size(), 3u);
    EXPECT_EQ(merged.hits[0].file_id, "both");
    EXPECT_EQ(merged.hits[0].evidence, 0.8);
    EXPECT_EQ(merged.hits[1].file_id, "own-only");
    EXPECT_EQ(merged.hits[1].evidence, 0.5);  // the translation's 1.0 × 0.5 beats 0.3
    EXPECT_EQ(merged.hits[2].file_id, "translated-only");
    EXPECT_EQ(merged.hits[2].evidence, 0.5);

    // A translated meaning hit carries its gated evidence and is not gated again.
    SignalOutput meaning{SignalKind::content_semantic, {}};
    // The distance 0.40 is graded to 0.5 and halved to 0.25, which is stored as the hit's
    // evidence.
    const auto near = either_language(std::move(meaning), {evidence("m", {}, 0.40)}, profile(), factor);
    ASSERT_EQ(near.hits.size(), 1u);
    EXPECT_DOUBLE_EQ(*near.hits[0].evidence, 0.25);
    // Grading from the distance again would give 0.5 and lose the factor.
    EXPECT_DOUBLE_EQ(evidence_of(SignalKind::content_semantic, near.hits[0], profile()), 0.25);
}

TEST(EitherLanguage, EqualEvidenceKeepsTheQuestionsOwnHit) {
    SignalOutput own{SignalKind::content_fts, {evidence("f", 0.5, -1.0)}};
    // The translated 1.0 × 0.5 equals the own 0.5. The raw number -1.0 shows which hit was kept,
    // even though -7.0 is the better text rank.
    const auto merged = either_language(std::move(own), {evidence("f", 1.0, -7.0)}, profile(), 0.5);
    ASSERT_EQ(merged.hits.size(), 1u);
    EXPECT_EQ(merged.hits[0].score, -1.0);
}

}  // namespace
