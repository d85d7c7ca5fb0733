#include "velk_terminal/tamsel/envelope.hpp"

#include "base/encoding.hpp"
#include "tamsel/envelope.hpp"

namespace velk_terminal::tamsel::envelope {
namespace {

constexpr std::string_view kind = "catalog.snapshot";

}  // namespace

base::Result<std::string> seal_epoch(const korvex::partition::format::PartitionSnapshot& snapshot, std::int64_t schema,
                                     std::uint64_t epoch, ::tamsel::identity::keys::Key segment_key) {
    return ::tamsel::envelope::seal_epoch(kind, schema, epoch, segment_key,
                                          base::byte_span(korvex::partition::format::encode(snapshot)));
}

base::Result<korvex::partition::format::PartitionSnapshot> open(std::string_view envelope, std::int64_t expected_schema,
                                                                ::tamsel::identity::keys::Key segment_key) {
    auto opened = ::tamsel::envelope::open_epoch(envelope, segment_key);
    if (!opened) return base::failed(opened);
    if (opened->kind != kind)
        return base::fail(base::ErrorKind::invalid_input,
                          "expected a " + std::string(kind) + " payload, got " + base::debug_quoted(opened->kind));
    if (opened->app_version != expected_schema)
        return base::fail(base::ErrorKind::invalid_input,
                          "schema version mismatch: peer at v" + std::to_string(opened->app_version) +
                              ", this device at v" + std::to_string(expected_schema) + " — refusing to apply");
    return base::with_context(korvex::partition::format::decode(opened->payload), "decode snapshot");
}

}  // namespace velk_terminal::tamsel::envelope
