#pragma once
// The current access of the person's signed-in work identity, for the mail
// code's XOAUTH2 sign-in. The work sign-in is not built yet: until it is,
// the seam answers that no work identity is signed in.

#include <expected>
#include <functional>
#include <string>

namespace velk_terminal::commands::team {

struct WorkAccess {
    std::string provider;  // "google", "microsoft" or "feishu"
    std::string address;   // the work mail address
    std::string token;     // a current OAuth access token; never logged
};

inline constexpr const char* no_work_identity_text = "no work identity is signed in";

using WorkAccessFor = std::function<std::expected<WorkAccess, std::string>()>;

std::expected<WorkAccess, std::string> work_access_for();

}  // namespace velk_terminal::commands::team
