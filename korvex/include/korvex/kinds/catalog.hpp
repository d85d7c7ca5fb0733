#pragma once
// The built-in kind catalogue: the document kinds a paper can be told to be
// (receipt, passport, contract, ...), their example openings in English and
// Chinese, a background of ordinary screens that is no kind at all, and the
// numbers by which papers and questions are matched to kinds, per embedding
// model. It is kinds.json compiled in, read once per process and never
// changed; the person's own kinds live only in the engine database.
//
// A kind is a tag of family "kind" named "kind:" + its key. Two marks follow
// from the catalogue: RULES_HASH digests the seven matching rules, and
// generation() joins it to the examples stored for one model, so that the
// matcher matches a paper again when either changes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::kinds {

// How a paper takes kinds under one model; similarities are cosines of unit vectors.
struct PaperGate {
    float margin = 0;  // how much closer to a kind than to the background a paper must be
    float near = 0;    // how far below its closest kind another may lie and still be given
    float strong = 0;  // how far past the background a match reaches confidence 1
};

// One kind's own gate in place of its model's; absent values keep the model's.
struct KindGate {
    std::optional<float> margin{};
    std::optional<float> near{};
    float least_ease = 0;  // how much the kind's least-alike bar is lowered
};

// How a question asks for kinds under one model.
struct QuestionGate {
    float gate = 0;  // the similarity to one of a kind's names from which it is asked
    float near = 0;  // how far below the closest asked kind another may lie
};

// A question and the kinds that answer it (the kind and its parent, either
// counting as right); empty when it asks for none. The set the question
// gates were measured on; matching never reads it.
struct QuestionCase {
    std::string q;
    std::vector<std::string> kinds;
};

// A paper of one of `formats` with at least `words` words takes the kind.
struct ByLength {
    double words = 0;
    std::vector<std::string> formats;
};

struct CatalogKind {
    std::string name;  // "kind:" + key
    std::string label;
    std::optional<std::string> label_zh{};
    std::optional<std::string> parent{};  // the tag name of the kind it opens under
    std::vector<std::string> examples;
    std::vector<std::string> names{};  // further words naming it, beside its labels
};

// The families that pass for one paper: family name to (kind name, score).
// A family is a kind's parent, or the kind itself when it has none.
using Families = std::map<std::string, std::pair<std::string, float>>;

struct Catalog {
    std::string version;
    std::map<std::string, PaperGate> margins;  // by model
    std::string background_kind;
    std::string background_label;
    std::optional<std::string> background_label_zh;
    std::vector<std::string> background;
    std::vector<CatalogKind> kinds;  // in registration order
    std::map<std::string, QuestionGate> question_gates;
    std::vector<QuestionCase> question_cases;
    std::map<std::string, std::map<std::string, KindGate>> kind_gates;  // model, then kind name
    std::vector<std::pair<std::string, std::string>> rivals;            // families never together
    std::map<std::string, std::vector<std::string>> by_format;          // kind name to formats that settle it
    std::map<std::string, std::uint64_t> most_kinds;                    // by model
    std::map<std::string, ByLength> by_length;                          // by kind name

    // The typed reading: keys it does not know are skipped; a required key
    // missing, a field given twice, a value of the wrong type or anything but
    // white space after the object is refused. In the maps keyed by model or
    // kind a repeated key keeps its last value.
    static base::Result<Catalog> parse(std::string_view text);

    // Of each rival pair present in `families`, removes the family of lower
    // score (the second of the pair on a tie).
    void drop_rivals(Families& families) const;
    // Keeps the `most_kinds` closest families of the model, ties in name
    // order; no entry for the model keeps all.
    void keep_closest(std::string_view model, Families& families) const;
    // The by_length kinds a paper of `format` and `words` meets, by kind name.
    std::vector<std::string> long_kinds(std::string_view format, double words) const;
};

// The shipped catalogue, parsed on first use; the process stops with "kinds.json
// is the kind catalog: <why>" if it ever fails to parse.
const Catalog& CATALOG();

// The first 8 lower-case hex digits of the BLAKE3 digest of the seven rule
// lines (margins, kind_gates, rivals, most_kinds, by_format, by_length,
// background_kind), each "<key>=" and the value as compact JSON with sorted
// keys, joined by "\n". Labels, examples, names and the question gates and
// cases do not enter it.
base::Result<std::string> rules_hash_of(std::string_view catalogue_text);
// rules_hash_of the shipped catalogue, once per process.
const std::string& RULES_HASH();

// Bumped when the matcher's own rules change, so every paper is matched again.
inline constexpr int rule_revision = 7;

// "kinds_<rows>_<newest created_at + sum of seq>_r7_<RULES_HASH>" over the
// model's stored kind rows of every role: any row added or removed, or a
// change of the rules, changes it.
base::Result<std::string> generation(base::sqlite::Connection& connection, std::string_view model);

}  // namespace korvex::kinds
