/*
 * Turns the service's board into the form shown to the user, writes that form as JSON, and reads
 * it back with strict checks. seen() cleans and orders each story, and the to_json functions write
 * the result under named keys. read() goes the other way, record by record, and stops at the first
 * fault with a message naming the record. The key tables join the two directions: readers ask for
 * a field by its position in the table, and records in array form are laid out in that same order.
 * landed() compares earlier stories with a new board to find those that gained thoughts.
 */
#include "velk_terminal/velk_chat/chats/board.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "velk_text/chars.hpp"

namespace velk_terminal::velk_chat::chats::board {
namespace {

namespace v0 = morva::proto::v0;
using json = nlohmann::json;
using Read = std::expected<void, std::string>;

// The order matters here and in the tables below. read() asks for fields by index, so 3 means
// composed_at_ms, and an array-form record holds its values in this order.
constexpr std::array<std::string_view, 4> seen_keys = {"stories", "behind", "composing", "composed_at_ms"};
// read_story's indexes follow this list: 6 is sources and 10 is days. Inserting a key shifts every
// index after it and changes the array length that is accepted.
constexpr std::array<std::string_view, 12> story_keys = {"id",      "title", "status", "actions", "thoughts", "newest",
                                                         "sources", "due",   "topic",  "next",    "days",     "done"};
constexpr std::array<std::string_view, 2> action_keys = {"text", "done"};
constexpr std::array<std::string_view, 2> day_keys = {"day", "text"};

// One record's values by key position, from either JSON form.
class Fields {
public:
    // An object passes here whatever its keys: missing ones are noticed when a field is read, and
    // unknown ones are ignored. An array has no names, so its length must match exactly. {"text":
    // "Call", "done": false} and ["Call", false] are the same Action, while ["Call"] is refused
    // with "got an array of 1".
    static std::expected<Fields, std::string> of(const json& value, std::string_view record,
                                                 std::span<const std::string_view> keys) {
        if (value.is_object() || (value.is_array() && value.size() == keys.size())) return Fields(value, record, keys);
        const auto got =
            value.is_array() ? fmt::format("an array of {}", value.size()) : std::string(value.type_name());
        return std::unexpected(
            fmt::format("struct {}: expected an object or an array of {} elements, got {}", record, keys.size(), got));
    }

    // Null when an object lacks the key.
    const json* at(std::size_t index) const {
        // This access is not bounds-checked. It holds because of() accepted only arrays as long as
        // the key table.
        if (value_.is_array()) return &value_[index];
        const auto found = value_.find(keys_[index]);
        return found == value_.end() ? nullptr : &*found;
    }
    std::string missing(std::size_t index) const {
        return fmt::format("struct {}: missing key `{}`", record_, keys_[index]);
    }
    std::string wrong(std::size_t index, std::string_view needs) const {
        return fmt::format("struct {}: `{}` needs {}", record_, keys_[index], needs);
    }

private:
    Fields(const json& value, std::string_view record, std::span<const std::string_view> keys)
        : value_(value), record_(record), keys_(keys) {}

    // Held by reference, so the JSON value has to outlive this object. The readers use their
    // Fields only while the value passed to them is alive.
    const json& value_;
    std::string_view record_;
    std::span<const std::string_view> keys_;
};

// The library parses a number with a fraction or an exponent as a float, and
// a non-negative whole one as unsigned: only those two integer kinds pass.
bool fits_unsigned(const json& value) { return value.is_number_unsigned(); }
bool fits_signed(const json& value) {
    // Tested first because the library's is_number_integer is also true for unsigned values.
    // 9223372036854775807 passes, and 9223372036854775808 is refused because it would not fit an
    // int64.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return value.is_number_integer();
}

constexpr std::string_view a_string = "a string";
constexpr std::string_view a_boolean = "true or false";
constexpr std::string_view an_unsigned = "an integer from 0 to 18446744073709551615";
constexpr std::string_view a_signed = "a signed 64-bit integer";
constexpr std::string_view an_array = "an array";

// Fills `error` only when the key is missing. A key holding JSON null does count as present, and
// is then refused by the caller's type check.
const json* present(const Fields& fields, std::size_t index, std::string& error) {
    const json* value = fields.at(index);
    if (value == nullptr) error = fields.missing(index);
    return value;
}

// Like flag and number below, writes `out` only after the checks have passed, so a refused field
// keeps its former value.
Read text(const Fields& fields, std::size_t index, std::string& out) {
    std::string error;
    const json* value = present(fields, index, error);
    if (!value) return std::unexpected(std::move(error));
    if (!value->is_string()) return std::unexpected(fields.wrong(index, a_string));
    out = value->get<std::string>();
    return {};
}

Read flag(const Fields& fields, std::size_t index, bool& out) {
    std::string error;
    const json* value = present(fields, index, error);
    if (!value) return std::unexpected(std::move(error));
    if (!value->is_boolean()) return std::unexpected(fields.wrong(index, a_boolean));
    out = value->get<bool>();
    return {};
}

// The signedness of Number decides what is accepted: an unsigned field refuses both -1 and 3.0,
// while a signed one takes -1 and still refuses 3.0.
template <class Number>
Read number(const Fields& fields, std::size_t index, Number& out) {
    std::string error;
    const json* value = present(fields, index, error);
    if (!value) return std::unexpected(std::move(error));
    if constexpr (std::is_signed_v<Number>) {
        if (!fits_signed(*value)) return std::unexpected(fields.wrong(index, a_signed));
        out = value->get<std::int64_t>();
    } else {
        if (!fits_unsigned(*value)) return std::unexpected(fields.wrong(index, an_unsigned));
        out = static_cast<Number>(value->get<std::uint64_t>());
    }
    return {};
}

// Stops at the first element that fails and passes on that element's message. `out` then holds the
// elements before it, which does no harm because the callers return the error and drop the record.
template <class T, class ReadOne>
Read list(const Fields& fields, std::size_t index, std::vector<T>& out, ReadOne read_one) {
    std::string error;
    const json* value = present(fields, index, error);
    if (!value) return std::unexpected(std::move(error));
    if (!value->is_array()) return std::unexpected(fields.wrong(index, an_array));
    out.clear();
    out.reserve(value->size());
    for (const auto& element : *value) {
        auto one = read_one(element);
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
    }
    return {};
}

// Runs the reads in order; the first refusal is the record's.
template <class... Reads>
Read all(Reads&&... reads) {
    // Starts as success. The fold runs left to right and skips the remaining reads once `result`
    // holds an error, so an Action lacking both keys is reported for `text`.
    Read result;
    ((result ? (void)(result = reads()) : (void)0), ...);
    return result;
}

std::expected<Action, std::string> read_action(const json& value) {
    auto fields = Fields::of(value, "Action", action_keys);
    if (!fields) return std::unexpected(std::move(fields.error()));
    Action action;
    auto done = all([&] { return text(*fields, 0, action.text); }, [&] { return flag(*fields, 1, action.done); });
    if (!done) return std::unexpected(std::move(done.error()));
    return action;
}

std::expected<Day, std::string> read_day(const json& value) {
    auto fields = Fields::of(value, "Day", day_keys);
    if (!fields) return std::unexpected(std::move(fields.error()));
    Day day;
    auto done = all([&] { return text(*fields, 0, day.day); }, [&] { return text(*fields, 1, day.text); });
    if (!done) return std::unexpected(std::move(done.error()));
    return day;
}

// The elements are bare numbers without a record of their own, so the message names the story's
// field.
std::expected<std::uint64_t, std::string> read_source(const json& value) {
    if (!fits_unsigned(value))
        return std::unexpected(fmt::format("struct Story: `sources` needs {} each", an_unsigned));
    return value.get<std::uint64_t>();
}

// Only an object can leave out sources, which then stays empty. An array-form story must have all
// twelve elements, so its slot 6 has to hold a list. The thoughts and newest values are taken as
// given, not worked out again from sources.
std::expected<Story, std::string> read_story(const json& value) {
    auto fields = Fields::of(value, "Story", story_keys);
    if (!fields) return std::unexpected(std::move(fields.error()));
    const Fields& f = *fields;
    Story story;
    auto done = all([&] { return text(f, 0, story.id); }, [&] { return text(f, 1, story.title); },
                    [&] { return text(f, 2, story.status); }, [&] { return list(f, 3, story.actions, read_action); },
                    [&] { return number(f, 4, story.thoughts); }, [&] { return number(f, 5, story.newest); },
                    // The one key with a default: a story resting on no thought may leave it out.
                    [&]() -> Read { return f.at(6) ? list(f, 6, story.sources, read_source) : Read{}; },
                    [&] { return text(f, 7, story.due); }, [&] { return flag(f, 8, story.topic); },
                    [&] { return text(f, 9, story.next); }, [&] { return list(f, 10, story.days, read_day); },
                    [&] { return flag(f, 11, story.done); });
    if (!done) return std::unexpected(std::move(done.error()));
    return story;
}

// Exactly "dddd-dd-dd"; the month and day numbers are not checked further.
bool due_shaped(std::string_view due) {
    // With the length fixed at 10, the loop only has to check each position: "2024-1-05" has 9
    // characters and stops here.
    if (due.size() != 10) return false;
    for (std::size_t at = 0; at < due.size(); ++at) {
        const bool hyphen = at == 4 || at == 7;
        if (hyphen ? due[at] != '-' : (due[at] < '0' || due[at] > '9')) return false;
    }
    return true;
}

// Moves open items ahead of done ones and keeps the order within each group: done A, open B, done
// C, open D becomes B, D, A, C.
template <class T>
void open_first(std::vector<T>& items) {
    std::ranges::stable_partition(items, [](const T& item) { return !item.done; });
}

// Text is trimmed, and actions or days left blank by that are dropped. The due date survives only
// on a story that is not done and only in the expected shape; otherwise it becomes empty.
Story story_of(v0::BoardStory from) {
    // Initialisers run in the order written, so the count and the maximum are taken before sources
    // is moved away. The empty case needs its own branch because ranges::max requires at least one
    // element.
    Story story{.id = std::move(from.id),
                .title = velk_text::trim_space(from.title),
                .status = velk_text::trim_space(from.status),
                .thoughts = from.sources.size(),
                .newest = from.sources.empty() ? 0 : std::ranges::max(from.sources),
                .sources = std::move(from.sources),
                .due = !from.done && due_shaped(from.due) ? std::move(from.due) : std::string(),
                .topic = from.topic,
                .next = velk_text::trim_space(from.next),
                .done = from.done};
    for (const auto& action : from.actions) {
        auto trimmed = velk_text::trim_space(action.text);
        if (!trimmed.empty()) story.actions.push_back({std::move(trimmed), action.done});
    }
    open_first(story.actions);
    for (auto& day : from.days) {
        auto trimmed = velk_text::trim_space(day.text);
        if (!trimmed.empty()) story.days.push_back({std::move(day.day), std::move(trimmed)});
    }
    // Puts the latest day first by comparing text, which agrees with date order for zero-padded,
    // year-first days: "2024-03-10" comes before "2024-03-09". Days that compare equal keep the
    // order they came in.
    std::ranges::stable_sort(story.days, std::ranges::greater{}, &Day::day);
    return story;
}

}  // namespace

// The library turns a braced list of pairs that each start with a string into an object, not an
// array.
void to_json(nlohmann::ordered_json& out, const Action& action) {
    out = {{"text", action.text}, {"done", action.done}};
}

void to_json(nlohmann::ordered_json& out, const Day& day) { out = {{"day", day.day}, {"text", day.text}}; }

// These names must match story_keys, since read() looks them up there. The actions and days go
// through the overloads above.
void to_json(nlohmann::ordered_json& out, const Story& story) {
    out = nlohmann::ordered_json::object();
    out["id"] = story.id;
    out["title"] = story.title;
    out["status"] = story.status;
    out["actions"] = story.actions;
    out["thoughts"] = story.thoughts;
    out["newest"] = story.newest;
    out["sources"] = story.sources;
    out["due"] = story.due;
    out["topic"] = story.topic;
    out["next"] = story.next;
    out["days"] = story.days;
    out["done"] = story.done;
}

void to_json(nlohmann::ordered_json& out, const Seen& seen) {
    out = nlohmann::ordered_json::object();
    out["stories"] = seen.stories;
    out["behind"] = seen.behind;
    out["composing"] = seen.composing;
    out["composed_at_ms"] = seen.composed_at_ms;
}

// One bad field anywhere, even inside a story's action, refuses the whole value; no partial result
// is returned.
std::expected<Seen, std::string> read(const nlohmann::json& value) {
    auto fields = Fields::of(value, "Seen", seen_keys);
    if (!fields) return std::unexpected(std::move(fields.error()));
    Seen seen;
    auto done =
        all([&] { return list(*fields, 0, seen.stories, read_story); }, [&] { return flag(*fields, 1, seen.behind); },
            [&] { return flag(*fields, 2, seen.composing); }, [&] { return number(*fields, 3, seen.composed_at_ms); });
    if (!done) return std::unexpected(std::move(done.error()));
    return seen;
}

// Composing is reported only while the board is also behind, so a board with behind false and
// composing true comes out as not composing. The board is taken by value so that its stories can
// be moved out.
Seen seen(v0::Board board) {
    Seen seen{
        .behind = board.behind, .composing = board.behind && board.composing, .composed_at_ms = board.composed_at_ms};
    seen.stories.reserve(board.stories.size());
    for (auto& story : board.stories) seen.stories.push_back(story_of(std::move(story)));
    open_first(seen.stories);
    return seen;
}

// Matches stories by id, so a changed title does not matter. Going from 3 thoughts to 5 lists the
// story, and an equal or lower count does not. A story not seen before counts as having had 0, so
// it is listed once it has a thought. Titles keep the order of `now`.
std::vector<std::string> landed(const std::vector<Story>& before, const Seen& now) {
    std::vector<std::string> titles;
    for (const auto& story : now.stories) {
        const auto earlier = std::ranges::find(before, story.id, &Story::id);
        const std::size_t had = earlier == before.end() ? 0 : earlier->thoughts;
        if (story.thoughts > had) titles.push_back(story.title);
    }
    return titles;
}

}  // namespace velk_terminal::velk_chat::chats::board
