#pragma once
// The records an answer request carries: the facts found for the question
// and the earlier turns of the conversation, with their JSON forms.
//
// The readers are strict where the interface could mislead us: a required
// key missing, a key given twice or a value of the wrong type is refused,
// in the record reader's wording ("missing field `shown`", "duplicate field
// `name`", "invalid type: integer `3`, expected struct Fact"). Unknown keys
// are skipped. A record may also come as an array of its values in field
// order, as every record reader here accepts.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvex::ask {

// One thing found for the question.
struct Fact {
    std::string path;              // the file's path or address; empty when not a file
    std::string name;              // its title in the prompt
    std::string shown;             // when not empty, shown in parentheses after the name
    std::string snippet;           // its text
    std::vector<std::string> why;  // evidence words of the search ("name", "words", ...)
    bool maybe = false;            // a weak result, kept out of the prompt
    std::vector<std::string> copies;
    bool operator==(const Fact&) const = default;
};

// One earlier turn of the conversation.
struct Turn {
    std::string question;
    std::string answer;
    bool operator==(const Turn&) const = default;
};

// Every key, in the order path, name, shown, snippet, why, maybe, copies.
nlohmann::ordered_json to_json(const Fact& fact);
// Keys question, answer.
nlohmann::ordered_json to_json(const Turn& turn);

// Readers of one complete JSON text; these see a key given twice.
std::expected<Fact, std::string> read_fact(std::string_view text);
std::expected<std::vector<Fact>, std::string> read_facts(std::string_view text);  // a JSON array
std::expected<Turn, std::string> read_turn(std::string_view text);
std::expected<std::vector<Turn>, std::string> read_turns(std::string_view text);  // a JSON array

// The same over a parsed value, where a repeated key has already been
// folded into its last value and can no longer be refused.
std::expected<Fact, std::string> fact_from_json(const nlohmann::json& value);
std::expected<std::vector<Fact>, std::string> facts_from_json(const nlohmann::json& value);
std::expected<Turn, std::string> turn_from_json(const nlohmann::json& value);
std::expected<std::vector<Turn>, std::string> turns_from_json(const nlohmann::json& value);

}  // namespace korvex::ask
