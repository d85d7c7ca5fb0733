#include "tamsel/identity/roster.hpp"

#include <array>

#include "base/record.hpp"

namespace tamsel::identity::roster {
namespace {

namespace record = base::record;
using Refused = std::string;

constexpr std::array<std::string_view, 4> device_keys = {"device_id", "pubkey_b64", "enrolled_at", "sig_b64"};
constexpr std::array<std::string_view, 3> revocation_keys = {"device_id", "revoked_at", "sig_b64"};
constexpr std::array<std::string_view, 5> doc_keys = {"profile_id", "root_pubkey_b64", "version", "devices",
                                                      "revocations"};

std::expected<MembershipDevice, Refused> device_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, device_keys, "struct MembershipDevice");
    if (!fields) return std::unexpected(std::move(fields.error()));
    MembershipDevice device;
    auto read = record::first_refusal({fields->text(0, device.device_id), fields->text(1, device.pubkey_b64),
                                       fields->i64(2, device.enrolled_at), fields->text(3, device.sig_b64)});
    if (!read) return std::unexpected(std::move(read.error()));
    return device;
}

std::expected<RosterRevocation, Refused> revocation_from(const record::Document& document,
                                                         const nlohmann::json& value) {
    auto fields = document.record(value, revocation_keys, "struct RosterRevocation");
    if (!fields) return std::unexpected(std::move(fields.error()));
    RosterRevocation revocation;
    auto read = record::first_refusal({fields->text(0, revocation.device_id), fields->i64(1, revocation.revoked_at),
                                       fields->text(2, revocation.sig_b64)});
    if (!read) return std::unexpected(std::move(read.error()));
    return revocation;
}

std::expected<MembershipDoc, Refused> doc_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, doc_keys, "struct MembershipDoc");
    if (!fields) return std::unexpected(std::move(fields.error()));
    MembershipDoc doc;
    auto read = record::first_refusal({fields->text(0, doc.profile_id), fields->text(1, doc.root_pubkey_b64),
                                       fields->u64(2, doc.version), fields->list(3, doc.devices, device_from),
                                       fields->list(4, doc.revocations, revocation_from)});
    if (!read) return std::unexpected(std::move(read.error()));
    return doc;
}

}  // namespace

std::string write_membership(const MembershipDoc& doc) {
    record::Writer out;
    out.begin_object();
    out.key(doc_keys[0]).text(doc.profile_id).key(doc_keys[1]).text(doc.root_pubkey_b64);
    out.key(doc_keys[2]).u64(doc.version).key(doc_keys[3]).begin_array();
    for (const auto& device : doc.devices) {
        out.begin_object().key(device_keys[0]).text(device.device_id).key(device_keys[1]).text(device.pubkey_b64);
        out.key(device_keys[2]).i64(device.enrolled_at).key(device_keys[3]).text(device.sig_b64).end_object();
    }
    out.end_array().key(doc_keys[4]).begin_array();
    for (const auto& revocation : doc.revocations) {
        out.begin_object().key(revocation_keys[0]).text(revocation.device_id);
        out.key(revocation_keys[1]).i64(revocation.revoked_at).key(revocation_keys[2]).text(revocation.sig_b64);
        out.end_object();
    }
    return out.end_array().end_object().take();
}

base::Result<MembershipDoc> read_membership(std::string_view text) {
    auto doc = record::read_document(text, doc_from);
    if (!doc) return base::fail(base::ErrorKind::invalid_input, std::move(doc.error()));
    return std::move(*doc);
}

}  // namespace tamsel::identity::roster
