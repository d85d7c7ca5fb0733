#pragma once
// Small builders of the service's chat records for the chat row tests, and
// a guard that puts the chat words back to English after a test.

#include <cstdint>
#include <string>
#include <utility>

#include "morva/v0/chat.morva.hpp"
#include "morva/v0/entry.morva.hpp"
#include "velk_terminal/velk_chat/chats/words.hpp"

namespace velk_testing::chat_rows {

namespace v0 = morva::proto::v0;

class InLanguage {
public:
    explicit InLanguage(velk_terminal::velk_chat::chats::words::Language language) {
        velk_terminal::velk_chat::chats::words::set_language(language);
    }
    ~InLanguage() {
        velk_terminal::velk_chat::chats::words::set_language(velk_terminal::velk_chat::chats::words::Language::english);
    }
    InLanguage(const InLanguage&) = delete;
    InLanguage& operator=(const InLanguage&) = delete;
};

inline v0::Entry entry(std::uint64_t seq, std::string from, std::int64_t at_ms = 0) {
    return v0::Entry{.seq = seq,
                     .producer_kind = v0::SenderKind::SENDER_KIND_PERSON,
                     .created_at_ms = at_ms,
                     .producer_account_id = std::move(from)};
}

inline v0::Entry text(std::uint64_t seq, std::string from, std::string words, std::int64_t at_ms = 0) {
    auto made = entry(seq, std::move(from), at_ms);
    made.body.emplace().kind.set_text().text = std::move(words);
    return made;
}

inline v0::Entry with(v0::Entry base, v0::Body body) {
    base.body = std::move(body);
    return base;
}

template <class Arm>
v0::Body body_of(Arm arm) {
    v0::Body body;
    body.kind.value = std::move(arm);
    return body;
}

inline v0::Entry from_bot(v0::Entry made) {
    made.producer_kind = v0::SenderKind::SENDER_KIND_BOT;
    return made;
}

}  // namespace velk_testing::chat_rows
