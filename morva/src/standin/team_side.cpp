/*
 * Answers team requests from the addresses that WorkSide has linked. A team has no record of its
 * own here: it is the set of linked addresses that share a work domain, worked out afresh on each
 * call. Listing is open to an account with a work address, while removing, letting back and
 * reading receipts first pass the admin check. Removal unlinks the address in WorkSide and notes
 * it here, so that later calls can tell a person who was taken off from one who never joined.
 */
#include "morva/standin/team_side.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "morva/standin/chat_side.hpp"

namespace morva::standin {

namespace v0 = proto::v0;
using base::Result;
using Code = v0::Status::Code;

namespace {

constexpr const char* log_target = "morva::standin";

std::string normalised(std::string_view typed) { return base::ascii_lower(base::trim_ascii(typed)); }

}  // namespace

TeamSide::TeamSide(Store& store, WorkSide& work, TeamOptions options)
    : store_(store), work_(work), options_(std::move(options)) {
    // The admin check compares strings exactly, and linked addresses are already trimmed and
    // lower-cased, so the configured ones must be too or an admin would not be recognised.
    for (auto& admin : options_.admins) admin = normalised(admin);
}

bool TeamSide::admin_address(const std::string& email) const {
    return options_.every_account_admin || std::ranges::find(options_.admins, email) != options_.admins.end();
}

bool TeamSide::admin(const std::string& account_id) const {
    const auto email = work_.address_of(account_id);
    // The blank check comes first because every_account_admin would otherwise make an admin of an
    // account that has no work address.
    return !email.empty() && admin_address(email);
}

bool TeamSide::taken_off(const std::string& email) const {
    return std::ranges::find(removed_, email) != removed_.end();
}

// Gate for the admin-only calls: yields the caller's address, or a refusal that the caller returns
// as it stands. Handing back the address saves a second lookup when the domain is needed.
std::variant<std::string, v0::Response> TeamSide::admin_address_of(const std::string& account_id) const {
    auto email = work_.address_of(account_id);
    if (email.empty()) return refusal(Code::CODE_FORBIDDEN, "this account has no work e-mail, so it is on no team");
    if (!admin_address(email)) return refusal(Code::CODE_FORBIDDEN, "only the team's admins may do that");
    return email;
}

Result<v0::Response> TeamSide::list(const std::string& account_id) {
    const auto email = work_.address_of(account_id);
    if (email.empty()) {
        // An entry in had_ stays after the address is let back, so removed_ is asked as well; once
        // let back, the account gets the plain "no work e-mail" answer until it links again.
        if (const auto had = had_.find(account_id); had != had_.end() && taken_off(had->second))
            return refusal(Code::CODE_FORBIDDEN, "your work e-mail was taken off its team");
        return refusal(Code::CODE_FORBIDDEN, "this account has no work e-mail, so it is on no team");
    }
    const auto domain = work_domain_of(email);
    v0::Response response;
    auto& team = response.kind.set_team_members();
    team.domain = domain;
    team.domains = {domain};
    team.you_admin = admin_address(email);
    for (const auto& [address, holder] : work_.holders()) {
        if (work_domain_of(address) != domain) continue;
        auto account = store_.account(holder);
        // A store failure ends the whole listing, whereas a missing or deleted account is merely
        // left out.
        if (!account) return base::failed(account);
        if (!*account || (*account)->deleted) continue;
        team.members.push_back(v0::TeamMember{.account_id = holder,
                                              .email = address,
                                              .display_name = (*account)->display_name,
                                              .admin = admin_address(address)});
    }
    // Only admins see the addresses taken off, and only those of their own domain.
    if (team.you_admin)
        std::ranges::copy_if(removed_, std::back_inserter(team.removed),
                             [&](const std::string& gone) { return work_domain_of(gone) == domain; });
    return response;
}

Result<v0::Response> TeamSide::remove(const std::string& account_id, const v0::RemoveFromTeam& ask) {
    auto caller = admin_address_of(account_id);
    if (auto* refused = std::get_if<v0::Response>(&caller)) return std::move(*refused);
    // Copied before the unlink, because afterwards WorkSide no longer knows the address that
    // removed_ and had_ must record.
    const auto member = work_.address_of(ask.account_id);
    if (member.empty() || work_domain_of(member) != work_domain_of(std::get<std::string>(caller)))
        return refusal(Code::CODE_NOT_FOUND, "that account is not on your team");
    work_.unlink(ask.account_id);
    removed_.push_back(member);
    had_[ask.account_id] = member;
    base::log::info(log_target, "work address {} taken off its team", masked_email(member));
    return ok();
}

Result<v0::Response> TeamSide::let_back(const std::string& account_id, const v0::LetBackOnTeam& ask) {
    auto caller = admin_address_of(account_id);
    if (auto* refused = std::get_if<v0::Response>(&caller)) return std::move(*refused);
    const auto email = normalised(ask.email);
    const auto gone = std::ranges::find(removed_, email);
    // An address removed from another team gets the same answer as one never removed, so nothing
    // is told about other domains.
    if (gone == removed_.end() || work_domain_of(email) != work_domain_of(std::get<std::string>(caller)))
        return refusal(Code::CODE_NOT_FOUND, "that address was not taken off your team");
    // Letting back only lifts the bar; the link itself is not restored.
    removed_.erase(gone);
    base::log::info(log_target, "work address {} let back on its team", masked_email(email));
    return ok();
}

Result<v0::Response> TeamSide::receipts(const std::string& account_id, const v0::ListTeamReceipts& ask) {
    auto caller = admin_address_of(account_id);
    if (auto* refused = std::get_if<v0::Response>(&caller)) return std::move(*refused);
    const auto domain = work_domain_of(std::get<std::string>(caller));
    std::vector<v0::MemberReceipt> rows;
    for (const auto& [address, holder] : work_.holders()) {
        if (work_domain_of(address) != domain) continue;
        auto kept = store_.team_receipts(holder);
        if (!kept) return base::failed(kept);
        for (auto& receipt : *kept)
            if (receipt.at_ms >= ask.since_ms)
                rows.push_back(
                    v0::MemberReceipt{.account_id = holder, .email = address, .receipt = std::move(receipt)});
    }
    // Newest first. The sort is stable, so receipts with equal times keep the order in which the
    // holders were walked.
    std::ranges::stable_sort(rows, [](const v0::MemberReceipt& a, const v0::MemberReceipt& b) {
        return a.receipt->at_ms > b.receipt->at_ms;
    });
    // Cutting after the sort drops the oldest rows; cutting earlier would favour whichever members
    // were walked first.
    if (rows.size() > receipts_at_most) rows.resize(receipts_at_most);
    v0::Response response;
    response.kind.set_team_receipts().receipts = std::move(rows);
    return response;
}

}  // namespace morva::standin
