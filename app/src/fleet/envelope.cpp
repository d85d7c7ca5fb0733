#include "velk_terminal/fleet/envelope.hpp"

#include <algorithm>
#include <array>

#include "base/encoding.hpp"
#include "tamsel/envelope.hpp"

namespace velk_terminal::fleet::envelope {
namespace {

constexpr std::string_view kind = "catalog.snapshot";
constexpr std::string_view part_kind = "catalog.part";

base::Result<tamsel::envelope::Opened> opened_of(std::string_view envelope, std::int64_t expected_schema,
                                                   tamsel::identity::keys::Key segment_key,
                                                   std::span<const std::string_view> kinds) {
    auto opened = tamsel::envelope::open_epoch(envelope, segment_key);
    if (!opened) return base::failed(opened);
    if (std::ranges::find(kinds, opened->kind) == kinds.end())
        return base::fail(base::ErrorKind::invalid_input, "expected a " + std::string(kinds.front()) +
                                                              " payload, got " + base::debug_quoted(opened->kind));
    if (opened->app_version != expected_schema)
        return base::fail(base::ErrorKind::invalid_input,
                          "schema version mismatch: peer at v" + std::to_string(opened->app_version) +
                              ", this device at v" + std::to_string(expected_schema) + " — refusing to apply");
    return opened;
}

}  // namespace

base::Result<std::string> seal_epoch(const korvex::partition::format::PartitionSnapshot& snapshot, std::int64_t schema,
                                     std::uint64_t epoch, tamsel::identity::keys::Key segment_key) {
    return tamsel::envelope::seal_epoch(kind, schema, epoch, segment_key,
                                          base::byte_span(korvex::partition::format::encode(snapshot)));
}

base::Result<korvex::partition::format::PartitionSnapshot> open(std::string_view envelope, std::int64_t expected_schema,
                                                                tamsel::identity::keys::Key segment_key) {
    const std::array<std::string_view, 1> kinds = {kind};
    auto opened = opened_of(envelope, expected_schema, segment_key, kinds);
    if (!opened) return base::failed(opened);
    return base::with_context(korvex::partition::format::decode(opened->payload), "decode snapshot");
}

base::Result<std::string> seal_part(const korvex::partition::format::PartHead& head,
                                    std::span<const std::string> bundles, std::int64_t schema, std::uint64_t epoch,
                                    tamsel::identity::keys::Key segment_key) {
    return tamsel::envelope::seal_epoch(part_kind, schema, epoch, segment_key,
                                          base::byte_span(korvex::partition::format::encode_part(head, bundles)));
}

base::Result<Catalogue> open_catalogue(std::string_view envelope, std::int64_t expected_schema,
                                       tamsel::identity::keys::Key segment_key) {
    const std::array<std::string_view, 2> kinds = {kind, part_kind};
    auto opened = opened_of(envelope, expected_schema, segment_key, kinds);
    if (!opened) return base::failed(opened);
    if (opened->kind == part_kind) {
        auto part = korvex::partition::format::decode_part(opened->payload);
        if (!part) return std::unexpected(std::move(part.error()).context("decode part"));
        return Catalogue(std::move(*part));
    }
    auto snapshot = korvex::partition::format::decode(opened->payload);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()).context("decode snapshot"));
    return Catalogue(std::move(*snapshot));
}

}  // namespace velk_terminal::fleet::envelope
