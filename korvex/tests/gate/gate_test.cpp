/*
 * Checks what korvex::gate lets through to a model. pass() takes a question, facts, a model name,
 * whether the model is local, a policy and a time, and gives either an error text or the outgoing
 * question, the outgoing texts and a receipt with one line per fact. The cases build policies and
 * match model names, then follow questions and facts through masking and holding, and at the end
 * write receipts as JSON and read them back. Never-read places are process-wide state, so the
 * verdict cases run in a fixture that sets and clears them.
 */
#include "korvex/gate/gate.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex/discover/team_file.hpp"
#include "korvex/scanner/never_read.hpp"
#include "korvex/secrets.hpp"

namespace korvex::gate {
// Failures show verdicts, lines and receipts in their JSON form.
void PrintTo(const Verdict& verdict, std::ostream* os) { *os << to_json(Line{"", "", verdict}).dump(); }
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to stand in the
// namespace of the types they print; in the unnamed namespace below they would not be found.
void PrintTo(const Line& line, std::ostream* os) { *os << to_json(line).dump(); }
void PrintTo(const Receipt& receipt, std::ostream* os) { *os << to_text(receipt); }
void PrintTo(const Hold& hold, std::ostream* os) { *os << to_json(hold).dump(); }
}  // namespace korvex::gate

namespace {

using namespace korvex::gate;
namespace never_read = korvex::scanner::never_read;
using korvex::discover::team::TeamFile;

const std::string M(korvex::secrets::mask_bullets);
// Built from parts so the source holds no whole token.
const std::string gitlab_token = "glpat-" + std::string(20, 'z');
// A token is masked as a whole and leaves no trace of its length or ending. As a fact's text this
// string is held for an outside model; the masked form below is what remains of it in a question.
const std::string with_secret = "key " + gitlab_token + " end";
const std::string with_secret_masked = "key " + M + " end";
// Of a card number the last four digits stay: the first twelve, with the spaces between them,
// become one mask, followed by a space and "1111".
const std::string with_card = "card 4111 1111 1111 1111 ok";
const std::string with_card_masked = "card " + M + " 1111 ok";

// Only the two model lists vary between tests; the name and domain are fixed filler that no
// expectation here looks at.
TeamFile team(std::vector<std::string> allowed, std::vector<std::string> never_leaves) {
    TeamFile file;
    file.name = "Acme";
    file.domains = {"acme.example"};
    file.models.allowed = std::move(allowed);
    file.models.never_leaves = std::move(never_leaves);
    return file;
}

// A hold is nested in two steps: KindHold carries the name of the kind, and Held wraps it as the
// verdict. The name is expected in the policy's lower-cased spelling.
Held held_kind(std::string kind) { return Held{KindHold{std::move(kind)}}; }

// ---- the policy ----

TEST(GatePolicy, OfTeamLowerCasesWithoutTrimmingAndMasks) {
    // Lower-casing reaches beyond ASCII, as "ÄRZTE" shows. Spaces are kept, which has an effect
    // later: names_model trims an allowed name before comparing, but a never-leave name such as "
    // payslip " is compared with its spaces and matches no kind. never_read stays empty, so tests
    // that need places add them to the policy themselves.
    const auto policy = Policy::of_team(team({"Velk-Large", " GPT "}, {"PASSPORT", " Payslip ", "ÄRZTE"}));
    EXPECT_EQ(policy.allowed, (std::vector<std::string>{"velk-large", " gpt "}));
    EXPECT_EQ(policy.never_leaves, (std::vector<std::string>{"passport", " payslip ", "ärzte"}));
    EXPECT_TRUE(policy.never_read.empty());
    EXPECT_TRUE(policy.mask);
}

TEST(GatePolicy, OfTeamWithoutAllowedModelsAllowsOnlyVelk) {
    // An empty list in the team file becomes the one default name, not an empty list. A policy
    // whose list is present but empty behaves differently and is built by hand in the model check
    // below.
    EXPECT_EQ(Policy::of_team(team({}, {})).allowed, (std::vector<std::string>{"velk"}));
}

TEST(GateNamesModel, AcceptsTheNameOrItContinuedBySeparatorOrDigit) {
    struct Case {
        std::string allowed;
        std::string model;
        bool accepts;
    };
    // Both names are trimmed and lower-cased, then the model has to equal the allowed name or go
    // on with one of : - . / @ or a digit. "alpha2" goes on with a digit and is accepted,
    // "alphabet" goes on with a letter and is not; an underscore or a space does not count as a
    // separator either. A name that is blank after trimming accepts nothing, not even a blank
    // model, although an empty text is the start of any name.
    const Case cases[] = {
        {" Alpha ", "alpha", true},
        {" Alpha ", "ALPHA:7b", true},
        {" Alpha ", "alpha-2", true},
        {" Alpha ", "alpha2", true},
        {" Alpha ", "alpha.1", true},
        {" Alpha ", "alpha/x", true},
        {" Alpha ", "alpha@y", true},
        {" Alpha ", "\u3000alpha\t", true},  // Unicode white space is trimmed too
        {" Alpha ", "alphabet", false},
        {" Alpha ", "alp", false},
        {" Alpha ", "alpha_2", false},
        {" Alpha ", "alpha beta", false},
        {" Alpha ", "", false},
        {"ÄRZTE", "ärzte:1", true},  // lower case beyond ASCII
        {"", "", false},
        {"", "alpha", false},
        {" \u2003", "alpha", false},
        {" \u2003", " ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names_model(c.allowed, c.model), c.accepts) << '"' << c.allowed << "\" / \"" << c.model << '"';
}

// ---- the model check ----

TEST(GateModelCheck, RefusesOutsideModelsTheTeamDoesNotName) {
    const Policy velk_only = Policy::of_team(team({}, {}));
    Policy none_allowed;
    // emplace() makes the optional hold an empty list, which allows no outside model. Left unset,
    // as in any_model, it sets no limit at all, so the two must not be confused.
    none_allowed.allowed.emplace();
    const Policy any_model;
    struct Case {
        const char* label;
        // Only a reference is kept, so the policies have to be declared before the table and
        // outlive it.
        const Policy& policy;
        std::string model;
        bool local;
        bool refused;
    };
    // "velkx" and "Velk_2" begin with the default name but go on with a letter and an underscore,
    // so they are refused. A local model passes whatever the list says, even an empty one.
    const Case cases[] = {
        {"default list", velk_only, "velk", false, false},
        {"default list", velk_only, "Velk", false, false},
        {"default list", velk_only, "velk-large", false, false},
        {"default list", velk_only, "velk:2", false, false},
        {"default list", velk_only, "velkx", false, true},
        {"default list", velk_only, "Velk_2", false, true},
        {"default list", velk_only, "llama3", false, true},
        {"default list, local", velk_only, "llama3", true, false},
        {"present but empty", none_allowed, "velk", false, true},
        {"present but empty, local", none_allowed, "velk", true, false},
        {"absent", any_model, "anything-at-all", false, false},
    };
    const std::vector<Fact> facts = {{"/home/a/notes.txt", "lunch at noon", {}, "notes"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + ": " + c.model);
        const auto passed = pass("what is for lunch?", facts, c.model, c.local, c.policy, 1);
        if (c.refused) {
            ASSERT_FALSE(passed.has_value());
            // The message repeats the model as the caller spelled it, "Velk_2" and not "velk_2",
            // although the comparison ignores case. The receipt below keeps the caller's spelling
            // in the same way.
            EXPECT_EQ(passed.error(), c.model + " is not a model your team allows");
        } else {
            ASSERT_TRUE(passed.has_value()) << passed.error();
            EXPECT_EQ(passed->receipt.model, c.model);
        }
    }
}

// ---- the question ----

TEST(GateQuestionOut, MasksOnlyForAnOutsideModelUnderAMaskingPolicy) {
    Policy masking;
    masking.mask = true;
    const Policy not_masking;
    struct Case {
        std::string question;
        bool local;
        const Policy& policy;
        std::string out;
    };
    // A secret in the question is masked and the question still goes out, whereas a fact with a
    // secret is held. The third case has a card number without spaces: its masked form gains one
    // before the last four digits. Nothing is changed for a local model or when the policy does
    // not mask.
    const Case cases[] = {
        {with_card, false, masking, with_card_masked},
        {with_secret, false, masking, with_secret_masked},
        {"pay " + gitlab_token + " and 4111111111111111", false, masking, "pay " + M + " and " + M + " 1111"},
        {"nothing to hide", false, masking, "nothing to hide"},
        {with_card, true, masking, with_card},
        {with_secret, true, masking, with_secret},
        {with_card, false, not_masking, with_card},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(question_out(c.question, c.local, c.policy), c.out) << c.question << (c.local ? " (local)" : "");
        // These policies have no list of allowed models, so the model check cannot refuse and only
        // the masking is measured. The receipt has to record the question as it went out; keeping
        // the original there would store the very text that was masked.
        const auto passed = pass(c.question, {}, "velk", c.local, c.policy, 1);
        ASSERT_TRUE(passed.has_value());
        EXPECT_EQ(passed->question, c.out);
        EXPECT_EQ(passed->receipt.question, c.out);
    }
}

// ---- the verdicts ----

// The scanner's own never-read places are process-wide: set for each test,
// cleared after it.
class GateVerdicts : public ::testing::Test {
protected:
    void SetUp() override { never_read::set({"/srv/legal"}); }
    // Both process-wide lists are emptied, the addresses too although SetUp does not fill them, so
    // that tests running later in this process do not meet leftover places.
    void TearDown() override {
        never_read::set({});
        never_read::set_addresses({});
    }

    // of_team switches masking on and leaves never_read empty, so both are set afterwards. The
    // places cover a directory and a share address, because both forms have to be recognised.
    static Policy team_policy(bool mask) {
        Policy policy = Policy::of_team(team({}, {"PASSPORT", "Medical", " payslip "}));
        policy.never_read = {"/srv/hr", "smb://files/board"};
        policy.mask = mask;
        return policy;
    }
};

// The table fixes the order of the rules: a never-read place, from the policy or the process-wide
// list, comes before a never-leave kind, and a kind before a secret. Only a text that none of them
// holds is masked or sent as it is. For a local model the never-read places are the one rule left.
// Where two rules apply, the expected hold shows which came first.
TEST_F(GateVerdicts, FirstRuleThatAppliesDecides) {
    struct Case {
        const char* label;
        std::string path;
        std::string text;
        std::vector<std::string> kinds;
        bool local;
        Verdict verdict;
        std::optional<std::string> sent;  // none when held
        // Last and with a default, so that only the case about a policy without masking has to
        // give it. That case still expects a masked card number: the flag governs the question,
        // not the facts.
        bool mask = true;
    };
    // Order matters within the kinds too: the fact lists medical before PASSPORT, but the policy
    // lists passport first, so the hold names passport. Places match at path borders: "/srv/hr"
    // covers itself and "/srv/hr/p.pdf", but not "/srv/hrx/a.txt", which merely begins with the
    // same letters.
    const Case cases[] = {
        {"plain text goes as it is", "/home/a/notes.txt", "lunch at noon", {"note"}, false, Sent{}, "lunch at noon"},
        {"a card number is masked", "/home/a/card.txt", with_card, {}, false, Masked{}, with_card_masked},
        {"facts are masked though the policy does not mask", "/home/a/card.txt", with_card, {}, false, Masked{},
         with_card_masked, false},
        {"a secret is held", "/home/a/keys.txt", with_secret, {}, false, Held{SecretHold{}}, std::nullopt},
        {"kinds compare in lower case", "/home/a/p.pdf", "scan", {"Passport"}, false, held_kind("passport"),
         std::nullopt},
        {"the policy's order picks the name", "/home/a/p.pdf", "scan", {"medical", "PASSPORT"}, false,
         held_kind("passport"), std::nullopt},
        {"an untrimmed never-leave name matches no kind", "/home/a/pay.pdf", "pay", {"payslip"}, false, Sent{},
         "pay"},
        {"a kind before a secret", "/home/a/p.pdf", with_secret, {"passport"}, false, held_kind("passport"),
         std::nullopt},
        {"a team never-read place before a kind", "/srv/hr/p.pdf", "scan", {"passport"}, false,
         Held{NeverReadHold{}}, std::nullopt},
        {"the place itself lies under it", "/srv/hr", "hr", {}, false, Held{NeverReadHold{}}, std::nullopt},
        {"a namesake sibling does not", "/srv/hrx/a.txt", "hrx", {}, false, Sent{}, "hrx"},
        {"a share address", "smb://files/board/minutes.docx", "minutes", {}, false, Held{NeverReadHold{}},
         std::nullopt},
        {"an own never-read place before a kind", "/srv/legal/case.txt", "case", {"passport"}, false,
         Held{NeverReadHold{}}, std::nullopt},
        {"local: a never-leave kind goes", "/home/a/p.pdf", "scan", {"passport"}, true, Sent{}, "scan"},
        {"local: a secret goes", "/home/a/keys.txt", with_secret, {}, true, Sent{}, with_secret},
        {"local: nothing is masked", "/home/a/card.txt", with_card, {}, true, Sent{}, with_card},
        {"local: a team never-read place is held", "/srv/hr/p.pdf", "scan", {}, true, Held{NeverReadHold{}},
         std::nullopt},
        {"local: an own never-read place is held", "/srv/legal/case.txt", "case", {}, true, Held{NeverReadHold{}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<Fact> facts = {{c.path, c.text, c.kinds, "shown"}};
        const auto passed = pass("q", facts, "velk", c.local, team_policy(c.mask), 1);
        ASSERT_TRUE(passed.has_value()) << passed.error();
        // A held fact still gets its line, while its text is left out of texts. The line carries
        // the path and the source label, not the text.
        EXPECT_EQ(passed->receipt.lines, (std::vector<Line>{{c.path, "shown", c.verdict}}));
        EXPECT_EQ(passed->texts, c.sent ? std::vector<std::string>{*c.sent} : std::vector<std::string>{});
    }
}

TEST_F(GateVerdicts, TextsAndLinesKeepFactOrder) {
    // Four facts give four lines but two texts, since the second and fourth are held. An index
    // into texts is therefore no index into lines: "lunch" is texts[1] but belongs to lines[2].
    const std::vector<Fact> facts = {
        {"/home/a/card.txt", with_card, {}, "Card"},
        {"/srv/hr/p.pdf", "scan", {}, "HR"},
        {"/home/a/notes.txt", "lunch", {}, "Notes"},
        {"/home/a/keys.txt", with_secret, {}, "Keys"},
    };
    const auto passed = pass("when is lunch?", facts, "Velk-Large", false, team_policy(true), 1'700'000'000'123);
    ASSERT_TRUE(passed.has_value()) << passed.error();
    EXPECT_EQ(passed->texts, (std::vector<std::string>{with_card_masked, "lunch"}));
    // The time and the model name are expected just as they were passed in, capitals included.
    const Receipt expected{1'700'000'000'123,
                           "Velk-Large",
                           true,
                           "when is lunch?",
                           {{"/home/a/card.txt", "Card", Masked{}},
                            {"/srv/hr/p.pdf", "HR", Held{NeverReadHold{}}},
                            {"/home/a/notes.txt", "Notes", Sent{}},
                            {"/home/a/keys.txt", "Keys", Held{SecretHold{}}}}};
    EXPECT_EQ(passed->receipt, expected);
}

TEST_F(GateVerdicts, LeftOnlyWhenSomeFactTextGoesOutside) {
    const Fact plain{"/home/a/notes.txt", "nothing to mask", {}, "Notes"};
    const Fact barred{"/srv/hr/p.pdf", "scan", {}, "HR"};
    struct Case {
        const char* label;
        std::vector<Fact> facts;
        bool local;
        bool left;
    };
    // The flag is about fact text alone: with no facts it stays false even though the question
    // goes to an outside model. One sent fact among held ones is enough to set it, and a local
    // model never sets it.
    const Case cases[] = {
        {"no facts", {}, false, false},
        {"a fact with nothing to mask", {plain}, false, true},
        {"every fact held", {barred, barred}, false, false},
        {"one held, one sent", {barred, plain}, false, true},
        {"a local model", {plain}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto passed = pass("q", c.facts, "velk", c.local, team_policy(true), 1);
        ASSERT_TRUE(passed.has_value()) << passed.error();
        EXPECT_EQ(passed->receipt.left, c.left);
        EXPECT_EQ(passed->receipt.lines.size(), c.facts.size());
    }
}

// ---- receipts as JSON ----

Receipt every_verdict() {
    // One line for each verdict and each kind of hold, so a single receipt takes the writer and
    // the reader through all of their branches.
    return Receipt{1'700'000'000'000,
                   "velk",
                   true,
                   "q",
                   {{"/a", "A", Sent{}},
                    {"/b", "B", Masked{}},
                    {"/c", "C", held_kind("passport")},
                    {"/d", "D", Held{SecretHold{}}},
                    {"/e", "E", Held{NeverReadHold{}}}}};
}

TEST(GateReceiptJson, WritesCompactInKeyOrderWithWhyOnlyWhenHeld) {
    // The adjacent literals join into one text without breaks, so spacing and key order are
    // compared byte for byte. A kind hold is written as an object because it carries a name; the
    // other two are plain strings.
    EXPECT_EQ(to_text(every_verdict()),
              R"({"at_ms":1700000000000,"model":"velk","left":true,"question":"q","lines":[)"
              R"({"fact":"/a","source":"A","verdict":"sent"},)"
              R"({"fact":"/b","source":"B","verdict":"masked"},)"
              R"({"fact":"/c","source":"C","verdict":"held","why":{"kind":"passport"}},)"
              R"({"fact":"/d","source":"D","verdict":"held","why":"secret"},)"
              R"({"fact":"/e","source":"E","verdict":"held","why":"never_read"}]})");
}

TEST(GateReceiptJson, ReadsBackWhatItWrites) {
    // Gathers what is easily lost on the way: the smallest 64-bit time, text beyond ASCII, quotes,
    // a line break, U+2028 and an empty list of lines. The largest time follows in the next
    // receipt.
    Receipt extremes{std::numeric_limits<std::int64_t>::min(), "模型 \"x\"", false, "line\nbreak \u2028", {}};
    Receipt latest = every_verdict();
    latest.at_ms = std::numeric_limits<std::int64_t>::max();
    const std::vector<Receipt> cases = {every_verdict(), extremes, latest};
    for (const auto& receipt : cases) {
        const auto read = read_receipt(to_text(receipt));
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, receipt);
    }
    const auto list = read_receipts(to_text(cases));
    ASSERT_TRUE(list.has_value()) << list.error();
    EXPECT_EQ(*list, cases);
    // No receipts are written as an empty array, not as null, and that array reads back as an
    // empty list. The last check takes an already parsed value and has to agree with reading from
    // text.
    EXPECT_EQ(to_text(std::span<const Receipt>{}), "[]");
    EXPECT_EQ(read_receipts("[]"), std::vector<Receipt>{});
    EXPECT_EQ(receipts_from_json(nlohmann::json::parse(to_text(cases))), cases);
}

TEST(GateReceiptJson, InvalidUtf8IsWrittenAsReplacementCharacters) {
    // Here writing loses information: each invalid byte becomes U+FFFD, so the receipt read back
    // differs from this one and the fields are compared singly. What matters is that neither
    // writing nor reading fails on such bytes.
    const Receipt receipt{1, "velk", false, "bad \xff byte", {{"/a/\xfe", "A", Sent{}}}};
    const std::string text = to_text(receipt);
    const auto read = read_receipt(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->question, "bad \uFFFD byte");
    EXPECT_EQ(read->lines.at(0).fact, "/a/\uFFFD");
}

TEST(GateReceiptJson, ReadsOtherAcceptedForms) {
    struct Case {
        const char* label;
        std::string text;
        Receipt receipt;
    };
    // In array form the values stand in the order at_ms, model, left, question, lines. Repeated
    // keys are judged by the object they stand in: "model" is a field of a receipt but not of a
    // line, so twice inside a line it is skipped like other unknown keys, while twice in the
    // receipt itself it would be refused.
    const Case cases[] = {
        {"keys in any order, unknown keys skipped",
         R"({"lines":[],"extra":[1],"question":"q","left":false,"model":"m","at_ms":-5})",
         {-5, "m", false, "q", {}}},
        {"an array of the five values", R"([7,"m",true,"q",[{"fact":"/a","source":"A","verdict":"sent"}]])",
         {7, "m", true, "q", {{"/a", "A", Sent{}}}}},
        {"unit holds wrapped in objects, extra line keys skipped",
         R"({"at_ms":1,"model":"m","left":false,"question":"q","lines":[)"
         R"({"fact":"/a","source":"A","verdict":"held","why":{"secret":null},"note":1},)"
         R"({"fact":"/b","source":"B","verdict":"held","why":{"never_read":{}}}]})",
         {1, "m", false, "q", {{"/a", "A", Held{SecretHold{}}}, {"/b", "B", Held{NeverReadHold{}}}}}},
        {"a key repeated where it is not a field",
         R"({"at_ms":1,"model":"m","left":false,"question":"q","lines":[)"
         R"({"fact":"/a","source":"A","verdict":"sent","model":1,"model":2}]})",
         {1, "m", false, "q", {{"/a", "A", Sent{}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto read = read_receipt(c.text);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, c.receipt);
    }
}

// An input and the exact error expected for it, shared by the tables of receipts, lines, holds and
// lists below.
struct Refusal {
    std::string text;
    std::string error;
};

// The five fields around one line, in object form.
std::string receipt_with_line(const std::string& line) {
    return R"({"at_ms":1,"model":"m","left":false,"question":"q","lines":[)" + line + "]}";
}

TEST(GateReceiptJson, RefusesMalformedReceipts) {
    // The numbers sit just outside the range of a 64-bit integer. 9223372036854775808 is one above
    // the largest and is still read as an integer, so its value is refused; -9223372036854775809
    // is one below the smallest and arrives as floating point, so its type is refused. In array
    // form, too few and too many values give different messages: four are measured against the
    // five fields, six run into the end.
    const Refusal cases[] = {
        {R"({"model":"m","left":true,"question":"q","lines":[]})", "missing field `at_ms`"},
        {R"({"at_ms":1,"model":"m","left":true,"question":"q"})", "missing field `lines`"},
        {R"({"at_ms":1,"at_ms":2,"model":"m","left":true,"question":"q","lines":[]})", "duplicate field `at_ms`"},
        {R"([1,"m",true,"q"])", "invalid length 4, expected struct Receipt with 5 elements"},
        {R"([1,"m",true,"q",[],0])", "invalid length 6, expected fewer elements in array"},
        {R"("receipt")", R"(invalid type: string "receipt", expected struct Receipt)"},
        {"null", "invalid type: null, expected struct Receipt"},
        {R"({"at_ms":9223372036854775808,"model":"m","left":true,"question":"q","lines":[]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"at_ms":-9223372036854775809,"model":"m","left":true,"question":"q","lines":[]})",
         "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
        {R"({"at_ms":1.5,"model":"m","left":true,"question":"q","lines":[]})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"at_ms":"1","model":"m","left":true,"question":"q","lines":[]})",
         R"(invalid type: string "1", expected i64)"},
        {R"({"at_ms":1,"model":3,"left":true,"question":"q","lines":[]})",
         "invalid type: integer `3`, expected a string"},
        {R"({"at_ms":1,"model":"m","left":"yes","question":"q","lines":[]})",
         R"(invalid type: string "yes", expected a boolean)"},
        {R"({"at_ms":1,"model":"m","left":true,"question":"q","lines":{}})", "invalid type: map, expected a sequence"},
        // Errors of the lines and holds inside, with repeated keys found at their depth.
        {receipt_with_line("3"), "invalid type: integer `3`, expected struct Line"},
        {receipt_with_line(R"({"fact":"/a","source":"A","verdict":"held"})"), "missing field `why`"},
        {receipt_with_line(R"({"fact":"/a","fact":"/b","source":"A","verdict":"sent"})"), "duplicate field `fact`"},
        {R"([1,"m",true,"q",[{"fact":"/a","source":"A","source":"B","verdict":"sent"}]])",
         "duplicate field `source`"},
        {receipt_with_line(R"({"fact":"/a","source":"A","verdict":"held","why":"lost"})"),
         "unknown variant `lost`, expected one of `kind`, `secret`, `never_read`"},
    };
    for (const auto& c : cases) {
        const auto read = read_receipt(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(GateReceiptJson, RefusesMalformedLines) {
    // A line is accepted only as an object; the array form allowed for a receipt is refused here.
    // Verdict names are case-sensitive, so "Sent" is unknown. A held line without "why" is
    // reported as missing a field, but "why":null counts as present and fails on its type.
    const Refusal cases[] = {
        {R"({"source":"A","verdict":"sent"})", "missing field `fact`"},
        {R"({"fact":"/a","verdict":"sent"})", "missing field `source`"},
        {R"({"fact":"/a","source":"A"})", "missing field `verdict`"},
        {R"({"fact":"/a","source":"A","verdict":"held"})", "missing field `why`"},
        {R"({"fact":"/a","source":"A","verdict":"held","why":null})", "invalid type: null, expected enum Hold"},
        {R"({"fact":"/a","source":"A","verdict":"lost"})",
         "unknown variant `lost`, expected one of `sent`, `masked`, `held`"},
        {R"({"fact":"/a","source":"A","verdict":"Sent"})",
         "unknown variant `Sent`, expected one of `sent`, `masked`, `held`"},
        {R"({"fact":"/a","source":"A","verdict":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"fact":"/a","source":["A"],"verdict":"sent"})", "invalid type: sequence, expected a string"},
        {R"({"fact":"/a","source":"A","verdict":"sent","verdict":"held"})", "duplicate field `verdict`"},
        {R"(["/a","A","sent"])", "invalid type: sequence, expected struct Line"},
        {R"("sent")", R"(invalid type: string "sent", expected struct Line)"},
    };
    for (const auto& c : cases) {
        const auto read = read_line(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(GateReceiptJson, ReadsHoldsInEachForm) {
    struct Case {
        std::string text;
        Hold hold;
    };
    // The two holds without a name can be a plain string or a one-key object whose value is null
    // or an empty map. A kind hold has the object form only, as it needs its name.
    const Case accepted[] = {
        {R"({"kind":"passport"})", KindHold{"passport"}},
        {R"("secret")", SecretHold{}},
        {R"({"secret":null})", SecretHold{}},
        {R"({"secret":{}})", SecretHold{}},
        {R"("never_read")", NeverReadHold{}},
        {R"({"never_read":null})", NeverReadHold{}},
        {R"({"never_read":{}})", NeverReadHold{}},
    };
    for (const auto& c : accepted) {
        const auto read = read_hold(c.text);
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.hold) << c.text;
    }
    // The object has to have exactly one key: none gives length 0, two different keys give length
    // 2, and the same key twice is reported as a duplicate and not as a length. A map with
    // something in it is no longer a unit, so {"a":1} is refused where {} was accepted above.
    const Refusal refused[] = {
        {R"("lost")", "unknown variant `lost`, expected one of `kind`, `secret`, `never_read`"},
        {R"({"lost":null})", "unknown variant `lost`, expected one of `kind`, `secret`, `never_read`"},
        {R"("kind")", "invalid type: unit variant, expected newtype variant"},
        {R"({"kind":null})", "invalid type: null, expected a string"},
        {R"({"kind":3})", "invalid type: integer `3`, expected a string"},
        {R"({"secret":1})", "invalid type: integer `1`, expected unit variant"},
        {R"({"never_read":{"a":1}})", "invalid type: map, expected unit variant"},
        {R"({})", "invalid length 0, expected map with a single key"},
        {R"({"kind":"a","secret":null})", "invalid length 2, expected map with a single key"},
        {R"({"kind":"a","kind":"b"})", "duplicate field `kind`"},
        {"3", "invalid type: integer `3`, expected enum Hold"},
        {R"(["secret"])", "invalid type: sequence, expected enum Hold"},
    };
    for (const auto& c : refused) {
        const auto read = read_hold(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(GateReceiptJson, RefusesMalformedLists) {
    const std::string good = to_text(every_verdict());
    // One bad element refuses the whole list, even after a good one. In the last case the column
    // is counted from 1: the bracket is column 1, the receipt fills 2 to size + 1, the closing
    // bracket is size + 2, the space size + 3, and so the "x" is at size + 4.
    const Refusal cases[] = {
        {good, "invalid type: map, expected a sequence"},
        {"[" + good + ",3]", "invalid type: integer `3`, expected struct Receipt"},
        {"[" + good + R"(,{"at_ms":1,"model":"m","model":"n","left":true,"question":"q","lines":[]}])",
         "duplicate field `model`"},
        {"[" + good + "] x", "trailing characters at line 1 column " + std::to_string(good.size() + 4)},
    };
    for (const auto& c : cases) {
        const auto read = read_receipts(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(GateReceiptJson, AReceiptFromPassReadsBack) {
    Policy policy = Policy::of_team(team({}, {"passport"}));
    const std::vector<Fact> facts = {{"/home/a/card.txt", with_card, {}, "Card"},
                                     {"/home/a/p.pdf", "scan", {"Passport"}, "Passport"},
                                     {"/home/a/keys.txt", with_secret, {}, "Keys"}};
    // The token goes in twice, in the question and in the text of the last fact. The question is
    // masked before it is recorded, and the fact is held with a line that names only its path,
    // source and reason, so neither way leads into the receipt.
    const auto passed = pass("card " + gitlab_token, facts, "velk", false, policy, 42);
    ASSERT_TRUE(passed.has_value()) << passed.error();
    const std::string text = to_text(passed->receipt);
    EXPECT_EQ(text.find(gitlab_token), std::string::npos) << "a secret reached the receipt";
    // Comparing with the receipt from pass() shows that what it builds survives writing and
    // reading, including the masked question and the lower-cased kind "passport" taken from the
    // fact's "Passport".
    EXPECT_EQ(read_receipt(text), passed->receipt);
}

}  // namespace
