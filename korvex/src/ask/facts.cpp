#include "korvex/ask/facts.hpp"

#include <array>
#include <initializer_list>
#include <span>
#include <utility>

#include "base/json.hpp"
#include "base/record.hpp"

namespace korvex::ask {

namespace {

namespace record = base::record;

template <class T>
using Reading = std::expected<T, std::string>;

using Repeats = std::span<const base::JsonRepeat>;

constexpr std::array<std::string_view, 7> fact_keys = {"path", "name", "shown", "snippet", "why", "maybe", "copies"};
constexpr std::size_t fact_required = 4;  // path, name, shown, snippet
constexpr std::array<std::string_view, 2> turn_keys = {"question", "answer"};

// The first failure among reads made in field order.
record::Read first_failure(std::initializer_list<record::Read> reads) {
    for (const auto& read : reads)
        if (!read) return read;
    return {};
}

Reading<Fact> fact_at(const nlohmann::json& value, Repeats repeats, const record::Place& place) {
    const auto fields = record::fields(value, fact_keys, fact_required, "struct Fact", record::repeated_at(repeats, place));
    if (!fields) return std::unexpected(fields.error());
    const auto [path, name, shown, snippet, why, maybe, copies] = *fields;
    Fact fact;
    auto read = first_failure({
        record::read_text(*path, fact.path),
        record::read_text(*name, fact.name),
        record::read_text(*shown, fact.shown),
        record::read_text(*snippet, fact.snippet),
        why != nullptr ? record::read_texts(*why, fact.why) : record::Read{},
        maybe != nullptr ? record::read_bool(*maybe, fact.maybe) : record::Read{},
        copies != nullptr ? record::read_texts(*copies, fact.copies) : record::Read{},
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return fact;
}

Reading<Turn> turn_at(const nlohmann::json& value, Repeats repeats, const record::Place& place) {
    const auto fields =
        record::fields(value, turn_keys, turn_keys.size(), "struct Turn", record::repeated_at(repeats, place));
    if (!fields) return std::unexpected(fields.error());
    const auto [question, answer] = *fields;
    Turn turn;
    auto read = first_failure({record::read_text(*question, turn.question), record::read_text(*answer, turn.answer)});
    if (!read) return std::unexpected(std::move(read.error()));
    return turn;
}

// The elements of an array, each read at the array's element place.
template <class T>
Reading<std::vector<T>> list_at(const nlohmann::json& value, Repeats repeats, const record::Place& place,
                                Reading<T> (*read_one)(const nlohmann::json&, Repeats, const record::Place&)) {
    if (!value.is_array()) return std::unexpected(record::invalid_type(value, "a sequence"));
    record::Place each = place;
    each.emplace_back("[]");
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto one = read_one(element, repeats, each);
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
    }
    return out;
}

Reading<std::vector<Fact>> facts_at(const nlohmann::json& value, Repeats repeats, const record::Place& place) {
    return list_at<Fact>(value, repeats, place, fact_at);
}

Reading<std::vector<Turn>> turns_at(const nlohmann::json& value, Repeats repeats, const record::Place& place) {
    return list_at<Turn>(value, repeats, place, turn_at);
}

// Parses the text, then reads its root with the repeated keys in view.
template <class Read>
auto parsed_and_read(std::string_view text, Read read) -> decltype(read(nlohmann::json{}, Repeats{}, {})) {
    auto parsed = record::parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return read(parsed->value, parsed->repeats, {});
}

}  // namespace

nlohmann::ordered_json to_json(const Fact& fact) {
    nlohmann::ordered_json out;
    out["path"] = fact.path;
    out["name"] = fact.name;
    out["shown"] = fact.shown;
    out["snippet"] = fact.snippet;
    out["why"] = fact.why;
    out["maybe"] = fact.maybe;
    out["copies"] = fact.copies;
    return out;
}

nlohmann::ordered_json to_json(const Turn& turn) {
    nlohmann::ordered_json out;
    out["question"] = turn.question;
    out["answer"] = turn.answer;
    return out;
}

std::expected<Fact, std::string> read_fact(std::string_view text) { return parsed_and_read(text, fact_at); }
std::expected<std::vector<Fact>, std::string> read_facts(std::string_view text) {
    return parsed_and_read(text, facts_at);
}
std::expected<Turn, std::string> read_turn(std::string_view text) { return parsed_and_read(text, turn_at); }
std::expected<std::vector<Turn>, std::string> read_turns(std::string_view text) {
    return parsed_and_read(text, turns_at);
}

std::expected<Fact, std::string> fact_from_json(const nlohmann::json& value) { return fact_at(value, {}, {}); }
std::expected<std::vector<Fact>, std::string> facts_from_json(const nlohmann::json& value) {
    return facts_at(value, {}, {});
}
std::expected<Turn, std::string> turn_from_json(const nlohmann::json& value) { return turn_at(value, {}, {}); }
std::expected<std::vector<Turn>, std::string> turns_from_json(const nlohmann::json& value) {
    return turns_at(value, {}, {});
}

}  // namespace korvex::ask
