/*
 * Reads JSON into typed fields with messages that say what was wrong and where, and writes compact
 * JSON. parse builds a tree and notes repeated keys; fields_into and the read functions take
 * values from a tree without positions. Document keeps the text beside the tree and, when a
 * position or a number's spelling is needed, parses the text again to learn where values end.
 * Record reads fields by their index in a list of names and words its failures through
 * Document::refuse. Writer appends to one string and places commas with a stack of open
 * containers.
 */
#include "base/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace base::record {

// Floats are tested before the general number case, which matches them too and would call 1.5 an
// integer.
std::string type_words(const nlohmann::json& value) {
    if (value.is_string()) return fmt::format("string {}", value.dump());
    if (value.is_boolean()) return fmt::format("boolean `{}`", value.dump());
    if (value.is_number_float()) return fmt::format("floating point `{}`", value.dump());
    if (value.is_number()) return fmt::format("integer `{}`", value.dump());
    if (value.is_array()) return "sequence";
    if (value.is_object()) return "map";
    return "null";
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", type_words(value), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// For the word c and the known words a and b this gives: unknown variant `c`, expected one of `a`,
// `b`.
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
    std::string listed;
    for (const auto known : words) listed += fmt::format("{}`{}`", listed.empty() ? "" : ", ", known);
    return fmt::format("unknown variant `{}`, expected one of {}", word, listed);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first byte after a well-formed leading value and its white space
// sits: the parser has already read that value whole.
std::size_t trailing_at(std::string_view text) {
    // Traced on {"a":1} x: the closing brace at offset 6 brings depth back to 0, the step past it
    // gives 7, and skipping the space gives 8, the offset of x.
    std::size_t at = 0;
    while (at < text.size() && is_json_space(text[at])) ++at;
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        // Brackets inside a string must not change depth, and an escaped quote must not end it.
        // The comma expression below closes the string in either case but stops the scan just for
        // a string that is itself the whole value.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"' && (in_string = false, depth == 0))
                break;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) break;
        } else if (depth == 0 && (is_json_space(c) || c == ',' || c == ':')) {
            --at;  // a scalar ended just before
            break;
        }
    }
    // After a break, at rests on the last byte of the value, so one step leads past it.
    ++at;
    while (at < text.size() && is_json_space(text[at])) ++at;
    return at;
}

// "line L column C" of the byte at `at`, both counted from 1.
std::string line_column(std::string_view text, std::size_t at) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("line {} column {}", line, column);
}

std::string trailing_characters(std::string_view text) {
    return fmt::format("trailing characters at {}", line_column(text, std::min(trailing_at(text), text.size())));
}

}  // namespace

namespace {
// The offset of the bracket that opens one level past the cap.
std::size_t too_deep_at(std::string_view text);
}  // namespace

std::expected<Parsed, std::string> parse(std::string_view text) {
    Parsed parsed;
    auto value = parse_json_noting_repeats(text, parsed.repeats);
    if (!value) {
        const std::string& message = value.error().message;
        // This message is replaced as a whole, because the position has to be worked out from the
        // text.
        if (message.ends_with("; expected end of input")) return std::unexpected(trailing_characters(text));
        // Excessive depth is recognised by measuring the text again, not by the wording of the
        // parser's message.
        if (!json_depth_within(text))
            return std::unexpected(fmt::format("nested deeper than {} levels at {}", max_json_depth,
                                               line_column(text, too_deep_at(text))));
        // Callers get the bare reason, without this lead-in.
        constexpr std::string_view prefix = "invalid JSON: ";
        return std::unexpected(message.starts_with(prefix) ? message.substr(prefix.size()) : message);
    }
    parsed.value = std::move(*value);
    return parsed;
}

std::vector<std::string> repeated_at(std::span<const JsonRepeat> repeats, const Place& place) {
    std::vector<std::string> keys;
    // Keeps the order of repeats. The list fits the repeated parameter of fields_into, which needs
    // the keys of one object.
    for (const auto& repeat : repeats)
        if (repeat.object == place) keys.push_back(repeat.key);
    return keys;
}

std::expected<void, std::string> fields_into(const nlohmann::json& value, std::span<const std::string_view> names,
                                             std::size_t required, std::string_view what,
                                             std::span<const std::string> repeated,
                                             std::span<const nlohmann::json*> out) {
    // Keys are looked up by name and unknown ones pass unnoticed. out needs a place for each name;
    // it receives pointers into value, which hold as long as value is neither changed nor
    // destroyed.
    if (value.is_object()) {
        // Repeats are reported before missing fields, and only for keys among names.
        for (const auto& key : repeated)
            for (const auto name : names)
                if (key == name) return std::unexpected(duplicate_field(key));
        for (std::size_t at = 0; at < names.size(); ++at) {
            const auto found = value.find(names[at]);
            out[at] = found == value.end() ? nullptr : &*found;
        }
        // The first required entries of names are the compulsory ones. A field present with null
        // counts as found.
        for (std::size_t at = 0; at < required; ++at)
            if (out[at] == nullptr) return std::unexpected(missing_field(names[at]));
        return {};
    }
    // An array gives the fields by position. With three names of which two are required, [1,2]
    // leaves the third pointer null, [1] is too short and [1,2,3,4] too long.
    if (value.is_array()) {
        if (value.size() < required)
            return std::unexpected(invalid_length(value.size(), fmt::format("{} with {} elements", what, names.size())));
        if (value.size() > names.size()) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        for (std::size_t at = 0; at < names.size(); ++at) out[at] = at < value.size() ? &value[at] : nullptr;
        return {};
    }
    return std::unexpected(invalid_type(value, what));
}

Read read_text(const nlohmann::json& value, std::string& out) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    out = value.get<std::string>();
    return {};
}

Read read_texts(const nlohmann::json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    // Filled aside and moved over at the end, so out keeps its old content when an element is not
    // a string.
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& element : value) {
        if (auto read = read_text(element, texts.emplace_back()); !read) return read;
    }
    out = std::move(texts);
    return {};
}

Read read_bool(const nlohmann::json& value, bool& out) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    out = value.get<bool>();
    return {};
}

Read read_i64(const nlohmann::json& value, std::int64_t& out) {
    // The parser holds a number without a minus sign as unsigned, so the upper bound is checked
    // here: 9223372036854775807 passes and 9223372036854775808 is refused. A negative one already
    // fits.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", value.dump()));
    } else if (!value.is_number_integer()) {
        return std::unexpected(invalid_type(value, "i64"));
    }
    out = value.get<std::int64_t>();
    return {};
}

Read read_u32(const nlohmann::json& value, std::uint32_t& out) {
    // True for signed and unsigned integers alike, so floats such as 1.0 are refused as the wrong
    // type.
    if (!value.is_number_integer()) return std::unexpected(invalid_type(value, "u32"));
    // For parsed text the unsigned branch meets the upper bound, taking 4294967295 and refusing
    // 4294967296, and the signed one catches negative numbers.
    if (value.is_number_unsigned() ? value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
                                   : value.get<std::int64_t>() < 0)
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", value.dump()));
    out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    return {};
}

Read read_u64(const nlohmann::json& value, std::uint64_t& out) {
    if (!value.is_number_integer()) return std::unexpected(invalid_type(value, "u64"));
    // An unsigned value fits by its type, so a negative number is the one case to refuse.
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", value.dump()));
    out = value.get<std::uint64_t>();
    return {};
}

Read read_f64(const nlohmann::json& value, double& out) {
    // Integers are welcome here: 3 reads as 3.0, and beyond 2^53 an integer may be rounded.
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
    out = value.get<double>();
    return {};
}

// ---- strict documents ----

namespace {

// Characters over text that count how far the parser has read, so that each
// event can be given the offset where its token ended.
class CountingChars {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Copies share the counter through the pointer, so the count survives however the parser
    // copies its iterators. The counter has to outlive them.
    CountingChars(const char* at, const char* start, std::size_t* consumed)
        : at_(at), start_(start), consumed_(consumed) {}
    reference operator*() const { return *at_; }
    CountingChars& operator++() {
        ++at_;
        *consumed_ = static_cast<std::size_t>(at_ - start_);
        return *this;
    }
    CountingChars operator++(int) {
        CountingChars before = *this;
        // Goes through the prefix form, so the counter moves in both.
        ++*this;
        return before;
    }
    bool operator==(const CountingChars& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char* start_;
    std::size_t* consumed_;
};

// The parser's own pass stops at the bracket that opens one level too many;
// it keeps its open levels in a list, so hostile nesting cannot exhaust the
// stack before that.
class DepthCap : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Answering false stops sax_parse at once, which leaves the counter just past the refused
    // bracket.
    bool start_object(std::size_t) override { return ++depth_ <= max_json_depth; }
    bool key(string_t&) override { return true; }
    // The comma operator lowers the depth and still answers true, so siblings do not add up:
    // [[],[]] reaches depth 2, not 3.
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override { return ++depth_ <= max_json_depth; }
    bool end_array() override { return --depth_, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::size_t depth_ = 0;
};

// The letter e also occurs in words such as true, so the answer means something only where a
// number is known to stand.
bool in_number(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

namespace {

std::size_t too_deep_at(std::string_view text) {
    std::size_t consumed = 0;
    DepthCap cap;
    nlohmann::json::sax_parse(CountingChars(text.data(), text.data(), &consumed),
                              CountingChars(text.data() + text.size(), text.data(), &consumed), &cap);
    // The counter stands one past the last byte read. Were the cap 2, the third bracket of [[[
    // would stop the parser with 3 bytes read, giving offset 2.
    return consumed == 0 ? 0 : consumed - 1;
}

}  // namespace

struct Document::Index {
    // Values are known by their address in the document's tree, so a copy of a value is not found
    // here.
    std::unordered_map<const nlohmann::json*, std::size_t> ends;  // offset just past each value
    // Per object, each repeated key with the offset just past its repeat.
    std::unordered_map<const nlohmann::json*, std::vector<std::pair<std::string, std::size_t>>> repeats;
};

namespace {

// Walks the parsed tree beside a second pass of the parser over the same
// text. A repeated key's earlier values have no node of their own (the tree
// keeps the last); they are walked over the last one and overwritten later.
class Indexer : public nlohmann::json_sax<nlohmann::json> {
public:
    using json = nlohmann::json;

    Indexer(std::string_view text, const json& root, const std::size_t& consumed, Document::Index& index)
        : text_(text), root_(&root), consumed_(consumed), index_(index) {}

    bool null() override { return scalar(false); }
    bool boolean(bool) override { return scalar(false); }
    bool number_integer(number_integer_t) override { return scalar(true); }
    bool number_unsigned(number_unsigned_t) override { return scalar(true); }
    bool number_float(number_float_t, const string_t&) override { return scalar(true); }
    bool string(string_t&) override { return scalar(false); }
    bool binary(binary_t&) override { return scalar(false); }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& key) override {
        auto& top = open_.back();
        // insert reports whether the key is new to this object. For a repeat, consumed_ stands
        // just past the key's closing quote, which is the offset kept.
        if (!top.keys.insert(key).second && top.node != nullptr) index_.repeats[top.node].emplace_back(key, consumed_);
        // Moved last, after the set and the repeat list took their copies; next_node uses it to
        // find the value that follows.
        top.key = std::move(key);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Open {
        // Null while the walk is inside a value that has no counterpart in the tree; everything
        // below it is then passed over too.
        const json* node;
        bool is_object;
        // Used for arrays, where it is the index of the next element; objects go by key instead.
        std::size_t next = 0;
        std::string key{};
        std::unordered_set<std::string> keys{};
    };

    // Finds the tree node that the coming value belongs to, from the innermost open container. It
    // has to be called once for each value, since for an array it also moves on to the next
    // element.
    const json* next_node() {
        if (open_.empty()) return root_;
        auto& top = open_.back();
        if (top.node == nullptr) return nullptr;
        if (top.is_object) {
            const auto found = top.node->find(top.key);
            return found == top.node->end() ? nullptr : &*found;
        }
        // An earlier array under a repeated key may be longer than the one the tree kept; its
        // surplus elements get no node.
        return top.next < top.node->size() ? &(*top.node)[top.next++] : nullptr;
    }

    // A number is known to have ended only when the parser read the
    // character after it.
    bool scalar(bool is_number) {
        // In [12,3] the parser reports 12 after reading the comma, with 4 bytes consumed. The byte
        // at offset 3 is not part of a number, so the end becomes 3. A number that closes the text
        // has no such byte and keeps its end.
        std::size_t end = consumed_;
        if (is_number && end > 0 && !in_number(text_[end - 1])) --end;
        // Under a repeated key the later value writes over the earlier: in {"a":1,"a":2} the entry
        // is first 6, then 12.
        if (const json* node = next_node()) index_.ends[node] = end;
        return true;
    }

    bool open(bool is_object) {
        // Must come before the push, as it reads the parent's entry.
        const json* node = next_node();
        // In {"a":[1],"a":{"b":2}} the tree holds the object, so the array walked first finds a
        // node of the wrong kind and is passed over.
        if (node != nullptr && (is_object ? !node->is_object() : !node->is_array())) node = nullptr;
        open_.push_back({node, is_object});
        return true;
    }

    bool close() {
        // At this event the closing bracket was the last byte read, so the count is the
        // container's end.
        if (open_.back().node != nullptr) index_.ends[open_.back().node] = consumed_;
        open_.pop_back();
        return true;
    }

    std::string_view text_;
    const json* root_;
    const std::size_t& consumed_;
    Document::Index& index_;
    std::vector<Open> open_;
};

}  // namespace

// The text must be the one parsed came from, because index() parses it again and matches the two
// step by step.
Document::Document(std::string_view text, Parsed parsed) : text_(text), parsed_(std::move(parsed)) {}
// The index holds addresses of the tree's root, which a move changes.
Document::Document(Document&& other) noexcept : text_(other.text_), parsed_(std::move(other.parsed_)) {}
Document& Document::operator=(Document&& other) noexcept {
    text_ = other.text_;
    parsed_ = std::move(other.parsed_);
    // Dropped for the same reason as in the move constructor; the next call that needs positions
    // builds it afresh.
    index_.reset();
    return *this;
}
Document::~Document() = default;

std::expected<Document, std::string> Document::read(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return Document(text, std::move(*parsed));
}

const Document::Index& Document::index() const {
    // Built at the first need for a position, a repeated key's object or a number's spelling. A
    // document that reads without such a need is parsed just once.
    if (!index_) {
        index_ = std::make_unique<Index>();
        // The iterators write this counter while the parser reads, and the indexer looks at it
        // during each event. Neither is used after this block.
        std::size_t consumed = 0;
        Indexer indexer(text_, parsed_.value, consumed, *index_);
        nlohmann::json::sax_parse(CountingChars(text_.data(), text_.data(), &consumed),
                                  CountingChars(text_.data() + text_.size(), text_.data(), &consumed), &indexer);
    }
    return *index_;
}

// The value must be a reference into this document's tree, since it is looked up by address. One
// that is not found gets the message without a position.
std::string Document::refuse(const nlohmann::json& value, std::string_view message) const {
    const auto& ends = index().ends;
    const auto found = ends.find(&value);
    if (found == ends.end() || found->second == 0) return std::string(message);
    return fmt::format("{} at {}", message, line_column(text_, found->second - 1));
}

std::expected<Record, std::string> Document::record(const nlohmann::json& value,
                                                    std::span<const std::string_view> names,
                                                    std::string_view what) const {
    // The record refers back to this document for its messages, so the document must stay where it
    // is while the record is in use.
    Record record(*this, value, names, what);
    if (value.is_object()) {
        // Checked first so that a document without repeats does not pay for the index.
        if (!parsed_.repeats.empty()) {
            const auto& repeats = index().repeats;
            if (const auto found = repeats.find(&value); found != repeats.end()) {
                for (const auto& [key, end] : found->second) {
                    if (std::find(names.begin(), names.end(), key) != names.end())
                        return std::unexpected(
                            fmt::format("{}: {} at {}", what, duplicate_field(key), line_column(text_, end - 1)));
                }
            }
        }
        // An absent field is just marked null here; required refuses it later, while optional
        // accepts it.
        for (std::size_t at = 0; at < names.size(); ++at) {
            const auto found = value.find(names[at]);
            record.fields_[at] = found == value.end() ? nullptr : &*found;
        }
        return record;
    }
    if (value.is_array()) {
        // Unlike fields_into, an array must hold exactly one element for each name, even for
        // fields that are read as optional.
        if (value.size() < names.size())
            return std::unexpected(
                refuse(value, invalid_length(value.size(), fmt::format("{} with {} elements", what, names.size()))));
        // Blames the first surplus element: with two names, [1,2,3] is refused at the 3.
        if (value.size() > names.size())
            return std::unexpected(refuse(value[names.size()], fmt::format("{}: trailing characters", what)));
        for (std::size_t at = 0; at < names.size(); ++at) record.fields_[at] = &value[at];
        return record;
    }
    return std::unexpected(refuse(value, invalid_type(value, what)));
}

std::expected<const nlohmann::json*, std::string> Record::required(std::size_t field) const {
    // Nothing marks the place of an absent field, so the position is the end of the whole record.
    // A null value counts as present and is left to the reader to refuse.
    if (fields_[field] == nullptr)
        return std::unexpected(document_->refuse(*value_, fmt::format("{}: {}", what_, missing_field(names_[field]))));
    return fields_[field];
}

const nlohmann::json* Record::optional(std::size_t field) const {
    const nlohmann::json* value = fields_[field];
    // A field that is missing and one that is null are treated alike.
    return value == nullptr || value->is_null() ? nullptr : value;
}

std::unexpected<std::string> Record::refuse(std::size_t field, const nlohmann::json& value,
                                            std::string_view message) const {
    // Puts the record and field names before the reason, and Document::refuse adds the position
    // after it.
    return std::unexpected(document_->refuse(value, fmt::format("{} `{}`: {}", what_, names_[field], message)));
}

Read Record::scalar(std::size_t field, const nlohmann::json& value, Read read) const {
    if (read) return read;
    return refuse(field, value, read.error());
}

// For types without a method of their own: read returns just the reason, and the field name and
// position are added here as for the others.
Read Record::other(std::size_t field, const std::function<Read(const nlohmann::json&)>& read) const {
    auto value = required(field);
    if (!value) return std::unexpected(std::move(value.error()));
    return scalar(field, **value, read(**value));
}

std::string_view Document::number_text(const nlohmann::json& value) const {
    const auto& ends = index().ends;
    const auto found = ends.find(&value);
    if (found == ends.end()) return {};
    // Walks back from the number's end while the characters belong to a number. In [-15] it goes
    // from offset 4 to 1 and returns -15. An empty result means that the value was not found.
    std::size_t start = found->second;
    while (start > 0 && in_number(text_[start - 1])) --start;
    return text_.substr(start, found->second - start);
}

// The parser holds an integer beyond 64 bits as a double; its text shows it
// was written as an integer, which is then out of range, not of a wrong type.
Read Record::integer(std::size_t field, const nlohmann::json& value, Read read, std::string_view kind) const {
    if (!read && value.is_number_float()) {
        const std::string_view written = document_->number_text(value);
        // 18446744073709551616 comes back as a double but has no dot or exponent, so it is
        // reported as out of range. 1.5 and 1e3 fall through and keep the wrong-type message.
        if (!written.empty() && written.find_first_of(".eE") == std::string_view::npos)
            return refuse(field, value, fmt::format("invalid value: integer `{}`, expected {}", written, kind));
    }
    return scalar(field, value, std::move(read));
}

Read Record::text(std::size_t field, std::string& out) const {
    auto value = required(field);
    if (!value) return std::unexpected(std::move(value.error()));
    return scalar(field, **value, read_text(**value, out));
}

Read Record::text(std::size_t field, std::optional<std::string>& out) const {
    const nlohmann::json* value = optional(field);
    if (value == nullptr) {
        out.reset();
        return {};
    }
    // Read aside first, so a refused value leaves out as it was.
    std::string read_value;
    if (auto read = scalar(field, *value, read_text(*value, read_value)); !read) return read;
    out = std::move(read_value);
    return {};
}

Read Record::i64(std::size_t field, std::int64_t& out) const {
    auto value = required(field);
    if (!value) return std::unexpected(std::move(value.error()));
    // read_i64 has already filled out on success; integer then only decides how a failure is
    // worded.
    return integer(field, **value, read_i64(**value, out), "i64");
}

Read Record::i64(std::size_t field, std::optional<std::int64_t>& out) const {
    const nlohmann::json* value = optional(field);
    std::int64_t read_value = 0;
    if (value != nullptr) {
        if (auto read = integer(field, *value, read_i64(*value, read_value), "i64"); !read) return read;
    }
    // Reached after a successful read or for an absent field, so a failure leaves out unchanged.
    out = value == nullptr ? std::nullopt : std::optional(read_value);
    return {};
}

Read Record::u64(std::size_t field, std::uint64_t& out) const {
    auto value = required(field);
    if (!value) return std::unexpected(std::move(value.error()));
    return integer(field, **value, read_u64(**value, out), "u64");
}

Read Record::f64(std::size_t field, std::optional<double>& out) const {
    const nlohmann::json* value = optional(field);
    double read_value = 0;
    if (value != nullptr) {
        // Uses scalar rather than integer, as a double is already what this field wants.
        if (auto read = scalar(field, *value, read_f64(*value, read_value)); !read) return read;
    }
    out = value == nullptr ? std::nullopt : std::optional(read_value);
    return {};
}

Read first_refusal(std::initializer_list<Read> reads) {
    // The braced list has run all its reads by now, so later fields may have been filled although
    // an earlier one was refused. The first failure in list order is returned.
    for (const auto& read : reads)
        if (!read) return read;
    return {};
}

// ---- writing ----

void Writer::before_value() {
    // The value right after a key needs no comma: key() went through here itself and placed the
    // one that separates the pairs.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // first_ has one entry for each open container, true until something is written into it. At
    // the top level it is empty and no comma is added. For [1,2] the 1 turns the entry false and
    // the 2 then gets its comma.
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
}

Writer& Writer::begin_object() {
    // Has to come before the push: the comma in front of this object belongs to the container
    // around it.
    before_value();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_object() {
    out_ += '}';
    // Begin and end calls must pair up, since popping an empty stack is undefined. The parent's
    // entry is then on top again, already false.
    first_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    first_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    // Writing the name as text gives it escaping and the comma before it. after_key_ is set
    // afterwards, or that same call would use it up.
    text(name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

Writer& Writer::text(std::string_view value) {
    before_value();
    out_ += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t at = 0; at < value.size(); ++at) {
        // As a signed char, a byte from 0x80 up would be negative and pass for a control
        // character. Unsigned, UTF-8 sequences are copied unchanged.
        const auto c = static_cast<unsigned char>(value[at]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // For a"b the quote at offset 1 first flushes the a, then its escape is written, and the b
        // follows with the final append.
        out_.append(value.substr(plain, at - plain));
        plain = at + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default: out_ += fmt::format("\\u{:04x}", c);
        }
    }
    // When the last byte was escaped, plain equals the size and an empty piece is added.
    out_.append(value.substr(plain));
    out_ += '"';
    return *this;
}

Writer& Writer::i64(std::int64_t value) {
    before_value();
    out_ += fmt::format_int(value).c_str();
    return *this;
}

Writer& Writer::u64(std::uint64_t value) {
    before_value();
    out_ += fmt::format_int(value).c_str();
    return *this;
}

Writer& Writer::f64(double value) {
    // JSON has no form for NaN or infinity. This must come before before_value, because null()
    // calls it too and a second call would add a stray comma.
    if (!std::isfinite(value)) return null();
    before_value();
    char buffer[32];
    // Without a format to_chars writes the shortest digits that read back as the same double,
    // whatever the locale, and 32 bytes are enough for them. 1.0 becomes 1, which a reader sees as
    // an integer.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, written.ptr);
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

}  // namespace base::record
