#pragma once
// What the service rules out of a message body before it is kept: a text of
// 1 to 8,192 characters without NUL, a file named by one line of 1 to 255
// characters that is a name and not a path, buttons on a bot's message only
// (at most 6, each labelled by one short line), and no approval decision but
// the one the service writes itself when the bot's owner decides. Reactions
// are one of the service's set. Each refusal is CODE_INVALID with the rule
// in words.

#include <optional>
#include <string>
#include <string_view>

#include "morva/v0/entry.morva.hpp"

namespace morva::standin::body_rules {

inline constexpr std::size_t most_text_chars = 8192;
inline constexpr std::size_t most_file_name_chars = 255;
inline constexpr std::size_t most_buttons = 6;
inline constexpr std::size_t most_label_chars = 32;
inline constexpr std::size_t most_button_data_bytes = 64;

// Why the body may not be sent (by a bot when `from_bot`); none when it may.
std::optional<std::string> refused(const proto::v0::Body& body, bool from_bot);
// Why the text may not stand in a message; none when it may.
std::optional<std::string> refused_text(std::string_view text);
// Whether the reaction is one of the service's; the empty one takes a reaction back.
bool offered_reaction(std::string_view emoji);

}  // namespace morva::standin::body_rules
