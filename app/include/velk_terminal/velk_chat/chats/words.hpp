#pragma once
// The fixed words the chat rows show (previews, message lines, member rows)
// in English, Chinese and Japanese, and the rules that put names and lines
// together. The language is one setting for the whole process, English at
// start and set by the page; it is not stored. Callers read it once per row
// and pass it down, so one row is never worded in two languages. Every
// function here is total.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morva/proto/notice.hpp"
#include "morva/v0/entry.morva.hpp"

namespace velk_terminal::velk_chat::chats::words {

enum class Language { english, chinese, japanese };

Language language();
void set_language(Language language);

// While it lives, this thread words rows in `language` (when given) over the
// process's setting: a page's read is worded in that page's language even
// when another page has told the process its own meanwhile.
class InLanguage {
public:
    explicit InLanguage(std::optional<Language> language);
    ~InLanguage();
    InLanguage(const InLanguage&) = delete;
    InLanguage& operator=(const InLanguage&) = delete;

private:
    std::optional<Language> before_;
};

// In key order: the key is the position, which the approval decision's
// preview relies on (6 minus approved).
enum class Word {
    you,
    someone,
    deleted_account,
    message_deleted,
    photo,
    approved,
    denied,
    no_messages_yet,
    earlier_message,
    deleted_message,
    a_message,
    someone_on_velk,
    chat,
    a_bot,
    another_device,
};

enum class Tag { file, approval, location };

std::string_view say(Language language, Word word);
std::string_view tag(Language language, Tag tag);

// The file tag and the name, trimmed: a blank name gives the tag alone.
std::string file(Language language, std::string_view name);
// "", "A", "A and B", "A, B and C" in the language's joiner and separator.
std::string list(Language language, std::span<const std::string> names);
// "You: line"; in Chinese and Japanese the full-width colon takes no space,
// also where the line itself holds one.
std::string yours(Language language, std::string_view line);
// "Name: line", full-width colon without space in Chinese and Japanese.
std::string theirs(Language language, std::string_view name, std::string_view line);
// The sentence of a group event, naming accounts through `name_of`.
std::string notice(Language language, const morva::proto::v0::Notice& notice,
                   const morva::proto::notice::NameOf& name_of);

}  // namespace velk_terminal::velk_chat::chats::words
