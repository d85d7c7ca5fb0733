/*
 * Turns the compiled-in JSON into the label dictionary and gives labels their rows in tag_defs.
 * Dictionary::parse checks the text and stops at the first entry of the wrong shape, naming its
 * place. DICTIONARY() runs it once, on first use, and shares the result across the process.
 * label_tag works on the database alone and does not check that a name is in the dictionary.
 */
#include "korvex/labels/dictionary.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace korvex::labels {

extern const std::string_view vision_labels_json;  // vision-labels.json, compiled in

namespace {

using nlohmann::json;

// Joins place and complaint into one message, such as "labels.dog.en is not a list".
std::unexpected<base::Error> refused(std::string_view where, std::string_view what) {
    return base::fail(base::ErrorKind::invalid_input, fmt::format("{} {}", where, what));
}

// The key must be there, but its list may be empty, so users of the names have to allow for a
// label without any in one language.
base::Result<std::vector<std::string>> names_at(const json& words, std::string_view key, const std::string& where) {
    const auto found = words.find(key);
    if (found == words.end()) return refused(where, fmt::format("lacks \"{}\"", key));
    if (!found->is_array()) return refused(fmt::format("{}.{}", where, key), "is not a list");
    std::vector<std::string> out;
    for (const auto& name : *found) {
        if (!name.is_string()) return refused(fmt::format("{}.{}", where, key), "holds a name that is not text");
        out.push_back(name.get<std::string>());
    }
    return out;
}

base::Result<float> number_at(const json& gate, std::string_view key, const std::string& where) {
    const auto found = gate.find(key);
    if (found == gate.end()) return refused(where, fmt::format("lacks \"{}\"", key));
    if (!found->is_number()) return refused(fmt::format("{}.{}", where, key), "is not a number");
    return found->get<float>();
}

}  // namespace

// All or nothing: a single bad entry refuses the whole text, and no partly filled Dictionary is
// returned.
base::Result<Dictionary> Dictionary::parse(std::string_view text) {
    // The labels and gates are maps by name; everything else is a record.
    auto parsed = base::parse_json_strict(text, [](base::JsonPath path) {
        return path.size() == 1 && (path[0] == "labels" || path[0] == "question_gates");
    });
    if (!parsed) return base::failed(parsed);
    if (!parsed->is_object()) return refused("the dictionary", "is not an object");
    const auto labels = parsed->find("labels");
    if (labels == parsed->end()) return refused("the dictionary", "lacks \"labels\"");
    if (!labels->is_object()) return refused("labels", "is not an object");
    Dictionary dictionary;
    for (const auto& [id, words] : labels->items()) {
        const std::string where = "labels." + id;
        if (!words.is_object()) return refused(where, "is not an object");
        auto en = names_at(words, "en", where);
        if (!en) return base::failed(en);
        auto zh = names_at(words, "zh", where);
        if (!zh) return base::failed(zh);
        dictionary.labels[id] = Words{std::move(*en), std::move(*zh)};
    }
    // Gates are optional, unlike labels. Without one for its model, labels_asked finds no labels.
    if (const auto gates = parsed->find("question_gates"); gates != parsed->end()) {
        if (!gates->is_object()) return refused("question_gates", "is not an object");
        for (const auto& [model, gate] : gates->items()) {
            const std::string where = "question_gates." + model;
            if (!gate.is_object()) return refused(where, "is not an object");
            auto at_least = number_at(gate, "gate", where);
            if (!at_least) return base::failed(at_least);
            auto near = number_at(gate, "near", where);
            if (!near) return base::failed(near);
            dictionary.question_gates[model] = LabelGate{*at_least, *near};
        }
    }
    return dictionary;
}

// Inserting first and then looking up serves new and existing tags alike. An existing row keeps
// its family, description and time, since the ignored insert changes nothing and the lookup goes
// by name alone. It opens no transaction itself; put_names and write_labels call it inside theirs.
base::Result<std::int64_t> label_tag(base::sqlite::Connection& connection, std::string_view tag_name,
                                     std::int64_t now_s) {
    auto made = connection.execute(
        "INSERT OR IGNORE INTO tag_defs (name, family, is_system, description, created_at) "
        "VALUES (?1, 'label', 1, 'image label', ?2)",
        tag_name, now_s);
    if (!made) return base::failed(made);
    auto tag = connection.query_row<std::int64_t>("SELECT id FROM tag_defs WHERE name = ?1", tag_name);
    if (!tag) return base::failed(tag);
    // OR IGNORE also passes silently over a row that breaks a NOT NULL or CHECK constraint, so a
    // missing row has to be caught here.
    if (!*tag) return base::fail(base::ErrorKind::database, "the tag \"" + std::string(tag_name) + "\" was not made");
    return **tag;
}

// The local static is built once even when several threads make the first call, and the reference
// stays good until the process exits.
const Dictionary& DICTIONARY() {
    static const Dictionary dictionary = [] {
        auto parsed = Dictionary::parse(vision_labels_json);
        // The text is part of the program, so a bad one cannot be mended at run time: the process
        // prints the reason and aborts on first use.
        if (!parsed) {
            std::fprintf(stderr, "vision-labels.json is the label dictionary: %s\n", parsed.error().message.c_str());
            std::abort();
        }
        return std::move(*parsed);
    }();
    return dictionary;
}

}  // namespace korvex::labels
