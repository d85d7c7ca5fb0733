#pragma once
// Finding secrets in free text (login-table passwords, private-key blocks,
// service tokens, labelled values) and replacing each with the mask text.
// Pure functions: no state beyond the patterns compiled once, no failure.
// Invalid UTF-8 is decoded lossily on the way in.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace korvex::secrets {

// Four U+2022 BULLET characters.
inline constexpr std::string_view mask_bullets = "\u2022\u2022\u2022\u2022";

struct MaskedText {
    std::string text;
    // The secrets in the clear, in pass order; memory only, never stored or logged.
    std::vector<std::string> found;
};

MaskedText masked_and_found(std::string_view text);
// The same for a text given away: one with nothing to mask comes back in its
// own storage, so that a long text is not copied.
MaskedText masked_and_found_owned(std::string text);
std::string mask_secrets(std::string_view text);
std::vector<std::string> secrets_in(std::string_view text);
bool holds_secrets(std::string_view text);
// Also masks every known value of at least four characters, longest first.
std::string mask_known(std::string_view text, std::span<const std::string> known);

// ---- pieces the masking modules share ----

// Unicode White_Space as the body of an RE2 character class (RE2's \s is ASCII only).
inline constexpr std::string_view white_space_class =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Group 0 is the whole match; a group that did not take part is empty.
using Groups = std::span<const std::string_view>;
// The text to put in place of one match, or nothing to leave it as it is.
using Replacer = std::function<std::optional<std::string>(Groups)>;

// One left-to-right pass: matches never overlap and the search resumes at
// each match's end. Answers nothing when no match was replaced, so a pass
// over text without secrets copies nothing.
std::optional<std::string> replace_each(const re2::RE2& pattern, std::string_view text, const Replacer& replace);

// A text handed through several passes, copied only by a pass that changes it.
class Rewritten {
public:
    explicit Rewritten(std::string_view source) : source_(source) {}
    explicit Rewritten(std::string&& owned) : owned_(std::move(owned)), owns_(true) {}
    Rewritten(const Rewritten&) = delete;
    Rewritten& operator=(const Rewritten&) = delete;

    std::string_view text() const { return owns_ ? std::string_view(owned_) : source_; }
    bool changed() const { return changed_; }
    void apply(std::optional<std::string> next);
    std::string take() &&;

private:
    std::string_view source_;
    std::string owned_;
    bool owns_ = false;
    bool changed_ = false;
};

}  // namespace korvex::secrets
