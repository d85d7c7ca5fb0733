#pragma once
// The stand-in's work e-mails: at most one per account and one account per
// address, proved by a code it "mails" (writes to its log beside the masked
// address). RequestWorkCode may come on any connection, LinkWorkAccount on a
// signed-in one, SignInWithWork on an anonymous one. A code stays good until
// a request it proves succeeds, so a link refused for another account's
// address can be followed by a sign-in with the same code. Answers are kept
// per request kind, account (empty: anonymous) and client_msg_id: the same
// request again gets its first answer, while a sign-in after a refused link
// with the same id is judged afresh. ID-token and Feishu proofs are checked at
// the provider stand-in the options name (work_proofs.hpp), refused without one;
// a Feishu link answers the grant's tokens.
// The addresses live in memory: a restarted stand-in forgets them. Not
// thread-safe, like the Service that owns it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "morva/standin/store.hpp"
#include "morva/standin/work_proofs.hpp"
#include "morva/v0/response.morva.hpp"
#include "morva/v0/work.morva.hpp"

namespace morva::standin {

struct WorkOptions {
    // Personal mailboxes: a code request is refused (INVALID, "company's own domain").
    std::vector<std::string> personal_domains{};
    // Companies proved at their identity provider: mailed codes are refused (FORBIDDEN, "own sign-in").
    std::vector<std::string> provider_domains{};
    // Where ID tokens and Feishu codes are checked.
    std::optional<ProviderOptions> provider{};
};

// "a•••@example.com": the first letter and the domain only.
std::string masked_email(std::string_view email);

// A random code of six decimal digits, for phones and work addresses alike.
std::string six_digits();

// The part after the last "@" when there is something before it and a dot
// inside it; empty otherwise.
std::string work_domain_of(std::string_view email);

class WorkSide {
public:
    // Signs the device in to the account: a new device and its session.
    using SignInAs =
        std::function<base::Result<proto::v0::Response>(const Account& account, const proto::v0::DeviceInfo& device)>;

    // Whether an address was taken off its team.
    using TakenOff = std::function<bool(const std::string& email)>;

    // With `fixed_code` every code is that text and none is logged. An address
    // taken off its team is refused at every link and sign-in (FORBIDDEN, "taken off").
    WorkSide(Store& store, WorkOptions options, TakenOff taken_off, std::optional<std::string> fixed_code,
             SignInAs sign_in_as);

    // CodeSent; the same address asked again within a minute keeps its code.
    proto::v0::Response request_code(const proto::v0::RequestWorkCode& ask);
    // WorkLinked, or CONFLICT for another account's address, INVALID for a
    // wrong code or an account with another address, FORBIDDEN as the options say.
    base::Result<proto::v0::Response> link(const std::string& account_id, const proto::v0::LinkWorkAccount& ask);
    // SignedIn to the account holding the address, or NOT_FOUND when none
    // does, FORBIDDEN when it keeps a two-step password, INVALID for a wrong code.
    base::Result<proto::v0::Response> sign_in(const proto::v0::SignInWithWork& ask);

    // The account's work address; empty when it has none.
    std::string address_of(const std::string& account_id) const;
    // Every linked address and its account, by address.
    const std::map<std::string, std::string>& holders() const { return holders_; }
    // The account's address is linked no more.
    void unlink(const std::string& account_id);

private:
    struct PendingCode {
        std::string code;
        std::int64_t sent_at_ms = 0;
    };
    struct Proved {
        std::string email;
        std::string domain;
        ProviderProved grant{};  // Feishu's tokens
    };
    using AnswerKey = std::tuple<std::string, std::string, std::string>;  // kind, account, client_msg_id

    // The mailed address proved by `code`, or the refusal; the code is not used up.
    std::variant<Proved, proto::v0::Response> judge(const ProviderProof& proof, std::string_view email);
    std::variant<Proved, proto::v0::Response> judge_at_provider(const ProviderProof& proof);
    // The address's proofs are spent.
    void used(const std::string& email);
    // `answer` under `key` unless the store failed; an empty client_msg_id keeps nothing.
    base::Result<proto::v0::Response> kept(const AnswerKey& key, base::Result<proto::v0::Response> answer);
    base::Result<proto::v0::Response> link_once(const std::string& account_id, const proto::v0::LinkWorkAccount& ask);
    base::Result<proto::v0::Response> sign_in_once(const proto::v0::SignInWithWork& ask);

    Store& store_;
    WorkOptions options_;
    TakenOff taken_off_;
    std::optional<std::string> fixed_code_;
    SignInAs sign_in_as_;
    std::map<std::string, PendingCode> codes_;      // by address
    std::map<std::string, std::string> holders_;    // address -> account id
    std::map<std::string, std::string> addresses_;  // account id -> address
    std::map<AnswerKey, proto::v0::Response> answered_;
    // Feishu's codes are good once at the provider; like a mailed code, one
    // proved here stays good until a request it proves succeeds. By code,
    // with its verifier and redirect.
    std::map<std::string, std::tuple<std::string, std::string, Proved>> feishu_proved_;
};

}  // namespace morva::standin
