/*
 * Checks how the service accepts or refuses proof of a work address from an identity provider: a
 * signed ID token, or a Feishu code with its verifier. The fixture runs a test provider and points
 * the service at it before the service's own set-up. Tests have that provider issue a token or
 * code, wrap it in a link or sign-in request, and read the answer from a wire. Refusals are told
 * apart by code and by words in the message.
 */
#include "morva/standin/work_proofs.hpp"

#include <gtest/gtest.h>

#include "base/http.hpp"
#include "morva/client/work.hpp"
#include "standin_fixture.hpp"
#include "velk_testing/identity_provider.hpp"

namespace {

using namespace standin_testing;
using Person = velk_testing::IdentityProvider::Person;
using json = nlohmann::json;

class WorkProofs : public StandinTest {
protected:
    void SetUp() override {
        // Set before the base SetUp, so that whatever it starts already knows the provider's
        // origin.
        service_.work.provider = morva::standin::ProviderOptions{.origin = provider_.origin()};
        StandinTest::SetUp();
    }
    static v0::Request link_by_token(const std::string& provider, const std::string& id_token,
                                     const std::string& nonce) {
        v0::Request request;
        request.kind.set_link_work_account(v0::LinkWorkAccount{
            .provider = provider, .id_token = id_token, .nonce = nonce, .client_msg_id = base::uuid_v4()});
        return request;
    }
    // Code, verifier and redirect address travel together as one proof. The message id is new on
    // each call, so sending the same proof twice still makes two distinct requests.
    static v0::Request link_by_feishu(const morva::client::work::FeishuProved& proved) {
        v0::Request request;
        request.kind.set_link_work_account(v0::LinkWorkAccount{.provider = "feishu",
                                                               .client_msg_id = base::uuid_v4(),
                                                               .code = proved.code,
                                                               .code_verifier = proved.code_verifier,
                                                               .redirect_uri = proved.redirect_uri});
        return request;
    }
    // A Feishu sign-in that a browser follows to its end.
    morva::client::work::FeishuProved feishu_code() {
        auto proved = morva::client::work::feishu_sign_in(
            provider_.origin() + "/open-apis/authen/v1/authorize", "velk-dev", [this](const std::string& address) {
                // The fetch gets its own thread because a blocking one would keep this callback
                // from returning to feishu_sign_in. The address is copied, since the reference may
                // not outlive the callback.
                browser_ = std::jthread([address] {
                    (void)base::http::fetch({.url = address, .follow_redirects = true},
                                            [](std::string_view) -> base::Result<void> { return {}; });
                });
            });
        browser_.join();
        EXPECT_TRUE(proved) << proved.error();
        // ASSERT cannot be used in a function that returns a value, so a failed sign-in is
        // recorded above and the test goes on with empty fields.
        return proved.value_or(morva::client::work::FeishuProved{});
    }
    std::unique_ptr<Wire> signed_in_wire() {
        const auto [token, account] = sign_in("+447700900123");
        return greeted(session_hello(token));
    }

    velk_testing::IdentityProvider provider_;
    // Declared after provider_ and so destroyed before it: a fetch still running is joined while
    // the provider is there to answer.
    std::jthread browser_;
};

TEST_F(WorkProofs, AnIdTokenOfTheProviderLinksItsAddress) {
    auto wire = signed_in_wire();
    // The nonce goes into the claims and again into the request, and the two must agree. The
    // capitals in the address show that the answer carries it in lower case.
    const auto token = provider_.id_token(provider_.claims_for({"Ann@Acme.Example", "Ann"}, "n1"));
    const auto answer = wire->ask(link_by_token("google", token, "n1"));
    ASSERT_TRUE(answer.kind.work_linked()) << static_cast<int>(answer.kind.which());
    EXPECT_EQ(answer.kind.work_linked()->email, "ann@acme.example");
    EXPECT_EQ(answer.kind.work_linked()->domain, "acme.example");
    EXPECT_TRUE(answer.kind.work_linked()->refresh_token.empty()) << "only Feishu's grant is handed over";
}

TEST_F(WorkProofs, AnIdTokenThatDoesNotHoldIsRefused) {
    const auto claims = provider_.claims_for({"ann@acme.example", "Ann"}, "n1");
    // Changes one claim on a copy, so the cases don't affect each other, and signs the result
    // afresh. A null value removes the claim: with("email", nullptr) gives a validly signed token
    // with no e-mail.
    const auto with = [&](const char* key, json value) {
        auto changed = claims;
        if (value.is_null())
            changed.erase(key);
        else
            changed[key] = std::move(value);
        return provider_.id_token(changed);
    };
    const std::string good = provider_.id_token(claims);
    // A JWS is header.payload.signature. For "h.p.s" dot is 1 and last is 3, so the changed
    // payload case keeps "h." and ".s" around a new middle, leaving a signature made for other
    // content.
    const auto dot = good.find('.');
    const auto last = good.rfind('.');
    const auto part = [](const json& value) {
        return base::to_base64(value.dump(), base::Base64Alphabet::url_safe, base::Base64Padding::unpadded);
    };
    auto boss = claims;
    boss["email"] = "boss@acme.example";
    // Signs the very same claims, issuer included, so the signature is the only thing wrong with
    // its token.
    velk_testing::IdentityProvider other;
    const struct {
        const char* name;
        std::string token;
        std::string nonce;
    } cases[] = {
        {"another client's", with("aud", "someone-else"), "n1"},
        {"another issuer's", with("iss", "http://127.0.0.1:9"), "n1"},
        {"another sign-in's nonce", good, "n2"},
        {"no nonce given", good, ""},
        {"expired", with("exp", 1000), "n1"},
        {"no e-mail", with("email", nullptr), "n1"},
        {"a changed payload", good.substr(0, dot + 1) + part(boss) + good.substr(last), "n1"},
        {"signed by another key", other.id_token(claims), "n1"},
        {"unsigned", part(json{{"alg", "none"}}) + "." + part(claims) + ".", "n1"},
        {"not a JWS", "a.b", "n1"},
    };
    auto wire = signed_in_wire();
    for (const auto& c : cases) {
        const auto answer = wire->ask(link_by_token("microsoft", c.token, c.nonce));
        EXPECT_EQ(refusal_code(answer), Code::CODE_INVALID) << c.name;
        // Must stop the test here, as the next check dereferences error().
        ASSERT_TRUE(answer.kind.error()) << c.name;
        // A wrong mailed code is refused with CODE_INVALID too, with "code" in its message, so the
        // absence of that word is what tells a bad token from it.
        EXPECT_EQ(answer.kind.error()->message.find("code"), std::string::npos)
            << c.name << ": never taken for a wrong code";
    }
}

TEST_F(WorkProofs, AFeishuCodeIsExchangedAndItsGrantHandedOver) {
    provider_.set_person({"Li@Feishu.Example", "Li"});
    auto wire = signed_in_wire();
    const auto proved = feishu_code();
    auto wrong = proved;
    wrong.code_verifier = morva::client::work::random();
    EXPECT_EQ(refusal_code(wire->ask(link_by_feishu(wrong))), Code::CODE_INVALID) << "the verifier is checked";

    // A fresh sign-in, because the first code has already been presented with the wrong verifier.
    const auto again = feishu_code();
    const auto answer = wire->ask(link_by_feishu(again));
    ASSERT_TRUE(answer.kind.work_linked()) << static_cast<int>(answer.kind.which());
    EXPECT_EQ(answer.kind.work_linked()->email, "li@feishu.example");
    EXPECT_EQ(answer.kind.work_linked()->refresh_token, provider_.refresh_token());
    EXPECT_EQ(answer.kind.work_linked()->access_token, provider_.access_token());
    EXPECT_GT(answer.kind.work_linked()->expires_in_s, 0);
}

TEST_F(WorkProofs, AFeishuCodeRefusedForASignInStillLinksTheNewAccount) {
    provider_.set_person({"li@feishu.example", "Li"});
    const auto proved = feishu_code();
    v0::Request sign_in_request;
    sign_in_request.kind.set_sign_in_with_work(v0::SignInWithWork{
        .provider = "feishu",
        .device = v0::DeviceInfo{.kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = "desk", .platform = "linux"},
        .client_msg_id = base::uuid_v4(),
        .code = proved.code,
        .code_verifier = proved.code_verifier,
        .redirect_uri = proved.redirect_uri});
    auto anonymous = greeted(anonymous_hello());
    EXPECT_EQ(refusal_code(anonymous->ask(sign_in_request)), Code::CODE_NOT_FOUND) << "nobody holds the address";
    // The same proof goes out again, now on another connection and for a signed-in account, so
    // what the first exchange proved must not be tied to the wire that brought it.
    auto wire = signed_in_wire();
    EXPECT_TRUE(wire->ask(link_by_feishu(proved)).kind.work_linked()) << "the code was spent at the provider once";
}

}  // namespace
