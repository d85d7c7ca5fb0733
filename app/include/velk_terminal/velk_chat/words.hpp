#pragma once
// The language of the words the messaging client shows outside the page, such
// as notifications: one setting for the whole process, English at start and
// set by the page; it is not stored.

namespace velk_terminal::velk_chat::words {

enum class Language { english, chinese, japanese };

Language language();
void set_language(Language language);

}  // namespace velk_terminal::velk_chat::words
