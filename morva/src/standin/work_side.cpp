/*
 * Ties work addresses to accounts and signs people in by them, on the strength of a mailed
 * six-digit code or an identity provider's proof. Linking and signing in follow one path: look for
 * an answer already given to the same message id, judge the proof, check the account, then use the
 * proof up. Judging yields either the proven address or a refusal ready to send. Addresses are
 * trimmed and lower-cased before they serve as keys, and the two maps between address and account
 * must change together.
 */
#include "morva/standin/work_side.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "morva/standin/chat_side.hpp"

namespace morva::standin {

namespace v0 = proto::v0;
using base::Result;
using Code = v0::Status::Code;

namespace {

constexpr const char* log_target = "morva::standin";
// A new code can be asked for after one minute although the old one lives for ten; the new one
// replaces it.
constexpr std::uint32_t resend_after_s = 60;
constexpr std::uint32_t code_lifetime_s = 600;

std::string normalised(std::string_view typed) { return base::ascii_lower(base::trim_ascii(typed)); }

bool listed(const std::vector<std::string>& domains, std::string_view domain) {
    return std::ranges::find(domains, domain) != domains.end();
}

// Both kinds of request carry the same proof fields under the same names, so one template serves
// linking and signing in.
template <class Ask>
ProviderProof proof_of(const Ask& ask) {
    return {.provider = ask.provider,
            .id_token = ask.id_token,
            .nonce = ask.nonce,
            .code = ask.code,
            .code_verifier = ask.code_verifier,
            .redirect_uri = ask.redirect_uri};
}

}  // namespace

std::string masked_email(std::string_view email) {
    const auto at = email.rfind('@');
    if (at == std::string_view::npos || at == 0) return "•••";
    return std::string(email.substr(0, 1)) + "•••" + std::string(email.substr(at));
}

std::string work_domain_of(std::string_view email) {
    const auto at = email.rfind('@');
    if (at == std::string_view::npos || at == 0) return {};
    const auto domain = email.substr(at + 1);
    const auto dot = domain.find('.');
    // An empty domain has no dot, so the first test ends the condition before back() would read
    // from an empty view.
    if (dot == std::string_view::npos || dot == 0 || domain.back() == '.') return {};
    return std::string(domain);
}

std::string six_digits() {
    std::array<std::uint8_t, 4> noise{};
    base::random_bytes(noise);
    // Four random bytes form one 32-bit number, and the remainder brings it down to 0 to 999999.
    const std::uint32_t value =
        (std::uint32_t{noise[0]} << 24 | std::uint32_t{noise[1]} << 16 | std::uint32_t{noise[2]} << 8 | noise[3]) %
        1'000'000;
    std::string code = std::to_string(value);
    // Small values are padded, 42 to "000042". The remainder has at most six digits, so the
    // subtraction cannot wrap below zero.
    return std::string(6 - code.size(), '0') + code;
}

WorkSide::WorkSide(Store& store, WorkOptions options, TakenOff taken_off, std::optional<std::string> fixed_code,
                   SignInAs sign_in_as)
    : store_(store),
      options_(std::move(options)),
      taken_off_(std::move(taken_off)),
      fixed_code_(std::move(fixed_code)),
      sign_in_as_(std::move(sign_in_as)) {}

v0::Response WorkSide::request_code(const v0::RequestWorkCode& ask) {
    const std::string email = normalised(ask.email);
    const std::string domain = work_domain_of(email);
    if (domain.empty()) return refusal(Code::CODE_INVALID, "that is not a work address");
    if (listed(options_.personal_domains, domain))
        return refusal(Code::CODE_INVALID, "use an address at your company's own domain");
    const auto now = base::unix_millis();
    v0::Response response;
    auto& sent = response.kind.set_code_sent();
    sent.expires_in_s = code_lifetime_s;
    sent.resend_after_s = resend_after_s;
    if (auto earlier = codes_.find(email); earlier != codes_.end()) {
        const auto waited_s = (now - earlier->second.sent_at_ms) / 1000;
        // Asking again too soon leaves the earlier code standing and returns the wait still left:
        // after 15 seconds, 60 - 15 = 45.
        if (waited_s < resend_after_s) {
            sent.resend_after_s = resend_after_s - static_cast<std::uint32_t>(waited_s);
            return response;
        }
    }
    PendingCode pending{.code = fixed_code_.value_or(six_digits()), .sent_at_ms = now};
    if (!fixed_code_) base::log::info(log_target, "Work code for {}: {}", masked_email(email), pending.code);
    // One code is kept per address, so storing this one makes the earlier one useless.
    codes_[email] = std::move(pending);
    return response;
}

std::variant<WorkSide::Proved, v0::Response> WorkSide::judge_at_provider(const ProviderProof& proof) {
    if (!options_.provider) return refusal(Code::CODE_INVALID, "this service checks mailed proofs only");
    // An OAuth code is good for one exchange, so a Feishu proof that held is remembered. Someone
    // whose sign-in finds no account can then link with the same code without a second exchange,
    // which the provider would refuse.
    if (proof.provider == "feishu")
        if (const auto earlier = feishu_proved_.find(std::string(proof.code)); earlier != feishu_proved_.end()) {
            const auto& [verifier, redirect, proved] = earlier->second;
            // The remembered proof answers only to the same verifier and redirect address that it
            // was first proven with; knowing the code alone is not enough.
            if (verifier == proof.code_verifier && redirect == proof.redirect_uri) return proved;
            return refusal(Code::CODE_INVALID, "the provider's proof does not hold");
        }
    auto proved = check_at_provider(*options_.provider, proof);
    if (!proved) {
        // The exact reason goes to the log, while the client gets one general refusal whatever
        // went wrong.
        base::log::info(log_target, "a {} proof was refused: {}", proof.provider, proved.error());
        return refusal(Code::CODE_INVALID, "the provider's proof does not hold");
    }
    const std::string email = normalised(proved->email);
    const std::string domain = work_domain_of(email);
    if (domain.empty()) return refusal(Code::CODE_INVALID, "that is not a work address");
    if (taken_off_(email)) return refusal(Code::CODE_FORBIDDEN, "this address was taken off its team");
    Proved judged{.email = email, .domain = domain, .grant = std::move(*proved)};
    if (proof.provider == "feishu")
        feishu_proved_[std::string(proof.code)] = {std::string(proof.code_verifier), std::string(proof.redirect_uri),
                                                   judged};
    return judged;
}

// Spends a proof once it has served: drops the mailed code and each remembered Feishu proof for
// the address. Callers run it only on success, so a refused attempt can be tried again with the
// same proof.
void WorkSide::used(const std::string& email) {
    codes_.erase(email);
    std::erase_if(feishu_proved_, [&](const auto& entry) { return std::get<2>(entry.second).email == email; });
}

std::variant<WorkSide::Proved, v0::Response> WorkSide::judge(const ProviderProof& proof, std::string_view typed) {
    if (proof.provider != "email") return judge_at_provider(proof);
    const std::string_view code = proof.code;
    const std::string email = normalised(typed);
    const std::string domain = work_domain_of(email);
    if (domain.empty()) return refusal(Code::CODE_INVALID, "that is not a work address");
    if (taken_off_(email)) return refusal(Code::CODE_FORBIDDEN, "this address was taken off its team");
    // Domains with their own provider cannot be proven by mailed code, even when the code is
    // right.
    if (listed(options_.provider_domains, domain))
        return refusal(Code::CODE_FORBIDDEN, "this company has its own sign-in");
    const auto pending = codes_.find(email);
    // A code holds up to and including 600,000 ms after it was sent. The lookup result is read
    // only once it is known to exist, here and in the comparison below.
    const bool fresh = pending != codes_.end() &&
                       base::unix_millis() - pending->second.sent_at_ms <= std::int64_t{code_lifetime_s} * 1000;
    if (!fresh || !base::constant_time_equal(pending->second.code, code))
        return refusal(Code::CODE_INVALID, "the code is not right");
    return Proved{.email = email, .domain = domain};
}

// Remembers the answer so that a repeated request gets it back without running again, which
// matters because the proof may be spent by then. Refusals are answers too and are repeated
// likewise; errors are not stored. A blank message id is never stored, so such requests run each
// time.
Result<v0::Response> WorkSide::kept(const AnswerKey& key, Result<v0::Response> answer) {
    if (answer && !std::get<2>(key).empty()) answered_[key] = *answer;
    return answer;
}

Result<v0::Response> WorkSide::link(const std::string& account_id, const v0::LinkWorkAccount& ask) {
    // The account is part of the key, so two accounts that pick the same message id do not get
    // each other's answers.
    const AnswerKey key{"link", account_id, ask.client_msg_id};
    if (auto first = answered_.find(key); first != answered_.end()) return first->second;
    return kept(key, link_once(account_id, ask));
}

Result<v0::Response> WorkSide::link_once(const std::string& account_id, const v0::LinkWorkAccount& ask) {
    auto judged = judge(proof_of(ask), ask.email);
    if (auto* refused = std::get_if<v0::Response>(&judged)) return std::move(*refused);
    const auto& proved = std::get<Proved>(judged);
    // Linking the same address to the same account again passes both checks and changes nothing in
    // the maps. Both checks come before the proof is spent, so a conflict leaves it usable.
    if (auto holder = holders_.find(proved.email); holder != holders_.end() && holder->second != account_id)
        return refusal(Code::CODE_CONFLICT, "that work address belongs to another account");
    if (auto own = addresses_.find(account_id); own != addresses_.end() && own->second != proved.email)
        return refusal(Code::CODE_INVALID, "this account has another work e-mail");
    used(proved.email);
    holders_[proved.email] = account_id;
    addresses_[account_id] = proved.email;
    base::log::info(log_target, "work address {} linked", masked_email(proved.email));
    v0::Response response;
    response.kind.set_work_linked(v0::WorkLinked{.email = proved.email,
                                                 .domain = proved.domain,
                                                 .access_token = proved.grant.access_token,
                                                 .refresh_token = proved.grant.refresh_token,
                                                 .expires_in_s = proved.grant.expires_in_s});
    return response;
}

Result<v0::Response> WorkSide::sign_in(const v0::SignInWithWork& ask) {
    const AnswerKey key{"sign_in", "", ask.client_msg_id};
    if (auto first = answered_.find(key); first != answered_.end()) return first->second;
    return kept(key, sign_in_once(ask));
}

Result<v0::Response> WorkSide::sign_in_once(const v0::SignInWithWork& ask) {
    // Checked before the proof is judged, so a malformed request does not cost a call to the
    // provider.
    if (!ask.device || ask.device->kind == v0::DeviceKind::DEVICE_KIND_DEVELOPMENT)
        return refusal(Code::CODE_INVALID, "the device kind is missing");
    auto judged = judge(proof_of(ask), ask.email);
    if (auto* refused = std::get_if<v0::Response>(&judged)) return std::move(*refused);
    const auto& proved = std::get<Proved>(judged);
    const auto holder = holders_.find(proved.email);
    if (holder == holders_.end()) return refusal(Code::CODE_NOT_FOUND, "no account has this work address");
    auto account = store_.account(holder->second);
    if (!account) return base::failed(account);
    // A deleted account may still hold the address, and gets the same answer as an address nobody
    // holds.
    if (!*account || (*account)->deleted) return refusal(Code::CODE_NOT_FOUND, "no account has this work address");
    // A work proof does not stand in for the two-step password, so these accounts are turned away
    // before a session is made.
    if (!(*account)->two_step.empty())
        return refusal(Code::CODE_FORBIDDEN, "that account keeps a two-step password: sign in with its number");
    auto signed_in = sign_in_as_(**account, *ask.device);
    // When signing in returns an error, the proof is left unspent for another try.
    if (signed_in) used(proved.email);
    return signed_in;
}

std::string WorkSide::address_of(const std::string& account_id) const {
    const auto own = addresses_.find(account_id);
    return own == addresses_.end() ? std::string() : own->second;
}

// Does nothing for an account without an address. The holder entry goes first because its key is
// read through the iterator that the second erase invalidates.
void WorkSide::unlink(const std::string& account_id) {
    const auto own = addresses_.find(account_id);
    if (own == addresses_.end()) return;
    holders_.erase(own->second);
    addresses_.erase(own);
}

}  // namespace morva::standin
