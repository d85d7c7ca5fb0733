/*
 * Checks the work address rules that rest on mailed codes: which addresses may get one, and why a
 * sign-in or link is then refused. The usual path is to ask for a code on a wire, then send the
 * address and code back on it. Refusals that share a code are told apart by a phrase in the
 * message. The fixture sets one personal domain and one provider domain, and the tests choose
 * their addresses around those two.
 */
#include "morva/standin/work_side.hpp"

#include <gtest/gtest.h>

#include "standin_fixture.hpp"

namespace {

using namespace standin_testing;

class WorkSide : public StandinTest {
protected:
    void SetUp() override {
        service_.work = {.personal_domains = {"mail.example"}, .provider_domains = {"idp.example"}};
        StandinTest::SetUp();
    }
    static v0::Request code_for(const std::string& email) {
        v0::Request request;
        request.kind.set_request_work_code().email = email;
        return request;
    }
    static v0::Request sign_in_with(const std::string& provider, const std::string& email, const std::string& code) {
        v0::Request request;
        request.kind.set_sign_in_with_work(v0::SignInWithWork{
            .provider = provider,
            .device = v0::DeviceInfo{.kind = v0::DeviceKind::DEVICE_KIND_DESKTOP, .name = "desk", .platform = "linux"},
            .client_msg_id = base::uuid_v4(),
            .code = code,
            .email = email});
        return request;
    }
    // Sends the fixed test code, so the address must have been asked a code for first.
    static v0::Request link_with(const std::string& email) {
        v0::Request request;
        request.kind.set_link_work_account(v0::LinkWorkAccount{
            .provider = "email", .client_msg_id = base::uuid_v4(), .code = test_code, .email = email});
        return request;
    }
    // Empty when the answer is no error. Searching it for an empty phrase finds position 0 and
    // passes, while any real phrase gives npos and fails, so one check serves accepted and refused
    // cases.
    static std::string message_of(const v0::Response& answer) {
        return answer.kind.error() ? answer.kind.error()->message : std::string();
    }
};

TEST_F(WorkSide, ACodeGoesOnlyToACompanysAddress) {
    const struct {
        const char* email;
        Code code;
        const char* phrase;
    } cases[] = {
        {" Ann@Acme.Example ", Code::CODE_UNSPECIFIED, ""},
        {"ann@mail.example", Code::CODE_INVALID, "company's own domain"},
        {"ann@localhost", Code::CODE_INVALID, "not a work address"},
        {"@acme.example", Code::CODE_INVALID, "not a work address"},
        {"ann@acme.", Code::CODE_INVALID, "not a work address"},
    };
    auto anonymous = greeted(anonymous_hello());
    const auto [token, account] = sign_in("+447700900123");
    auto signed_in = greeted(session_hello(token));
    for (const auto& c : cases)
        for (Wire* wire : {anonymous.get(), signed_in.get()}) {
            const auto answer = wire->ask(code_for(c.email));
            EXPECT_EQ(refusal_code(answer), c.code) << c.email;
            EXPECT_NE(message_of(answer).find(c.phrase), std::string::npos) << c.email;
            if (c.code == Code::CODE_UNSPECIFIED) EXPECT_TRUE(answer.kind.code_sent()) << c.email;
        }
}

TEST_F(WorkSide, ASignInIsRefusedForTheReasonTheFinishingTellsApart) {
    // An account holding the address and keeping a two-step password.
    const auto [token, account] = sign_in("+447700900123");
    auto holder = greeted(session_hello(token));
    ASSERT_TRUE(holder->ask(code_for("bo@acme.example")).kind.code_sent());
    ASSERT_TRUE(holder->ask(link_with("bo@acme.example")).kind.work_linked());
    v0::Request two_step;
    two_step.kind.set_set_two_step().password = "hunter22";
    // CODE_UNSPECIFIED stands for an answer without an error. The two-step case below depends on
    // this password being set, hence the ASSERT.
    ASSERT_EQ(refusal_code(holder->ask(two_step)), Code::CODE_UNSPECIFIED);

    const struct {
        const char* name;
        v0::Request request;
        Code code;
        const char* phrase;
    } cases[] = {
        {"nobody holds it", sign_in_with("email", "ann@acme.example", test_code), Code::CODE_NOT_FOUND, ""},
        {"a wrong code", sign_in_with("email", "ann@acme.example", "000000"), Code::CODE_INVALID, "code"},
        {"its provider proves it", sign_in_with("email", "ann@idp.example", test_code), Code::CODE_FORBIDDEN,
         "own sign-in"},
        {"the holder keeps two steps", sign_in_with("email", "bo@acme.example", test_code), Code::CODE_FORBIDDEN,
         "two-step"},
        {"an ID token", sign_in_with("google", "ann@acme.example", ""), Code::CODE_INVALID, "mailed proofs only"},
    };
    auto wire = greeted(anonymous_hello());
    // Even the provider's domain is sent a code, so its refusal comes at the sign-in and not here.
    // Bo's address is asked for again because the link above has already used a code.
    for (const char* email : {"ann@acme.example", "ann@idp.example", "bo@acme.example"})
        ASSERT_TRUE(wire->ask(code_for(email)).kind.code_sent());
    for (const auto& c : cases) {
        const auto answer = wire->ask(c.request);
        EXPECT_EQ(refusal_code(answer), c.code) << c.name;
        EXPECT_NE(message_of(answer).find(c.phrase), std::string::npos) << c.name << ": " << message_of(answer);
    }
    // No code was asked for at this address, and still the message must not speak of one.
    EXPECT_EQ(message_of(wire->ask(sign_in_with("google", "a@acme.example", ""))).find("code"), std::string::npos)
        << "an unchecked proof is never taken for a wrong code";
}

TEST_F(WorkSide, AnAddressTakenOffItsTeamIsRefused) {
    service_.off_team = true;
    // SetUp has already run by now, so the service is restarted to take up the flag. Signing in
    // comes after, to get a token and wire from the restarted service.
    restart();
    const auto [token, account] = sign_in("+447700900123");
    auto wire = greeted(session_hello(token));
    ASSERT_TRUE(wire->ask(code_for("ann@acme.example")).kind.code_sent());
    // The code is still sent to such an address; only finishing the link is refused.
    const auto linked = wire->ask(link_with("ann@acme.example"));
    EXPECT_EQ(refusal_code(linked), Code::CODE_FORBIDDEN);
    EXPECT_NE(message_of(linked).find("taken off"), std::string::npos);
}

// Needs no fixture, as masking is a plain function. The mask has a fixed width: "ann" hides two
// letters behind three dots, so the length of the name doesn't show. Without an "@" there is no
// domain to keep, and not even the first letter is shown.
TEST(WorkSideWords, AnAddressIsMaskedToItsFirstLetterAndDomain) {
    EXPECT_EQ(morva::standin::masked_email("ann@acme.example"), "a•••@acme.example");
    EXPECT_EQ(morva::standin::masked_email("nobody"), "•••");
}

}  // namespace
