#pragma once
// The English wording of group notices ("Ann added Bo and Cy"), shared by the
// chat client and the chat export so a notice reads the same everywhere.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morva/v0/entry.morva.hpp"

namespace morva::proto::notice {

// People's names as one phrase: "" for none, the name for one, else "A and B",
// "A, B and C" (no comma before "and"). Names are used as given: nothing is
// trimmed, and an empty name takes its place like any other ("A,  and C").
std::string list(std::span<const std::string> names);

// The accounts a notice names, so a reader can fetch their profiles before
// wording it: the actor, then the subjects in order; empty ids are left out,
// repeats kept.
std::vector<std::string> named(const v0::Notice& notice);

// The name to show for an account id; the caller decides what an unknown or
// nameless account reads as ("Someone" in the chat export).
using NameOf = std::function<std::string(std::string_view account_id)>;

// The notice's sentence, such as "Ann made the group “Trip” with Bo and Cy":
// the actor's name, and the subjects' names joined by `list`. A kind or role
// this build does not know reads "… changed the group".
std::string words(const v0::Notice& notice, const NameOf& name_of);

}  // namespace morva::proto::notice
