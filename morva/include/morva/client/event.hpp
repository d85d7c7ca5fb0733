#pragma once
// What the messaging client hands the application: one Event per thing the
// service told the account, and the Resume point a later client starts from.
// Events own their payloads. The kinds keep a fixed order (EventKind): the update
// arms in their wire order, then the two pushes that are not updates, then the
// position jump that has no wire counterpart.

#include "morva/v0/account.morva.hpp"
#include "morva/v0/ask.morva.hpp"
#include "morva/v0/chat.morva.hpp"
#include "morva/v0/entry.morva.hpp"
#include "morva/v0/people.morva.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace morva::client {

namespace v0 = morva::proto::v0;

// Where a client starts, and what every batch carries: the last applied update of
// the account's stream (0 for none) and each chat's last delivered seq.
struct Resume {
    std::uint64_t pts = 0;
    std::map<std::string, std::uint64_t, std::less<>> seqs;

    friend bool operator==(const Resume&, const Resume&) = default;
};

enum class EventKind : std::uint8_t {
    message,
    read_up_to,
    chat_created,
    contact_added,
    contact_removed,
    blocked,
    unblocked,
    chat_state_changed,
    message_edited,
    message_redacted,
    device_signed_in,
    typing,
    answer_piece,
    reload,
};

struct Event {
    struct Message {
        v0::Entry entry;  // released in seq order within its chat
        friend bool operator==(const Message&, const Message&) = default;
    };
    struct ReadUpTo {
        std::string chat_id;
        std::string member_id;
        std::uint64_t seq = 0;
        friend bool operator==(const ReadUpTo&, const ReadUpTo&) = default;
    };
    struct ChatCreated {
        v0::ChatSummary chat;
        friend bool operator==(const ChatCreated&, const ChatCreated&) = default;
    };
    struct ContactAdded {
        v0::Contact contact;
        friend bool operator==(const ContactAdded&, const ContactAdded&) = default;
    };
    struct ContactRemoved {
        std::string account_id;
        friend bool operator==(const ContactRemoved&, const ContactRemoved&) = default;
    };
    struct Blocked {
        v0::Blocked record;
        friend bool operator==(const Blocked&, const Blocked&) = default;
    };
    struct Unblocked {
        std::string account_id;
        friend bool operator==(const Unblocked&, const Unblocked&) = default;
    };
    struct ChatStateChanged {
        std::string chat_id;
        v0::ChatState state;  // all zero or false when the update carried none
        friend bool operator==(const ChatStateChanged&, const ChatStateChanged&) = default;
    };
    struct MessageEdited {
        v0::Entry entry;  // not ordered: the chat's seq is untouched
        friend bool operator==(const MessageEdited&, const MessageEdited&) = default;
    };
    struct MessageRedacted {
        std::string chat_id;
        std::uint64_t seq = 0;
        friend bool operator==(const MessageRedacted&, const MessageRedacted&) = default;
    };
    struct DeviceSignedIn {
        v0::Device device;
        friend bool operator==(const DeviceSignedIn&, const DeviceSignedIn&) = default;
    };
    struct Typing {
        std::string chat_id;
        std::string member_id;
        friend bool operator==(const Typing&, const Typing&) = default;
    };
    struct AnswerPiece {
        v0::AnswerPiece piece;
        friend bool operator==(const AnswerPiece&, const AnswerPiece&) = default;
    };
    // The stream jumped (the client was too far behind to page): pts is where it continues.
    struct Reload {
        std::uint64_t pts = 0;
        friend bool operator==(const Reload&, const Reload&) = default;
    };

    // Alternatives in EventKind's order.
    using Value = std::variant<Message, ReadUpTo, ChatCreated, ContactAdded, ContactRemoved, Blocked, Unblocked,
                               ChatStateChanged, MessageEdited, MessageRedacted, DeviceSignedIn, Typing,
                               AnswerPiece, Reload>;
    Value value;

    EventKind kind() const { return static_cast<EventKind>(value.index()); }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace morva::client
