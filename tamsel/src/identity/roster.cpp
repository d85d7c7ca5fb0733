/*
 * Keeps a profile's devices as a list of enrolments and a list of revocations, with entries signed
 * by the root identity. enroll and revoke append an entry and raise version; whether a device is
 * active is worked out from the times of its entries and not stored. seal writes the roster into
 * an envelope under the profile key, and open reverses that and then runs verify. supersedes
 * decides whether one roster extends another, and membership_view gives a reduced form without
 * names and device types.
 */
#include "tamsel/identity/roster.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "base/encoding.hpp"
#include "base/record.hpp"
#include "tamsel/envelope.hpp"

namespace tamsel::identity::roster {
namespace {

namespace record = base::record;
using Refused = std::string;

// The readers and writers below use these arrays by index, so names, reads and writes have to
// change together.
constexpr std::array<std::string_view, 4> device_keys = {"device_id", "pubkey_b64", "enrolled_at", "sig_b64"};
// Kind and schema are sealed into the envelope and compared in open, so changing either makes
// rosters sealed earlier fail there.
constexpr std::string_view roster_kind = "tamsel.roster";
constexpr std::int64_t roster_schema = 1;

constexpr std::array<std::string_view, 6> roster_device_keys = {"device_id",  "name",        "device_type",
                                                                "pubkey_b64", "enrolled_at", "sig_b64"};
constexpr std::array<std::string_view, 3> revocation_keys = {"device_id", "revoked_at", "sig_b64"};
// Shared by Roster and MembershipDoc, which differ in the form of their devices; a change here
// alters both formats.
constexpr std::array<std::string_view, 5> doc_keys = {"profile_id", "root_pubkey_b64", "version", "devices",
                                                      "revocations"};

// All reads run before first_refusal is entered, as elements of one braced list. The device is
// returned only after the check, so a refused record yields an error and no half-filled entry.
std::expected<MembershipDevice, Refused> device_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, device_keys, "struct MembershipDevice");
    if (!fields) return std::unexpected(std::move(fields.error()));
    MembershipDevice device;
    auto read = record::first_refusal({fields->text(0, device.device_id), fields->text(1, device.pubkey_b64),
                                       fields->i64(2, device.enrolled_at), fields->text(3, device.sig_b64)});
    if (!read) return std::unexpected(std::move(read.error()));
    return device;
}

// Serves both doc_from and roster_from, as revocations have the same three fields in each.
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

std::expected<RosterDevice, Refused> roster_device_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, roster_device_keys, "struct RosterDevice");
    if (!fields) return std::unexpected(std::move(fields.error()));
    RosterDevice device;
    auto read = record::first_refusal({fields->text(0, device.device_id), fields->text(1, device.name),
                                       fields->text(2, device.device_type), fields->text(3, device.pubkey_b64),
                                       fields->i64(4, device.enrolled_at), fields->text(5, device.sig_b64)});
    if (!read) return std::unexpected(std::move(read.error()));
    return device;
}

// Differs from doc_from in reading devices with roster_device_from, which also takes name and
// device_type.
std::expected<Roster, Refused> roster_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, doc_keys, "struct Roster");
    if (!fields) return std::unexpected(std::move(fields.error()));
    Roster roster;
    auto read = record::first_refusal(
        {fields->text(0, roster.profile_id), fields->text(1, roster.root_pubkey_b64), fields->u64(2, roster.version),
         fields->list(3, roster.devices, roster_device_from), fields->list(4, roster.revocations, revocation_from)});
    if (!read) return std::unexpected(std::move(read.error()));
    return roster;
}

// Writes just the array, so the caller must have written its key first, as write_roster and
// write_membership do with doc_keys[4].
void write_revocations(record::Writer& out, const std::vector<RosterRevocation>& revocations) {
    out.begin_array();
    for (const auto& revocation : revocations) {
        out.begin_object().key(revocation_keys[0]).text(revocation.device_id);
        out.key(revocation_keys[1]).i64(revocation.revoked_at).key(revocation_keys[2]).text(revocation.sig_b64);
        out.end_object();
    }
    out.end_array();
}

std::string sign_b64(const keys::ProfileIdentity& identity, std::string_view message) {
    return base::to_base64(identity.sign(base::byte_span(message)));
}

// A template because supersedes compares two types with it, devices and revocations, which both
// have these fields.
template <class Entry>
bool same_signed(const Entry& a, const Entry& b) {
    return a.device_id == b.device_id && a.sig_b64 == b.sig_b64;
}

}  // namespace

// verify rebuilds this text, so a change to its order, separators or number format invalidates
// stored signatures. Device d1 with key K in profile p, enrolled at 100, gives five lines: enroll,
// p, d1, K, 100. name and device_type stay out, which lets membership_view drop them while the
// signature still holds.
std::string enrolment_message(std::string_view profile_id, const RosterDevice& device) {
    return "enroll\n" + std::string(profile_id) + "\n" + device.device_id + "\n" + device.pubkey_b64 + "\n" +
           std::to_string(device.enrolled_at);
}

// The first word differs from that of an enrolment, so a signature made for one kind of entry does
// not fit the other.
std::string revocation_message(std::string_view profile_id, const RosterRevocation& revocation) {
    return "revoke\n" + std::string(profile_id) + "\n" + revocation.device_id + "\n" +
           std::to_string(revocation.revoked_at);
}

// Starts at version 0 without entries. Later calls to enroll and revoke need the same identity,
// because verify checks against the root key stored here.
Roster Roster::make(const keys::ProfileIdentity& identity) {
    return Roster{identity.profile_id(), base::to_base64(identity.root_public_key()), 0, {}, {}};
}

// A revoked device may enrol again: it is not active, so a second entry is appended and the old
// one stays in the list.
base::Result<void> Roster::enroll(const keys::ProfileIdentity& identity, std::string device_id, std::string name,
                                  std::string device_type, std::string pubkey_b64, std::int64_t enrolled_at) {
    if (is_active(device_id))
        return base::fail(base::ErrorKind::already_exists, "device " + device_id + " is already enrolled");
    // The duplicate test has to come before this, as device_id is moved away here. The signature
    // is filled in last because its message is built from the device's other fields.
    RosterDevice device{std::move(device_id),  std::move(name), std::move(device_type),
                        std::move(pubkey_b64), enrolled_at,     {}};
    device.sig_b64 = sign_b64(identity, enrolment_message(profile_id, device));
    devices.push_back(std::move(device));
    ++version;
    return {};
}

// An unknown id is an error, but revoking a device that is already inactive succeeds without a new
// entry or version, so the call can be repeated.
base::Result<void> Roster::revoke(const keys::ProfileIdentity& identity, std::string device_id,
                                  std::int64_t revoked_at) {
    if (std::ranges::none_of(devices, [&](const RosterDevice& d) { return d.device_id == device_id; }))
        return base::fail(base::ErrorKind::not_found, "device " + device_id + " is not on the roster");
    if (!is_active(device_id)) return {};
    RosterRevocation revocation{std::move(device_id), revoked_at, {}};
    revocation.sig_b64 = sign_b64(identity, revocation_message(profile_id, revocation));
    revocations.push_back(std::move(revocation));
    ++version;
    return {};
}

// Compares the latest enrolment with the latest revocation, and a tie counts as revoked. Enrolled
// at 100 and revoked at 200 is inactive; another enrolment at 300 makes it active again, while one
// at 200 would not. The order of the lists plays no part.
bool Roster::is_active(std::string_view device_id) const {
    std::optional<std::int64_t> enrolled, revoked;
    // value_or falls back to the entry's own time, so the first match sets the value and later
    // ones can only raise it.
    for (const auto& device : devices)
        if (device.device_id == device_id)
            enrolled = std::max(enrolled.value_or(device.enrolled_at), device.enrolled_at);
    if (!enrolled) return false;
    for (const auto& revocation : revocations)
        if (revocation.device_id == device_id)
            revoked = std::max(revoked.value_or(revocation.revoked_at), revocation.revoked_at);
    return !revoked || *revoked < *enrolled;
}

// False for an id that was never enrolled, which sets it apart from a plain !is_active.
bool Roster::is_removed(std::string_view device_id) const {
    return !is_active(device_id) &&
           std::ranges::any_of(devices, [&](const RosterDevice& d) { return d.device_id == device_id; });
}

// Gives one entry per active id, sorted by id because of the map. The pointers lead into devices,
// so they may dangle once enroll makes that vector grow.
std::vector<const RosterDevice*> Roster::active_devices() const {
    std::map<std::string_view, const RosterDevice*> latest;
    for (const auto& device : devices) {
        auto& kept = latest[device.device_id];
        // A new id starts with a null pointer, which the first test catches. With equal times, >=
        // lets the entry later in the list win.
        if (!kept || device.enrolled_at >= kept->enrolled_at) kept = &device;
    }
    std::vector<const RosterDevice*> active;
    for (const auto& [id, device] : latest)
        if (is_active(id)) active.push_back(device);
    return active;
}

// The signed fields are carried over unchanged, so the root signatures stay valid for the reduced
// entries.
MembershipDoc Roster::membership_view() const {
    MembershipDoc doc{profile_id, root_pubkey_b64, version, {}, revocations};
    for (const auto& device : devices)
        doc.devices.push_back({device.device_id, device.pubkey_b64, device.enrolled_at, device.sig_b64});
    return doc;
}

// The root key is matched with profile_id first, since the entry signatures say nothing about the
// profile without that. Stops at the first bad entry; with no entries, the key check alone
// decides.
base::Result<void> Roster::verify() const {
    auto root_key = keys::root_key_of(root_pubkey_b64, profile_id, "roster root key does not match the profile id");
    if (!root_key) return base::failed(root_key);
    for (const auto& device : devices)
        if (auto checked = keys::verify_root_signature(*root_key, device.sig_b64, enrolment_message(profile_id, device),
                                                       "device entry " + device.device_id + " failed verification");
            !checked)
            return checked;
    for (const auto& revocation : revocations)
        if (auto checked =
                keys::verify_root_signature(*root_key, revocation.sig_b64, revocation_message(profile_id, revocation),
                                            "revocation " + revocation.device_id + " failed verification");
            !checked)
            return checked;
    return {};
}

// True when this roster has a higher version and starts with all of stored's entries in the same
// order. If stored lists devices A and B, then A, B, C can pass, while B, A, C cannot. Signatures
// are compared as text, so the result means something only for rosters that have passed verify.
// The size tests must stay ahead of first(), which needs that many elements.
bool Roster::supersedes(const Roster& stored) const {
    // Signatures cover every signed field, so equal ones mean equal entries.
    return profile_id == stored.profile_id && root_pubkey_b64 == stored.root_pubkey_b64 && version > stored.version &&
           devices.size() >= stored.devices.size() && revocations.size() >= stored.revocations.size() &&
           std::ranges::equal(stored.devices, std::span(devices).first(stored.devices.size()),
                              same_signed<RosterDevice>) &&
           std::ranges::equal(stored.revocations, std::span(revocations).first(stored.revocations.size()),
                              same_signed<RosterRevocation>);
}

// The string from write_roster lives until the end of this full expression, so the span over it
// stays valid during the call.
base::Result<std::string> Roster::seal(keys::Key profile_key) const {
    return envelope::seal_epoch(roster_kind, roster_schema, 0, profile_key, base::byte_span(write_roster(*this)));
}

// Kind and schema are compared before parsing, so another payload sealed under the same key gets a
// clear error and is not read as a roster.
base::Result<Roster> Roster::open(std::string_view sealed, keys::Key profile_key) {
    auto opened = envelope::open(sealed, profile_key);
    if (!opened) return base::failed(opened);
    if (opened->kind != roster_kind || opened->app_version != roster_schema)
        return base::fail(base::ErrorKind::invalid_input, "expected a " + std::string(roster_kind) + " v" +
                                                              std::to_string(roster_schema) + " payload, got " +
                                                              base::debug_quoted(opened->kind) + " v" +
                                                              std::to_string(opened->app_version));
    // A view over the payload and not a copy, so opened must outlive the parsing.
    const std::string_view text(reinterpret_cast<const char*>(opened->payload.data()), opened->payload.size());
    auto roster = read_roster(text);
    if (!roster) return base::failed(roster);
    // Opening the envelope involves the profile key, not the root key, so the entries still have
    // to be checked against their root signatures.
    if (auto verified = roster->verify(); !verified) return base::failed(verified);
    return roster;
}

// Keeps name and device_type, unlike write_membership, so read_roster gets the complete roster
// back.
std::string write_roster(const Roster& roster) {
    record::Writer out;
    out.begin_object();
    out.key(doc_keys[0]).text(roster.profile_id).key(doc_keys[1]).text(roster.root_pubkey_b64);
    out.key(doc_keys[2]).u64(roster.version).key(doc_keys[3]).begin_array();
    for (const auto& device : roster.devices) {
        out.begin_object().key(roster_device_keys[0]).text(device.device_id);
        out.key(roster_device_keys[1]).text(device.name).key(roster_device_keys[2]).text(device.device_type);
        out.key(roster_device_keys[3]).text(device.pubkey_b64).key(roster_device_keys[4]).i64(device.enrolled_at);
        out.key(roster_device_keys[5]).text(device.sig_b64).end_object();
    }
    out.end_array().key(doc_keys[4]);
    write_revocations(out, roster.revocations);
    return out.end_object().take();
}

// Parses without checking signatures; open adds that step.
base::Result<Roster> read_roster(std::string_view text) {
    auto roster = record::read_document(text, roster_from);
    if (!roster) return base::fail(base::ErrorKind::invalid_input, "decode roster: " + roster.error());
    return std::move(*roster);
}

// Same outer layout as write_roster, but with the shorter device_keys entries.
std::string write_membership(const MembershipDoc& doc) {
    record::Writer out;
    out.begin_object();
    out.key(doc_keys[0]).text(doc.profile_id).key(doc_keys[1]).text(doc.root_pubkey_b64);
    out.key(doc_keys[2]).u64(doc.version).key(doc_keys[3]).begin_array();
    for (const auto& device : doc.devices) {
        out.begin_object().key(device_keys[0]).text(device.device_id).key(device_keys[1]).text(device.pubkey_b64);
        out.key(device_keys[2]).i64(device.enrolled_at).key(device_keys[3]).text(device.sig_b64).end_object();
    }
    out.end_array().key(doc_keys[4]);
    write_revocations(out, doc.revocations);
    return out.end_object().take();
}

// Checks the form alone; sig_b64 values come through as text and are not verified.
base::Result<MembershipDoc> read_membership(std::string_view text) {
    auto doc = record::read_document(text, doc_from);
    if (!doc) return base::fail(base::ErrorKind::invalid_input, std::move(doc.error()));
    return std::move(*doc);
}

}  // namespace tamsel::identity::roster
