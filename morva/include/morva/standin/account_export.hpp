#pragma once
// The stand-in's copy of what it holds for an account, for ExportAccount:
// asked with no section it lists its sections; asked with one it answers a
// page of that section's rows as a JSON array, with the `after` of the next
// page in `next` (empty after the last). A page cursor is the decimal
// position of the page's first row. Sections: "profile", "devices",
// "contacts", "history" (the account's asks), "profile_lines" and "activity".
// Not thread-safe, like the Service that owns it.

#include <cstddef>
#include <string>

#include "base/error.hpp"
#include "morva/standin/activity.hpp"
#include "morva/standin/store.hpp"
#include "morva/v0/account_data.morva.hpp"
#include "morva/v0/response.morva.hpp"

namespace morva::standin {

inline constexpr std::size_t export_page_rows = 200;

class AccountExport {
public:
    AccountExport(Store& store, ActivityRecord& activity) : store_(store), activity_(activity) {}

    // An unknown section is NOT_FOUND, a cursor that is no position of it INVALID.
    base::Result<proto::v0::Response> answer(const std::string& account_id, const proto::v0::ExportAccount& ask);

private:
    Store& store_;
    ActivityRecord& activity_;
};

}  // namespace morva::standin
