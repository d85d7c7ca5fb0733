#include "velk_terminal/commands/team/work_access.hpp"

namespace velk_terminal::commands::team {

std::expected<WorkAccess, std::string> work_access_for() { return std::unexpected(std::string(no_work_identity_text)); }

}  // namespace velk_terminal::commands::team
