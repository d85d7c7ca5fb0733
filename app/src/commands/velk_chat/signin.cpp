#include "velk_terminal/commands/velk_chat/signin.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "morva/proto/ids.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/velk_chat/account_link/by_number.hpp"
#include "velk_terminal/velk_chat/account_link/hosts.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace net = boost::asio;
namespace v0 = morva::proto::v0;
namespace by_number = velk_terminal::velk_chat::account_link::by_number;
using by_number::ByNumber;
using router::Answer;
using router::Args;
using session::Refused;
using Code = v0::Status::Code;

// The service repeats the two-step check while it is unavailable, this many times at most.
constexpr std::uint32_t password_tries = 5;

std::string new_message_id() { return base::uuid_text(morva::proto::ids::new_id()); }

Answer refusal(const Refused& refused) { return std::unexpected(refused.to_json().dump()); }

std::size_t ascii_digits(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return c >= '0' && c <= '9'; }));
}

std::string without_spaces(std::string_view text) {
    std::string kept;
    for (char c : text)
        if (!base::is_ascii_space(c)) kept += c;
    return kept;
}

// A kept session made from this machine's key, without a number yet.
std::optional<session::Session> key_session(session::SecretStore& store) {
    auto kept = session::load(store);
    if (!kept || !*kept || (*kept)->by_person) return std::nullopt;
    return std::move(**kept);
}

class SignIn {
public:
    explicit SignIn(SignInServices services) : services_(std::move(services)) {}
    ~SignIn() {
        {
            std::lock_guard lock(lock_);
            in_progress_.reset();  // its connection lives on the network thread
        }
        work_.reset();
        io_.stop();
    }

    Answer send(const Args& args) {
        router::ArgReader read(args);
        const auto phone = read.required<std::string>("phone");
        if (read.failed()) return read.error();
        std::expected<v0::CodeSent, Refused> sent;
        {
            std::lock_guard lock(lock_);
            sent = send_code(std::string(base::trim_ascii(phone)));
        }
        const std::string shown = settings::masked(phone);
        if (!sent) {
            base::log::warn(log_target, "[velk] sign-in: no code sent to {}: {} {}", shown, sent.error().kind,
                            sent.error().text);
            return refusal(sent.error());
        }
        base::log::info(log_target, "[velk] sign-in: a code was sent to {} (again in {} s)", shown,
                        sent->resend_after_s);
        return nlohmann::ordered_json{{"resend_after_s", sent->resend_after_s}, {"expires_in_s", sent->expires_in_s}};
    }

    Answer code(const Args& args) {
        router::ArgReader read(args);
        const auto typed = read.required<std::string>("code");
        if (read.failed()) return read.error();
        std::lock_guard lock(lock_);
        if (!in_progress_) return refusal(Refused::said("Ask for a code first."));
        std::shared_ptr<live::Held> link;
        if (key_session(store())) {
            auto held = services_.holder->held();
            if (!held) return refusal(Refused{.kind = "unreachable", .wait_ms = 0, .text = {}});
            link = std::move(*held);
        }
        const std::string code = without_spaces(typed);
        if (code.empty()) return refusal(Refused::said("Type the code the number was sent."));
        return settle(code_step(code, link));
    }

    Answer password(const Args& args) {
        router::ArgReader read(args);
        const auto password = read.required<std::string>("password");
        if (read.failed()) return read.error();
        std::lock_guard lock(lock_);
        if (!in_progress_) return refusal(Refused::said("Ask for a code first."));
        if (!in_progress_->continuation) return refusal(Refused::said("Type the code first."));
        v0::Request::Kind kind;
        kind.set_check_two_step(v0::CheckTwoStep{
            .continuation = *in_progress_->continuation, .password = password, .client_msg_id = new_message_id()});
        auto answer = in_progress_->flow.call(std::move(kind), password_tries);
        if (!answer) return refusal(session::refused(answer.error()));
        const auto* signed_in = answer->signed_in();
        if (!signed_in) return refusal(Refused::said(morva::client::unexpected("SignedIn", *answer).display()));
        auto kept = by_number::keep(*in_progress_, store(), *signed_in);
        if (!kept) return refusal(kept.error());
        return settle(std::move(*kept));
    }

private:
    session::SecretStore& store() { return services_.holder->services().store; }

    // Under the lock. The same number asks again on the kept connection; another starts afresh.
    std::expected<v0::CodeSent, Refused> send_code(const std::string& number) {
        if (in_progress_ && in_progress_->number == number) {
            auto sent = by_number::request_code(in_progress_->flow, number, in_progress_->install_id);
            if (!sent) return std::unexpected(session::refused(sent.error()));
            return std::move(*sent);
        }
        const Services& chat = services_.holder->services();
        auto hosts = chat.hosts();
        if (!hosts) return std::unexpected(Refused::said(std::move(hosts.error())));
        auto flow = morva::client::signin::PhoneSignIn::create(io_.get_executor(), std::move(*hosts), chat.client,
                                                               services_.timings, chat.trust);
        if (!flow) return std::unexpected(session::refused(flow.error()));
        auto db = services_.open_db();
        if (!db) return std::unexpected(Refused::said(db.error().message));
        auto install_id = session::install_id(*db);
        if (!install_id) return std::unexpected(Refused::said(std::move(install_id.error())));
        std::string name(base::trim_ascii(services_.machine_name()));
        if (ascii_digits(number) <= 5) return std::unexpected(Refused::said("Type the number with its country code."));
        auto sent = by_number::request_code(*flow, number, *install_id);
        if (!sent) return std::unexpected(session::refused(sent.error()));
        if (name.empty()) name = velk_terminal::velk_chat::account_link::hosts::fallback_machine_name;
        in_progress_.emplace(ByNumber{.flow = std::move(*flow),
                                      .number = number,
                                      .install_id = std::move(*install_id),
                                      .key = morva::client::device_key::DeviceKey::generate(),
                                      .device_name = std::move(name)});
        return std::move(*sent);
    }

    // Under the lock: links the number to the key's account when one is kept, else signs in with the code.
    by_number::Verified code_step(const std::string& code, const std::shared_ptr<live::Held>& link) {
        auto key = key_session(store());
        if (!key || !link || in_progress_->own_account) return by_number::verify(*in_progress_, store(), code);
        v0::Request::Kind find;
        find.set_find_account().by.set_phone(in_progress_->number);
        auto found = link->client->request(std::move(find));
        if (found && found->found() && found->found()->account_id != key->account_id) {
            in_progress_->own_account = true;
            return by_number::verify(*in_progress_, store(), code);
        }
        v0::Request::Kind link_phone;
        link_phone.set_link_phone(
            v0::LinkPhone{.phone = in_progress_->number, .code = code, .client_msg_id = new_message_id()});
        auto linked = link->client->request(std::move(link_phone));
        if (linked) {
            key->by_person = true;
            if (auto saved = session::save(store(), *key); !saved) return Refused::said(std::move(saved.error()));
            return std::move(*key);
        }
        const auto* status = linked.error().service_status();
        if (!status || status->code != Code::CODE_CONFLICT) return session::refused(linked.error());
        in_progress_->own_account = true;
        auto verified = by_number::verify(*in_progress_, store(), code);
        if (const auto* refused = std::get_if<Refused>(&verified);
            refused && refused->kind == "said" && refused->text.find("used already") != std::string::npos) {
            return Refused{.kind = "own_account", .wait_ms = 0, .text = {}};
        }
        return verified;
    }

    // Under the lock: a session ends the sign-in and brings the live link up.
    Answer settle(by_number::Verified verified) {
        if (const auto* refused = std::get_if<Refused>(&verified)) return refusal(*refused);
        if (std::holds_alternative<by_number::TwoStepNeeded>(verified)) return nullptr;
        const auto& signed_in = std::get<session::Session>(verified);
        in_progress_.reset();
        if (services_.after_sign_in) services_.after_sign_in();
        return session::Account::from(signed_in).to_json();
    }

    SignInServices services_;
    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> work_{net::make_work_guard(io_)};
    std::jthread network_{[this] { io_.run(); }};
    std::mutex lock_;
    std::optional<ByNumber> in_progress_;
};

}  // namespace

base::Result<void> register_signin_commands(router::Router& router, SignInServices services) {
    auto commands = std::make_shared<SignIn>(std::move(services));
    static constexpr std::pair<std::string_view, Answer (SignIn::*)(const Args&)> bindings[] = {
        {"velk_signin_send", &SignIn::send},
        {"velk_signin_code", &SignIn::code},
        {"velk_signin_password", &SignIn::password},
    };
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::velk_chat
