#pragma once
// The stand-in service's state in one SQLite file: accounts, devices,
// sessions, chats and their members, groups, contacts, messages, each
// account's update log numbered by pts, the answers already given per
// client_msg_id, the ask history and profile lines. Messages, updates and
// profile lines are kept as their protocol encoding, an ask's facts as JSON.
// Lists are paged in the order their rows were made, so a page boundary stays
// put while chats get new messages; a page's cursor is the id of its last item.
// Not thread-safe: one owner.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "morva/v0/account.morva.hpp"
#include "morva/v0/account_data.morva.hpp"
#include "morva/v0/chat.morva.hpp"
#include "morva/v0/entry.morva.hpp"
#include "morva/v0/group.morva.hpp"
#include "morva/v0/people.morva.hpp"
#include "morva/v0/response.morva.hpp"
#include "morva/v0/update.morva.hpp"

namespace morva::standin {

struct Account {
    std::string id;
    std::string phone;  // E.164, empty when none is linked
    std::string display_name;
    std::string two_step;  // the two-step password's hash (see hash_two_step), empty when unset
    bool deleted = false;
};

// The form a two-step password is kept in: "scrypt$<salt hex>$<hash hex>",
// with a fresh salt each time; an empty password stays empty (unset).
std::string hash_two_step(std::string_view password);
// True when `password` hashes to `kept`; never for an empty or unreadable `kept`.
bool two_step_matches(std::string_view kept, std::string_view password);

struct Session {
    std::string account_id;
    std::string device_id;
};

template <class T>
struct Page {
    std::vector<T> items;
    std::string cursor;  // where the next page starts; empty on the last
};

class Store {
public:
    static base::Result<Store> open(const std::filesystem::path& file);

    base::Result<std::optional<Account>> account(const std::string& id);
    base::Result<std::optional<Account>> account_by_phone(const std::string& phone);
    base::Result<Account> create_account(const std::string& phone);
    base::Result<void> set_phone(const std::string& account_id, const std::string& phone);
    base::Result<void> set_display_name(const std::string& account_id, const std::string& name);
    // Keeps the password's hash; an empty one removes it.
    base::Result<void> set_two_step(const std::string& account_id, const std::string& password);
    // The account keeps its id (so profiles can say it is gone) and loses the
    // rest: number, name, devices and sessions.
    base::Result<void> mark_deleted(const std::string& account_id);

    base::Result<proto::v0::Device> add_device(const std::string& account_id, const proto::v0::DeviceInfo& info);
    // The account and device signed in with this public key before, if any.
    base::Result<std::optional<Session>> device_by_key(std::span<const std::uint8_t> public_key);
    // Newest sign-in first.
    base::Result<std::vector<proto::v0::Device>> devices(const std::string& account_id);
    // The session's token is its secret.
    base::Result<std::string> add_session(const std::string& account_id, const std::string& device_id);
    base::Result<std::optional<Session>> session(const std::string& token);
    // Ends the device and every session of it; false when the account has no such device.
    base::Result<bool> revoke_device(const std::string& account_id, const std::string& device_id);

    // The one direct chat of two accounts, made when missing (`created` then set).
    base::Result<std::string> direct_chat(const std::string& a, const std::string& b, bool& created);
    // The one chat of the account's own devices, made when missing (`created` then set).
    base::Result<std::string> devices_chat(const std::string& account_id, bool& created);
    // A group of the owner and the members, in that joining order.
    base::Result<std::string> create_group(const std::string& owner_id, const std::string& title,
                                           const std::vector<std::string>& member_ids);
    // The group record; none when the chat is missing or not a group.
    base::Result<std::optional<proto::v0::Group>> group(const std::string& chat_id);
    // At most `limit` (> 0) chats of the account after the one `cursor` names
    // (empty: from the start); none when the cursor names no chat of the account.
    base::Result<std::optional<Page<proto::v0::ChatSummary>>> chats(const std::string& account_id,
                                                                   const std::string& cursor, std::uint32_t limit);
    base::Result<std::optional<proto::v0::ChatSummary>> chat(const std::string& chat_id, const std::string& account_id);
    base::Result<std::vector<std::string>> members(const std::string& chat_id);
    // Gives the entry the chat's next seq and keeps it.
    base::Result<proto::v0::Entry> append_entry(proto::v0::Entry entry);
    // Newest first below `before_seq` (0: from the newest), at most `limit`.
    base::Result<std::vector<proto::v0::Entry>> history(const std::string& chat_id, std::uint64_t before_seq,
                                                         std::uint32_t limit);
    base::Result<std::optional<proto::v0::Entry>> entry(const std::string& chat_id, std::uint64_t seq);
    // Keeps the entry in place of the one at its chat and seq.
    base::Result<void> replace_entry(const proto::v0::Entry& entry);
    base::Result<void> mark_read(const std::string& chat_id, const std::string& account_id, std::uint64_t seq);

    // Adds the account to the owner's contacts, or sets the remark of one there already.
    base::Result<proto::v0::Contact> add_contact(const std::string& owner_id, const std::string& account_id,
                                                 const std::string& remark);
    // False when the account was not among the owner's contacts.
    base::Result<bool> remove_contact(const std::string& owner_id, const std::string& account_id);
    // Paged like chats; the cursor names a contact of the owner.
    base::Result<std::optional<Page<proto::v0::Contact>>> contacts(const std::string& owner_id,
                                                                  const std::string& cursor, std::uint32_t limit);

    // Numbers the update with the account's next pts and keeps it.
    base::Result<proto::v0::Update> append_update(const std::string& account_id, proto::v0::Update update);
    base::Result<std::uint64_t> pts(const std::string& account_id);
    base::Result<std::vector<proto::v0::Update>> updates_after(const std::string& account_id, std::uint64_t since,
                                                               std::uint32_t limit);

    base::Result<std::optional<proto::v0::Response>> answered(const std::string& account_id,
                                                              const std::string& client_msg_id);
    base::Result<void> remember(const std::string& account_id, const std::string& client_msg_id,
                                const proto::v0::Response& response);

    // What members told of their questions to outside models: counts only.
    base::Result<void> add_team_receipt(const std::string& account_id, const proto::v0::TeamReceipt& receipt);
    base::Result<std::vector<proto::v0::TeamReceipt>> team_receipts(const std::string& account_id);

    // Each member computer's told map: every report kept as it came; the
    // listing answers the latest of each device, oldest device first, with
    // the device's name.
    base::Result<void> add_team_map(const std::string& account_id, const std::string& device_id, std::int64_t at_ms,
                                    const proto::v0::ReportTeamMap& report);
    base::Result<std::vector<proto::v0::ReportTeamMap>> team_map_reports(const std::string& account_id);
    base::Result<std::vector<proto::v0::MemberMap>> team_maps();

    // The crash reports a member chose to send, as they came.
    base::Result<void> add_crash_report(const std::string& account_id, const proto::v0::ReportCrash& report);
    base::Result<std::vector<proto::v0::ReportCrash>> crash_reports(const std::string& account_id);

    // An ask being answered here, kept under its ask id in place of any earlier one.
    base::Result<void> add_ask(const std::string& account_id, const proto::v0::HistoryItem& item);
    // The ask's whole answer once it has ended, and how it ended.
    base::Result<void> finish_ask(const std::string& account_id, const std::string& ask_id, const std::string& answer,
                                  const std::string& status, std::uint32_t ms);
    // An answer a device wrote; false when that ask id is kept already (it stays as it was).
    base::Result<bool> add_report(const std::string& account_id, const proto::v0::HistoryItem& item, std::uint32_t ms);
    // Newest first, only those from before `before_ms` when it is over 0; at most `limit`.
    base::Result<std::vector<proto::v0::HistoryItem>> ask_history(const std::string& account_id,
                                                                  std::int64_t before_ms, std::uint32_t limit);

    // The account's profile lines become these, in this order; a line
    // without an id is given one.
    base::Result<void> set_profile_lines(const std::string& account_id,
                                         const std::vector<proto::v0::ProfileLine>& lines);
    base::Result<std::vector<proto::v0::ProfileLine>> profile_lines(const std::string& account_id);
    // The asks named, or every ask of the account; deleted for real.
    base::Result<void> delete_asks(const std::string& account_id, const std::vector<std::string>& ask_ids, bool all);
    // The line goes wherever it came from; false when the account had none of that id.
    base::Result<bool> forget_line(const std::string& account_id, const std::string& line_id);
    // The device's own lines become these, their source the device; the
    // other lines keep their places.
    base::Result<void> set_device_lines(const std::string& account_id, const std::string& device_id,
                                        const std::vector<proto::v0::ProfileLine>& lines);

    // For the modules that keep tables of their own in the same file.
    base::sqlite::Connection& connection() { return db_; }

    // Runs `work` in one transaction; its error rolls everything back.
    template <class F>
    auto in_transaction(F&& work) -> decltype(work()) {
        // A savepoint, so that a request's whole handling can hold the steps inside it.
        auto savepoint = db_.savepoint("work");
        if (!savepoint) return base::failed(savepoint);
        auto result = work();
        if (!result) return result;
        if (auto released = savepoint->release(); !released) return base::failed(released);
        return result;
    }

private:
    explicit Store(base::sqlite::Connection db) : db_(std::move(db)) {}
    base::Result<std::optional<Account>> account_where(const char* sql, const std::string& key);
    // The chat known by `pair`, made with these members when missing.
    base::Result<std::string> chat_by_pair(const std::string& pair, proto::v0::ChatKind kind,
                                           const std::vector<std::string>& members, bool& created);
    base::Result<void> join(const std::string& chat_id, const std::vector<std::string>& members);

    base::sqlite::Connection db_;
};

}  // namespace morva::standin
