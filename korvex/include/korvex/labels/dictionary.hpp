#pragma once
// The built-in image-label dictionary (vision-labels.json, compiled in): every
// label identifier the picture classifier gives, with its names in English and
// Chinese, and per text model the gate from which a question asks for a label.
// Photos carry labels as tags "label:" + identifier; questions reach them
// through the names' vectors, never by matching words.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::labels {

struct Words {
    std::vector<std::string> en;
    std::vector<std::string> zh;
};

// A label is asked for from `gate` on, and at most `near` below the closest label.
struct LabelGate {
    float gate = 0;
    float near = 0;
};

struct Dictionary {
    std::map<std::string, Words> labels;              // by identifier, byte order
    std::map<std::string, LabelGate> question_gates;  // by text model

    // "labels" is required; "question_gates" absent is none; other keys are
    // ignored. A field given twice in a record, or a value of the wrong type,
    // is refused.
    static base::Result<Dictionary> parse(std::string_view text);
};

// The shipped dictionary, parsed on first use; the process stops with
// "vision-labels.json is the label dictionary: <why>" if it ever fails.
const Dictionary& DICTIONARY();

// The version of the dictionary and the extractor tag of every label row.
inline constexpr std::string_view extractor = "vision_labels_v1";
inline constexpr std::string_view tag_prefix = "label:";

// The id of the label's tag, made (family "label", a system tag) when new.
base::Result<std::int64_t> label_tag(base::sqlite::Connection& connection, std::string_view tag_name,
                                     std::int64_t now_s);

}  // namespace korvex::labels
