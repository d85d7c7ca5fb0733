#pragma once
// Reading JSON records the way the files and peers we share them with expect:
// a record is an object whose keys may come in any order (unknown keys are
// skipped), or an array of its values in field order. Errors are texts in
// the wording those readers use ("missing field `name`", "invalid type:
// integer `3`, expected a string"), since people and peers see them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace base::record {

using Read = std::expected<void, std::string>;

// "string \"x\"", "integer `3`", "boolean `true`", "sequence", "map", "null".
std::string type_words(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);
std::string invalid_length(std::size_t length, std::string_view expected);

// Where an object sits in a document: the key at each level from the root,
// "[]" for any element of an array (as base::JsonPath); the root object is
// the empty place.
using Place = std::vector<std::string>;

struct Parsed {
    nlohmann::json value;
    std::vector<JsonRepeat> repeats;  // in text order
};

// One complete JSON text; only JSON white space may follow the value, else
// "trailing characters at line L column C". Syntax errors name their line
// and column; nesting is capped as in base::parse_json. A repeated key keeps
// its last value and is listed.
std::expected<Parsed, std::string> parse(std::string_view text);

// The keys repeated in the object at `place`, in text order.
std::vector<std::string> repeated_at(std::span<const JsonRepeat> repeats, const Place& place);

// The values of a record's fields, in field order, nullptr where absent.
// `names` are the keys in field order and the first `required` of them must
// be given; an array gives values by position and must hold at least
// `required` and at most names.size() of them ("invalid length N, expected
// <what> with K elements" for too few, "... expected fewer elements in
// array" for too many); any other JSON type is "invalid type: ..., expected
// <what>". A key of `names` among `repeated` is a duplicate-field error.
template <std::size_t N>
std::expected<std::array<const nlohmann::json*, N>, std::string> fields(
    const nlohmann::json& value, const std::array<std::string_view, N>& names, std::size_t required,
    std::string_view what, std::span<const std::string> repeated = {});

// The typed readers of one field's value; `out` is left as it was on failure.
Read read_text(const nlohmann::json& value, std::string& out);
Read read_texts(const nlohmann::json& value, std::vector<std::string>& out);
Read read_bool(const nlohmann::json& value, bool& out);
Read read_i64(const nlohmann::json& value, std::int64_t& out);
Read read_u32(const nlohmann::json& value, std::uint32_t& out);
Read read_u64(const nlohmann::json& value, std::uint64_t& out);
// Any JSON number, integers included.
Read read_f64(const nlohmann::json& value, double& out);

// ---- strict documents ----
// The records peers hand each other whole (the fleet's snapshots and identity
// records): every field is read at its place in the table, an array form
// holds exactly one value per field, and every refusal ends with " at line L
// column C", where reading stopped: the end of the value at fault, the end of
// the object a field is missing from, the end of a repeated key. A refusal
// inside a record names it and the field first: "struct T `at`: invalid
// type: ...", "struct T: missing field `id` at ...".

class Record;

class Document {
public:
    // As parse; `text` must outlive the document, which finds positions in it
    // only when something is refused.
    static std::expected<Document, std::string> read(std::string_view text);

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const nlohmann::json& root() const { return parsed_.value; }

    // The record at `value` with its fields `names` in table order; refuses
    // another JSON type, a repeated field, an array of another length.
    std::expected<Record, std::string> record(const nlohmann::json& value, std::span<const std::string_view> names,
                                              std::string_view what) const;

    // `message` followed by the place where reading of `value` stopped.
    std::string refuse(const nlohmann::json& value, std::string_view message) const;

    // Where each value ends and which keys repeat: defined in the source.
    struct Index;

private:
    explicit Document(std::string_view text, Parsed parsed);
    friend class Record;
    const Index& index() const;
    // The text of a number as written.
    std::string_view number_text(const nlohmann::json& value) const;

    std::string_view text_;
    Parsed parsed_;
    mutable std::unique_ptr<Index> index_;  // built on first need, once the document sits still
};

// One record's fields while it is read. A required field (read into a plain
// value) refuses absence; an optional one (read into std::optional) takes a
// missing key or null as absent. Messages are complete, position included.
class Record {
public:
    Read text(std::size_t field, std::string& out) const;
    Read text(std::size_t field, std::optional<std::string>& out) const;
    Read i64(std::size_t field, std::int64_t& out) const;
    Read i64(std::size_t field, std::optional<std::int64_t>& out) const;
    Read u64(std::size_t field, std::uint64_t& out) const;
    Read f64(std::size_t field, std::optional<double>& out) const;

    // A field of another kind: `read(value)` gives the reader's own words.
    Read other(std::size_t field, const std::function<Read(const nlohmann::json&)>& read) const;

    // A nested value read by `read(document, value) -> std::expected<T, std::string>`.
    template <class T, class F>
    Read nested(std::size_t field, T& out, F&& read) const;
    template <class T, class F>
    Read nested(std::size_t field, std::optional<T>& out, F&& read) const;
    // A required array of nested values.
    template <class T, class F>
    Read list(std::size_t field, std::vector<T>& out, F&& read) const;

    // The value of `field`, or a missing-field refusal.
    std::expected<const nlohmann::json*, std::string> required(std::size_t field) const;
    // The value of `field`, nullptr when missing or null.
    const nlohmann::json* optional(std::size_t field) const;

private:
    friend class Document;
    Record(const Document& document, const nlohmann::json& value, std::span<const std::string_view> names,
           std::string_view what)
        : document_(&document), value_(&value), names_(names), what_(what), fields_(names.size(), nullptr) {}
    std::unexpected<std::string> refuse(std::size_t field, const nlohmann::json& value, std::string_view message) const;
    Read scalar(std::size_t field, const nlohmann::json& value, Read read) const;
    Read integer(std::size_t field, const nlohmann::json& value, Read read, std::string_view kind) const;

    const Document* document_;
    const nlohmann::json* value_;
    std::span<const std::string_view> names_;
    std::string_view what_;
    std::vector<const nlohmann::json*> fields_;
};

// The first refusal among reads made in table order, else success.
Read first_refusal(std::initializer_list<Read> reads);

// The record at the root of `text`, read by `read(document, root)`.
template <class F>
auto read_document(std::string_view text, F&& read)
    -> decltype(read(std::declval<const Document&>(), std::declval<const nlohmann::json&>())) {
    auto document = Document::read(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return read(*document, document->root());
}

// Writes compact JSON in the order it is given: no white space, strings with
// the quotation mark, the backslash and the control characters escaped and
// every other byte as it is (UTF-8 stays unescaped), integers in decimal,
// finite doubles as the shortest text that reads back the same, NaN and the
// infinities as null. Commas are placed by the writer.
class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);
    Writer& text(std::string_view value);
    Writer& i64(std::int64_t value);
    Writer& u64(std::uint64_t value);
    Writer& f64(double value);
    Writer& null();
    // An absent value as null, a present one by `write(writer, value)`.
    template <class T, class F>
    Writer& optional(const std::optional<T>& value, F&& write) {
        if (!value) return null();
        write(*this, *value);
        return *this;
    }

    const std::string& written() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();

    std::string out_;
    std::vector<bool> first_;  // per open container: no member written yet
    bool after_key_ = false;
};

// ---- implementation of the template ----

std::expected<void, std::string> fields_into(const nlohmann::json& value, std::span<const std::string_view> names,
                                             std::size_t required, std::string_view what,
                                             std::span<const std::string> repeated,
                                             std::span<const nlohmann::json*> out);

template <std::size_t N>
std::expected<std::array<const nlohmann::json*, N>, std::string> fields(const nlohmann::json& value,
                                                                         const std::array<std::string_view, N>& names,
                                                                         std::size_t required, std::string_view what,
                                                                         std::span<const std::string> repeated) {
    std::array<const nlohmann::json*, N> out{};
    if (auto read = fields_into(value, names, required, what, repeated, out); !read)
        return std::unexpected(std::move(read.error()));
    return out;
}

template <class T, class F>
Read Record::nested(std::size_t field, T& out, F&& read) const {
    auto value = required(field);
    if (!value) return std::unexpected(std::move(value.error()));
    auto read_value = read(*document_, **value);
    if (!read_value) return std::unexpected(std::move(read_value.error()));
    out = std::move(*read_value);
    return {};
}

template <class T, class F>
Read Record::nested(std::size_t field, std::optional<T>& out, F&& read) const {
    const nlohmann::json* value = optional(field);
    if (value == nullptr) {
        out.reset();
        return {};
    }
    auto read_value = read(*document_, *value);
    if (!read_value) return std::unexpected(std::move(read_value.error()));
    out = std::move(*read_value);
    return {};
}

template <class T, class F>
Read Record::list(std::size_t field, std::vector<T>& out, F&& read) const {
    auto value = required(field);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!(*value)->is_array()) return refuse(field, **value, invalid_type(**value, "a sequence"));
    std::vector<T> elements;
    elements.reserve((*value)->size());
    for (const auto& element : **value) {
        auto read_element = read(*document_, element);
        if (!read_element) return std::unexpected(std::move(read_element.error()));
        elements.push_back(std::move(*read_element));
    }
    out = std::move(elements);
    return {};
}

}  // namespace base::record
