#include "velk_terminal/commands/team/finish.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/ascii.hpp"
#include "base/device_words.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/uuid.hpp"
#include "morva/client/answer.hpp"
#include "morva/client/connection.hpp"
#include "morva/client/device_key.hpp"
#include "morva/client/signin.hpp"
#include "morva/proto/ids.hpp"
#include "morva/proto/keysign.hpp"
#include "velk_terminal/commands/team/work_access.hpp"
#include "velk_terminal/velk_chat/account_link/hosts.hpp"

namespace velk_terminal::commands::team {
namespace {

namespace net = boost::asio;
namespace v0 = morva::proto::v0;
namespace session = velk_terminal::velk_chat::account_link::session;
using morva::client::Error;
using morva::client::device_key::DeviceKey;
using Code = v0::Status::Code;

constexpr std::uint8_t p256 = 1;
constexpr std::size_t challenge_size = 32;

bool says(const v0::Status& status, Code code, std::string_view phrase) {
    return status.code == code && status.message.find(phrase) != std::string::npos;
}

std::string domain_after_at(std::string_view email) {
    const auto at = email.rfind('@');
    return at == std::string_view::npos ? std::string() : std::string(email.substr(at + 1));
}

using KeySignedIn = std::expected<v0::SignedIn, std::string>;

struct KeySignIn {
    std::vector<std::string> hosts;
    v0::ClientInfo client;
    morva::client::Timings timings;
    morva::client::tls::Trust trust;
    v0::DeviceInfo device;
};

// Tries the hosts in order with one client message id for all; a refusal
// stops, a host that cannot be reached or answers nothing makes way for the
// next. One coroutine that sends its own outcome: GCC 12 warns wrongly of
// a mismatched delete when a coroutine is inlined into another.
net::awaitable<void> sign_in_by_key(net::any_io_executor executor, KeySignIn ask, const DeviceKey& key,
                                    base::OneshotSender<KeySignedIn> reply) {
    KeySignedIn outcome = std::unexpected(std::string(no_hosts_text));
    const std::string client_msg_id = base::uuid_v4();
    for (const auto& host : ask.hosts) {
        v0::Hello hello;
        hello.proto_version = 0;
        hello.client = ask.client;
        hello.auth.set_anonymous();
        auto opened =
            co_await morva::client::connection::connect(executor, host, std::move(hello), ask.timings, ask.trust);
        if (!opened) {
            outcome = std::unexpected(opened.error().display());
            continue;
        }
        const auto& challenge = opened->welcome.key_challenge;
        if (challenge.size() != challenge_size) {
            outcome = std::unexpected(std::string(no_challenge_text));
            break;
        }
        const auto signature = key.sign(morva::proto::keysign::key_sign_in_bytes(challenge, p256, key.public_key()));
        v0::Request::Kind kind;
        kind.set_sign_in_with_key(v0::SignInWithKey{
            .device = ask.device, .signature = {signature.begin(), signature.end()}, .client_msg_id = client_msg_id});
        auto answer = co_await opened->connection->request(std::move(kind));
        if (answer && answer->signed_in())
            outcome = *answer->signed_in();
        else if (answer)
            outcome = std::unexpected(morva::client::unexpected("SignedIn", *answer).display());
        else
            outcome = std::unexpected(answer.error().display());
        if (answer || answer.error().service_status()) break;
    }
    (void)std::move(reply).send(std::move(outcome));
}

KeySignedIn run_key_sign_in(Network& network, KeySignIn ask, const DeviceKey& key) {
    auto [sender, receiver] = base::oneshot<KeySignedIn>();
    net::co_spawn(network.executor(), sign_in_by_key(network.executor(), std::move(ask), key, std::move(sender)),
                  net::detached);
    auto outcome = receiver.wait();
    if (!outcome) return std::unexpected(std::string("the sign-in ended before it was answered"));
    return std::move(*outcome);
}

// The session of `signed_in`, kept in the chat's store.
std::expected<session::Session, std::string> keep_session(session::SecretStore& store, const DeviceKey& key,
                                                          const v0::SignedIn& signed_in, bool by_person) {
    auto made = session::kept(key, signed_in);
    if (!made) return std::unexpected(std::move(made.error()));
    made->by_person = by_person;
    if (auto saved = session::save(store, *made); !saved) return std::unexpected(std::move(saved.error()));
    return std::move(*made);
}

void name_new_account(const velk_terminal::velk_chat::account_link::live::Held& held, const std::string& name) {
    v0::Request::Kind kind;
    kind.set_set_profile(
        v0::SetProfile{.display_name = name, .client_msg_id = base::uuid_text(morva::proto::ids::new_id())});
    auto answer = held.client->request(std::move(kind));
    if (!answer)
        base::log::info(log_target, "[team] the new account's name was not set: {}", answer.error().display());
    else if (!answer->ok())
        base::log::info(log_target, "[team] the new account's name was not set: {}",
                        morva::client::unexpected("Ok", *answer).display());
}

// A new account by the device key, its session kept, the proof linked to it.
std::expected<WorkLinked, std::string> begin_account(const FinishServices& services, Network& network,
                                                     const std::vector<std::string>& hosts, const DeviceKey& key,
                                                     const v0::DeviceInfo& device, const Proof& proof) {
    const auto& chat = services.holder->services();
    auto signed_in = run_key_sign_in(
        network,
        {.hosts = hosts, .client = chat.client, .timings = services.timings, .trust = chat.trust, .device = device},
        key);
    if (!signed_in) {
        base::log::info(log_target, "[team] {}'s key began no account: {}", base::device_words::this_device,
                        signed_in.error());
        return std::unexpected(std::string(failed_text));
    }
    if (auto kept = keep_session(chat.store, key, *signed_in, false); !kept) return std::unexpected(kept.error());
    auto held = services.holder->held();
    if (!held) return std::unexpected(std::string(failed_text));
    auto linked = link(**held, proof, chat.store);
    if (!linked) return linked;
    if (auto name = person_name(proof)) name_new_account(**held, *name);
    if (services.after_sign_in) services.after_sign_in();
    return linked;
}

}  // namespace

Network::~Network() {
    work_.reset();
    io_.stop();
}

std::string_view Proof::provider() const {
    if (const auto* token = std::get_if<IdTokenProof>(&kind)) return token->microsoft ? "microsoft" : "google";
    return std::holds_alternative<FeishuProof>(kind) ? "feishu" : "email";
}

v0::LinkWorkAccount Proof::link(std::string client_msg_id) const {
    v0::LinkWorkAccount request{.provider = std::string(provider()), .client_msg_id = std::move(client_msg_id)};
    if (const auto* token = std::get_if<IdTokenProof>(&kind)) {
        request.id_token = token->id_token;
        request.nonce = token->nonce;
    } else if (const auto* feishu = std::get_if<FeishuProof>(&kind)) {
        request.code = feishu->code;
        request.code_verifier = feishu->code_verifier;
        request.redirect_uri = feishu->redirect_uri;
    } else {
        const auto& mailed = std::get<MailedProof>(kind);
        request.client_msg_id = mailed.flow_id;
        request.code = mailed.code;
        request.email = mailed.email;
    }
    return request;
}

v0::SignInWithWork Proof::sign_in(v0::DeviceInfo device, std::string client_msg_id) const {
    auto fields = link(std::move(client_msg_id));
    return v0::SignInWithWork{.provider = std::move(fields.provider),
                              .id_token = std::move(fields.id_token),
                              .nonce = std::move(fields.nonce),
                              .device = std::move(device),
                              .client_msg_id = std::move(fields.client_msg_id),
                              .code = std::move(fields.code),
                              .code_verifier = std::move(fields.code_verifier),
                              .redirect_uri = std::move(fields.redirect_uri),
                              .email = std::move(fields.email)};
}

nlohmann::ordered_json WorkLinked::to_json() const {
    return {{"email", email}, {"domain", domain}, {"switched", switched}};
}

std::string why_not(const Error& error) {
    const auto* status = error.service_status();
    if (!status) return std::string(failed_text);
    if (says(*status, Code::CODE_FORBIDDEN, "taken off")) return std::string(taken_off_text);
    if (status->code == Code::CODE_CONFLICT) return std::string(taken_text);
    if (says(*status, Code::CODE_INVALID, "code")) return std::string(wrong_code_text);
    return std::string(failed_text);
}

AfterWork after_work(const Error* error) {
    using Step = AfterWork::Step;
    if (!error) return {Step::keep_session, {}};
    const auto* status = error->service_status();
    const auto answer = [](std::string_view word) { return AfterWork{Step::answer, std::string(word)}; };
    if (!status) return answer(failed_text);
    if (status->code == Code::CODE_NOT_FOUND) return {Step::begin_account, {}};
    if (says(*status, Code::CODE_FORBIDDEN, "taken off")) return answer(taken_off_text);
    if (says(*status, Code::CODE_FORBIDDEN, "own sign-in")) return answer(use_provider_text);
    if (status->code == Code::CODE_FORBIDDEN) return answer(two_step_text);
    if (says(*status, Code::CODE_INVALID, "code")) return answer(wrong_code_text);
    return answer(failed_text);
}

std::optional<std::string> claim_as_is(std::string_view id_token, std::string_view claim) {
    const auto first_dot = id_token.find('.');
    if (first_dot == std::string_view::npos) return std::nullopt;
    auto payload = id_token.substr(first_dot + 1);
    payload = payload.substr(0, payload.find('.'));
    const auto bytes = base::from_base64(payload, base::Base64Alphabet::url_safe, base::Base64Padding::unpadded);
    if (!bytes) return std::nullopt;
    const auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto member = parsed.find(claim);
    if (member == parsed.end() || !member->is_string()) return std::nullopt;
    std::string value(base::trim_ascii(member->get_ref<const std::string&>()));
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> person_name(const Proof& proof) {
    const auto* token = std::get_if<IdTokenProof>(&proof.kind);
    return token ? claim_as_is(token->id_token, "name") : std::nullopt;
}

std::optional<std::string> proved_email(std::string_view id_token) {
    auto email = claim_as_is(id_token, "email");
    if (!email) return std::nullopt;
    return base::ascii_lower(*email);
}

std::expected<WorkLinked, std::string> link(const velk_terminal::velk_chat::account_link::live::Held& held, const Proof& proof,
                                            session::SecretStore& store) {
    v0::Request::Kind kind;
    kind.set_link_work_account(proof.link(base::uuid_v4()));
    auto answer = held.client->request(std::move(kind));
    if (!answer) {
        base::log::info(log_target, "[team] LinkWorkAccount refused: {}", answer.error().display());
        return std::unexpected(why_not(answer.error()));
    }
    const auto* linked = answer->work_linked();
    if (!linked) {
        // The debug form gives secret fields by their length only.
        base::log::warn(log_target, "[team] LinkWorkAccount answered {}", v0::debug_string(*answer));
        return std::unexpected(std::string(failed_text));
    }
    if (std::holds_alternative<FeishuProof>(proof.kind) && !linked->refresh_token.empty())
        keep_access_as(store, "feishu", linked->email, linked->refresh_token);
    return WorkLinked{.email = linked->email, .domain = linked->domain, .switched = false};
}

std::expected<WorkLinked, std::string> switch_to(const FinishServices& services, std::string_view email,
                                                 const Proof& proof) {
    const auto& chat = services.holder->services();
    const auto key = DeviceKey::generate();
    std::string name(base::trim_ascii(services.machine_name ? services.machine_name() : std::string()));
    if (name.empty()) name = velk_terminal::velk_chat::account_link::hosts::fallback_machine_name;
    const auto device =
        key.device(v0::DeviceKind::DEVICE_KIND_DESKTOP, std::move(name), std::string(morva::client::client_platform));
    auto hosts = chat.hosts();
    if (!hosts) return std::unexpected(std::move(hosts.error()));

    Network network;
    morva::client::Result<v0::SignedIn> outcome = std::unexpected(Error::closed());
    {
        auto flow = morva::client::signin::PhoneSignIn::create(network.executor(), *hosts, chat.client,
                                                               services.timings, chat.trust);
        if (!flow) {
            outcome = std::unexpected(std::move(flow.error()));
        } else {
            v0::Request::Kind kind;
            kind.set_sign_in_with_work(proof.sign_in(device, base::uuid_v4()));
            auto answer = flow->call(std::move(kind), 1);
            if (!answer)
                outcome = std::unexpected(std::move(answer.error()));
            else if (const auto* signed_in = answer->signed_in())
                outcome = *signed_in;
            else
                outcome = std::unexpected(morva::client::unexpected("SignedIn", *answer));
        }
    }
    const auto next = after_work(outcome ? nullptr : &outcome.error());
    switch (next.step) {
        case AfterWork::Step::answer:
            base::log::info(log_target, "[team] SignInWithWork refused: {}", outcome.error().display());
            return std::unexpected(next.word);
        case AfterWork::Step::begin_account: return begin_account(services, network, *hosts, key, device, proof);
        case AfterWork::Step::keep_session: break;
    }
    if (auto kept = keep_session(chat.store, key, *outcome, true); !kept) return std::unexpected(kept.error());
    if (services.after_sign_in) services.after_sign_in();
    std::string answered(email);
    if (const auto* token = std::get_if<IdTokenProof>(&proof.kind))
        answered = proved_email(token->id_token).value_or(answered);
    return WorkLinked{.email = answered, .domain = domain_after_at(answered), .switched = true};
}

std::expected<WorkLinked, std::string> finish_work_sign_in(const FinishServices& services, std::string_view email,
                                                           const Proof& proof) {
    auto result = [&]() -> std::expected<WorkLinked, std::string> {
        auto held = services.holder->held();
        if (!held) return switch_to(services, email, proof);
        auto linked = link(**held, proof, services.holder->services().store);
        if (!linked && linked.error() == taken_text) return switch_to(services, email, proof);
        return linked;
    }();
    if (!result) return result;
    services.team->set_off_team(false);
    set_access_ended(*services.team, false);
    services.team->keep(work_email_key, std::string(email));
    services.tasks->spawn([team = services.team, fetch = services.fetch, email = std::string(email)] {
        bring_team_file_into_force(*team, fetch, email);
    });
    return result;
}

}  // namespace velk_terminal::commands::team
