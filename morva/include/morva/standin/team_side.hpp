#pragma once
// The stand-in's teams: one per mail domain, made of the accounts whose linked
// work address (WorkSide) is at that domain. Any member lists the team; its
// admins, the addresses named at start (or every account when told so), see
// the addresses taken off it and the receipts its members reported, take a
// member off (the address is unlinked and then refused at every link and
// sign-in) and let a taken-off address back. An account without a work
// address is refused the list; one whose address was taken off is told so
// in words holding "taken off", which clients look for. Like the addresses,
// what was taken off lives in memory. Not thread-safe, like the Service that
// owns it.

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "morva/standin/store.hpp"
#include "morva/standin/work_side.hpp"
#include "morva/v0/response.morva.hpp"
#include "morva/v0/work.morva.hpp"

namespace morva::standin {

struct TeamOptions {
    // Every account is an admin of its team.
    bool every_account_admin = false;
    // Work addresses that are admins of their team, in any case.
    std::vector<std::string> admins{};
};

class TeamSide {
public:
    // At most this many receipts in one answer.
    static constexpr std::size_t receipts_at_most = 500;

    TeamSide(Store& store, WorkSide& work, TeamOptions options);

    // TeamMembers of the caller's team, by address, `removed` for admins only.
    base::Result<proto::v0::Response> list(const std::string& account_id);
    // Ok; NOT_FOUND for an account that is not on the caller's team.
    base::Result<proto::v0::Response> remove(const std::string& account_id, const proto::v0::RemoveFromTeam& ask);
    // Ok; NOT_FOUND for an address that was not taken off the caller's team.
    base::Result<proto::v0::Response> let_back(const std::string& account_id, const proto::v0::LetBackOnTeam& ask);
    // The members' receipts since the time asked, newest first.
    base::Result<proto::v0::Response> receipts(const std::string& account_id, const proto::v0::ListTeamReceipts& ask);
    // Whether the account is an admin of the team its address puts it on.
    bool admin(const std::string& account_id) const;
    bool taken_off(const std::string& email) const;

private:
    bool admin_address(const std::string& email) const;
    // The caller's address when it is an admin's, or the refusal.
    std::variant<std::string, proto::v0::Response> admin_address_of(const std::string& account_id) const;

    Store& store_;
    WorkSide& work_;
    TeamOptions options_;
    std::vector<std::string> removed_;        // in the order they were taken off
    std::map<std::string, std::string> had_;  // account id -> the address taken off it
};

}  // namespace morva::standin
