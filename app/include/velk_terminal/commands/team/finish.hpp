#pragma once
// Finishing a work sign-in: with a proof of a work address this computer
// links the address to the signed-in account, signs in to the account that
// already holds it (replacing the kept session), or begins a new account by
// a new device key and links the address to that. On success the address
// is kept as "team:work-email", the off-team and access-ended marks are
// cleared and the team's file is brought into force in the background.
// Answers are WorkLinked or a status word ("work:failed" and the like), or a
// plain text when the hosts, the session or the keychain could not be had.
// No token, code or session reaches a log line: unexpected answers are
// logged in their debug form, which gives secrets by length only.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "morva/client/transport.hpp"
#include "morva/v0/account.morva.hpp"
#include "morva/v0/work.morva.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/commands/team/team_file.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"

namespace velk_terminal::commands::team {

inline constexpr std::string_view taken_text = "work:taken";
inline constexpr std::string_view taken_off_text = "work:taken-off";
inline constexpr std::string_view use_provider_text = "work:use-provider";
inline constexpr std::string_view two_step_text = "work:two-step";
inline constexpr std::string_view wrong_code_text = "work:wrong-code";
inline constexpr std::string_view no_hosts_text = "no hosts to sign in with";
inline constexpr std::string_view no_challenge_text =
    "this server gives no key challenge: it predates signing in with a key";

// The provider's ID token as issued, and the nonce sent with the sign-in.
struct IdTokenProof {
    std::string id_token;  // a secret
    std::string nonce;
    bool microsoft = false;  // else Google
};
// Feishu's authorization code; the service exchanges it with its own secret.
struct FeishuProof {
    std::string code;           // a secret
    std::string code_verifier;  // a secret
    std::string redirect_uri;
};
// The six digits mailed to the address; the flow id is the client message id
// of every request this proof makes, so the same code sent again repeats the
// same request.
struct MailedProof {
    std::string email;
    std::string code;  // a secret
    std::string flow_id;
};

struct Proof {
    std::variant<IdTokenProof, FeishuProof, MailedProof> kind;

    // "google", "microsoft", "feishu" or "email".
    std::string_view provider() const;
    // A mailed code's flow id stands in for the client message id given.
    morva::proto::v0::LinkWorkAccount link(std::string client_msg_id) const;
    morva::proto::v0::SignInWithWork sign_in(morva::proto::v0::DeviceInfo device, std::string client_msg_id) const;
};

struct WorkLinked {
    std::string email;
    std::string domain;
    bool switched = false;  // signed in to the account that already held the address

    // {"email", "domain", "switched"} in that order.
    nlohmann::ordered_json to_json() const;
    friend bool operator==(const WorkLinked&, const WorkLinked&) = default;
};

// The status word for a refused LinkWorkAccount; "work:taken" for another
// account's address.
std::string why_not(const morva::client::Error& error);

// What a SignInWithWork's outcome leads to.
struct AfterWork {
    enum class Step { keep_session, begin_account, answer };
    Step step;
    std::string word;  // for answer: the status word
    friend bool operator==(const AfterWork&, const AfterWork&) = default;
};
// None: the sign-in was answered with SignedIn.
AfterWork after_work(const morva::client::Error* error);

// The named claim of an ID token's payload, read without checking the
// signature: a JSON string, trimmed, none when empty. A payload that is not
// unpadded URL-safe Base64 of a JSON object answers none.
std::optional<std::string> claim_as_is(std::string_view id_token, std::string_view claim);
// The "name" claim of an ID-token proof; none for the other kinds.
std::optional<std::string> person_name(const Proof& proof);
// The "email" claim in lower case.
std::optional<std::string> proved_email(std::string_view id_token);

// A network thread for one sign-in step; stopped and joined when it goes.
class Network {
public:
    Network() = default;
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
    ~Network();
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{boost::asio::make_work_guard(io_)};
    std::jthread thread_{[this] { io_.run(); }};
};

struct FinishServices {
    // The kept session, the hosts, this client's description and the live link.
    std::shared_ptr<velk_chat::Holder> holder;
    Team* team = nullptr;
    FetchTeamFile fetch;
    std::function<std::string()> machine_name;
    // Started after a sign-in saved a session: brings its live link up.
    std::function<void()> after_sign_in;
    base::TaskPool* tasks = nullptr;  // where the team file is brought into force
    morva::client::Timings timings{.handshake_timeout = std::chrono::seconds(10),
                                   .answer_timeout = std::chrono::seconds(15),
                                   .ping_every = std::chrono::seconds(25)};
};

// Links the proof's address to the live link's account; a Feishu answer's
// refresh token becomes the drive access in `store`.
std::expected<WorkLinked, std::string> link(const velk_terminal::velk_chat::account_link::live::Held& held, const Proof& proof,
                                            velk_terminal::velk_chat::account_link::session::SecretStore& store);

// Signs this computer in by the proof: to the account holding the address,
// else to a new account begun by a new device key and linked to it.
std::expected<WorkLinked, std::string> switch_to(const FinishServices& services, std::string_view email,
                                                 const Proof& proof);

// `email` as the sign-in commands normalised it.
std::expected<WorkLinked, std::string> finish_work_sign_in(const FinishServices& services, std::string_view email,
                                                           const Proof& proof);

}  // namespace velk_terminal::commands::team
