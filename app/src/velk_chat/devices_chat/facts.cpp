/*
 * Defines the one-line texts that devices exchange as chat messages, and reads the local counts
 * that such a line can carry. The text functions build a line from prefix, verb, version and
 * payload; parse takes one apart again, and wants applies parse to incoming messages. Facts and
 * hits travel as JSON, written by json_of and read back by read_facts and read_hits over the same
 * key arrays. places and counts query the database, and sending is left to the caller.
 */
#include "velk_terminal/velk_chat/devices_chat/facts.hpp"

#include <array>

#include <fmt/format.h>

#include "base/record.hpp"
#include "korvex/db/file_queries.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::velk_chat::devices_chat::facts {
namespace {

namespace record = base::record;
using record::Document;
using record::Writer;
using Json = nlohmann::json;

// Writers and readers both address these keys by position, so a change of order here needs the
// same change in json_of and facts_from. Otherwise a count would travel under another one's name.
constexpr std::array<std::string_view, 5> facts_keys = {"photos", "places", "documents", "receipts", "ids"};
constexpr std::array<std::string_view, 5> hit_keys = {"name", "shown", "snippet", "path", "why"};
constexpr std::array<std::string_view, 2> hits_keys = {"query", "hits"};

// A refusal wins over the value, so a half-filled struct never reaches the caller.
template <class T>
std::expected<T, std::string> done(T value, record::Read read) {
    if (!read) return std::unexpected(std::move(read.error()));
    return value;
}

std::expected<Facts, std::string> facts_from(const Document& document, const Json& value) {
    auto f = document.record(value, facts_keys, "struct Facts");
    if (!f) return std::unexpected(std::move(f.error()));
    Facts out;
    // The braced list runs all five reads, from left to right, before first_refusal gets their
    // results.
    auto read = record::first_refusal({f->i64(0, out.photos), f->i64(1, out.places), f->i64(2, out.documents),
                                       f->i64(3, out.receipts), f->i64(4, out.ids)});
    return done(out, std::move(read));
}

std::expected<Hit, std::string> hit_from(const Document& document, const Json& value) {
    auto f = document.record(value, hit_keys, "struct Hit");
    if (!f) return std::unexpected(std::move(f.error()));
    Hit out;
    // A missing "why" is an empty list; a null one is refused like any other non-list.
    const bool why_given = value.is_array() || value.contains(hit_keys[4]);
    auto read = record::first_refusal(
        {f->text(0, out.name), f->text(1, out.shown), f->text(2, out.snippet), f->text(3, out.path),
         why_given ? f->other(4, [&out](const Json& why) { return record::read_texts(why, out.why); })
                   : record::Read{}});
    return done(std::move(out), std::move(read));
}

std::expected<Hits, std::string> hits_from(const Document& document, const Json& value) {
    auto f = document.record(value, hits_keys, "struct Hits");
    if (!f) return std::unexpected(std::move(f.error()));
    Hits out;
    auto read = record::first_refusal({f->text(0, out.query), f->list(1, out.hits, hit_from)});
    return done(std::move(out), std::move(read));
}

// Writes "why" even when it is empty, as an empty list.
void write_hit(Writer& out, const Hit& hit) {
    out.begin_object().key(hit_keys[0]).text(hit.name).key(hit_keys[1]).text(hit.shown);
    out.key(hit_keys[2]).text(hit.snippet).key(hit_keys[3]).text(hit.path).key(hit_keys[4]).begin_array();
    for (const auto& arm : hit.why) out.text(arm);
    out.end_array().end_object();
}

// parse relies on this shape: the first blank ends the verb, the second ends the version, and the
// rest is payload. A path such as "/a b" therefore keeps its own blank.
std::string line(std::string_view verb, std::string_view payload) {
    return fmt::format("{}{} {} {}", prefix, verb, version, payload);
}

}  // namespace

std::string json_of(const Facts& facts) {
    Writer out;
    out.begin_object().key(facts_keys[0]).i64(facts.photos).key(facts_keys[1]).i64(facts.places);
    out.key(facts_keys[2]).i64(facts.documents).key(facts_keys[3]).i64(facts.receipts);
    out.key(facts_keys[4]).i64(facts.ids).end_object();
    return out.take();
}

std::string json_of(const Hits& hits) {
    Writer out;
    out.begin_object().key(hits_keys[0]).text(hits.query).key(hits_keys[1]).begin_array();
    for (const auto& hit : hits.hits) write_hit(out, hit);
    out.end_array().end_object();
    return out.take();
}

std::expected<Facts, std::string> read_facts(std::string_view text) { return record::read_document(text, facts_from); }

std::expected<Hits, std::string> read_hits(std::string_view text) { return record::read_document(text, hits_from); }

std::string facts_text(const Facts& facts) { return line("facts", json_of(facts)); }
std::string hits_text(const Hits& hits) { return line("hits", json_of(hits)); }
// This line has no payload and ends with the version, which is the case parse handles when it
// finds no second blank.
std::string ask_facts_text() { return fmt::format("{}facts? {}", prefix, version); }
// A query of blanks only leaves the payload empty, and parse turns such a line down.
std::string search_text(std::string_view query) { return line("search", velk_text::trim_space(query)); }
std::string send_text(std::string_view path) { return line("send", velk_text::trim_space(path)); }

std::string said(const Facts& facts) {
    return fmt::format("这台设备上有 {} 张照片、{} 个地点、{} 份文件、{} 张票据、{} 份证件。", facts.photos,
                       facts.places, facts.documents, facts.receipts, facts.ids);
}

// An empty result means that the text isn't a line of this protocol, which is the normal case for
// ordinary chat, so no error is reported. Malformed lines get the same answer.
std::optional<ParsedLine> parse(std::string_view text) {
    if (!text.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = text.substr(prefix.size());
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view verb = rest.substr(0, blank);
    const std::string_view remainder = rest.substr(blank + 1);
    // The version is taken as it stands before a second blank (so two blanks
    // give an empty one), trimmed only when it ends the line.
    const auto second = remainder.find(' ');
    const bool has_payload = second != std::string_view::npos;
    const std::string found_version =
        has_payload ? std::string(remainder.substr(0, second)) : velk_text::trim_space(remainder);
    // Only an exact match counts. A line of any other version is ignored as a whole, before its
    // verb or payload is looked at.
    if (found_version != version) return std::nullopt;
    const std::string payload = has_payload ? velk_text::trim_space(remainder.substr(second + 1)) : std::string();

    // Needs no payload, so it is settled before the check for an empty one further down; a payload
    // that comes along is ignored.
    if (verb == "facts?") return FactsAsked{};
    if (verb == "facts") {
        auto facts = read_facts(payload);
        if (!facts) return std::nullopt;
        return FactsTold{*facts};
    }
    if (verb == "hits") {
        auto hits = read_hits(payload);
        if (!hits) return std::nullopt;
        return HitsTold{std::move(*hits)};
    }
    // The verbs below mean nothing without a payload. Facts and hits don't pass through here,
    // since their JSON readers judge the payload themselves.
    if (payload.empty()) return std::nullopt;
    if (verb == "search") return SearchAsked{payload};
    if (verb == "send") return FileAsked{payload};
    if (verb == "device") return DeviceWord{payload};
    return std::nullopt;
}

std::optional<Want> wants(const morva::client::Event& event, std::string_view own_account) {
    const auto* message = event.get<morva::client::Event::Message>();
    if (message == nullptr) return std::nullopt;
    const auto& entry = message->entry;
    // Skips the account's own messages, so a device never reacts to lines sent from its own
    // account, and also deleted messages and those without a body.
    if (!entry.body || entry.redacted || entry.producer_account_id == own_account) return std::nullopt;
    const auto* text = entry.body->kind.text();
    if (text == nullptr) return std::nullopt;
    auto line = parse(text->text);
    if (!line) return std::nullopt;
    // Worked out before the line is moved into the result. Told facts carry no chat id, while
    // every other line keeps the id of the stream it came from.
    const bool told = std::holds_alternative<FactsTold>(*line);
    return Want{.chat_id = told ? std::nullopt : std::optional<std::string>(entry.stream_id),
                .from_account = entry.producer_account_id,
                .line = std::move(*line)};
}

base::Result<std::int64_t> places(base::sqlite::Connection& connection, std::string_view device) {
    return korvex::db::file_queries::device_places(connection, device);
}

base::Result<Facts> counts(base::sqlite::Connection& connection, std::string_view device) {
    auto found = korvex::db::file_queries::device_facts(connection, device);
    // A failed query is passed on as an error, so it can't be mistaken for a device with nothing
    // on it.
    if (!found) return base::failed(found);
    return Facts{.photos = found->photos,
                 .places = found->places,
                 .documents = found->documents,
                 .receipts = found->receipts,
                 .ids = found->ids};
}

}  // namespace velk_terminal::velk_chat::devices_chat::facts
