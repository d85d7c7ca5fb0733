/*
 * Answers the protocol's requests, from the Hello that signs a peer in to the updates that its
 * changes cause. handle sends a signed-in peer's ask to the model and passes other requests to
 * answer_now, which parts peers without an account from signed-in ones. A signed-in request runs
 * in one store transaction that also keeps its answer under its client_msg_id. Changes reach
 * devices through publish, which stores an update and then pushes it. A refusal is an ordinary
 * response, while a failed Result means that the work itself broke. Pending codes, sign-ins and
 * asks are in memory without a lock, so calls have to come from one thread.
 */
#include "morva/standin/service.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "morva/proto/ids.hpp"
#include "morva/proto/keysign.hpp"
#include "morva/proto/wire.hpp"
#include "morva/standin/body_rules.hpp"
#include "morva/standin/work_proofs.hpp"

namespace morva::standin {

namespace v0 = proto::v0;
using base::Result;
using Code = v0::Status::Code;
using Case = v0::Request::Kind::Case;

namespace {

// A new code can be had after 60 s, while the earlier one stays good for 600 s unless a newer one
// replaces it.
constexpr std::uint32_t resend_after_s = 60;
constexpr std::uint32_t code_lifetime_s = 600;
// Page sizes for get_updates: 0 asked gives 100, and 5,000 asked gives 1,000.
constexpr std::uint32_t default_page = 100;
constexpr std::uint32_t largest_page = 1'000;
constexpr std::uint32_t default_history_page = 50;
constexpr std::uint32_t largest_history_page = 200;
// How long an asker is told to wait once no model answers here.
constexpr std::uint32_t no_model_wait_ms = 60'000;

// A history page as asked: none asked is the default page, too many the largest.
std::uint32_t history_page(std::uint32_t asked) {
    // 0 gives 50, 20 stays 20 and 500 becomes 200. Chat history and ask history both go through
    // here.
    return asked == 0 ? default_history_page : std::min(asked, largest_history_page);
}
constexpr const char* log_target = "morva::standin";

v0::Status status(Code code, std::string message) { return v0::Status{.code = code, .message = std::move(message)}; }

// "+" and the digits as typed; empty when that cannot be a number.
std::string normalised(const std::string& typed) {
    std::string digits;
    // The cast matters: isdigit is undefined for a negative char, which a byte of non-ASCII text
    // can be.
    for (char c : typed)
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    // "(12) 345-67" has seven digits and becomes "+1234567"; one digit fewer gives the empty
    // string. No country code is added, so the same number typed with and without one gives two
    // different results.
    if (digits.size() < 7 || digits.size() > 15) return {};
    return "+" + digits;
}

// The request's client_msg_id where it changes something and carries one.
const std::string* client_msg_id_of(const v0::Request& request) {
    // This list decides which requests are carried out once per id: a kind that is not here runs
    // again each time it comes, so a new request that changes something belongs here if it has an
    // id. start_upload has an id too but is not listed, so a repeat of it goes through to the
    // storage. The pointer leads into the request and is good only as long as that is.
    const auto& kind = request.kind;
    switch (kind.which()) {
        case Case::send_message: return &kind.send_message()->client_msg_id;
        case Case::open_direct_chat: return &kind.open_direct_chat()->client_msg_id;
        case Case::mark_read: return &kind.mark_read()->client_msg_id;
        case Case::revoke_device: return &kind.revoke_device()->client_msg_id;
        case Case::link_phone: return &kind.link_phone()->client_msg_id;
        case Case::set_two_step: return &kind.set_two_step()->client_msg_id;
        case Case::delete_account: return &kind.delete_account()->client_msg_id;
        case Case::add_contact: return &kind.add_contact()->client_msg_id;
        case Case::remove_contact: return &kind.remove_contact()->client_msg_id;
        case Case::create_group: return &kind.create_group()->client_msg_id;
        case Case::edit_message: return &kind.edit_message()->client_msg_id;
        case Case::set_profile: return &kind.set_profile()->client_msg_id;
        case Case::report_team_receipt: return &kind.report_team_receipt()->client_msg_id;
        case Case::report_team_map: return &kind.report_team_map()->client_msg_id;
        case Case::add_members: return &kind.add_members()->client_msg_id;
        case Case::remove_member: return &kind.remove_member()->client_msg_id;
        case Case::set_role: return &kind.set_role()->client_msg_id;
        case Case::set_title: return &kind.set_title()->client_msg_id;
        case Case::leave_chat: return &kind.leave_chat()->client_msg_id;
        case Case::add_bot: return &kind.add_bot()->client_msg_id;
        case Case::pause_bot: return &kind.pause_bot()->client_msg_id;
        case Case::revoke_bot: return &kind.revoke_bot()->client_msg_id;
        case Case::set_handle: return &kind.set_handle()->client_msg_id;
        case Case::remove_from_team: return &kind.remove_from_team()->client_msg_id;
        case Case::let_back_on_team: return &kind.let_back_on_team()->client_msg_id;
        case Case::set_chat_state: return &kind.set_chat_state()->client_msg_id;
        case Case::react_message: return &kind.react_message()->client_msg_id;
        case Case::delete_message: return &kind.delete_message()->client_msg_id;
        case Case::decide_approval: return &kind.decide_approval()->client_msg_id;
        default: return nullptr;
    }
}

// The upload a picture or file body points at, and the size and digest it says.
struct Named {
    std::string media_id;
    std::uint64_t bytes = 0;
    std::vector<std::uint8_t> sha256;
};
// Other kinds of body give nothing, which the callers take differently: send_message skips its
// upload checks, while get_media refuses.
std::optional<Named> upload_named(const v0::Body& body) {
    if (const auto* media = body.kind.media()) return Named{media->media_id, media->bytes, media->sha256};
    if (const auto* file = body.kind.file()) return Named{file->media_id, file->bytes, file->sha256};
    return std::nullopt;
}

}  // namespace

// Keeps the first three characters and the last two, so "+1234567" becomes "+12***67". With five
// or fewer those parts would meet or overlap and show the whole number, so such a text is starred
// throughout.
std::string masked_phone(const std::string& phone) {
    if (phone.size() <= 5) return std::string(phone.size(), '*');
    return phone.substr(0, 3) + std::string(phone.size() - 5, '*') + phone.substr(phone.size() - 2);
}

// The callbacks given to the sides capture `this`, so the service has to stay at one address for
// its whole life. The one for work_side_ reads team_side_, which itself is built from work_side_,
// so it must not be called while the service is being constructed. What asks_ has to report is
// posted through the outlet and so comes back on the thread that runs the service.
Service::Service(Store store, ServiceOptions options, Outlet& outlet, Storage& storage)
    : store_(std::move(store)),
      options_(std::move(options)),
      outlet_(outlet),
      storage_(storage),
      chat_side_(store_, [this](const std::string& account_id,
                                v0::Update update) { return publish(account_id, std::move(update)); }),
      people_side_(store_, [this](const std::string& account_id,
                                  v0::Update update) { return publish(account_id, std::move(update)); }),
      message_side_(store_, [this](const std::string& account_id,
                                   v0::Update update) { return publish(account_id, std::move(update)); }),
      work_side_(
          store_, options_.work,
          [this](const std::string& email) { return options_.off_team || team_side_.taken_off(email); },
          options_.fixed_code,
          [this](const Account& account, const v0::DeviceInfo& device) { return sign_in(account, device, false); }),
      team_side_(store_, work_side_, {.every_account_admin = options_.team_admin, .admins = options_.team_admins}),
      activity_(store_.connection()),
      board_side_(store_),
      asks_(options_.model_server, [&outlet](std::function<void()> work) { outlet.post(std::move(work)); }) {}

// Fills in the peer only where the sign-in succeeds. A peer left without an account_id, as after
// an anonymous Hello, is held to the requests in anonymous().
std::variant<v0::Welcome, v0::Status> Service::greet(const v0::Hello& hello, Peer& peer) {
    using Auth = v0::Hello::Auth::Case;
    if (hello.proto_version != 0) return status(Code::CODE_VERSION_UNSUPPORTED, "this service speaks version 0 only");
    v0::Welcome welcome{.gateway_id = "standin", .server_time_ms = base::unix_millis()};
    switch (hello.auth.which()) {
        case Auth::anonymous:
            // Fresh random bytes for this connection. sign_in_with_key takes them back out of the
            // peer and wants a signature made over them, so a signature made for another
            // connection does not hold here.
            peer.key_challenge.resize(32);
            base::random_bytes(peer.key_challenge);
            welcome.key_challenge = peer.key_challenge;
            return welcome;
        case Auth::session: {
            // Two things can be missing: a failed result means that the store could not be read,
            // and an empty one that there is no such session. Many lookups below are tested in the
            // same two steps, and the order matters, because looking inside a failed result is not
            // allowed.
            auto session = store_.session(hello.auth.session()->token);
            if (!session) return status(Code::CODE_UNAVAILABLE, "the service cannot read its store");
            if (!*session) return status(Code::CODE_UNAUTHENTICATED, "the session has ended");
            // Read before the peer is filled in, so that a store that fails here leaves the peer
            // signed out.
            auto pts = store_.pts((*session)->account_id);
            if (!pts) return status(Code::CODE_UNAVAILABLE, "the service cannot read its store");
            peer.account_id = (*session)->account_id;
            peer.device_id = (*session)->device_id;
            // A sighting that cannot be kept is logged and the sign-in goes on.
            if (auto seen = people_side_.seen(peer.device_id, base::unix_millis()); !seen)
                base::log::warn(log_target, "a sighting was not kept: {}", seen.error().message);
            welcome.principal_id = peer.account_id;
            welcome.device_id = peer.device_id;
            welcome.pts = *pts;
            return welcome;
        }
        case Auth::dev: return status(Code::CODE_UNAUTHENTICATED, "development sign-in is not offered here");
        case Auth::bot: return greet_bot(hello.auth.bot()->token, peer);
        case Auth::none: break;
    }
    return status(Code::CODE_UNAUTHENTICATED, "the hello names no way of signing in");
}

// The reply is called before this returns, except for an ask, whose reply is kept in answering_
// until a model is chosen or the ask is stopped.
void Service::handle(Peer& peer, const v0::Request& request, Reply reply) {
    // An ask's answer waits on the model server, which this thread never waits for.
    if (!peer.account_id.empty() && request.kind.ask()) return ask(peer, *request.kind.ask(), std::move(reply));
    reply(answer_now(peer, request));
}

std::variant<v0::Welcome, v0::Status> Service::greet_bot(const std::string& token, Peer& peer) {
    auto bot = people_side_.bot_by_token(token);
    if (!bot) return status(Code::CODE_UNAVAILABLE, "the service cannot read its store");
    if (!*bot) return status(Code::CODE_UNAUTHENTICATED, "this bot token is not known");
    if ((*bot)->paused) return status(Code::CODE_FORBIDDEN, "this bot's owner paused it");
    // Written before the peer is filled in, so a bot that could not be marked online is not signed
    // in either. parted takes the mark away again.
    if (auto online = people_side_.bot_online((*bot)->bot_id, true); !online)
        return status(Code::CODE_UNAVAILABLE, "the service cannot write its store");
    // A bot has one id for both account and device. That is what lets revoke_bot and pause_bot end
    // its connection by calling end_device with the bot's id.
    peer.account_id = peer.device_id = (*bot)->bot_id;
    peer.bot = true;
    return v0::Welcome{.principal_id = peer.account_id,
                       .device_id = peer.device_id,
                       .gateway_id = "standin",
                       .server_time_ms = base::unix_millis()};
}

// People have no online mark, so there is nothing to undo for them. A failure is just logged,
// since the connection that could have been told is gone.
void Service::parted(const Peer& peer) {
    if (!peer.bot) return;
    if (auto offline = people_side_.bot_online(peer.account_id, false); !offline)
        base::log::warn(log_target, "a bot's going was not kept: {}", offline.error().message);
}

// Adds to an answer of chat_side_ what people_side_ knows: the rest of a group, or the handle of
// each contact. A refusal holds neither and passes through unchanged. One handle that cannot be
// read fails the whole list rather than leaving a gap in it.
Result<v0::Response> Service::completed(Result<v0::Response> answer) {
    if (!answer) return answer;
    if (auto* group = answer->kind.group())
        if (auto done = people_side_.complete(*group); !done) return base::failed(done);
    if (auto* contacts = answer->kind.contacts())
        for (auto& contact : contacts->contacts) {
            auto handle = people_side_.handle_of(contact.account_id);
            if (!handle) return base::failed(handle);
            contact.handle = std::move(*handle);
        }
    return answer;
}

// The place where a failed result ends: its message goes to the log, and the client is told in
// general words to take it as unavailable. Refusals come through as they are.
v0::Response Service::answer_now(Peer& peer, const v0::Request& request) {
    auto answer = peer.account_id.empty() ? anonymous(peer, request) : signed_in(peer, request);
    if (answer) return std::move(*answer);
    base::log::warn(log_target, "a request failed: {}", answer.error().message);
    return refusal(Code::CODE_UNAVAILABLE, "the service could not do that just now");
}

// Signing in here does not change the peer's account. The client gets a session token and has to
// open a connection whose Hello carries it; until then this one goes on being answered here.
// sign_in_with_key alone is given the peer, because it uses up the key challenge.
Result<v0::Response> Service::anonymous(Peer& peer, const v0::Request& request) {
    const auto& kind = request.kind;
    switch (kind.which()) {
        case Case::request_code: return request_code(*kind.request_code());
        case Case::verify_code: return verify_code(*kind.verify_code());
        case Case::check_two_step: return check_two_step(*kind.check_two_step());
        case Case::sign_in_with_key: return sign_in_with_key(peer, *kind.sign_in_with_key());
        case Case::request_work_code: return work_side_.request_code(*kind.request_work_code());
        case Case::sign_in_with_work: return work_side_.sign_in(*kind.sign_in_with_work());
        default: return refusal(Code::CODE_UNAUTHENTICATED, "sign in first");
    }
}

Result<v0::Response> Service::signed_in(const Peer& peer, const v0::Request& request) {
    // The change and the record of its answer commit together: a service killed
    // between them would store a send twice when it is sent again.
    return store_.in_transaction([&] { return answer_once(peer, request); });
}

// A request whose id was answered before gets the first answer again and nothing is done twice. If
// the answer to a send is lost and the client sends it again with the same id, it gets the same
// message_id and seq, and the members get no second message.
Result<v0::Response> Service::answer_once(const Peer& peer, const v0::Request& request) {
    const std::string* client_msg_id = client_msg_id_of(request);
    if (client_msg_id && !client_msg_id->empty()) {
        // Looked up by account and id, not by kind of request, so a client needs a fresh id for
        // each new change, whichever of its devices makes it.
        auto first = store_.answered(peer.account_id, *client_msg_id);
        if (!first) return base::failed(first);
        if (*first) return std::move(**first);
    }
    const auto& kind = request.kind;
    // Stands for the kinds that the switch does not name. The cases either replace it and break,
    // which goes on to the remembering below, or return a failure, which is not remembered.
    Result<v0::Response> answer = refusal(Code::CODE_INVALID, "this service does not offer that request");
    switch (kind.which()) {
        case Case::list_chats:
            answer = message_side_.stated(peer.account_id, chat_side_.list_chats(peer.account_id, *kind.list_chats()));
            break;
        case Case::set_chat_state:
            answer = message_side_.set_chat_state(peer.account_id, *kind.set_chat_state());
            break;
        case Case::react_message: answer = message_side_.react(peer.account_id, *kind.react_message()); break;
        case Case::delete_message: answer = message_side_.remove(peer.account_id, *kind.delete_message()); break;
        case Case::decide_approval: answer = message_side_.decide(peer.account_id, *kind.decide_approval()); break;
        case Case::list_contacts:
            answer = completed(chat_side_.list_contacts(peer.account_id, *kind.list_contacts()));
            break;
        case Case::add_contact: answer = chat_side_.add_contact(peer.account_id, *kind.add_contact()); break;
        case Case::remove_contact: answer = chat_side_.remove_contact(peer.account_id, *kind.remove_contact()); break;
        case Case::create_group:
            answer = people_side_.create_group(peer.account_id, *kind.create_group(), chat_side_);
            break;
        case Case::get_group: answer = completed(chat_side_.get_group(peer.account_id, *kind.get_group())); break;
        case Case::list_bots: answer = people_side_.list_bots(peer.account_id); break;
        case Case::create_bot: answer = people_side_.create_bot(peer.account_id, *kind.create_bot()); break;
        case Case::revoke_bot:
            answer = people_side_.revoke_bot(peer.account_id, *kind.revoke_bot());
            // A refusal is also a successful result, so kind.ok() is tested too; otherwise a
            // refused revocation would end the bot's connection.
            if (answer && answer->kind.ok()) outlet_.end_device(kind.revoke_bot()->bot_id);
            break;
        case Case::pause_bot:
            answer = people_side_.pause_bot(peer.account_id, *kind.pause_bot());
            // Letting a paused bot go on ends nothing; only pausing does.
            if (answer && answer->kind.ok() && kind.pause_bot()->paused) outlet_.end_device(kind.pause_bot()->bot_id);
            break;
        case Case::reset_bot_token:
            answer = people_side_.reset_bot_token(peer.account_id, *kind.reset_bot_token());
            break;
        case Case::add_bot: answer = people_side_.add_bot(peer.account_id, *kind.add_bot()); break;
        case Case::add_members: answer = people_side_.add_members(peer.account_id, *kind.add_members()); break;
        case Case::remove_member: answer = people_side_.remove_member(peer.account_id, *kind.remove_member()); break;
        case Case::set_role: answer = people_side_.change_role(peer.account_id, *kind.set_role()); break;
        case Case::set_title: answer = people_side_.set_title(peer.account_id, *kind.set_title()); break;
        case Case::leave_chat: answer = people_side_.leave_chat(peer.account_id, *kind.leave_chat()); break;
        case Case::set_handle: answer = people_side_.set_handle(peer.account_id, *kind.set_handle()); break;
        case Case::set_device_summary:
            answer = people_side_.set_device_summary(peer.device_id, *kind.set_device_summary());
            break;
        case Case::open_devices_chat: answer = chat_side_.open_devices_chat(peer.account_id); break;
        case Case::edit_message: answer = chat_side_.edit_message(peer.account_id, *kind.edit_message()); break;
        case Case::get_board: answer = board_side_.get_board(peer.account_id, *kind.get_board()); break;
        case Case::search_messages:
            answer = board_side_.search_messages(peer.account_id, *kind.search_messages());
            break;
        case Case::open_direct_chat: answer = open_direct_chat(peer, *kind.open_direct_chat()); break;
        case Case::send_message: answer = send_message(peer, *kind.send_message()); break;
        case Case::get_history: answer = get_history(peer, *kind.get_history()); break;
        case Case::mark_read: answer = mark_read(peer, *kind.mark_read()); break;
        case Case::set_typing: answer = set_typing(peer, *kind.set_typing()); break;
        case Case::get_profiles: answer = get_profiles(*kind.get_profiles()); break;
        case Case::set_profile: answer = set_profile(peer, *kind.set_profile()); break;
        case Case::find_account: answer = find_account(*kind.find_account()); break;
        case Case::revoke_device: answer = revoke_device(peer, *kind.revoke_device()); break;
        case Case::get_updates: answer = get_updates(peer, *kind.get_updates()); break;
        case Case::start_upload: answer = start_upload(peer, *kind.start_upload()); break;
        case Case::get_media: answer = get_media(peer, *kind.get_media()); break;
        case Case::link_phone: answer = link_phone(peer, *kind.link_phone()); break;
        case Case::set_two_step: {
            auto account = store_.account(peer.account_id);
            if (!account) return base::failed(account);
            const auto& ask = *kind.set_two_step();
            if (*account && !(*account)->two_step.empty() && !two_step_matches((*account)->two_step, ask.current)) {
                // This breaks rather than returns, so the refusal is kept under the client_msg_id
                // like other answers. A second try with the right password therefore has to come
                // with a new id.
                answer = refusal(Code::CODE_FORBIDDEN, "the present password is wrong");
                break;
            }
            if (auto set = store_.set_two_step(peer.account_id, ask.password); !set) return base::failed(set);
            answer = ok();
            break;
        }
        // Offered to signed-in peers as well, since link_phone needs a code for the number. The
        // pending codes are the same ones that signing in uses.
        case Case::request_code: answer = request_code(*kind.request_code()); break;
        case Case::request_work_code: answer = work_side_.request_code(*kind.request_work_code()); break;
        case Case::link_work_account: answer = work_side_.link(peer.account_id, *kind.link_work_account()); break;
        case Case::stop_ask: answer = stop_ask(peer, *kind.stop_ask()); break;
        case Case::report_ask: answer = report_ask(peer, *kind.report_ask()); break;
        case Case::list_history: answer = list_history(peer, *kind.list_history()); break;
        case Case::get_profile_lines: answer = get_profile_lines(peer); break;
        case Case::list_devices: answer = list_devices(peer); break;
        case Case::list_team: answer = list_team(peer); break;
        case Case::remove_from_team: answer = team_side_.remove(peer.account_id, *kind.remove_from_team()); break;
        case Case::let_back_on_team: answer = team_side_.let_back(peer.account_id, *kind.let_back_on_team()); break;
        case Case::list_team_receipts: answer = team_side_.receipts(peer.account_id, *kind.list_team_receipts()); break;
        case Case::renew_work_access: answer = renew_work_access(*kind.renew_work_access()); break;
        case Case::delete_history: {
            const auto& ask = *kind.delete_history();
            if (auto gone = store_.delete_asks(peer.account_id, ask.ask_ids, ask.all); !gone) return base::failed(gone);
            answer = ok();
            break;
        }
        case Case::forget_line: {
            // The store says whether there was a line to forget, and a line that was not there is
            // refused rather than taken as done.
            auto gone = store_.forget_line(peer.account_id, kind.forget_line()->line_id);
            if (!gone) return base::failed(gone);
            answer = *gone ? ok() : refusal(Code::CODE_NOT_FOUND, "no such line");
            break;
        }
        case Case::set_device_lines: {
            if (auto set = store_.set_device_lines(peer.account_id, peer.device_id, kind.set_device_lines()->lines);
                !set)
                return base::failed(set);
            answer = ok();
            break;
        }
        case Case::search_world: {
            // The stand-in has no web to search; a test scripts the answers it wants.
            v0::Response response;
            response.kind.set_world_results().as_of = base::format_rfc3339(std::chrono::system_clock::now());
            answer = std::move(response);
            break;
        }
        case Case::delete_account: answer = delete_account(peer, *kind.delete_account()); break;
        case Case::record_activity:
            answer = activity_.record(peer.account_id, peer.device_id, *kind.record_activity());
            break;
        case Case::list_activity: answer = activity_.list(peer.account_id, *kind.list_activity()); break;
        case Case::delete_activity: answer = activity_.remove(peer.account_id, *kind.delete_activity()); break;
        case Case::export_account: answer = export_.answer(peer.account_id, *kind.export_account()); break;
        case Case::report_team_receipt: {
            const auto& receipt = kind.report_team_receipt()->receipt;
            if (!receipt) {
                answer = refusal(Code::CODE_INVALID, "a receipt report carries a receipt");
                break;
            }
            if (auto kept = store_.add_team_receipt(peer.account_id, *receipt); !kept) return base::failed(kept);
            answer = ok();
            break;
        }
        case Case::report_team_map: {
            const auto& report = *kind.report_team_map();
            if (auto kept = store_.add_team_map(peer.account_id, peer.device_id, base::unix_millis(), report); !kept)
                return base::failed(kept);
            base::log::info(log_target, "team map told: {} sources", report.sources.size());
            answer = ok();
            break;
        }
        case Case::list_team_maps: {
            // The team_admin option lets everyone see the maps; without it team_side_ decides.
            if (!options_.team_admin && !team_side_.admin(peer.account_id)) {
                answer = refusal(Code::CODE_FORBIDDEN, "only the team's admin sees its maps");
                break;
            }
            auto maps = store_.team_maps();
            if (!maps) return base::failed(maps);
            v0::Response response;
            response.kind.set_team_maps().maps = std::move(*maps);
            answer = std::move(response);
            break;
        }
        case Case::report_crash: {
            const auto& report = *kind.report_crash();
            if (auto kept = store_.add_crash_report(peer.account_id, report); !kept) return base::failed(kept);
            // The log gets the size of the report and not its text.
            base::log::info(log_target, "crash report kept: {} {}, {} bytes", report.app, report.version,
                            report.report.size());
            answer = ok();
            break;
        }
        default: break;
    }
    // A deletion refused for a mistyped number or password is judged afresh
    // when it comes again under the same key; only the deletion itself is final.
    const bool refused_deletion = kind.delete_account() && answer && answer->kind.error();
    // Refusals are remembered too, apart from that of a deletion. A failed result is not, so the
    // same id sent again after a store failure is tried afresh. If the answer cannot be kept the
    // whole request fails, for a change without its record could be made twice.
    if (answer && client_msg_id && !client_msg_id->empty() && !refused_deletion)
        if (auto kept = store_.remember(peer.account_id, *client_msg_id, *answer); !kept) return base::failed(kept);
    return answer;
}

// Asked again too early, this makes no new code: the client hears how long is left and the earlier
// code goes on being the good one. A number that cannot be read is refused before anything is
// kept.
Result<v0::Response> Service::request_code(const v0::RequestCode& ask) {
    const std::string phone = normalised(ask.phone);
    if (phone.empty()) return refusal(Code::CODE_INVALID, "that is not a phone number");
    const auto now = base::unix_millis();
    v0::Response response;
    auto& sent = response.kind.set_code_sent();
    sent.expires_in_s = code_lifetime_s;
    if (auto earlier = codes_.find(phone); earlier != codes_.end()) {
        // Whole seconds, rounded down. A code sent 25.4 s ago counts as 25, which leaves 35 to
        // wait; at 59.9 s there is 1 left, and from 60 s on a new code is made.
        const auto waited_s = (now - earlier->second.sent_at_ms) / 1000;
        if (waited_s < resend_after_s) {
            sent.resend_after_s = resend_after_s - static_cast<std::uint32_t>(waited_s);
            return response;
        }
    }
    // A fixed code from the options takes the place of the random one, and then no code is logged.
    PendingCode pending{.code = options_.fixed_code.value_or(six_digits()), .sent_at_ms = now};
    // The person reads the code from the log; the whole number never goes there.
    if (!options_.fixed_code) base::log::info(log_target, "Sign-in code for {}: {}", masked_phone(phone), pending.code);
    // Replaces an older code for the number, so just the newest one works.
    codes_[phone] = std::move(pending);
    sent.resend_after_s = resend_after_s;
    return response;
}

// A matching code is erased as it is accepted, so it works once. Callers should therefore make the
// checks that need no code before they call this, or a refused request costs the person a code.
bool Service::take_code(const std::string& phone, const std::string& code) {
    auto pending = codes_.find(phone);
    if (pending == codes_.end()) return false;
    // The limit itself still counts: a code is good at 600,000 ms and expired at 600,001. An
    // expired one is erased when it is tried, not by a timer.
    if (base::unix_millis() - pending->second.sent_at_ms > std::int64_t{code_lifetime_s} * 1000) {
        codes_.erase(pending);
        return false;
    }
    if (!base::constant_time_equal(pending->second.code, code)) return false;
    codes_.erase(pending);
    return true;
}

// A right code has one of three outcomes. A number without an account gets a new one, an account
// with a two-step password gets a continuation for check_two_step, and another account is signed
// in directly.
Result<v0::Response> Service::verify_code(const v0::VerifyCode& ask) {
    // Comes before the code is taken, so a request without a usable device does not use it up.
    if (!ask.device || ask.device->kind == v0::DeviceKind::DEVICE_KIND_DEVELOPMENT)
        return refusal(Code::CODE_INVALID, "the device kind is missing");
    const std::string phone = normalised(ask.phone);
    if (phone.empty() || !take_code(phone, ask.code)) return refusal(Code::CODE_INVALID, "the code is not right");
    auto existing = store_.account_by_phone(phone);
    if (!existing) return base::failed(existing);
    if (!*existing) {
        auto made = store_.create_account(phone);
        if (!made) return base::failed(made);
        return sign_in(*made, *ask.device, true);
    }
    if (!(*existing)->two_step.empty()) {
        std::array<std::uint8_t, 16> continuation{};
        base::random_bytes(continuation);
        // The code is spent by now, so this entry is what shows that it was right. It also holds
        // the device, which check_two_step is not told again. The key is the hex form of the 16
        // random bytes that the client gets.
        two_step_[base::to_hex(continuation)] = {(*existing)->id, *ask.device};
        v0::Response response;
        response.kind.set_needs_two_step().continuation.assign(continuation.begin(), continuation.end());
        return response;
    }
    return sign_in(**existing, *ask.device, false);
}

// A wrong password leaves the pending sign-in where it is, so the person can try again with the
// same continuation and without a new code. The account is read afresh, because it may have
// changed since the code was checked.
Result<v0::Response> Service::check_two_step(const v0::CheckTwoStep& ask) {
    auto pending = two_step_.find(base::to_hex(ask.continuation));
    if (pending == two_step_.end()) return refusal(Code::CODE_INVALID, "that sign-in has expired");
    auto account = store_.account(pending->second.account_id);
    if (!account) return base::failed(account);
    if (!*account) return refusal(Code::CODE_NOT_FOUND, "the account is gone");
    if (!two_step_matches((*account)->two_step, ask.password))
        return refusal(Code::CODE_FORBIDDEN, "the password is not right");
    // Copied first, because erasing the entry destroys the device in it.
    const auto device = pending->second.device;
    two_step_.erase(pending);
    return sign_in(**account, device, false);
}

// Adds a device and then opens a session for it. `created` says that the account was made a moment
// ago: it brings the account's own chat into being here and is passed on to the client in the
// account summary.
Result<v0::Response> Service::sign_in(const Account& account, const v0::DeviceInfo& info, bool created) {
    auto device = store_.add_device(account.id, info);
    if (!device) return base::failed(device);
    if (created) {
        // Every account has its own chat, where its thoughts go.
        bool made = false;
        // The own chat is a direct chat of the account with itself. It is announced only when this
        // call made it.
        auto own = store_.direct_chat(account.id, account.id, made);
        if (!own) return base::failed(own);
        if (made)
            if (auto announced = chat_side_.announce(*own); !announced) return base::failed(announced);
    }
    // Published before the session is made, so the account's other devices hear of the new one
    // through the same stream of updates as of everything else.
    v0::Update announced;
    announced.kind.set_device_signed_in().device = *device;
    if (auto published = publish(account.id, std::move(announced)); !published) return base::failed(published);
    return signed_in_as(account, device->device_id, info, created);
}

// The last step for a new device and for a known key alike. A known key comes here without going
// through sign_in, so it gets a new session on its old device_id, with no second device and no
// update about one.
Result<v0::Response> Service::signed_in_as(const Account& account, const std::string& device_id,
                                           const v0::DeviceInfo& info, bool created) {
    auto token = store_.add_session(account.id, device_id);
    if (!token) return base::failed(token);

    v0::DeviceCertBody cert{.account_id = account.id, .device_id = device_id, .device_kind = info.kind,
                            .key_alg = info.key_alg, .public_key = info.public_key, .region = "local",
                            .issued_at_ms = base::unix_millis()};
    v0::Response response;
    auto& done = response.kind.set_signed_in();
    done.session_token = std::move(*token);
    done.device_cert = v0::DeviceCert{.body = proto::wire::encode(cert), .key_id = "0000000000000000"};
    done.account = v0::AccountSummary{.account_id = account.id, .home_region = "local",
                                      .display_name = account.display_name, .created = created};
    return response;
}

Result<v0::Response> Service::sign_in_with_key(Peer& peer, const v0::SignInWithKey& ask) {
    // The challenge is good for one attempt, whatever its outcome.
    const auto challenge = std::exchange(peer.key_challenge, {});
    if (challenge.empty()) return refusal(Code::CODE_INVALID, "this connection's key challenge has been used");
    if (!ask.device || ask.device->kind == v0::DeviceKind::DEVICE_KIND_DEVELOPMENT ||
        ask.device->key_alg != v0::KeyAlg::KEY_ALG_P256)
        return refusal(Code::CODE_INVALID, "a device signs in with a P-256 key");
    const auto& info = *ask.device;
    // The bytes are made from the challenge, the algorithm and the public key together, so the
    // signature speaks for this key on this connection.
    const auto signed_bytes = proto::keysign::key_sign_in_bytes(
        challenge, static_cast<std::uint8_t>(info.key_alg), info.public_key);
    // Checked before the key is looked up, so without a signature that holds the answer does not
    // tell whether the key is known.
    if (!p256_signature_holds(info.public_key, signed_bytes, ask.signature))
        return refusal(Code::CODE_UNAUTHENTICATED, "the key's signature does not hold");
    auto known = store_.device_by_key(info.public_key);
    if (!known) return base::failed(known);
    // A key that was here before leads back to its own account and device, whatever else the
    // device says about itself this time.
    if (*known) {
        auto account = store_.account((*known)->account_id);
        if (!account) return base::failed(account);
        if (!*account) return refusal(Code::CODE_NOT_FOUND, "the key's account is gone");
        return signed_in_as(**account, (*known)->device_id, info, false);
    }
    // An account made from a key has no phone number. link_phone can give it one later.
    auto made = store_.create_account("");
    if (!made) return base::failed(made);
    return sign_in(*made, info, true);
}

Result<v0::Response> Service::list_devices(const Peer& peer) {
    auto devices = store_.devices(peer.account_id);
    if (!devices) return base::failed(devices);
    // The asking device first, then newest sign-in first.
    std::ranges::stable_partition(*devices, [&](const v0::Device& d) { return d.device_id == peer.device_id; });
    // The test is needed because the asking device may be missing from the list, and then the
    // front is some other device that must not be called the current one.
    if (!devices->empty() && devices->front().device_id == peer.device_id) devices->front().current = true;
    if (auto marked = people_side_.mark(*devices); !marked) return base::failed(marked);
    v0::Response response;
    response.kind.set_devices().devices = std::move(*devices);
    return response;
}

Result<v0::Response> Service::list_team(const Peer& peer) {
    // The same option also counts as taken off in the callback given to work_side_, so listing the
    // team and signing in through work agree.
    if (options_.off_team) return refusal(Code::CODE_FORBIDDEN, "you were taken off this team");
    return team_side_.list(peer.account_id);
}

// The access token comes from the options and is the same each time, while the renewal token is
// made new: "renewed-" and 16 hex digits from 8 random bytes.
Result<v0::Response> Service::renew_work_access(const v0::RenewWorkAccess& ask) const {
    if (ask.provider != "feishu" || ask.refresh_token.empty())
        return refusal(Code::CODE_INVALID, "only a Feishu renewal token is renewed here");
    if (!options_.work_access_token) return refusal(Code::CODE_NOT_FOUND, "no work access is known for that token");
    v0::Response response;
    auto& renewed = response.kind.set_work_access_renewed();
    renewed.access_token = *options_.work_access_token;
    std::array<std::uint8_t, 8> fresh{};
    base::random_bytes(fresh);
    renewed.refresh_token = "renewed-" + base::to_hex(fresh);
    renewed.expires_in_s = 7200;
    return response;
}

// Wants the account's number typed out and, where one is set, the two-step password. Both are
// checked before anything changes.
Result<v0::Response> Service::delete_account(const Peer& peer, const v0::DeleteAccount& ask) {
    auto account = store_.account(peer.account_id);
    if (!account) return base::failed(account);
    if (!*account) return refusal(Code::CODE_NOT_FOUND, "no such account");
    // Compared after normalising, so "(12) 345-67" confirms "+1234567". For an account without a
    // number an empty text is what matches, as both sides are then empty.
    if (normalised(ask.confirmation) != (*account)->phone)
        return refusal(Code::CODE_INVALID, "the number typed is not this account's");
    if (!(*account)->two_step.empty() && !two_step_matches((*account)->two_step, ask.password))
        return refusal(Code::CODE_FORBIDDEN, "the password is not right");
    // Read before the account is marked, so the devices to end are known whatever the store tells
    // about a deleted account.
    auto devices = store_.devices(peer.account_id);
    if (!devices) return base::failed(devices);
    if (auto gone = store_.mark_deleted(peer.account_id); !gone) return base::failed(gone);
    for (const auto& device : *devices) outlet_.end_device(device.device_id);
    return ok();
}

// Gives a number to an account that has none. The same number again is accepted, and a different
// one is refused, so this is no way to change a number.
Result<v0::Response> Service::link_phone(const Peer& peer, const v0::LinkPhone& ask) {
    const std::string phone = normalised(ask.phone);
    // The code is spent here even if a check below refuses. As that also removes the pending
    // entry, request_code gives a new code at once, without the 60 s wait.
    if (phone.empty() || !take_code(phone, ask.code)) return refusal(Code::CODE_INVALID, "the code is not right");
    auto holder = store_.account_by_phone(phone);
    if (!holder) return base::failed(holder);
    // A number already held by this very account is no conflict.
    if (*holder && (*holder)->id != peer.account_id)
        return refusal(Code::CODE_CONFLICT, "that number belongs to another account");
    auto self = store_.account(peer.account_id);
    if (!self) return base::failed(self);
    if (*self && !(*self)->phone.empty() && (*self)->phone != phone)
        return refusal(Code::CODE_INVALID, "this account has another number");
    if (auto set = store_.set_phone(peer.account_id, phone); !set) return base::failed(set);
    return ok();
}

// Opening the same chat again gives the id it had, and the members are told of it only the first
// time. A deleted account is refused in the same words as one that never was.
Result<v0::Response> Service::open_direct_chat(const Peer& peer, const v0::OpenDirectChat& ask) {
    auto other = store_.account(ask.peer_account_id);
    if (!other) return base::failed(other);
    if (!*other || (*other)->deleted) return refusal(Code::CODE_NOT_FOUND, "no such account");
    bool created = false;
    auto chat_id = store_.direct_chat(peer.account_id, ask.peer_account_id, created);
    if (!chat_id) return base::failed(chat_id);
    if (created)
        if (auto announced = chat_side_.announce(*chat_id); !announced) return base::failed(announced);
    v0::Response response;
    response.kind.set_chat_opened().chat_id = *chat_id;
    return response;
}

// The checks come first and write nothing: the chat, the content, then the upload. After that the
// entry is stored, a bot's approval is recorded, and the members are told. All of it is inside the
// transaction that signed_in opened, so a failure on the way is returned and not just logged.
Result<v0::Response> Service::send_message(const Peer& peer, const v0::SendMessage& ask) {
    auto members = peer.bot ? bot_chat_members(peer, ask.chat_id) : members_for(store_, peer.account_id, ask.chat_id);
    if (!members) return refusal(Code::CODE_NOT_FOUND, "no such chat");
    if (!ask.body || ask.body->kind.which() == v0::Body::Kind::Case::none)
        return refusal(Code::CODE_INVALID, "the message has no content");
    // A copy, because the request is const and open_approval may change the body.
    auto body = ask.body;
    if (auto why = body_rules::refused(*body, peer.bot)) return refusal(Code::CODE_INVALID, std::move(*why));
    if (body->kind.approval() && !peer.bot) return refusal(Code::CODE_INVALID, "only a bot asks for approval");
    // Before append_entry, so that the stored message and the answer to the bot carry the approval
    // as opened.
    if (auto* approval = body->kind.approval()) open_approval(*approval);
    if (const auto named = upload_named(*ask.body)) {
        const auto stored = storage_.stored_bytes(named->media_id);
        if (!stored) return refusal(Code::CODE_NOT_FOUND, "no such upload");
        // Catches an upload that is unfinished or of another length: with 2,000 bytes stored and
        // 2,048 named in the body, the message is refused and nobody is sent a file that cannot be
        // read whole.
        if (*stored != named->bytes)
            return refusal(Code::CODE_CONFLICT,
                           fmt::format("the upload is {} bytes, not the {} it was asked for", *stored, named->bytes));
        // Compares what the body says with what was announced when the upload began; the stored
        // bytes are not hashed here.
        if (storage_.announced_sha256(named->media_id) != named->sha256)
            return refusal(Code::CODE_CONFLICT, "the upload was announced with another SHA-256");
    }
    v0::Entry entry{.stream_id = ask.chat_id,
                    .entry_id = base::uuid_text(proto::ids::new_id()),
                    .producer_id = peer.device_id,
                    .producer_kind = peer.bot ? v0::SenderKind::SENDER_KIND_BOT : v0::SenderKind::SENDER_KIND_PERSON,
                    .created_at_ms = base::unix_millis(),
                    .body = std::move(body),
                    .producer_account_id = peer.account_id};
    // The seq comes from the store, so everything below uses `kept` rather than the entry built
    // above.
    auto kept = store_.append_entry(std::move(entry));
    if (!kept) return base::failed(kept);
    const auto* approval = kept->body->kind.approval();
    // Recorded after the entry, because it needs the seq by which the message is found again.
    if (approval)
        if (auto opened = message_side_.approval_sent(peer.account_id, ask.chat_id, kept->seq, *approval); !opened)
            return base::failed(opened);
    // Nobody is left out, unlike in set_typing, so the sender's own devices get the message in
    // this way too. The entry is copied for each member, and `approval` goes on pointing into
    // `kept`.
    for (const auto& member : *members) {
        v0::Update update;
        update.kind.set_new_message().entry = *kept;
        if (auto published = publish(member, std::move(update)); !published) return base::failed(published);
    }
    v0::Response response;
    // The two approval fields stay empty and 0 for a message that asks for none.
    response.kind.set_sent(v0::Sent{.message_id = kept->entry_id,
                                    .seq = kept->seq,
                                    .created_at_ms = kept->created_at_ms,
                                    .approval_id = approval ? approval->approval_id : std::string(),
                                    .expires_at_ms = approval ? approval->expires_at_ms : 0});
    return response;
}

// Being allowed to send is decided by message_side_, not by members_for as with people. A refusal
// is returned as a failure, which send_message turns into "no such chat".
Result<std::vector<std::string>> Service::bot_chat_members(const Peer& peer, const std::string& chat_id) {
    auto may = message_side_.bot_may_send(peer.account_id, chat_id);
    if (!may) return base::failed(may);
    if (!*may) return base::fail(base::ErrorKind::not_found, "no such chat");
    return store_.members(chat_id);
}

Result<v0::Response> Service::start_upload(const Peer& peer, const v0::StartUpload& ask) {
    if (ask.client_msg_id.empty()) return refusal(Code::CODE_INVALID, "an upload carries its client message id");
    // A SHA-256 is 32 raw bytes, so its hex form of 64 characters is refused. send_message later
    // compares the body's digest with the one announced here.
    if (ask.sha256.size() != 32) return refusal(Code::CODE_INVALID, "an upload names its SHA-256");
    auto started = storage_.start_upload(peer.account_id, ask);
    if (!started) return base::failed(started);
    // Three outcomes: the storage failed, it refused with a status of its own, which is passed on,
    // or it gives the upload.
    if (auto* refused = std::get_if<v0::Status>(&*started)) return refusal(refused->code, refused->message);
    v0::Response response;
    response.kind.set_upload(std::move(std::get<v0::Upload>(*started)));
    return response;
}

// The client names a message and not a media id, so being in the chat is what decides who gets the
// URL.
Result<v0::Response> Service::get_media(const Peer& peer, const v0::GetMedia& ask) {
    if (!members_for(store_, peer.account_id, ask.chat_id)) return refusal(Code::CODE_NOT_FOUND, "no such chat");
    auto entry = store_.entry(ask.chat_id, ask.seq);
    if (!entry) return base::failed(entry);
    if (!*entry) return refusal(Code::CODE_NOT_FOUND, "no such message");
    // An entry may have no body at all, which counts the same as one without an upload.
    const auto named = (*entry)->body ? upload_named(*(*entry)->body) : std::nullopt;
    if (!named) return refusal(Code::CODE_NOT_FOUND, "that message has no picture or file");
    v0::Response response;
    response.kind.set_media_url(storage_.media_url(named->media_id));
    return response;
}

// A peer outside the chat is refused before any entry is read. The limit goes through
// history_page, so 0 asks for the default page and not for nothing.
Result<v0::Response> Service::get_history(const Peer& peer, const v0::GetHistory& ask) {
    if (!members_for(store_, peer.account_id, ask.chat_id)) return refusal(Code::CODE_NOT_FOUND, "no such chat");
    auto entries = store_.history(ask.chat_id, ask.before_seq, history_page(ask.limit));
    if (!entries) return base::failed(entries);
    v0::Response response;
    response.kind.set_history().entries = std::move(*entries);
    return response;
}

// The mark is stored first and then told to the members, the reader among them, so that the
// reader's other devices follow. member_id says whose mark moved.
Result<v0::Response> Service::mark_read(const Peer& peer, const v0::MarkRead& ask) {
    auto members = members_for(store_, peer.account_id, ask.chat_id);
    if (!members) return refusal(Code::CODE_NOT_FOUND, "no such chat");
    if (auto marked = store_.mark_read(ask.chat_id, peer.account_id, ask.seq); !marked) return base::failed(marked);
    for (const auto& member : *members) {
        v0::Update update;
        update.kind.set_read_up_to(v0::ReadUpTo{.chat_id = ask.chat_id, .member_id = peer.account_id, .seq = ask.seq});
        if (auto published = publish(member, std::move(update)); !published) return base::failed(published);
    }
    return ok();
}

// Goes straight to the outlet without publish: nothing is stored, the update position does not
// move, and a member who is not connected will not hear of it later.
Result<v0::Response> Service::set_typing(const Peer& peer, const v0::SetTyping& ask) {
    auto members = members_for(store_, peer.account_id, ask.chat_id);
    if (!members) return refusal(Code::CODE_NOT_FOUND, "no such chat");
    v0::Push push;
    push.kind.set_typing(v0::Typing{.chat_id = ask.chat_id, .member_id = peer.account_id});
    for (const auto& member : *members)
        if (member != peer.account_id) outlet_.push(member, push);
    return ok();
}

// An unknown id is passed over, so three ids with one unknown give two profiles. A client has to
// match them by account_id and not by place. A deleted account is given with its flag and without
// its name.
Result<v0::Response> Service::get_profiles(const v0::GetProfiles& ask) {
    if (ask.account_ids.size() > 100) return refusal(Code::CODE_INVALID, "at most 100 accounts at once");
    v0::Response response;
    auto& profiles = response.kind.set_profiles().profiles;
    for (const auto& id : ask.account_ids) {
        auto account = store_.account(id);
        if (!account) return base::failed(account);
        if (!*account) continue;
        if ((*account)->deleted)
            profiles.push_back(v0::Profile{.account_id = id, .deleted = true});
        else
            profiles.push_back(v0::Profile{.account_id = id, .display_name = (*account)->display_name});
    }
    return response;
}

Result<v0::Response> Service::set_profile(const Peer& peer, const v0::SetProfile& ask) {
    // Measured with utf8_length and not in bytes, so a name in a script that takes several bytes a
    // letter is not cut short by the limit.
    const auto length = base::utf8_length(ask.display_name);
    if (length == 0 || length > 64) return refusal(Code::CODE_INVALID, "a name is 1 to 64 characters");
    if (auto named = store_.set_display_name(peer.account_id, ask.display_name); !named) return base::failed(named);
    return ok();
}

Result<v0::Response> Service::find_account(const v0::FindAccount& ask) {
    // Begins as a success that holds nobody, so a handle without a holder falls through to the
    // "nobody is found" answer below instead of to a failure.
    Result<std::optional<Account>> account = std::optional<Account>{};
    if (const auto* phone = ask.by.phone()) {
        account = store_.account_by_phone(normalised(*phone));
    } else if (const auto* handle = ask.by.handle()) {
        // Takes off one leading "@", so "@reader" and "reader" find the same account.
        auto holder = people_side_.by_handle(handle->starts_with('@') ? handle->substr(1) : *handle);
        if (!holder) return base::failed(holder);
        if (*holder) account = store_.account(**holder);
    } else {
        return refusal(Code::CODE_INVALID, "a search names a number or a handle");
    }
    if (!account) return base::failed(account);
    if (!*account || (*account)->deleted) return refusal(Code::CODE_NOT_FOUND, "nobody is found by that");
    auto handle = people_side_.handle_of((*account)->id);
    if (!handle) return base::failed(handle);
    v0::Response response;
    response.kind.set_found(v0::Found{
        .account_id = (*account)->id, .display_name = (*account)->display_name, .handle = std::move(*handle)});
    return response;
}

// Looks for the device within the peer's own account, so another account's device is "no such
// device". The connection is ended only after the store has revoked it.
Result<v0::Response> Service::revoke_device(const Peer& peer, const v0::RevokeDevice& ask) {
    auto revoked = store_.revoke_device(peer.account_id, ask.device_id);
    if (!revoked) return base::failed(revoked);
    if (!*revoked) return refusal(Code::CODE_NOT_FOUND, "no such device");
    outlet_.end_device(ask.device_id);
    return ok();
}

// The client says how far it has got and receives what came after. This is how a device catches up
// on updates that were pushed while it was away.
Result<v0::Response> Service::get_updates(const Peer& peer, const v0::GetUpdates& ask) {
    auto current = store_.pts(peer.account_id);
    if (!current) return base::failed(current);
    v0::Response response;
    // With a limit of 1,000, a client at 200 while the account is at 1,500 is 1,300 behind and is
    // just told the position 1,500. The first comparison keeps a client that claims to be ahead
    // from making the subtraction go below zero.
    if (ask.since_pts < *current && *current - ask.since_pts > options_.difference_limit) {
        response.kind.set_difference_too_long().pts = *current;
        return response;
    }
    const std::uint32_t limit = ask.limit == 0 ? default_page : std::min(ask.limit, largest_page);
    auto page = store_.updates_after(peer.account_id, ask.since_pts, limit);
    if (!page) return base::failed(page);
    auto& updates = response.kind.set_updates();
    // If the last update in the page is 110 and the account stands at 250, there is more to fetch.
    // An empty page has no last element to look at, hence the test before back().
    updates.more = !page->empty() && page->back().pts < *current;
    updates.updates = std::move(*page);
    // The account's position and not the end of this page. While `more` is set, a client has to
    // ask on from the last update it received, or it would skip those between.
    updates.pts = *current;
    return response;
}

// Starts the model's work and returns without an answer. The reply waits in answering_ for
// model_chosen, and the text follows as pushes from answer_line.
void Service::ask(const Peer& peer, const v0::Ask& ask, Reply reply) {
    if (ask.ask_id.empty()) return reply(refusal(Code::CODE_INVALID, "an ask carries its ask id"));
    const ModelAsks::Key key{peer.account_id, ask.ask_id};
    // Both are asked because each keeps its own record: answering_ is cleared by this class, and
    // asks_ knows what it is still running. A finished ask_id is not refused here.
    if (answering_.contains(key) || asks_.running(key))
        return reply(refusal(Code::CODE_CONFLICT, "that ask is being answered already"));
    // In place before start, since the callbacks look for it and do nothing when it is missing.
    // The time and the model are still blank; model_chosen fills them in.
    answering_[key] = Answering{.item = {.ask_id = ask.ask_id, .at_ms = 0, .writer = "velk", .model = {},
                                         .question = ask.question, .facts = ask.facts, .answer = {},
                                         .status = "answering", .device_id = peer.device_id},
                                .reply = std::move(reply)};
    // The callbacks hold a copy of the key and not a reference to the entry, so they can come
    // after the ask has ended and simply find nothing.
    asks_.start(key, ask.prompt,
                {.chosen = [this, key](const std::optional<std::string>& model) { model_chosen(key, model); },
                 .line = [this, key](const ModelLine& line) { answer_line(key, line); }});
}

// Answers the waiting request, either with the model's name or with a refusal. If stop_ask came
// first the entry is gone, and the asker has had the answer from there.
void Service::model_chosen(const ModelAsks::Key& key, const std::optional<std::string>& model) {
    const auto found = answering_.find(key);
    if (found == answering_.end()) return;
    auto& answering = found->second;
    // Taken out for two reasons: it has to outlive the entry, which is erased on the refusing
    // paths, and an empty reply is how stop_ask sees that the asker has been answered.
    const Reply reply = std::exchange(answering.reply, {});
    if (!model) {
        answering_.erase(found);
        // A wait longer than any client's deadline: the asker hears at once,
        // without retrying, and knows when asking again may help.
        v0::Response none = refusal(Code::CODE_UNAVAILABLE, "no model answers here");
        none.kind.error()->retry_after_ms = no_model_wait_ms;
        return reply(std::move(none));
    }
    answering.item.model = *model;
    // The moment from which the duration is counted, so time spent looking for a model is not part
    // of it.
    answering.item.at_ms = answering.started_ms = base::unix_millis();
    // An ask enters the history only here, once a model has it. If it cannot be stored, the model
    // is stopped too, as there would be no record for finish_ask to complete.
    if (auto kept = store_.add_ask(key.first, answering.item); !kept) {
        base::log::warn(log_target, "an ask could not be kept: {}", kept.error().message);
        asks_.stop(key);
        answering_.erase(found);
        return reply(refusal(Code::CODE_UNAVAILABLE, "the service could not do that just now"));
    }
    v0::Response response;
    response.kind.set_asking(v0::Asking{.ask_id = key.second, .model = *model});
    reply(std::move(response));
}

// Passes a piece of the answer on to the account's connected devices and not just to the one that
// asked. A piece for an ask that was stopped finds no entry and is dropped.
void Service::answer_line(const ModelAsks::Key& key, const ModelLine& line) {
    const auto found = answering_.find(key);
    if (found == answering_.end()) return;
    auto& answering = found->second;
    // Gathered here because the store gets the answer in one go at the end: "Hel" and then "lo"
    // are pushed as two pieces and kept as "Hello".
    answering.item.answer += line.text;
    v0::Push push;
    push.kind.set_answer_piece(v0::AnswerPiece{.ask_id = key.second, .seq = ++answering.seq, .text = line.text,
                                               .done = line.done, .error = line.error});
    if (line.done) {
        const auto ms = static_cast<std::uint32_t>(base::unix_millis() - answering.started_ms);
        // An error that comes with the last piece marks the ask as failed, and the text that had
        // arrived is kept all the same. If the store fails, that is logged and the devices still
        // get their last piece.
        if (auto kept = store_.finish_ask(key.first, key.second, answering.item.answer,
                                          line.error.empty() ? "done" : "failed", ms);
            !kept)
            base::log::warn(log_target, "an answer could not be kept: {}", kept.error().message);
        // `answering` refers into this entry, so it must not be used below; the push was put
        // together before.
        answering_.erase(found);
    }
    outlet_.push(key.first, push);
}

// Stopping is the same success whether the ask was running, was over or was never there, so a
// client can send it without knowing which. The model is stopped first, and then the entry is
// cleared up.
Result<v0::Response> Service::stop_ask(const Peer& peer, const v0::StopAsk& ask) {
    const ModelAsks::Key key{peer.account_id, ask.ask_id};
    asks_.stop(key);
    const auto found = answering_.find(key);
    if (found == answering_.end()) return ok();  // over already, or never asked: stopped either way
    // Moved out before the entry is erased, as the reply and the text so far are needed
    // afterwards.
    Answering answering = std::move(found->second);
    answering_.erase(found);
    // Stopped while the model list was still being read: the ask is still owed its answer.
    if (answering.reply) {
        answering.reply(refusal(Code::CODE_UNAVAILABLE, "the ask was stopped before a model took it"));
        return ok();
    }
    const auto ms = static_cast<std::uint32_t>(base::unix_millis() - answering.started_ms);
    // What had been written until then is kept, with the status "stopped". The request for the ask
    // itself was answered long before, by model_chosen.
    if (auto kept = store_.finish_ask(key.first, key.second, answering.item.answer, "stopped", ms); !kept)
        return base::failed(kept);
    return ok();
}

// Keeps an ask that the device had answered without this service, so that it shows in the same
// history. It is stored in one step with its answer, already "done", and no push goes out.
Result<v0::Response> Service::report_ask(const Peer& peer, const v0::ReportAsk& ask) {
    if (ask.ask_id.empty()) return refusal(Code::CODE_INVALID, "a report carries its ask id");
    // A missing time, 0 or below, becomes the time of the report. `writer` sets these apart from
    // the asks that were answered through the service.
    const v0::HistoryItem item{.ask_id = ask.ask_id, .at_ms = ask.at_ms > 0 ? ask.at_ms : base::unix_millis(),
                               .writer = "device", .model = ask.model, .question = ask.question,
                               .facts = ask.facts, .answer = ask.answer, .status = "done",
                               .device_id = peer.device_id};
    // A report sent again is the same report: the first one stays.
    if (auto kept = store_.add_report(peer.account_id, item, ask.ms); !kept) return base::failed(kept);
    return ok();
}

// Pages back by time, where get_history goes by seq, though with the same page sizes. It covers
// the account's asks from whichever device they came.
Result<v0::Response> Service::list_history(const Peer& peer, const v0::ListHistory& ask) {
    auto items = store_.ask_history(peer.account_id, ask.before_ms, history_page(ask.limit));
    if (!items) return base::failed(items);
    v0::Response response;
    response.kind.set_ask_history().items = std::move(*items);
    return response;
}

// `building` is false in every answer, so a client has no reason to wait and ask again.
Result<v0::Response> Service::get_profile_lines(const Peer& peer) {
    auto lines = store_.profile_lines(peer.account_id);
    if (!lines) return base::failed(lines);
    v0::Response response;
    response.kind.set_profile_lines(v0::ProfileLines{.lines = std::move(*lines), .building = false});
    return response;
}

// The order is what makes updates dependable. The store gives the update its place first, so the
// push carries it, and a device that is not connected can fetch it later with get_updates. If
// storing fails nothing is pushed, so devices do not see an update that the store does not have.
Result<void> Service::publish(const std::string& account_id, v0::Update update) {
    auto kept = store_.append_update(account_id, std::move(update));
    if (!kept) return base::failed(kept);
    v0::Push push;
    push.kind.set_update(std::move(*kept));
    outlet_.push(account_id, push);
    return {};
}

}  // namespace morva::standin
