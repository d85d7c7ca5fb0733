/*
 * Serves the people side of the team commands: who is on the team, removing someone or letting
 * them back, and the receipts the service lists. Most commands build one request, take the account
 * link from the holder and send it through asked, which turns failures into fixed words for the
 * caller. Answers are reshaped into JSON rows by members_of and receipts_of, and
 * register_people_commands binds the commands to the router.
 */
#include "velk_terminal/commands/team/members.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"
#include "velk_terminal/commands/team/team_map.hpp"
#include "velk_terminal/commands/team/work_access.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::team {
namespace {

namespace v0 = morva::proto::v0;
using router::Answer;
using router::Args;

std::string lowered(std::string_view text) {
    // Letters below 0x80 lower to letters below 0x80, and nothing else does.
    if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return base::ascii_lower(text);
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::string out;
    unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// How one request command words what the service or the link did.
struct Road {
    std::string_view forbidden;  // the word for FORBIDDEN
    std::string_view prefix;     // what its log line starts with
};

using Link = std::shared_ptr<velk_terminal::velk_chat::account_link::live::Held>;

// Any failure of the holder is the same word: this computer has no link to ask over.
std::expected<Link, std::string> link_of(const HeldLink& held) {
    if (!held) return std::unexpected(std::string(not_signed_in_text));
    auto link = held();
    if (!link || !*link) return std::unexpected(std::string(not_signed_in_text));
    return std::move(*link);
}

// A refusal for lack of rights becomes the command's own word and is not logged. Any other failure
// is logged with its detail, while the caller gets the general failed_text.
std::expected<v0::Response::Kind, std::string> asked(const Link& link, v0::Request::Kind ask, const Road& road) {
    auto answer = link->client->request(std::move(ask));
    if (answer) return std::move(*answer);
    const auto* status = answer.error().service_status();
    if (status && status->code == v0::Status::Code::CODE_FORBIDDEN) return std::unexpected(std::string(road.forbidden));
    base::log::info(log_target, "{}{}", road.prefix, answer.error().debug());
    return std::unexpected(std::string(failed_text));
}

// One request on the link the holder gives.
std::expected<v0::Response::Kind, std::string> asked(const HeldLink& held, v0::Request::Kind ask, const Road& road) {
    auto link = link_of(held);
    if (!link) return std::unexpected(std::move(link.error()));
    return asked(*link, std::move(ask), road);
}

class Commands {
public:
    explicit Commands(PeopleServices services) : services_(std::move(services)) {}

    // Takes the link itself instead of leaving that to asked, because principal_id from the same
    // link marks the caller's own row.
    Answer members(const Args&) const {
        auto link = link_of(services_.held);
        if (!link) return std::unexpected(std::move(link.error()));
        v0::Request::Kind ask;
        ask.set_list_team();
        auto answer = asked(*link, std::move(ask), {no_team_text, "[team] ListTeam: "});
        if (!answer) return std::unexpected(std::move(answer.error()));
        // An answer of another kind gives a null pointer here and counts as a failure.
        const auto* team = answer->team_members();
        if (team == nullptr) return std::unexpected(std::string(failed_text));
        auto list = nlohmann::ordered_json::array();
        for (const auto& member : members_of(*team, (*link)->principal_id)) list.push_back(member.to_json());
        return list;
    }

    // A bad argument returns before any request is sent. Success carries no data, so the answer is
    // JSON null.
    Answer remove(const Args& args) const {
        router::ArgReader read(args);
        auto account_id = read.required<std::string>("accountId");
        if (read.failed()) return read.error();
        v0::Request::Kind ask;
        // A fresh id goes with each call, so two calls for the same person are two separate
        // messages.
        ask.set_remove_from_team(
            v0::RemoveFromTeam{.account_id = std::move(account_id), .client_msg_id = base::uuid_v4()});
        auto answer = asked(services_.held, std::move(ask), {not_admin_text, "[team] RemoveFromTeam: "});
        if (!answer) return std::unexpected(std::move(answer.error()));
        return nullptr;
    }

    Answer let_back(const Args& args) const {
        router::ArgReader read(args);
        auto email = read.required<std::string>("email");
        if (read.failed()) return read.error();
        v0::Request::Kind ask;
        ask.set_let_back_on_team(v0::LetBackOnTeam{.email = std::move(email), .client_msg_id = base::uuid_v4()});
        auto answer = asked(services_.held, std::move(ask), {not_admin_text, "[team] LetBackOnTeam: "});
        if (!answer) return std::unexpected(std::move(answer.error()));
        return nullptr;
    }

    // Lists receipts from the service for the recent window, unlike team_receipts, which reads
    // those stored on this computer.
    Answer receipts(const Args&) const {
        v0::Request::Kind ask;
        ask.set_list_team_receipts(v0::ListTeamReceipts{.since_ms = since_ms(services_.now_ms())});
        auto answer = asked(services_.held, std::move(ask), {not_admin_text, "[team] ListTeamReceipts: "});
        if (!answer) return std::unexpected(std::move(answer.error()));
        const auto* listed = answer->team_receipts();
        if (listed == nullptr) return std::unexpected(std::string(failed_text));
        return receipts_of(*listed);
    }

    // Never fails once the link is there: anything else is an empty list.
    Answer taken_off(const Args&) const {
        auto link = link_of(services_.held);
        if (!link) return std::unexpected(std::move(link.error()));
        v0::Request::Kind ask;
        ask.set_list_team();
        // Sent straight on the client, not through asked, so that a refusal or failure gives an
        // empty list and neither an error word nor a log line.
        auto answer = (*link)->client->request(std::move(ask));
        auto list = nlohmann::ordered_json::array();
        if (answer && answer->team_members())
            for (const auto& email : answer->team_members()->removed) list.push_back(email);
        return list;
    }

    // Zero until a map has been built in this process, since the counter lives in memory in
    // team_map.cpp.
    Answer unread(const Args&) const { return team_unread(); }

private:
    PeopleServices services_;
};

}  // namespace

nlohmann::ordered_json Member::to_json() const {
    // Key by key: a braced list copies every value once more.
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["account_id"] = account_id;
    row["email"] = email;
    row["name"] = name;
    row["me"] = me;
    row["admin"] = admin;
    return row;
}

// Each row gets a key at the same position: the lowered name or, when the trimmed name is empty,
// the lowered email. The order is then worked out on positions, other members by key and the
// caller's own row after them. Zoe, adam and the caller Bea come out as adam, Zoe, Bea.
std::vector<Member> members_of(const v0::TeamMembers& team, std::string_view principal_id) {
    std::vector<Member> rows;
    std::vector<std::string> keys;
    rows.reserve(team.members.size());
    keys.reserve(team.members.size());
    for (const auto& listed : team.members) {
        Member member{.account_id = listed.account_id,
                      .email = listed.email,
                      .name = velk_text::trim_space(listed.display_name),
                      .me = listed.account_id == principal_id,
                      .admin = listed.admin};
        keys.push_back(lowered(member.name.empty() ? member.email : member.name));
        rows.push_back(std::move(member));
    }
    // Sorted by position, so the rows themselves move once.
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // std::string compares its bytes as unsigned char: UTF-8 byte order.
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        // The row marked me compares as the greater one whatever its name. Keys decide between the
        // rest, and equal keys keep the order the service gave.
        if (rows[a].me != rows[b].me) return rows[b].me;
        return keys[a] < keys[b];
    });
    std::vector<Member> members;
    members.reserve(rows.size());
    // Each position occurs once in order, so no row is read again after its move.
    for (const std::size_t i : order) members.push_back(std::move(rows[i]));
    return members;
}

// A row with no receipt is skipped, so the list can be shorter than the answer.
nlohmann::ordered_json receipts_of(const v0::TeamReceipts& receipts) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& row : receipts.receipts) {
        if (!row.receipt) continue;
        const auto& receipt = *row.receipt;
        list.push_back({{"email", row.email},
                        {"at_ms", receipt.at_ms},
                        {"model", receipt.model},
                        {"left", receipt.left},
                        {"went", receipt.went},
                        {"masked", receipt.masked},
                        {"held_kinds", receipt.held_kinds},
                        {"held_secrets", receipt.held_secrets}});
    }
    return list;
}

// Start of the window: with now at 10000 and a window of 4000, receipts are asked for from 6000
// on.
std::int64_t since_ms(std::int64_t now_ms) { return now_ms - receipts_window_ms; }

base::Result<void> register_people_commands(router::Router& router, PeopleServices services) {
    auto commands = std::make_shared<Commands>(std::move(services));
    // Static, so the table stays valid after this function returns, however long the router refers
    // to it.
    static constexpr router::ConstBinding<Commands> bindings[] = {
        {"team_members", &Commands::members},       {"team_remove", &Commands::remove},
        {"team_receipts_all", &Commands::receipts}, {"team_taken_off", &Commands::taken_off},
        {"team_let_back", &Commands::let_back},     {"team_unread", &Commands::unread},
    };
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::team
