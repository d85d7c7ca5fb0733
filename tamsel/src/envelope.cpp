/*
 * Wraps a sealed payload in a JSON object whose header stays readable, and opens it again. Sealing
 * and reading share one key table, and both opening functions run through open_with, differing
 * only in the wording of their errors. The epoch can be read without a key, so a caller holding
 * several can pick the right one before opening.
 */
#include "tamsel/envelope.hpp"

#include <array>

#include "base/encoding.hpp"
#include "base/record.hpp"

namespace tamsel::envelope {
namespace {

namespace record = base::record;

// Both the written order and the field numbers used by header_from and seal_epoch come from this
// table, so moving a name means changing both.
constexpr std::array<std::string_view, 5> envelope_keys = {"protocol_version", "kind", "app_version", "epoch",
                                                           "sealed_b64"};

struct Header {
    std::uint64_t protocol = 0;
    std::string kind;
    std::int64_t app_version = 0;
    std::uint64_t epoch = 0;
    std::string sealed_b64;
};

// Refuses with plain text rather than a base::Error, so that each caller can put its own context
// in front.
std::expected<Header, std::string> header_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, envelope_keys, "struct Envelope");
    if (!fields) return std::unexpected(std::move(fields.error()));
    Header header;
    // The braced list is evaluated left to right and in full, so all five reads run even when an
    // early one refuses.
    auto read = record::first_refusal({fields->u64(0, header.protocol), fields->text(1, header.kind),
                                       fields->i64(2, header.app_version), fields->u64(3, header.epoch),
                                       fields->text(4, header.sealed_b64)});
    if (!read) return std::unexpected(std::move(read.error()));
    return header;
}

// The steps run from cheap to costly: header, protocol version, Base64, then the seal. The kind,
// app version and epoch are handed back only once the payload has opened.
base::Result<Opened> open_with(std::string_view envelope, identity::keys::Key key, std::string_view parse_context,
                               std::string_view base64_context) {
    auto header = record::read_document(envelope, header_from);
    if (!header) return base::fail(base::ErrorKind::invalid_input, std::string(parse_context) + ": " + header.error());
    // Any difference is refused, newer or older, and before the seal is tried, so a peer on
    // another version is reported as that and not as a wrong key.
    if (header->protocol != protocol_version)
        return base::fail(base::ErrorKind::invalid_input,
                          "tamsel protocol mismatch: peer speaks v" + std::to_string(header->protocol) +
                              ", this device v" + std::to_string(protocol_version) + " — update the older app");
    auto sealed = base::from_base64(header->sealed_b64);
    // An empty context means the decoder's error is passed on unchanged, which is how open_epoch
    // asks for it.
    if (!sealed)
        return std::unexpected(base64_context.empty() ? sealed.error() : sealed.error().context(base64_context));
    auto payload = identity::keys::aead_open(key, *sealed);
    if (!payload) return base::failed(payload);
    return Opened{std::move(header->kind), header->app_version, header->epoch, std::move(*payload)};
}

}  // namespace

base::Result<std::string> seal_epoch(std::string_view kind, std::int64_t app_version, std::uint64_t epoch,
                                     identity::keys::Key key, std::span<const std::uint8_t> payload) {
    // Sealing comes first, so a failure returns before any JSON is written.
    auto sealed = identity::keys::aead_seal(key, payload);
    if (!sealed) return base::failed(sealed);
    record::Writer out;
    out.begin_object().key(envelope_keys[0]).u64(protocol_version).key(envelope_keys[1]).text(kind);
    out.key(envelope_keys[2]).i64(app_version).key(envelope_keys[3]).u64(epoch);
    out.key(envelope_keys[4]).text(base::to_base64(*sealed));
    return out.end_object().take();
}

base::Result<Opened> open(std::string_view envelope, identity::keys::Key key) {
    return open_with(envelope, key, "decode envelope", "envelope base64");
}

base::Result<Opened> open_epoch(std::string_view envelope, identity::keys::Key key) {
    return open_with(envelope, key, "parse envelope", "");
}

// Reads the header alone: neither the protocol version nor the sealed text is looked at, so an
// envelope that gives an epoch here can still be refused when opened.
base::Result<std::uint64_t> epoch_of(std::string_view envelope) {
    auto header = record::read_document(envelope, header_from);
    if (!header) return base::fail(base::ErrorKind::invalid_input, "decode envelope: " + header.error());
    return header->epoch;
}

}  // namespace tamsel::envelope
