/*
 * Reads the compiled-in kinds.json into a Catalog, applies its rules to scored families and
 * derives the strings that identify a generation of kinds. Small readers each check one JSON shape
 * and name the place of a fault; the list and map helpers run them over each entry, and
 * read_catalog assembles the whole. The first refusal ends the reading and travels up unchanged.
 * The catalogue and its rules hash are built once, on first use, and a failure there aborts the
 * process. A generation joins that hash with figures from the example table.
 */
#include "korvex/kinds/catalog.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/json.hpp"

namespace korvex::kinds {

// A const at namespace scope is local to its file by default, so extern is needed for this to
// refer to the definition elsewhere.
extern const std::string_view kinds_json;  // kinds.json, compiled in

namespace {

using nlohmann::json;

// The objects whose keys are data (model names, kind names) rather than
// fields: there a repeated key keeps its last value.
bool is_map(base::JsonPath path) {
    static const std::set<std::string, std::less<>> maps{"margins",   "question_gates", "kind_gates",
                                                         "by_format", "most_kinds",     "by_length"};
    // A path of one key is a top-level field of the document, such as "margins".
    if (path.size() == 1) return maps.contains(path[0]);
    // Kind gates nest one level deeper, by model and then by kind, so kind_gates.m is a map too.
    // By contrast margins.m is an object with fixed fields.
    return path.size() == 2 && path[0] == "kind_gates";
}

// The place and the complaint are joined by a space, so each complaint is worded to follow a name,
// as in "kinds[3].label is not a string".
std::unexpected<base::Error> refused(std::string_view where, std::string_view what) {
    return base::fail(base::ErrorKind::invalid_input, fmt::format("{} {}", where, what));
}

// Reads the fields of one JSON object by name, each refusal naming the
// field's place in the document ("kinds[3].label").
class Fields {
public:
    // Keeps a reference to the object, so the parsed document must outlive the reader. The type is
    // not checked here.
    Fields(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

    // Has to be asked before any lookup. On a value that is not an object, nlohmann's find reports
    // nothing found, and the refusal would then speak of a missing field instead of the wrong
    // type.
    base::Result<void> is_object() const {
        if (!object_.is_object()) return refused(where_, "is not an object");
        return {};
    }
    std::string place(std::string_view key) const {
        // The root has an empty place, so its fields read "version" and not ".version".
        return where_.empty() ? std::string(key) : fmt::format("{}.{}", where_, key);
    }

    // The pointer leads into the parsed document and lives as long as that does. A null value
    // counts as present here and is left for the type check to refuse.
    base::Result<const json*> required(std::string_view key) const {
        const auto found = object_.find(key);
        if (found == object_.end())
            return refused(where_.empty() ? "the catalogue" : where_, fmt::format("lacks \"{}\"", key));
        return &*found;
    }

    base::Result<std::string> text(std::string_view key) const {
        auto value = required(key);
        if (!value) return base::failed(value);
        return text_at(**value, place(key));
    }
    // Absent or null is none.
    base::Result<std::optional<std::string>> optional_text(std::string_view key) const {
        const auto found = object_.find(key);
        if (found == object_.end() || found->is_null()) return std::optional<std::string>();
        auto value = text_at(*found, place(key));
        if (!value) return base::failed(value);
        return std::optional(std::move(*value));
    }
    base::Result<float> number(std::string_view key) const {
        auto value = required(key);
        if (!value) return base::failed(value);
        return float_at(**value, place(key));
    }
    base::Result<std::optional<float>> optional_number(std::string_view key) const {
        // Unlike the optional text, only an absent field is none here; an explicit null is refused
        // as not a number.
        const auto found = object_.find(key);
        if (found == object_.end()) return std::optional<float>();
        auto value = float_at(*found, place(key));
        if (!value) return base::failed(value);
        return std::optional(*value);
    }
    // Absent is empty unless `needed`.
    base::Result<std::vector<std::string>> texts(std::string_view key, bool needed) const {
        const auto found = object_.find(key);
        if (found == object_.end()) {
            // The key is already known to be absent, so this call is made only for the refusal it
            // words.
            if (needed) return base::failed(required(key));
            return std::vector<std::string>{};
        }
        return texts_at(*found, place(key));
    }

    static base::Result<std::string> text_at(const json& value, std::string_view where) {
        if (!value.is_string()) return refused(where, "is not a string");
        return value.get<std::string>();
    }
    // Takes whole numbers as well as fractions and narrows both to float.
    static base::Result<float> float_at(const json& value, std::string_view where) {
        if (!value.is_number()) return refused(where, "is not a number");
        return value.get<float>();
    }
    // One item of the wrong type refuses the whole list, with its index in the place, as in
    // "by_format.x[2]". Static, so that it can also be passed as a reader for entries that are
    // plain lists.
    static base::Result<std::vector<std::string>> texts_at(const json& value, std::string_view where) {
        if (!value.is_array()) return refused(where, "is not a list");
        std::vector<std::string> out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto item = text_at(value[i], fmt::format("{}[{}]", where, i));
            if (!item) return base::failed(item);
            out.push_back(std::move(*item));
        }
        return out;
    }

private:
    const json& object_;
    std::string where_;
};

// An optional object of `read(value, where)` values by key; absent is empty.
template <class T, class Read>
base::Result<std::map<std::string, T>> map_of(const json& root, std::string_view key, Read read) {
    // T has to be named by the caller, while the reader's type is deduced. The reader gets the
    // place already built, such as "margins.m", and can extend it for its own fields.
    std::map<std::string, T> out;
    const auto found = root.find(key);
    if (found == root.end()) return out;
    if (!found->is_object()) return refused(key, "is not an object");
    for (const auto& [name, value] : found->items()) {
        auto item = read(value, fmt::format("{}.{}", key, name));
        if (!item) return base::failed(item);
        out.emplace(name, std::move(*item));
    }
    return out;
}

// All three numbers are required, so a model listed under margins cannot leave part of its gate to
// a default.
base::Result<PaperGate> paper_gate(const json& value, const std::string& where) {
    const Fields fields(value, where);
    if (auto object = fields.is_object(); !object) return base::failed(object);
    auto margin = fields.number("margin");
    if (!margin) return base::failed(margin);
    auto near = fields.number("near");
    if (!near) return base::failed(near);
    auto strong = fields.number("strong");
    if (!strong) return base::failed(strong);
    return PaperGate{*margin, *near, *strong};
}

base::Result<QuestionGate> question_gate(const json& value, const std::string& where) {
    const Fields fields(value, where);
    if (auto object = fields.is_object(); !object) return base::failed(object);
    auto gate = fields.number("gate");
    if (!gate) return base::failed(gate);
    auto near = fields.number("near");
    if (!near) return base::failed(near);
    return QuestionGate{*gate, *near};
}

// The margin and nearness are passed on as optionals, so an unset one stays distinct from 0, while
// the least ease falls back to 0. An empty object is therefore a valid gate.
base::Result<KindGate> kind_gate(const json& value, const std::string& where) {
    const Fields fields(value, where);
    if (auto object = fields.is_object(); !object) return base::failed(object);
    auto margin = fields.optional_number("margin");
    if (!margin) return base::failed(margin);
    auto near = fields.optional_number("near");
    if (!near) return base::failed(near);
    auto ease = fields.optional_number("least_ease");
    if (!ease) return base::failed(ease);
    return KindGate{*margin, *near, ease->value_or(0.0f)};
}

// Serves as the reader for one model's entry. The map helper looks its object up by key in a
// parent, whereas here the value is itself the map, so the walk is written out. A refusal inside
// reads like "kind_gates.m.k.near".
base::Result<std::map<std::string, KindGate>> kind_gates_of(const json& value, const std::string& where) {
    if (!value.is_object()) return refused(where, "is not an object");
    std::map<std::string, KindGate> out;
    for (const auto& [name, gate] : value.items()) {
        auto read = kind_gate(gate, fmt::format("{}.{}", where, name));
        if (!read) return base::failed(read);
        out.emplace(name, *read);
    }
    return out;
}

base::Result<ByLength> by_length(const json& value, const std::string& where) {
    const Fields fields(value, where);
    if (auto object = fields.is_object(); !object) return base::failed(object);
    auto words = fields.required("words");
    if (!words) return base::failed(words);
    // Read as a double rather than through the float reader, because the limit is later compared
    // with a double. A float would turn 16777217 into 16777216.
    if (!(*words)->is_number()) return refused(fields.place("words"), "is not a number");
    auto formats = fields.texts("formats", true);
    if (!formats) return base::failed(formats);
    return ByLength{(*words)->get<double>(), std::move(*formats)};
}

base::Result<std::uint64_t> kind_count(const json& value, const std::string& where) {
    // Refuses negative numbers and also 3.0, which JSON parsing stores as a floating value. Zero
    // passes, and as a limit it leaves no families at all.
    if (!value.is_number_unsigned()) return refused(where, "is not a whole number of kinds");
    return value.get<std::uint64_t>();
}

// The label in Chinese, the parent and the names may be absent. The examples must be there, though
// an empty list is accepted.
base::Result<CatalogKind> catalog_kind(const json& value, const std::string& where) {
    const Fields fields(value, where);
    if (auto object = fields.is_object(); !object) return base::failed(object);
    CatalogKind kind;
    auto name = fields.text("name");
    if (!name) return base::failed(name);
    auto label = fields.text("label");
    if (!label) return base::failed(label);
    auto label_zh = fields.optional_text("label_zh");
    if (!label_zh) return base::failed(label_zh);
    auto parent = fields.optional_text("parent");
    if (!parent) return base::failed(parent);
    auto examples = fields.texts("examples", true);
    if (!examples) return base::failed(examples);
    auto names = fields.texts("names", false);
    if (!names) return base::failed(names);
    return CatalogKind{std::move(*name),   std::move(*label),    std::move(*label_zh),
                       std::move(*parent), std::move(*examples), std::move(*names)};
}

// The array counterpart of the map helper: entries keep their document order and are placed by
// index, as in "kinds[3]". When the key is absent, `needed` decides between a refusal and an empty
// list.
template <class T, class Read>
base::Result<std::vector<T>> list_of(const json& root, std::string_view key, bool needed, Read read) {
    const auto found = root.find(key);
    if (found == root.end()) {
        if (needed) return refused("the catalogue", fmt::format("lacks \"{}\"", key));
        return std::vector<T>{};
    }
    if (!found->is_array()) return refused(key, "is not a list");
    std::vector<T> out;
    out.reserve(found->size());
    for (std::size_t i = 0; i < found->size(); ++i) {
        auto item = read((*found)[i], fmt::format("{}[{}]", key, i));
        if (!item) return base::failed(item);
        out.push_back(std::move(*item));
    }
    return out;
}

base::Result<QuestionCase> question_case(const json& value, const std::string& where) {
    const Fields fields(value, where);
    if (auto object = fields.is_object(); !object) return base::failed(object);
    auto q = fields.text("q");
    if (!q) return base::failed(q);
    auto kinds = fields.texts("kinds", true);
    if (!kinds) return base::failed(kinds);
    return QuestionCase{std::move(*q), std::move(*kinds)};
}

base::Result<std::pair<std::string, std::string>> rival_pair(const json& value, const std::string& where) {
    // The value is a bare list and not an object, so the list reader is used directly without a
    // Fields around it.
    auto names = Fields::texts_at(value, where);
    if (!names) return base::failed(names);
    if (names->size() != 2) return refused(where, "does not name exactly two families");
    return std::pair((*names)[0], (*names)[1]);
}

// Fields are read in a fixed order, so a document with several faults reports the first one in
// this order. The catalogue is returned only once all of them have been read.
base::Result<Catalog> read_catalog(const json& root) {
    const Fields fields(root, "");
    // Checked by hand because the root's place is empty, and the shared check would give a message
    // that names nothing.
    if (!root.is_object()) return refused("the catalogue", "is not an object");
    Catalog catalog;
    auto version = fields.text("version");
    if (!version) return base::failed(version);
    catalog.version = std::move(*version);
    // The map helper takes an absent key as empty, so a required map needs this check first. An
    // empty margins object still passes.
    if (auto missing = fields.required("margins"); !missing) return base::failed(missing);
    auto margins = map_of<PaperGate>(root, "margins", paper_gate);
    if (!margins) return base::failed(margins);
    catalog.margins = std::move(*margins);
    auto background_kind = fields.text("background_kind");
    if (!background_kind) return base::failed(background_kind);
    catalog.background_kind = std::move(*background_kind);
    auto background_label = fields.text("background_label");
    if (!background_label) return base::failed(background_label);
    catalog.background_label = std::move(*background_label);
    auto background_label_zh = fields.optional_text("background_label_zh");
    if (!background_label_zh) return base::failed(background_label_zh);
    catalog.background_label_zh = std::move(*background_label_zh);
    auto background = fields.texts("background", true);
    if (!background) return base::failed(background);
    catalog.background = std::move(*background);
    auto kinds = list_of<CatalogKind>(root, "kinds", true, catalog_kind);
    if (!kinds) return base::failed(kinds);
    catalog.kinds = std::move(*kinds);
    // This and the maps after it may be absent. Without a gate here for a model, a question put to
    // that model asks for no kinds.
    auto question_gates = map_of<QuestionGate>(root, "question_gates", question_gate);
    if (!question_gates) return base::failed(question_gates);
    catalog.question_gates = std::move(*question_gates);
    auto cases = list_of<QuestionCase>(root, "question_cases", false, question_case);
    if (!cases) return base::failed(cases);
    catalog.question_cases = std::move(*cases);
    auto kind_gates = map_of<std::map<std::string, KindGate>>(root, "kind_gates", kind_gates_of);
    if (!kind_gates) return base::failed(kind_gates);
    catalog.kind_gates = std::move(*kind_gates);
    auto rivals = list_of<std::pair<std::string, std::string>>(root, "rivals", false, rival_pair);
    if (!rivals) return base::failed(rivals);
    catalog.rivals = std::move(*rivals);
    auto by_format = map_of<std::vector<std::string>>(root, "by_format", Fields::texts_at);
    if (!by_format) return base::failed(by_format);
    catalog.by_format = std::move(*by_format);
    auto most_kinds = map_of<std::uint64_t>(root, "most_kinds", kind_count);
    if (!most_kinds) return base::failed(most_kinds);
    catalog.most_kinds = std::move(*most_kinds);
    auto lengths = map_of<ByLength>(root, "by_length", by_length);
    if (!lengths) return base::failed(lengths);
    catalog.by_length = std::move(*lengths);
    return catalog;
}

// Never returns, so callers can use the parsed value straight after it without another branch. The
// length is passed to the format because a string_view need not end in a null byte.
[[noreturn]] void stop(std::string_view what, const base::Error& error) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), error.message.c_str());
    std::abort();
}

}  // namespace

base::Result<Catalog> Catalog::parse(std::string_view text) {
    // The predicate tells the strict parser which objects hold data keys, where a repeated key is
    // tolerated.
    auto parsed = base::parse_json_strict(text, is_map);
    if (!parsed) return base::failed(parsed);
    return read_catalog(*parsed);
}

// From each rival pair with both families present, the one with the lower second value goes: with
// 0.4 against 0.6 the first named is erased. On a tie the second named goes, so the order within a
// pair matters.
void Catalog::drop_rivals(Families& families) const {
    for (const auto& [a, c] : rivals) {
        const auto first = families.find(a);
        const auto second = families.find(c);
        // Pairs are handled in catalogue order, and a family erased by an earlier pair no longer
        // counts. With pairs (a, b) and (b, c) and values 0.9, 0.8 and 0.7, a removes b, and c
        // then stays.
        if (first == families.end() || second == families.end()) continue;
        families.erase(first->second.second < second->second.second ? first : second);
    }
}

void Catalog::keep_closest(std::string_view model, Families& families) const {
    const auto limit = most_kinds.find(std::string(model));
    // A model without a limit keeps everything, as does a count already within it. This also
    // ensures the erasing loop starts inside the list.
    if (limit == most_kinds.end() || families.size() <= limit->second) return;
    // Sorts iterators and leaves the container itself alone. Erasing through them one by one
    // relies on the others staying valid, as they do in a std::map.
    std::vector<Families::iterator> order;
    for (auto it = families.begin(); it != families.end(); ++it) order.push_back(it);
    // Highest value first, with ties left in container order. For a limit of 2 and values 0.9, 0.7
    // and 0.7, the later of the two equal families is erased.
    std::ranges::stable_sort(order, [](const auto& a, const auto& b) { return a->second.second > b->second.second; });
    for (std::size_t i = limit->second; i < order.size(); ++i) families.erase(order[i]);
}

std::vector<std::string> Catalog::long_kinds(std::string_view format, double words) const {
    std::vector<std::string> out;
    for (const auto& [name, rule] : by_length) {
        // The limit is inclusive: a rule of 3000 words applies to a text of exactly 3000. The
        // format must match an entry exactly, including case.
        if (std::ranges::find(rule.formats, format) != rule.formats.end() && rule.words <= words) out.push_back(name);
    }
    return out;
}

// The static local is initialised once, even when several threads call at the same time, and the
// reference stays good until the program's static objects are destroyed.
const Catalog& CATALOG() {
    static const Catalog catalog = [] {
        auto parsed = Catalog::parse(kinds_json);
        if (!parsed) stop("kinds.json is the kind catalog", parsed.error());
        return std::move(*parsed);
    }();
    return catalog;
}

// Hashes only the sections listed below, so a new label, example or question gate leaves the
// result as it was, while a changed margin or rival alters the text that is hashed.
base::Result<std::string> rules_hash_of(std::string_view catalogue_text) {
    auto parsed = base::parse_json(catalogue_text);
    if (!parsed) return base::failed(parsed);
    std::string lines;
    // The order of this list is part of the hashed text. Adding, removing or reordering a key
    // changes that text even when the catalogue stays the same.
    for (const std::string_view key :
         {"margins", "kind_gates", "rivals", "most_kinds", "by_format", "by_length", "background_kind"}) {
        // A missing section is written as "null", the same as an explicit null, so the hash does
        // not tell the two apart.
        const auto found = parsed->find(key);
        // nlohmann's objects sort their keys by bytes and write numbers in
        // their shortest round-trip form (0.07, 0.0, 40000 and 40000.0 apart).
        const std::string value =
            found == parsed->end() ? "null" : found->dump(-1, ' ', false, json::error_handler_t::replace);
        if (!lines.empty()) lines += '\n';
        lines += fmt::format("{}={}", key, value);
    }
    // Keeps the first eight hex digits, which is 32 bits: short enough for a name, and meant to
    // tell rule sets apart.
    return base::blake3_hex(lines).substr(0, 8);
}

// Computed from the same compiled-in text as the catalogue but parsed separately, so neither has
// to be called before the other.
const std::string& RULES_HASH() {
    static const std::string hash = [] {
        auto computed = rules_hash_of(kinds_json);
        if (!computed) stop("kinds.json", computed.error());
        return std::move(*computed);
    }();
    return hash;
}

// Three examples with a newest created_at of 1000 and seq values 1, 2 and 3 give "kinds_3_1006_r",
// then the rule revision, an underscore and the rules hash. Changing the format changes the string
// for every model, even when its examples are the same.
base::Result<std::string> generation(base::sqlite::Connection& connection, std::string_view model) {
    auto row = connection.query_row<std::int64_t, std::int64_t>(
        "SELECT COUNT(*), COALESCE(MAX(e.created_at), 0) + COALESCE(SUM(e.seq), 0) FROM kind_examples e "
        "JOIN tag_defs td ON td.id = e.tag_id WHERE e.model_name = ?1 AND td.family = 'kind'",
        model);
    if (!row) return base::failed(row);
    // COUNT gives 0 on an empty set, but MAX and SUM give null, which the statement turns into 0.
    // A model without examples thus gets a string starting "kinds_0_0_r".
    const auto [count, sum] = row->value_or(std::tuple<std::int64_t, std::int64_t>{0, 0});
    return fmt::format("kinds_{}_{}_r{}_{}", count, sum, rule_revision, RULES_HASH());
}

}  // namespace korvex::kinds
