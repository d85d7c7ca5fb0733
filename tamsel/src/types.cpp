/*
 * Converts the relay's request and response bodies to and from JSON, and checks the form of ids
 * and channel names. Each reader fetches its fields by position in a key list, and the matching
 * writer puts out the same keys in the same order. Refusals travel as plain strings inside the
 * readers and become invalid_input errors at the end. Readers do not apply the id and channel
 * checks, which callers make separately.
 */
#include "tamsel/types.hpp"

#include <algorithm>
#include <array>

#include "base/record.hpp"

namespace tamsel::types {
namespace {

namespace record = base::record;
using Refused = std::string;

// The positions in these lists are the indexes passed to fields->text, u64 and the other reads
// below, so reordering a list means changing its reader as well.
constexpr std::array<std::string_view, 2> register_keys = {"device_id", "pubkey_b64"};
constexpr std::array<std::string_view, 3> publish_keys = {"seq", "retention", "payload_b64"};
constexpr std::array<std::string_view, 4> segment_keys = {"channel", "seq", "payload_b64", "published_at"};
constexpr std::array<std::string_view, 1> pull_keys = {"segments"};
constexpr std::array<std::string_view, 2> head_keys = {"channel", "head_seq"};
constexpr std::array<std::string_view, 2> wait_keys = {"event", "heads"};
// Must follow the order of the Retention values, because to_string uses the value as an index.
// retention_from spells the same words out again, so a new word is needed in both.
constexpr std::array<std::string_view, 2> retention_words = {"compact", "retain"};

// The one place where a refusal string becomes an error, so every public reader fails with the
// same kind and keeps the refusal's own text.
template <class T>
base::Result<T> refused_as_input(std::expected<T, Refused> read) {
    if (!read) return base::fail(base::ErrorKind::invalid_input, std::move(read.error()));
    return std::move(*read);
}

// Writes to out only after the word has been recognised. An unknown word is refused with the list
// of accepted ones, not replaced by a default.
record::Read read_retention(const nlohmann::json& value, Retention& out) {
    std::string word;
    if (auto read = record::read_text(value, word); !read) return read;
    const auto retention = retention_from(word);
    if (!retention) return std::unexpected(record::unknown_variant(word, retention_words));
    out = *retention;
    return {};
}

std::expected<Segment, Refused> segment_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, segment_keys, "struct Segment");
    if (!fields) return std::unexpected(std::move(fields.error()));
    Segment segment;
    // All four reads run, left to right, before first_refusal is called, so a bad channel does not
    // stop the others from running. On a refusal the partly filled segment is dropped. seq is
    // unsigned, while published_at may be negative.
    auto read = record::first_refusal({fields->text(0, segment.channel), fields->u64(1, segment.seq),
                                       fields->text(2, segment.payload_b64), fields->i64(3, segment.published_at)});
    if (!read) return std::unexpected(std::move(read.error()));
    return segment;
}

std::expected<ChannelHead, Refused> head_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, head_keys, "struct ChannelHead");
    if (!fields) return std::unexpected(std::move(fields.error()));
    ChannelHead head;
    auto read = record::first_refusal({fields->text(0, head.channel), fields->u64(1, head.head_seq)});
    if (!read) return std::unexpected(std::move(read.error()));
    return head;
}

// Exact length and lower case only: "AB" fails where "ab" passes, so one id cannot appear in two
// spellings that compare as different.
bool is_lower_hex(std::string_view text, std::size_t length) {
    return text.size() == length &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool is_profile_id(std::string_view text) { return is_lower_hex(text, 32); }
bool is_device_id(std::string_view text) { return is_lower_hex(text, 32); }
bool is_offer_id(std::string_view text) { return is_lower_hex(text, 16); }

// Accepts three fixed names, or a prefix followed by an id of exactly the right length. "vault."
// with 32 hex digits passes at 38 characters; one digit more or less fails, and so does the bare
// prefix.
bool is_channel(std::string_view text) {
    if (text == "roster" || text == "keys" || text == "escrow") return true;
    for (const std::string_view prefix : {"catalog.", "vault."})
        if (text.starts_with(prefix)) return is_device_id(text.substr(prefix.size()));
    // The 7 is the length of "enroll." and has to change with it. Offer ids have 16 digits, so a
    // full name is 23 characters long.
    return text.starts_with("enroll.") && is_offer_id(text.substr(7));
}

// The value must be one of the enum's own, as the index is not checked.
std::string_view to_string(Retention retention) { return retention_words[static_cast<std::size_t>(retention)]; }

std::optional<Retention> retention_from(std::string_view word) {
    if (word == "compact") return Retention::compact;
    if (word == "retain") return Retention::retain;
    return std::nullopt;
}

std::string write_register(const RegisterBody& body) {
    record::Writer out;
    out.begin_object().key("device_id").text(body.device_id).key("pubkey_b64").text(body.pubkey_b64).end_object();
    return out.take();
}

std::string write_publish(const PublishBody& body) {
    record::Writer out;
    out.begin_object().key("seq").u64(body.seq).key("retention").text(to_string(body.retention));
    out.key("payload_b64").text(body.payload_b64).end_object();
    return out.take();
}

// An empty response still writes "segments" with an empty array, so the key is present in every
// body.
std::string write_pull_response(const PullResponse& response) {
    record::Writer out;
    out.begin_object().key("segments").begin_array();
    for (const auto& segment : response.segments) {
        out.begin_object().key("channel").text(segment.channel).key("seq").u64(segment.seq);
        out.key("payload_b64").text(segment.payload_b64).key("published_at").i64(segment.published_at).end_object();
    }
    out.end_array().end_object();
    return out.take();
}

// Each head carries just a channel and its head_seq, with no payload; those are in the pull
// response.
std::string write_wait_response(const WaitResponse& response) {
    record::Writer out;
    out.begin_object().key("event").u64(response.event).key("heads").begin_array();
    for (const auto& head : response.heads)
        out.begin_object().key("channel").text(head.channel).key("head_seq").u64(head.head_seq).end_object();
    out.end_array().end_object();
    return out.take();
}

base::Result<RegisterBody> read_register(std::string_view text) {
    return refused_as_input(record::read_document(
        text, [](const record::Document& document, const nlohmann::json& root) -> std::expected<RegisterBody, Refused> {
            auto fields = document.record(root, register_keys, "struct RegisterBody");
            if (!fields) return std::unexpected(std::move(fields.error()));
            RegisterBody body;
            auto read = record::first_refusal({fields->text(0, body.device_id), fields->text(1, body.pubkey_b64)});
            if (!read) return std::unexpected(std::move(read.error()));
            return body;
        }));
}

// Goes through the same steps as the other readers: match the object against its key list, fill a
// local body, and return it only if no field was refused.
base::Result<PublishBody> read_publish(std::string_view text) {
    return refused_as_input(record::read_document(
        text, [](const record::Document& document, const nlohmann::json& root) -> std::expected<PublishBody, Refused> {
            auto fields = document.record(root, publish_keys, "struct PublishBody");
            if (!fields) return std::unexpected(std::move(fields.error()));
            PublishBody body;
            auto read = record::first_refusal(
                {fields->u64(0, body.seq),
                 fields->other(1, [&](const nlohmann::json& value) { return read_retention(value, body.retention); }),
                 fields->text(2, body.payload_b64)});
            if (!read) return std::unexpected(std::move(read.error()));
            return body;
        }));
}

base::Result<PullResponse> read_pull_response(std::string_view text) {
    return refused_as_input(record::read_document(
        text, [](const record::Document& document, const nlohmann::json& root) -> std::expected<PullResponse, Refused> {
            auto fields = document.record(root, pull_keys, "struct PullResponse");
            if (!fields) return std::unexpected(std::move(fields.error()));
            PullResponse response;
            // Each element goes through segment_from, and a refusal there refuses the whole
            // response, so callers do not get a shortened list.
            if (auto read = fields->list(0, response.segments, segment_from); !read)
                return std::unexpected(std::move(read.error()));
            return response;
        }));
}

base::Result<WaitResponse> read_wait_response(std::string_view text) {
    return refused_as_input(record::read_document(
        text, [](const record::Document& document, const nlohmann::json& root) -> std::expected<WaitResponse, Refused> {
            auto fields = document.record(root, wait_keys, "struct WaitResponse");
            if (!fields) return std::unexpected(std::move(fields.error()));
            WaitResponse response;
            // The heads are read in the same braced list as event, so a refusal in either one
            // drops the whole response.
            auto read =
                record::first_refusal({fields->u64(0, response.event), fields->list(1, response.heads, head_from)});
            if (!read) return std::unexpected(std::move(read.error()));
            return response;
        }));
}

}  // namespace tamsel::types
