#pragma once
// What the stand-in service answers: the handshake and each request of a
// connection, over the Store. Changes are written to each account's update log
// and handed to the Outlet, which pushes them to every connection of that
// account. An Ask is forwarded to the local model server on a worker thread
// (ModelAsks); its answer and streamed text come back through the Outlet's post.
// Not thread-safe: the server calls it from its one network thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "morva/standin/account_export.hpp"
#include "morva/standin/activity.hpp"
#include "morva/standin/board_side.hpp"
#include "morva/standin/chat_side.hpp"
#include "morva/standin/message_side.hpp"
#include "morva/standin/model_asks.hpp"
#include "morva/standin/people_side.hpp"
#include "morva/standin/storage.hpp"
#include "morva/standin/store.hpp"
#include "morva/standin/team_side.hpp"
#include "morva/standin/work_side.hpp"
#include "morva/v0/frame.morva.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"

namespace morva::standin {

struct ServiceOptions {
    // Test mode: every sign-in code is this text and is not logged.
    std::optional<std::string> fixed_code;
    // GetUpdates further behind than this many updates answers DifferenceTooLong.
    std::uint64_t difference_limit = 10'000;
    // The local model server (Ollama REST) asks are forwarded to.
    std::string model_server = "http://127.0.0.1:11434";
    // ListTeam answers FORBIDDEN: the person was taken off the team.
    bool off_team = false;
    // ListTeamMaps answers the maps members told; otherwise FORBIDDEN, as
    // for anyone who is not the team's admin.
    bool team_admin = false;
    // Work addresses that are admins of their team (all of them with team_admin).
    std::vector<std::string> team_admins{};
    // The access token RenewWorkAccess hands out, with a new renewal token
    // each time; none: the service knows no work access (NOT_FOUND).
    std::optional<std::string> work_access_token{};
    // Work addresses proved by mailed codes.
    WorkOptions work{};
};

// Where the service's unasked traffic goes.
class Outlet {
public:
    virtual ~Outlet() = default;
    virtual void push(const std::string& account_id, const proto::v0::Push& push) = 0;
    // Every connection signed in as this device ends.
    virtual void end_device(const std::string& device_id) = 0;
    // Runs `work` soon on the thread that calls the service; any thread may post.
    virtual void post(std::function<void()> work) = 0;
};

// One connection's standing: anonymous until a sign-in on it, or the session's.
struct Peer {
    std::string account_id;  // empty: anonymous
    std::string device_id;
    std::vector<std::uint8_t> key_challenge;
    bool bot = false;  // signed in with a bot's token: account_id and device_id are the bot's
};

// "+44•••••••89": the country code and the last two digits only.
std::string masked_phone(const std::string& phone);

class Service {
public:
    // Uploads and downloads are signed by `storage`, which outlives the service.
    Service(Store store, ServiceOptions options, Outlet& outlet, Storage& storage);
    // Its chat side holds on to its store.
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The Welcome for this Hello, or the Status that refuses it (the caller
    // then closes the connection).
    std::variant<proto::v0::Welcome, proto::v0::Status> greet(const proto::v0::Hello& hello, Peer& peer);
    // Where a request's answer goes; called once, on the service's thread.
    using Reply = std::function<void(proto::v0::Response)>;
    // Answers the request through `reply`: at once, or for an Ask once the
    // model server has said which model answers.
    void handle(Peer& peer, const proto::v0::Request& request, Reply reply);
    // The peer's connection has ended.
    void parted(const Peer& peer);

private:
    struct PendingCode {
        std::string code;
        std::int64_t sent_at_ms = 0;
    };
    struct PendingTwoStep {
        std::string account_id;
        proto::v0::DeviceInfo device;
    };

    // An ask being answered: its answer so far, and the reply owed until a model is chosen.
    struct Answering {
        proto::v0::HistoryItem item;
        Reply reply;  // empty once given
        std::uint32_t seq = 0;
        std::int64_t started_ms = 0;
    };

    proto::v0::Response answer_now(Peer& peer, const proto::v0::Request& request);
    base::Result<proto::v0::Response> anonymous(Peer& peer, const proto::v0::Request& request);
    base::Result<proto::v0::Response> signed_in(const Peer& peer, const proto::v0::Request& request);
    base::Result<proto::v0::Response> answer_once(const Peer& peer, const proto::v0::Request& request);
    base::Result<proto::v0::Response> request_code(const proto::v0::RequestCode& ask);
    base::Result<proto::v0::Response> verify_code(const proto::v0::VerifyCode& ask);
    base::Result<proto::v0::Response> check_two_step(const proto::v0::CheckTwoStep& ask);
    // A new device of the account, announced to its other devices, and a session for it.
    base::Result<proto::v0::Response> sign_in(const Account& account, const proto::v0::DeviceInfo& device, bool created);
    base::Result<proto::v0::Response> signed_in_as(const Account& account, const std::string& device_id,
                                                   const proto::v0::DeviceInfo& device, bool created);
    base::Result<proto::v0::Response> sign_in_with_key(Peer& peer, const proto::v0::SignInWithKey& ask);
    base::Result<proto::v0::Response> list_devices(const Peer& peer);
    std::variant<proto::v0::Welcome, proto::v0::Status> greet_bot(const std::string& token, Peer& peer);
    // The answer with what the people side adds: a group's roles and bots,
    // the contacts' handles.
    base::Result<proto::v0::Response> completed(base::Result<proto::v0::Response> answer);
    base::Result<proto::v0::Response> list_team(const Peer& peer);
    base::Result<proto::v0::Response> renew_work_access(const proto::v0::RenewWorkAccess& ask) const;
    base::Result<proto::v0::Response> delete_account(const Peer& peer, const proto::v0::DeleteAccount& ask);
    base::Result<proto::v0::Response> link_phone(const Peer& peer, const proto::v0::LinkPhone& ask);
    base::Result<proto::v0::Response> open_direct_chat(const Peer& peer, const proto::v0::OpenDirectChat& ask);
    base::Result<proto::v0::Response> send_message(const Peer& peer, const proto::v0::SendMessage& ask);
    // A bot writes into its own chat with its owner; the members it reaches.
    base::Result<std::vector<std::string>> bot_chat_members(const Peer& peer, const std::string& chat_id);
    base::Result<proto::v0::Response> get_history(const Peer& peer, const proto::v0::GetHistory& ask);
    base::Result<proto::v0::Response> mark_read(const Peer& peer, const proto::v0::MarkRead& ask);
    base::Result<proto::v0::Response> set_typing(const Peer& peer, const proto::v0::SetTyping& ask);
    base::Result<proto::v0::Response> get_profiles(const proto::v0::GetProfiles& ask);
    // Names the account; 1 to 64 characters.
    base::Result<proto::v0::Response> set_profile(const Peer& peer, const proto::v0::SetProfile& ask);
    // By number only: the account that holds it, or not_found.
    base::Result<proto::v0::Response> find_account(const proto::v0::FindAccount& ask);
    base::Result<proto::v0::Response> revoke_device(const Peer& peer, const proto::v0::RevokeDevice& ask);
    base::Result<proto::v0::Response> get_updates(const Peer& peer, const proto::v0::GetUpdates& ask);
    base::Result<proto::v0::Response> start_upload(const Peer& peer, const proto::v0::StartUpload& ask);
    // For the chat's members only, and only for a message with a picture or file.
    base::Result<proto::v0::Response> get_media(const Peer& peer, const proto::v0::GetMedia& ask);
    void ask(const Peer& peer, const proto::v0::Ask& ask, Reply reply);
    void model_chosen(const ModelAsks::Key& key, const std::optional<std::string>& model);
    void answer_line(const ModelAsks::Key& key, const ModelLine& line);
    base::Result<proto::v0::Response> stop_ask(const Peer& peer, const proto::v0::StopAsk& ask);
    base::Result<proto::v0::Response> report_ask(const Peer& peer, const proto::v0::ReportAsk& ask);
    base::Result<proto::v0::Response> list_history(const Peer& peer, const proto::v0::ListHistory& ask);
    base::Result<proto::v0::Response> get_profile_lines(const Peer& peer);

    // A code sent to the number earlier, matched in constant time and used once.
    bool take_code(const std::string& phone, const std::string& code);
    // Keeps the update in the account's log and pushes it to its connections.
    base::Result<void> publish(const std::string& account_id, proto::v0::Update update);

    Store store_;
    ServiceOptions options_;
    Outlet& outlet_;
    Storage& storage_;
    ChatSide chat_side_;
    PeopleSide people_side_;
    MessageSide message_side_;
    WorkSide work_side_;
    TeamSide team_side_;
    ActivityRecord activity_;
    AccountExport export_{store_, activity_};
    BoardSide board_side_;
    std::map<std::string, PendingCode> codes_;  // by normalised number
    std::map<std::string, PendingTwoStep> two_step_;  // by hex continuation
    std::map<ModelAsks::Key, Answering> answering_;
    // Last, so that its workers stop and are joined before the rest goes.
    ModelAsks asks_;
};

}  // namespace morva::standin
