/*
 * Checks a person's sign-in at an outside identity provider and returns the e-mail it vouches for,
 * or a text saying why not. Google and Microsoft proofs are ID tokens, verified here against the
 * provider's published keys; a Feishu proof is an authorization code, exchanged for tokens that
 * then fetch the person's details. Both paths make their calls through one bounded HTTP helper and
 * read JSON leniently, turning absent fields into blanks that later checks refuse. The signature
 * check at the end works on raw bytes and makes no network call.
 */
#include "morva/standin/work_proofs.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace morva::standin {
namespace {

using json = nlohmann::json;
// The largest answer accepted, 1 MiB (1,048,576 bytes).
constexpr std::uint64_t answer_cap = 1 << 20;
// Applies to a single call; a Feishu check makes two in a row, so it can take about twice as long.
constexpr std::chrono::seconds call_limit{10};

std::unexpected<std::string> no(std::string why) { return std::unexpected(std::move(why)); }

// Decodes base64url without "=" padding, the form that JWS parts and JWK coordinates use.
std::optional<std::vector<std::uint8_t>> url64(std::string_view text) {
    auto bytes = base::from_base64(text, base::Base64Alphabet::url_safe, base::Base64Padding::unpadded);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<json> json_of(std::string_view url64_text) {
    const auto bytes = url64(url64_text);
    if (!bytes) return std::nullopt;
    auto parsed = base::parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // Arrays, strings and numbers are valid JSON too, but callers look members up by name, so only
    // an object is let through.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// A missing member and one of the wrong type both read as blank. Callers therefore need no type
// checks, but must refuse a blank wherever it would matter.
std::string text_of(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// One call at the provider; its JSON object answer or why there is none.
std::expected<json, std::string> ask(const ProviderOptions& options, base::http::Method method, std::string path,
                                     std::string body = {}, std::string bearer = {}) {
    base::http::Request request{.method = method,
                                .url = options.origin + path,
                                .body = std::move(body),
                                .max_body_bytes = answer_cap,
                                .time_limit = call_limit,
                                .connect_to = options.connect_to,
                                .trusted_roots = options.trusted_roots};
    if (method == base::http::Method::post) request.headers.emplace_back("Content-Type", "application/json");
    if (!bearer.empty()) request.origin_headers.emplace_back("Authorization", "Bearer " + bearer);
    std::string answer;
    const auto response = base::http::fetch(request, [&](std::string_view bytes) -> base::Result<void> {
        answer += bytes;
        return {};
    });
    if (!response) return no(response.error().message);
    // Only 200 counts as success. The message carries the path and not the body, so what the
    // provider wrote does not reach the log through it.
    if (response->status != 200) return no(path + " answered " + std::to_string(response->status));
    auto parsed = base::parse_json(answer);
    if (!parsed || !parsed->is_object()) return no(path + " answered no JSON object");
    return std::move(*parsed);
}

// The key set's point for `kid`, as 0x04 || x || y.
std::optional<std::vector<std::uint8_t>> key_point(const json& keys, std::string_view kid) {
    const auto list = keys.find("keys");
    if (list == keys.end() || !list->is_array()) return std::nullopt;
    for (const auto& key : *list) {
        // Keys of another type or curve are passed over, since a key set may mix them.
        if (!key.is_object() || text_of(key, "kid") != kid || text_of(key, "kty") != "EC" ||
            text_of(key, "crv") != "P-256")
            continue;
        const auto x = url64(text_of(key, "x"));
        const auto y = url64(text_of(key, "y"));
        // Both coordinates must be full width, leading zeros included, so that the point comes to
        // 1 + 32 + 32 = 65 bytes, the size p256_signature_holds insists on. A matching key with
        // bad coordinates ends the search.
        if (!x || !y || x->size() != 32 || y->size() != 32) return std::nullopt;
        std::vector<std::uint8_t> point{0x04};
        point.insert(point.end(), x->begin(), x->end());
        point.insert(point.end(), y->begin(), y->end());
        return point;
    }
    return std::nullopt;
}

// JWT allows "aud" to be one string or an array of them. Either way the client id must match a
// whole entry; array items that are not strings are skipped.
bool audience_holds(const json& claims, std::string_view client_id) {
    const auto aud = claims.find("aud");
    if (aud == claims.end()) return false;
    if (aud->is_string()) return *aud == client_id;
    if (!aud->is_array()) return false;
    for (const auto& one : *aud)
        if (one.is_string() && one == client_id) return true;
    return false;
}

// Goes from cheap to costly: the token's shape and algorithm are checked before the keys are
// fetched, and the claims are judged only once the signature holds. The keys are fetched anew for
// each token, so a key the provider has rotated in is found at once.
std::expected<ProviderProved, std::string> check_id_token(const ProviderOptions& options, const ProviderProof& proof) {
    const auto first = proof.id_token.find('.');
    const auto last = proof.id_token.rfind('.');
    // Two distinct dots are needed. In "h.c.s" they sit at 1 and 3, so the claims are the one
    // character from 2; "h.s" has the same first and last dot and is refused.
    if (first == std::string_view::npos || first == last) return no("the ID token is not a JWS");
    const auto header = json_of(proof.id_token.substr(0, first));
    const auto claims = json_of(proof.id_token.substr(first + 1, last - first - 1));
    const auto signature = url64(proof.id_token.substr(last + 1));
    if (!header || !claims || !signature) return no("the ID token is not a JWS");
    // Only the algorithm the provider signs with: "none" or HMAC never pass.
    if (text_of(*header, "alg") != "ES256") return no("the ID token is not signed with ES256");
    const auto keys = ask(options, base::http::Method::get, "/keys");
    if (!keys) return no(keys.error());
    const auto point = key_point(*keys, text_of(*header, "kid"));
    if (!point) return no("the ID token's key is not the provider's");
    // The signature covers the encoded header, the dot and the encoded claims exactly as received;
    // encoding the parsed JSON again could change the bytes and break a good signature.
    const std::string_view signed_part = proof.id_token.substr(0, last);
    if (!p256_signature_holds(*point, base::byte_span(signed_part), *signature))
        return no("the ID token's signature does not hold");
    if (text_of(*claims, "iss") != options.origin) return no("the ID token is another issuer's");
    if (!audience_holds(*claims, options.client_id)) return no("the ID token is for another client");
    // A token without a nonce reads as blank, which would equal a blank expected nonce, so the
    // blank is refused before comparing. The nonce ties the token to the sign-in that asked for
    // it.
    if (proof.nonce.empty() || !base::constant_time_equal(text_of(*claims, "nonce"), proof.nonce))
        return no("the ID token is another sign-in's");
    const auto expires = claims->find("exp");
    // "exp" is in seconds and may have a fraction, the clock is in milliseconds: 1700000000
    // becomes 1700000000000. No leeway is given for clocks that differ.
    if (expires == claims->end() || !expires->is_number() ||
        expires->get<double>() * 1000 < static_cast<double>(base::unix_millis()))
        return no("the ID token has expired");
    std::string email = text_of(*claims, "email");
    if (email.empty()) return no("the ID token names no e-mail");
    return ProviderProved{.email = std::move(email)};
}

std::expected<ProviderProved, std::string> check_feishu(const ProviderOptions& options, const ProviderProof& proof) {
    // The redirect address and verifier go along because OAuth binds the code to the values used
    // when the sign-in began; other values make the exchange fail.
    const json exchange{{"grant_type", "authorization_code"},
                        {"client_id", options.client_id},
                        {"code", proof.code},
                        {"redirect_uri", proof.redirect_uri},
                        {"code_verifier", proof.code_verifier}};
    const auto grant = ask(options, base::http::Method::post, "/open-apis/authen/v2/oauth/token", exchange.dump());
    if (!grant) return no(grant.error());
    ProviderProved proved{.email = {},
                          .access_token = text_of(*grant, "access_token"),
                          .refresh_token = text_of(*grant, "refresh_token")};
    if (proved.access_token.empty()) return no("Feishu's exchange gave no access token");
    // The lifetime is optional: when it is absent or not an integer, expires_in_s keeps its
    // default and the proof still stands.
    if (const auto lifetime = grant->find("expires_in"); lifetime != grant->end() && lifetime->is_number_integer())
        proved.expires_in_s = lifetime->get<std::int64_t>();
    const auto person =
        ask(options, base::http::Method::get, "/open-apis/authen/v1/user_info", {}, proved.access_token);
    if (!person) return no(person.error());
    const auto data = person->find("data");
    if (data != person->end() && data->is_object()) {
        // The company address is preferred; the person's general one is used only when that is
        // blank.
        proved.email = text_of(*data, "enterprise_email");
        if (proved.email.empty()) proved.email = text_of(*data, "email");
    }
    if (proved.email.empty()) return no("Feishu names no e-mail for the person");
    return proved;
}

}  // namespace

std::expected<ProviderProved, std::string> check_at_provider(const ProviderOptions& options,
                                                             const ProviderProof& proof) {
    // Both ID-token providers share one check, told apart only by the configured origin and client
    // id. A name not listed here is refused, "email" included, since mailed codes are judged in
    // WorkSide.
    if (proof.provider == "google" || proof.provider == "microsoft") return check_id_token(options, proof);
    if (proof.provider == "feishu") return check_feishu(options, proof);
    return no("no such provider");
}

// An ECDSA P-256 signature over SHA-256, given as r then s (32 bytes each), by
// the key given as a 65-byte SEC1 uncompressed point.
bool p256_signature_holds(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature) {
    // Later lines read 32 bytes at offset 0 and 32 more at offset 32, so the size must be settled
    // first.
    if (public_key.size() != 65 || signature.size() != 64) return false;
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    // "prime256v1" is OpenSSL's name for P-256; the final 0 lets OpenSSL measure the string
    // itself.
    if (!build || !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key.data(), public_key.size()))
        return false;
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* raw_key = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw_key, EVP_PKEY_free);

    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so they are freed by hand
    // on failure alone; freeing them after success would free them twice. BN_free accepts null,
    // which covers a failed conversion.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // OpenSSL verifies ECDSA signatures in DER form, so the raw pair is encoded first. A null
    // pointer makes i2d_ECDSA_SIG allocate the buffer, which must go back through OPENSSL_free.
    unsigned char* der = nullptr;
    const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_size <= 0) return false;
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owned(der, [](unsigned char* p) { OPENSSL_free(p); });

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Compared with 1 because a mismatch gives 0 and other errors may give a negative number,
    // which would count as true in a plain test.
    return verify && EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(verify.get(), der, static_cast<std::size_t>(der_size), message.data(), message.size()) == 1;
}

}  // namespace morva::standin
