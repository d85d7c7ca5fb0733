#include "velk_terminal/fleet/vault_codec.hpp"

#include "base/encoding.hpp"
#include "drusk/cbor.hpp"
#include "tamsel/envelope.hpp"

namespace velk_terminal::fleet::vault_codec {
namespace {

namespace cbor = drusk::cbor;

constexpr std::string_view kind = "vault.snapshot";
constexpr std::int64_t unstamped_schema = 1;
constexpr std::int64_t schema = 2;
constexpr std::string_view device_key = "device";
constexpr std::string_view seq_key = "seq";

cbor::Bytes stamped(const drusk::batch::ChangeBatch& batch, const Stamp& stamp) {
    cbor::Writer out;
    out.map_header(2).text(device_key).text(stamp.device_id).text(seq_key).uint(stamp.seq);
    auto bytes = std::move(out).take();
    const auto encoded = batch.encode();
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    return bytes;
}

struct Split {
    Stamp stamp;
    cbor::ByteView batch;
};

base::Result<Split> split_stamp(cbor::ByteView payload) {
    const auto refused = [](std::string_view why) {
        return base::fail(base::ErrorKind::invalid_input, "decode vault stamp: " + std::string(why));
    };
    auto read = cbor::read(payload, {.max_depth = 2, .max_items = 8});
    if (!read) return refused(read.error().message);
    const auto* map = std::get_if<cbor::Map>(&read->item.value);
    if (map == nullptr || map->entries.size() != 2) return refused("expected a map of device and seq");
    Split split{{}, payload.subspan(read->consumed)};
    bool has_device = false, has_seq = false;
    for (const auto& entry : map->entries) {
        const auto name = cbor::key_name(entry.key);
        const auto* device = cbor::as_text(entry.value);
        const auto* seq = std::get_if<cbor::Unsigned>(&entry.value.value);
        if (name == device_key && device != nullptr && !has_device) {
            split.stamp.device_id = *device;
            has_device = true;
        } else if (name == seq_key && seq != nullptr && !has_seq) {
            split.stamp.seq = seq->value;
            has_seq = true;
        } else {
            return refused("expected a map of device and seq");
        }
    }
    return split;
}

base::Result<drusk::batch::ChangeBatch> decode_batch(cbor::ByteView bytes) {
    auto batch = drusk::batch::ChangeBatch::decode(bytes);
    if (!batch) return base::fail(base::ErrorKind::invalid_input, "decode vault batch: " + batch.error().text());
    return std::move(*batch);
}

}  // namespace

base::Result<std::string> seal_epoch(const drusk::batch::ChangeBatch& batch, const Stamp& stamp, std::uint64_t epoch,
                                     tamsel::identity::keys::Key segment_key) {
    return base::with_context(tamsel::envelope::seal_epoch(kind, schema, epoch, segment_key, stamped(batch, stamp)),
                              "seal vault batch");
}

base::Result<Opened> open(std::string_view envelope, tamsel::identity::keys::Key segment_key) {
    auto opened = tamsel::envelope::open_epoch(envelope, segment_key);
    if (!opened) return base::failed(opened);
    if (opened->kind != kind)
        return base::fail(base::ErrorKind::invalid_input,
                          "expected a " + std::string(kind) + " payload, got " + base::debug_quoted(opened->kind));
    if (opened->app_version == unstamped_schema) {
        auto batch = decode_batch(opened->payload);
        if (!batch) return base::failed(batch);
        return Opened{std::move(*batch), std::nullopt};
    }
    if (opened->app_version != schema)
        return base::fail(base::ErrorKind::invalid_input,
                          "vault sync format mismatch: peer at v" + std::to_string(opened->app_version) +
                              ", this device at v" + std::to_string(schema) + " — update the older app");
    auto split = split_stamp(opened->payload);
    if (!split) return base::failed(split);
    auto batch = decode_batch(split->batch);
    if (!batch) return base::failed(batch);
    return Opened{std::move(*batch), std::move(split->stamp)};
}

}  // namespace velk_terminal::fleet::vault_codec
