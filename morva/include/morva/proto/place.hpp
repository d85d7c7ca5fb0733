#pragma once
// The one-line text of a shared place, where chats are written out as text.

#include <string>

#include "morva/v0/entry.morva.hpp"

namespace morva::proto::place {

// "Location: Harbour Steps, 1 Pier Road (22.28550, 114.15770)": the name and
// the address, trimmed and each left out when empty, then the coordinates to
// five places; "Location: 22.28550, 114.15770" when neither is left.
std::string words(const v0::Location& location);

}  // namespace morva::proto::place
