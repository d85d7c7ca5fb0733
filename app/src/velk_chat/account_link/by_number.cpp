/*
 * Signs in with a phone number: one call asks for a code, and a second sends the code back and
 * turns the answer into a stored session. request_code comes first, then verify with the code the
 * person typed. The ByNumber state carries the number and device key between steps, and takes the
 * continuation when a second step is needed.
 */
#include "velk_terminal/velk_chat/account_link/by_number.hpp"

#include "base/uuid.hpp"
#include "morva/proto/ids.hpp"

namespace velk_terminal::velk_chat::account_link::by_number {
namespace {

// A lost code request or check is not asked again: the person sees why and tries again.
constexpr std::uint32_t one_try = 1;

}  // namespace

morva::client::Result<v0::CodeSent> request_code(morva::client::signin::PhoneSignIn& flow, const std::string& number,
                                                 const std::string& install_id) {
    v0::Request::Kind kind;
    kind.set_request_code(v0::RequestCode{
        .phone = number, .install_id = install_id, .channel = v0::CodeChannel::CODE_CHANNEL_UNSPECIFIED});
    auto answer = flow.call(std::move(kind), one_try);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto* sent = answer->code_sent()) return std::move(*sent);
    // An answer of another kind is an error that names what was expected.
    return std::unexpected(morva::client::unexpected("CodeSent", *answer));
}

// Builds the session from the device key and the answer, and returns it only once it is saved. A
// failed save is therefore a refusal, and no caller goes on with a session that would be gone
// after a restart.
std::expected<session::Session, session::Refused> keep(const ByNumber& sign_in, session::SecretStore& store,
                                                       const v0::SignedIn& answer) {
    auto made = session::kept(sign_in.key, answer);
    if (!made) return std::unexpected(session::Refused::said(std::move(made.error())));
    if (auto saved = session::save(store, *made); !saved)
        return std::unexpected(session::Refused::said(std::move(saved.error())));
    return std::move(*made);
}

// Ends in one of three ways: a session already saved in the store, TwoStepNeeded, or a refusal
// with its reason.
Verified verify(ByNumber& sign_in, session::SecretStore& store, const std::string& code) {
    v0::Request::Kind kind;
    kind.set_verify_code(
        v0::VerifyCode{.phone = sign_in.number,
                       .code = code,
                       .device = sign_in.key.device(v0::DeviceKind::DEVICE_KIND_DESKTOP, sign_in.device_name,
                                                    std::string(morva::client::client_platform)),
                       .client_msg_id = base::uuid_text(morva::proto::ids::new_id())});
    auto answer = sign_in.flow.call(std::move(kind), one_try);
    if (!answer) return session::refused(answer.error());
    if (const auto* signed_in = answer->signed_in()) {
        auto kept = keep(sign_in, store, *signed_in);
        if (!kept) return std::move(kept.error());
        return std::move(*kept);
    }
    if (auto* needs = answer->needs_two_step()) {
        // The answer dies with this call, so the continuation is moved into sign_in before
        // TwoStepNeeded is returned, which itself carries nothing.
        sign_in.continuation = std::move(needs->continuation);
        return TwoStepNeeded{};
    }
    return session::refused(morva::client::unexpected("SignedIn or NeedsTwoStep", *answer));
}

}  // namespace velk_terminal::velk_chat::account_link::by_number
