#include "tamsel/identity/rotation.hpp"

#include <array>

#include "base/record.hpp"

namespace tamsel::identity::rotation {
namespace {

namespace record = base::record;
using Refused = std::string;

constexpr std::array<std::string_view, 3> entry_keys = {"device_id", "epk_b64", "wrapped_b64"};
constexpr std::array<std::string_view, 5> rotation_keys = {"profile_id", "root_pubkey_b64", "epoch", "entries",
                                                           "sig_b64"};

std::expected<RotationEntry, Refused> entry_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, entry_keys, "struct RotationEntry");
    if (!fields) return std::unexpected(std::move(fields.error()));
    RotationEntry entry;
    auto read = record::first_refusal(
        {fields->text(0, entry.device_id), fields->text(1, entry.epk_b64), fields->text(2, entry.wrapped_b64)});
    if (!read) return std::unexpected(std::move(read.error()));
    return entry;
}

std::expected<KeyRotation, Refused> rotation_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, rotation_keys, "struct KeyRotation");
    if (!fields) return std::unexpected(std::move(fields.error()));
    KeyRotation rotation;
    auto read = record::first_refusal({fields->text(0, rotation.profile_id), fields->text(1, rotation.root_pubkey_b64),
                                       fields->u64(2, rotation.epoch), fields->list(3, rotation.entries, entry_from),
                                       fields->text(4, rotation.sig_b64)});
    if (!read) return std::unexpected(std::move(read.error()));
    return rotation;
}

}  // namespace

std::string write_rotation(const KeyRotation& rotation) {
    record::Writer out;
    out.begin_object();
    out.key(rotation_keys[0]).text(rotation.profile_id).key(rotation_keys[1]).text(rotation.root_pubkey_b64);
    out.key(rotation_keys[2]).u64(rotation.epoch).key(rotation_keys[3]).begin_array();
    for (const auto& entry : rotation.entries) {
        out.begin_object().key(entry_keys[0]).text(entry.device_id).key(entry_keys[1]).text(entry.epk_b64);
        out.key(entry_keys[2]).text(entry.wrapped_b64).end_object();
    }
    out.end_array().key(rotation_keys[4]).text(rotation.sig_b64);
    return out.end_object().take();
}

base::Result<KeyRotation> read_rotation(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto rotation = record::read_document(text, rotation_from);
    if (!rotation) return base::fail(base::ErrorKind::invalid_input, std::move(rotation.error()));
    return std::move(*rotation);
}

}  // namespace tamsel::identity::rotation
