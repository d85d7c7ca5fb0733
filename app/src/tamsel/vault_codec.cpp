#include "velk_terminal/tamsel/vault_codec.hpp"

#include "base/encoding.hpp"
#include "tamsel/envelope.hpp"

namespace velk_terminal::tamsel::vault_codec {
namespace {

constexpr std::string_view kind = "vault.snapshot";
constexpr std::int64_t schema = 1;

}  // namespace

base::Result<std::string> seal_epoch(const drusk::batch::ChangeBatch& batch, std::uint64_t epoch,
                                     ::tamsel::identity::keys::Key segment_key) {
    return base::with_context(::tamsel::envelope::seal_epoch(kind, schema, epoch, segment_key, batch.encode()),
                              "seal vault batch");
}

base::Result<drusk::batch::ChangeBatch> open(std::string_view envelope, ::tamsel::identity::keys::Key segment_key) {
    auto opened = ::tamsel::envelope::open_epoch(envelope, segment_key);
    if (!opened) return base::failed(opened);
    if (opened->kind != kind)
        return base::fail(base::ErrorKind::invalid_input,
                          "expected a " + std::string(kind) + " payload, got " + base::debug_quoted(opened->kind));
    if (opened->app_version != schema)
        return base::fail(base::ErrorKind::invalid_input,
                          "vault sync format mismatch: peer at v" + std::to_string(opened->app_version) +
                              ", this device at v" + std::to_string(schema) + " — update the older app");
    auto batch = drusk::batch::ChangeBatch::decode(opened->payload);
    if (!batch) return base::fail(base::ErrorKind::invalid_input, "decode vault batch: " + batch.error().text());
    return std::move(*batch);
}

}  // namespace velk_terminal::tamsel::vault_codec
