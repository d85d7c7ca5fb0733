#include "tamsel/identity/keys.hpp"

#include <array>

#include "base/record.hpp"

namespace tamsel::identity::keys {
namespace {

namespace record = base::record;

constexpr std::array<std::string_view, 5> offer_keys = {"server", "profile_id", "offer_id", "secret_b64", "expires_at"};

std::expected<EnrollOffer, std::string> offer_from(const record::Document& document, const nlohmann::json& value) {
    auto fields = document.record(value, offer_keys, "struct EnrollOffer");
    if (!fields) return std::unexpected(std::move(fields.error()));
    EnrollOffer offer;
    auto read = record::first_refusal({fields->text(0, offer.server), fields->text(1, offer.profile_id),
                                       fields->text(2, offer.offer_id), fields->text(3, offer.secret_b64),
                                       fields->i64(4, offer.expires_at)});
    if (!read) return std::unexpected(std::move(read.error()));
    return offer;
}

}  // namespace

std::string write_offer(const EnrollOffer& offer) {
    record::Writer out;
    out.begin_object();
    out.key(offer_keys[0]).text(offer.server).key(offer_keys[1]).text(offer.profile_id);
    out.key(offer_keys[2]).text(offer.offer_id).key(offer_keys[3]).text(offer.secret_b64);
    out.key(offer_keys[4]).i64(offer.expires_at);
    return out.end_object().take();
}

base::Result<EnrollOffer> read_offer(std::string_view text) {
    auto offer = record::read_document(text, offer_from);
    if (!offer) return base::fail(base::ErrorKind::invalid_input, std::move(offer.error()));
    return std::move(*offer);
}

}  // namespace tamsel::identity::keys
