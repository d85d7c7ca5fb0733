#pragma once
// A stand-in for the companies' identity providers, in front of the stand-in
// cloud (cloud_drives.hpp) on the same origin, so one development provider
// signs a person in and serves their drive. It speaks:
//   GET  /authorize, /organizations/oauth2/v2.0/authorize   (OpenID Connect)
//   GET  /open-apis/authen/v1/authorize                     (Feishu)
//        a 302 to the redirect with a one-time code and the state, or with
//        a scripted error
//   POST /token, /organizations/oauth2/v2.0/token  grant authorization_code:
//        the client id and redirect must be the authorize's, the verifier's
//        S256 its challenge; answers an ES256 ID token (iss, aud, sub,
//        email, name, nonce) with the cloud's access and refresh tokens.
//        Refresh grants go on to the cloud.
//   GET  /keys                                   the signing key as a JWKS
//   POST /open-apis/authen/v2/oauth/token        Feishu's code exchange (JSON)
//   GET  /open-apis/authen/v1/user_info          Feishu's person, by bearer
// The key is made for each stand-in: nothing built in.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "velk_testing/cloud_drives.hpp"

namespace velk_testing {

class IdentityProvider {
public:
    struct Person {
        std::string email;
        std::string name;
    };

    // `client_id` is the only client it knows; the cloud keeps serving drives.
    explicit IdentityProvider(std::optional<PemIdentity> identity = std::nullopt, std::string client_id = "velk-dev",
                              std::string api_host = "cloud.test")
        : client_id_(std::move(client_id)), key_(new_key()), cloud_(std::move(identity), std::move(api_host)) {
        cloud_.set_tokens(access_, refresh_);
        cloud_.set_front([this](const HttpsRequest& request) { return answer(request); });
    }

    CloudDrives& cloud() { return cloud_; }
    std::string origin() const { return cloud_.origin(); }
    std::vector<std::string> connect_to() const { return cloud_.connect_to(); }
    const std::string& access_token() const { return access_; }
    const std::string& refresh_token() const { return refresh_; }

    // Who signs in at the provider; without one, the login hint's address.
    void set_person(Person person) {
        const std::lock_guard lock(mutex_);
        person_ = std::move(person);
    }
    // The next authorize redirects with this error in place of a code.
    void refuse_next(std::string error) {
        const std::lock_guard lock(mutex_);
        refusal_ = std::move(error);
    }
    // An ID token for these claims, signed by this provider's key.
    std::string id_token(const nlohmann::json& claims) const {
        const std::string header = url64(R"({"alg":"ES256","kid":"standin","typ":"JWT"})");
        const std::string signed_part = header + "." + url64(claims.dump());
        return signed_part + "." + signature(signed_part);
    }
    // The claims an OpenID sign-in of `person` gets.
    nlohmann::json claims_for(const Person& person, std::string_view nonce) const {
        return {
            {"iss", origin()},     {"aud", client_id_},      {"sub", "sub-" + person.email}, {"email", person.email},
            {"name", person.name}, {"email_verified", true}, {"nonce", std::string(nonce)},  {"iat", 1800000000},
            {"exp", 4100000000}};
    }

private:
    using json = nlohmann::json;
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

    struct Grant {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
        std::string nonce;
        Person person;
    };

    static Key new_key() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

    static std::string url64(std::string_view bytes) {
        return base::to_base64(bytes, base::Base64Alphabet::url_safe, base::Base64Padding::unpadded);
    }
    static std::string url64(const std::vector<std::uint8_t>& bytes) {
        return base::to_base64(bytes, base::Base64Alphabet::url_safe, base::Base64Padding::unpadded);
    }

    // JWS wants r and s as 32 bytes each, not OpenSSL's DER.
    std::string signature(std::string_view text) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        std::size_t size = 0;
        EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        std::vector<unsigned char> der(size);
        EVP_DigestSign(context.get(), der.data(), &size, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
        const unsigned char* at = der.data();
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
            d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(size)), &ECDSA_SIG_free);
        std::vector<std::uint8_t> raw(64);
        BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), raw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), raw.data() + 32, 32);
        return url64(raw);
    }

    json key_set() const {
        const auto coordinate = [&](const char* name) {
            BIGNUM* value = nullptr;
            EVP_PKEY_get_bn_param(key_.get(), name, &value);
            std::vector<std::uint8_t> bytes(32);
            BN_bn2binpad(value, bytes.data(), 32);
            BN_free(value);
            return url64(bytes);
        };
        return {{"keys", json::array({{{"kty", "EC"},
                                       {"crv", "P-256"},
                                       {"kid", "standin"},
                                       {"alg", "ES256"},
                                       {"use", "sig"},
                                       {"x", coordinate(OSSL_PKEY_PARAM_EC_PUB_X)},
                                       {"y", coordinate(OSSL_PKEY_PARAM_EC_PUB_Y)}}})}};
    }

    static std::string s256(std::string_view verifier) {
        std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
        SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
        return url64(digest);
    }

    static HttpsReply json_reply(const json& body, unsigned status = 200) {
        return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
    }
    static HttpsReply redirect(const std::string& to) { return {.status = 302, .headers = {{"Location", to}}}; }

    std::optional<HttpsReply> answer(const HttpsRequest& request) {
        const std::lock_guard lock(mutex_);
        const auto question = request.target.find('?');
        const std::string path = request.target.substr(0, question);
        const auto query =
            CloudDrives::pairs_of(question == std::string::npos ? "" : request.target.substr(question + 1));
        if (path == "/authorize" || path == "/organizations/oauth2/v2.0/authorize" ||
            path == "/open-apis/authen/v1/authorize")
            return authorize(query);
        if (path == "/token" || path == "/organizations/oauth2/v2.0/token") {
            const auto form = CloudDrives::pairs_of(request.body);
            if (!form.contains("grant_type") || form.at("grant_type") != "authorization_code") return std::nullopt;
            return exchange(form, false);
        }
        if (path == "/keys") return json_reply(key_set());
        if (path == "/open-apis/authen/v2/oauth/token") {
            const auto body = json::parse(request.body, nullptr, false);
            std::map<std::string, std::string> form;
            if (body.is_object())
                for (const auto& [key, value] : body.items())
                    if (value.is_string()) form[key] = value.get<std::string>();
            return exchange(form, true);
        }
        if (path == "/open-apis/authen/v1/user_info") {
            const auto who = signed_in_.find(request.header("Authorization"));
            if (who == signed_in_.end()) return json_reply({{"code", 99991663}, {"msg", "invalid access token"}}, 401);
            return json_reply({{"code", 0},
                               {"data",
                                {{"email", who->second.email},
                                 {"enterprise_email", who->second.email},
                                 {"name", who->second.name}}}});
        }
        return std::nullopt;
    }

    HttpsReply authorize(const std::map<std::string, std::string>& query) {
        const auto value = [&](const char* key) { return query.contains(key) ? query.at(key) : std::string(); };
        const std::string redirect_uri = value("redirect_uri");
        if (value("client_id") != client_id_ || !redirect_uri.starts_with("http://127.0.0.1:") ||
            value("code_challenge_method") != "S256" || value("code_challenge").size() != 43)
            return {.status = 400, .body = "not a sign-in this provider takes"};
        const std::string state = CloudDrives::encoded(value("state"));
        if (refusal_) {
            const std::string error = *std::exchange(refusal_, std::nullopt);
            return redirect(redirect_uri + "?error=" + CloudDrives::encoded(error) + "&state=" + state);
        }
        const std::string code = fmt::format("code-{}", ++codes_made_);
        grants_[code] = {client_id_, redirect_uri, value("code_challenge"), value("nonce"),
                         person_.value_or(Person{value("login_hint"), "Ann Example"})};
        return redirect(redirect_uri + "?state=" + state + "&code=" + code);
    }

    HttpsReply exchange(const std::map<std::string, std::string>& form, bool feishu) {
        const auto value = [&](const char* key) { return form.contains(key) ? form.at(key) : std::string(); };
        const auto grant = grants_.find(value("code"));
        if (grant == grants_.end() || value("grant_type") != "authorization_code")
            return json_reply({{"error", "invalid_grant"}}, 400);
        const Grant proved = grant->second;
        grants_.erase(grant);  // a code is good once
        if (value("client_id") != proved.client_id || value("redirect_uri") != proved.redirect_uri ||
            s256(value("code_verifier")) != proved.challenge)
            return json_reply({{"error", "invalid_grant"}}, 400);
        if (feishu) {
            signed_in_["Bearer " + access_] = proved.person;
            return json_reply({{"code", 0},
                               {"access_token", access_},
                               {"refresh_token", refresh_},
                               {"expires_in", 7200},
                               {"token_type", "Bearer"}});
        }
        return json_reply({{"id_token", id_token(claims_for(proved.person, proved.nonce))},
                           {"access_token", access_},
                           {"refresh_token", refresh_},
                           {"expires_in", 3599},
                           {"token_type", "Bearer"}});
    }

    std::string client_id_;
    Key key_;
    std::string access_ = "standin-access-token";
    std::string refresh_ = "standin-refresh-token";
    mutable std::mutex mutex_;
    std::optional<Person> person_;
    std::optional<std::string> refusal_;
    std::map<std::string, Grant> grants_;      // by code
    std::map<std::string, Person> signed_in_;  // Feishu's bearer -> person
    std::size_t codes_made_ = 0;
    CloudDrives cloud_;  // last: its server thread calls back into the members above
};

}  // namespace velk_testing
