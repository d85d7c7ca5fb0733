/*
 * Checks what a message body may hold before it is accepted. The refused functions return the
 * reason as text for the sender, or nullopt when they find nothing to refuse, and the first broken
 * rule ends the check. Lengths of texts, names and labels count UTF-8 characters, while button
 * data counts bytes.
 */
#include "morva/standin/body_rules.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace morva::standin::body_rules {
namespace {

namespace v0 = proto::v0;

// A reaction is compared byte for byte, so the heart matches only with its variation selector
// U+FE0F.
constexpr std::array<std::string_view, 6> reactions = {
    "\U0001F44D", "\u2764\uFE0F", "\U0001F602", "\U0001F62E", "\U0001F622", "\U0001F64F",
};

bool one_line(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

std::optional<std::string> refused_file_name(std::string_view name) {
    const std::size_t chars = base::utf8_length(name);
    if (chars == 0 || chars > most_file_name_chars)
        return fmt::format("a file's name is 1 to {} characters", most_file_name_chars);
    if (!one_line(name)) return std::string("a file's name is one line");
    // A name, never a path: a reader that lands the file must not be led elsewhere.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || name == "." || name == "..")
        return std::string("a file's name names no folder");
    return std::nullopt;
}

// A body without buttons passes whoever sent it; the sender matters once there is at least one.
std::optional<std::string> refused_buttons(const std::vector<v0::Button>& buttons, bool from_bot) {
    if (buttons.empty()) return std::nullopt;
    if (!from_bot) return std::string("only a bot's message carries buttons");
    if (buttons.size() > most_buttons) return fmt::format("a message carries at most {} buttons", most_buttons);
    for (const auto& button : buttons) {
        const std::size_t chars = base::utf8_length(button.label);
        if (chars == 0 || chars > most_label_chars || !one_line(button.label))
            return fmt::format("a button's label is one line of 1 to {} characters", most_label_chars);
        if (button.data.empty() || button.data.size() > most_button_data_bytes)
            return fmt::format("a button's data is 1 to {} bytes", most_button_data_bytes);
    }
    return std::nullopt;
}

}  // namespace

// Also used alone by ChatSide::edit_message, which replaces the text but not the buttons.
std::optional<std::string> refused_text(std::string_view text) {
    const std::size_t chars = base::utf8_length(text);
    if (chars == 0 || chars > most_text_chars) return fmt::format("a text is 1 to {} characters", most_text_chars);
    if (text.find('\0') != std::string_view::npos) return std::string("a text holds no NUL character");
    return std::nullopt;
}

std::optional<std::string> refused(const v0::Body& body, bool from_bot) {
    if (const auto* text = body.kind.text())
        if (auto why = refused_text(text->text)) return why;
    if (const auto* file = body.kind.file())
        if (auto why = refused_file_name(file->name)) return why;
    // MessageSide::decide appends this kind of body itself, after checking the owner and the
    // expiry. Accepting it here would let a sender post a decision without those checks.
    if (body.kind.approval_decision()) return std::string("an approval is decided with DecideApproval");
    return refused_buttons(body.buttons, from_bot);
}

// Empty passes because MessageSide::react takes it as removing the account's reaction.
bool offered_reaction(std::string_view emoji) {
    return emoji.empty() || std::ranges::find(reactions, emoji) != reactions.end();
}

}  // namespace morva::standin::body_rules
