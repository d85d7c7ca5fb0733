#pragma once
// The machine lines this computer and its paired devices exchange in their
// one-to-one chats: "velk:" + verb + " v0" [+ " " + payload], one line each.
// A line asks for or tells a device's facts, asks for a search or answers it
// with hits, asks for a file, or gives a pairing word. Here are the records
// the lines carry with their JSON forms, the builders of each line, the
// byte-exact parser, `wants` (is an arriving message a line for us?) and
// `counts`, which counts this device's facts. Everything but `counts` is pure;
// a line that does not parse is simply no machine line, never an error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "morva/client/event.hpp"

namespace velk_terminal::velk_chat::devices_chat::facts {

inline constexpr std::string_view prefix = "velk:";
inline constexpr std::string_view version = "v0";

// What one device holds, as it tells another.
struct Facts {
    std::int64_t photos = 0;
    std::int64_t places = 0;  // distinct place names
    std::int64_t documents = 0;
    std::int64_t receipts = 0;
    std::int64_t ids = 0;  // identity documents
    bool operator==(const Facts&) const = default;
};

// One file a search found, as the finding device shows it.
struct Hit {
    std::string name;
    std::string shown;  // where it lies, as the person reads it
    std::string snippet;
    std::string path;              // what a "send" line asks for
    std::vector<std::string> why;  // the evidence arms, by their lower-case names
    bool operator==(const Hit&) const = default;
};

struct Hits {
    std::string query;
    std::vector<Hit> hits;  // in the answering device's rank order
    bool operator==(const Hits&) const = default;
};

// Compact JSON objects with the keys in field order.
std::string json_of(const Facts& facts);
std::string json_of(const Hits& hits);
// One whole JSON text, white space around it aside: an object (unknown keys
// skipped, a known key given twice refused) or an array of the values in
// field order. Every field is required but a hit's "why", which reads as
// empty when missing; counts are integers within the signed 64-bit range.
// The error names the record, the field and where reading stopped.
std::expected<Facts, std::string> read_facts(std::string_view text);
std::expected<Hits, std::string> read_hits(std::string_view text);

// The six kinds of machine line.
struct FactsAsked {
    bool operator==(const FactsAsked&) const = default;
};
struct FactsTold {
    Facts facts;
    bool operator==(const FactsTold&) const = default;
};
struct SearchAsked {
    std::string query;
    bool operator==(const SearchAsked&) const = default;
};
struct HitsTold {
    Hits hits;
    bool operator==(const HitsTold&) const = default;
};
struct FileAsked {
    std::string path;
    bool operator==(const FileAsked&) const = default;
};
struct DeviceWord {
    std::string word;
    bool operator==(const DeviceWord&) const = default;
};
using ParsedLine = std::variant<FactsAsked, FactsTold, SearchAsked, HitsTold, FileAsked, DeviceWord>;

// The builders check nothing: a blank query or path gives a line that
// `parse` refuses.
std::string facts_text(const Facts& facts);
std::string hits_text(const Hits& hits);
std::string ask_facts_text();
std::string search_text(std::string_view query);  // the query trimmed
std::string send_text(std::string_view path);     // the path trimmed

// The log's sentence when this device tells its facts.
std::string said(const Facts& facts);

// Byte for byte: the prefix at the very start, one blank (U+0020 only)
// after the verb, the version exactly "v0", the payload trimmed of Unicode
// white space. Nothing for anything else.
std::optional<ParsedLine> parse(std::string_view text);

// A machine line another account wrote to this computer, and where it came from.
struct Want {
    std::optional<std::string> chat_id;  // every kind but FactsTold
    std::string from_account;
    ParsedLine line;
    bool operator==(const Want&) const = default;
};

// A newly arrived, not redacted text message of another account than
// `own_account` whose text (exactly as received) parses; nothing otherwise.
// The chat is not checked here.
std::optional<Want> wants(const morva::client::Event& event, std::string_view own_account);

// Distinct non-empty place names recorded for the files of `device`.
base::Result<std::int64_t> places(base::sqlite::Connection& connection, std::string_view device);
// The facts of the files of `device` (this device's id: fleet sync keeps
// other devices' rows in the same tables); the first failing query's error.
base::Result<Facts> counts(base::sqlite::Connection& connection, std::string_view device);

}  // namespace velk_terminal::velk_chat::devices_chat::facts
