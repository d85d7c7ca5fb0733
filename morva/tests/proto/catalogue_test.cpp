// Checks the compiled morva.v0 schema against the protocol's own catalogue:
// every arm of the containers (number, name, message type and declaration
// order, which the generated unions keep), the oneofs that decide what a
// message is, the enumerations with their numbers, and the few fields whose
// wire form is not the default one. The tables are the protocol's, written out
// here, so a renumbered, renamed, retyped or reordered arm fails.
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace {

namespace pb = google::protobuf;

// One arm of a oneof: its number, its name, and either the short name of its
// message type in morva.v0 or, for a scalar arm, the scalar type's name.
struct Arm {
    // The views point at string literals, which live as long as the program, so the tables can be
    // constexpr and be passed around as spans.
    int number;
    std::string_view name;
    std::string_view type;
};

struct EnumValue {
    int number;
    std::string_view name;
};

// Every file of the descriptor set, built once into one pool; `error` says
// why that failed.
struct Schema {
    // Owns all the descriptors built into it. The pointers that the fixture's helpers hand out
    // stay valid only as long as this pool, which is why the fixture keeps the whole Schema in a
    // static.
    pb::DescriptorPool pool;
    std::string error;

    // Gtest's fatal assertions return from the function they stand in and can't be used in a
    // constructor, so a failure is stored in `error` and reported later by SetUp.
    Schema() {
        std::ifstream in(MORVA_DESCRIPTOR_SET, std::ios::binary);
        pb::FileDescriptorSet set;
        if (!in || !set.ParseFromIstream(&in)) {
            error = std::string("cannot read the descriptor set ") + MORVA_DESCRIPTOR_SET;
            return;
        }
        // protoc writes imports before the files that use them.
        for (const auto& file : set.file()) {
            // BuildFile returns null if a file's import is not yet in the pool or a definition is
            // not valid, so the order of the set matters. Loading stops at the first such file,
            // since files that import it would fail too and hide the first cause.
            if (pool.BuildFile(file) == nullptr) {
                error = "cannot build " + file.name();
                return;
            }
        }
    }
};

class Catalogue : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test looks up names in a pool
    // that is empty or half built; each one reports the loading error instead.
    void SetUp() override { ASSERT_TRUE(schema().error.empty()) << schema().error; }

    // The static is built on the first call and shared by the tests that follow in the same
    // process, so the descriptor set is read and linked once. The tests only look things up in it.
    static const Schema& schema() {
        static const Schema loaded;
        return loaded;
    }

    // Takes a name relative to morva.v0, so "Body" looks up "morva.v0.Body". A missing message is
    // recorded as a failure but null is still returned, so callers have to check the pointer
    // before they use it.
    static const pb::Descriptor* message(std::string_view name) {
        const auto* found = schema().pool.FindMessageTypeByName("morva.v0." + std::string(name));
        EXPECT_NE(found, nullptr) << "no message morva.v0." << name;
        return found;
    }

    // If the owner is missing too, both failures are recorded: one from message and one here.
    // Callers get null in either case.
    static const pb::OneofDescriptor* oneof(std::string_view owner, std::string_view name) {
        const auto* type = message(owner);
        const auto* found = type ? type->FindOneofByName(std::string(name)) : nullptr;
        EXPECT_NE(found, nullptr) << "no oneof " << name << " in " << owner;
        return found;
    }

    // Compares the arms by position. A oneof lists its fields in declaration order, not by number,
    // so moving an arm fails even when its number, name and type stay the same. A fatal check in
    // here leaves this helper only; the calling test goes on to its next line.
    static void expect_arms(std::string_view owner, std::string_view name, std::span<const Arm> arms) {
        const auto* group = oneof(owner, name);
        // The lookup has already recorded the failure, so returning quietly loses nothing.
        if (!group) return;
        // The sizes must agree before the loop, which uses one index for both the oneof and the
        // table. An arm added to the schema therefore fails here until it is added to the table as
        // well.
        ASSERT_EQ(group->field_count(), static_cast<int>(arms.size())) << owner << "." << name;
        for (int i = 0; i < group->field_count(); ++i) {
            const auto* field = group->field(i);
            const Arm& arm = arms[static_cast<std::size_t>(i)];
            SCOPED_TRACE(::testing::Message() << owner << "." << name << " arm #" << i << " (" << arm.name << ")");
            EXPECT_EQ(field->number(), arm.number);
            EXPECT_EQ(field->name(), arm.name);
            EXPECT_FALSE(field->is_repeated());
            // For a message arm type_name() is just "message", so the full name of its type is
            // compared instead: "MediaUrl" in the table must be "morva.v0.MediaUrl" in the schema.
            // A scalar arm such as `pinned` is compared by its keyword, "bool".
            if (field->type() == pb::FieldDescriptor::TYPE_MESSAGE)
                EXPECT_EQ(field->message_type()->full_name(), "morva.v0." + std::string(arm.type));
            else
                EXPECT_EQ(field->type_name(), arm.type);
        }
    }

    // Compares the values by position, as expect_arms does, so a value that is added, dropped,
    // moved, renamed or renumbered fails. An enum nested in a message is given with its owner, as
    // in "Status.Code"; the value names are the bare ones, with no scope in front.
    static void expect_enum(std::string_view name, std::span<const EnumValue> values) {
        const auto* type = schema().pool.FindEnumTypeByName("morva.v0." + std::string(name));
        ASSERT_NE(type, nullptr) << "no enum morva.v0." << name;
        ASSERT_EQ(type->value_count(), static_cast<int>(values.size())) << name;
        for (int i = 0; i < type->value_count(); ++i) {
            SCOPED_TRACE(::testing::Message() << name << " value #" << i);
            EXPECT_EQ(type->value(i)->number(), values[static_cast<std::size_t>(i)].number);
            EXPECT_EQ(type->value(i)->name(), values[static_cast<std::size_t>(i)].name);
        }
    }

    // The container messages hold their oneof and nothing else (Update also its pts).
    static void expect_only_oneof(std::string_view owner, int plain_fields) {
        const auto* type = message(owner);
        if (!type) return;
        // A proto3 field marked optional gets a oneof of its own in the descriptor and would raise
        // this count, so such a field fails here. The check is fatal because the next line reads
        // the oneof at index 0.
        ASSERT_EQ(type->oneof_decl_count(), 1) << owner;
        // What is left after taking away the arms are the plain fields. Update has 12 fields and
        // 11 arms, which leaves 1.
        EXPECT_EQ(type->field_count() - type->oneof_decl(0)->field_count(), plain_fields) << owner;
    }
};

// Declared 10-49, then 77-84, then 50-76, then 85-114.
constexpr Arm request_arms[] = {
    {10, "send_message", "SendMessage"},
    {11, "get_updates", "GetUpdates"},
    {12, "get_history", "GetHistory"},
    {13, "mark_read", "MarkRead"},
    {14, "list_chats", "ListChats"},
    {15, "open_direct_chat", "OpenDirectChat"},
    {16, "request_code", "RequestCode"},
    {17, "verify_code", "VerifyCode"},
    {18, "check_two_step", "CheckTwoStep"},
    {19, "set_two_step", "SetTwoStep"},
    {20, "set_profile", "SetProfile"},
    {21, "get_profiles", "GetProfiles"},
    {22, "set_handle", "SetHandle"},
    {23, "set_privacy", "SetPrivacy"},
    {24, "get_privacy", "GetPrivacy"},
    {25, "find_account", "FindAccount"},
    {26, "add_contact", "AddContact"},
    {27, "remove_contact", "RemoveContact"},
    {28, "list_contacts", "ListContacts"},
    {29, "block", "Block"},
    {30, "unblock", "Unblock"},
    {31, "list_blocked", "ListBlocked"},
    {32, "report", "Report"},
    {33, "set_typing", "SetTyping"},
    {34, "create_group", "CreateGroup"},
    {35, "add_members", "AddMembers"},
    {36, "remove_member", "RemoveMember"},
    {37, "leave_chat", "LeaveChat"},
    {38, "set_role", "SetRole"},
    {39, "set_title", "SetTitle"},
    {40, "get_group", "GetGroup"},
    {41, "set_announcement", "SetAnnouncement"},
    {42, "make_invite", "MakeInvite"},
    {43, "revoke_invite", "RevokeInvite"},
    {44, "open_invite", "OpenInvite"},
    {45, "join_by_invite", "JoinByInvite"},
    {46, "start_upload", "StartUpload"},
    {47, "get_media", "GetMedia"},
    {48, "list_devices", "ListDevices"},
    {49, "revoke_device", "RevokeDevice"},
    {77, "set_push_token", "SetPushToken"},
    {78, "get_board", "GetBoard"},
    {79, "change_board", "ChangeBoard"},
    {80, "list_sources", "ListSources"},
    {81, "follow_source", "FollowSource"},
    {82, "get_following", "GetFollowing"},
    {83, "get_for_me", "GetForMe"},
    {84, "get_published_about", "GetPublishedAbout"},
    {50, "create_bot", "CreateBot"},
    {51, "list_bots", "ListBots"},
    {52, "revoke_bot", "RevokeBot"},
    {53, "reset_bot_token", "ResetBotToken"},
    {54, "set_bot_commands", "SetBotCommands"},
    {55, "set_chat_state", "SetChatState"},
    {56, "search_messages", "SearchMessages"},
    {57, "decide_approval", "DecideApproval"},
    {58, "get_approval", "GetApproval"},
    {59, "edit_message", "EditMessage"},
    {60, "delete_message", "DeleteMessage"},
    {61, "react_message", "ReactMessage"},
    {62, "create_login_offer", "CreateLoginOffer"},
    {63, "get_login_offer", "GetLoginOffer"},
    {64, "approve_login_offer", "ApproveLoginOffer"},
    {65, "await_login_offer", "AwaitLoginOffer"},
    {66, "delete_account", "DeleteAccount"},
    {67, "set_avatar", "SetAvatar"},
    {68, "get_avatars", "GetAvatars"},
    {69, "pin_message", "PinMessage"},
    {70, "set_favourite", "SetFavourite"},
    {71, "list_favourites", "ListFavourites"},
    {72, "add_bot", "AddBot"},
    {73, "star_contact", "StarContact"},
    {74, "set_bio", "SetBio"},
    {75, "pause_bot", "PauseBot"},
    {76, "set_contact_tags", "SetContactTags"},
    {85, "sign_in_with_key", "SignInWithKey"},
    {86, "link_phone", "LinkPhone"},
    {87, "set_device_summary", "SetDeviceSummary"},
    {88, "open_devices_chat", "OpenDevicesChat"},
    {89, "ask", "Ask"},
    {90, "stop_ask", "StopAsk"},
    {91, "get_answer", "GetAnswer"},
    {92, "report_ask", "ReportAsk"},
    {93, "list_history", "ListHistory"},
    {94, "delete_history", "DeleteHistory"},
    {95, "set_device_lines", "SetDeviceLines"},
    {96, "get_profile_lines", "GetProfileLines"},
    {97, "forget_line", "ForgetLine"},
    {98, "record_activity", "RecordActivity"},
    {99, "list_activity", "ListActivity"},
    {100, "delete_activity", "DeleteActivity"},
    {101, "report_crash", "ReportCrash"},
    {102, "export_account", "ExportAccount"},
    {103, "search_world", "SearchWorld"},
    {104, "link_work_account", "LinkWorkAccount"},
    {105, "list_team", "ListTeam"},
    {106, "sign_in_with_work", "SignInWithWork"},
    {107, "remove_from_team", "RemoveFromTeam"},
    {108, "report_team_receipt", "ReportTeamReceipt"},
    {109, "list_team_receipts", "ListTeamReceipts"},
    {110, "renew_work_access", "RenewWorkAccess"},
    {111, "report_team_map", "ReportTeamMap"},
    {112, "list_team_maps", "ListTeamMaps"},
    {113, "let_back_on_team", "LetBackOnTeam"},
    {114, "request_work_code", "RequestWorkCode"},
};

// Declared 1, 10-33, then 41-55, then 34-40.
constexpr Arm response_arms[] = {
    {1, "error", "Status"},
    {10, "sent", "Sent"},
    {11, "updates", "Updates"},
    {12, "difference_too_long", "DifferenceTooLong"},
    {13, "history", "History"},
    {14, "ok", "Ok"},
    {15, "chats", "Chats"},
    {16, "chat_opened", "ChatOpened"},
    {17, "code_sent", "CodeSent"},
    {18, "signed_in", "SignedIn"},
    {19, "needs_two_step", "NeedsTwoStep"},
    {20, "profiles", "Profiles"},
    {21, "privacy", "Privacy"},
    {22, "found", "Found"},
    {23, "contact", "Contact"},
    {24, "contacts", "Contacts"},
    {25, "blocked_list", "BlockedList"},
    {26, "group", "Group"},
    {27, "invite", "Invite"},
    {28, "invite_preview", "InvitePreview"},
    {29, "upload", "Upload"},
    {30, "media_url", "MediaUrl"},
    {31, "devices", "Devices"},
    {32, "bot_created", "BotCreated"},
    {33, "bot_list", "BotList"},
    {41, "board", "Board"},
    {42, "source_list", "SourceList"},
    {43, "followed_items", "FollowedItems"},
    {44, "asking", "Asking"},
    {45, "answer", "Answer"},
    {46, "ask_history", "AskHistory"},
    {47, "profile_lines", "ProfileLines"},
    {48, "activities", "Activities"},
    {49, "account_copy", "AccountCopy"},
    {50, "world_results", "WorldResults"},
    {51, "work_linked", "WorkLinked"},
    {52, "team_members", "TeamMembers"},
    {53, "team_receipts", "TeamReceipts"},
    {54, "work_access_renewed", "WorkAccessRenewed"},
    {55, "team_maps", "TeamMaps"},
    {34, "chat_state", "ChatState"},
    {35, "messages_found", "MessagesFound"},
    {36, "approval_state", "ApprovalState"},
    {37, "offer", "Offer"},
    {38, "offer_details", "OfferDetails"},
    {39, "avatars", "Avatars"},
    {40, "favourites", "Favourites"},
};

// Eleven arms numbered 10 to 20 without a gap. Number 1 belongs to the plain field `pts`, which is
// checked apart from this table.
constexpr Arm update_arms[] = {
    {10, "new_message", "NewMessage"},
    {11, "read_up_to", "ReadUpTo"},
    {12, "chat_created", "ChatCreated"},
    {13, "contact_added", "ContactAdded"},
    {14, "contact_removed", "ContactRemoved"},
    {15, "blocked", "Blocked"},
    {16, "unblocked", "Unblocked"},
    {17, "chat_state_changed", "ChatStateChanged"},
    {18, "message_edited", "MessageEdited"},
    {19, "message_redacted", "MessageRedacted"},
    {20, "device_signed_in", "DeviceSignedIn"},
};

// The first arm carries a whole Update message, so what update_arms lists can also travel inside a
// Push.
constexpr Arm push_arms[] = {
    {10, "update", "Update"},
    {11, "typing", "Typing"},
    {12, "answer_piece", "AnswerPiece"},
};

// The table fixes each arm by itself; the set then fixes the range as a whole. From 10 to 114
// there are 114 - 10 + 1 = 105 numbers, so 105 different ones with those two ends leave no gap,
// although the arms are not declared in rising order.
TEST_F(Catalogue, RequestHas105ArmsFrom10To114InDeclaredOrder) {
    expect_only_oneof("Request", 0);
    expect_arms("Request", "kind", request_arms);
    const auto* kind = oneof("Request", "kind");
    // expect_arms returns nothing, so the test can't tell from it whether the oneof exists. This
    // stops before the loop would follow a null pointer.
    ASSERT_NE(kind, nullptr);
    std::set<int> numbers;
    for (int i = 0; i < kind->field_count(); ++i) numbers.insert(kind->field(i)->number());
    EXPECT_EQ(numbers.size(), 105u);
    EXPECT_EQ(*numbers.begin(), 10);
    EXPECT_EQ(*numbers.rbegin(), 114);
}

// The table's ranges add up to the 47: one arm at 1, then 24, 15 and 7. The count itself is
// checked by expect_arms against the size of the table.
TEST_F(Catalogue, ResponseHas47ArmsInDeclaredOrder) {
    expect_only_oneof("Response", 0);
    expect_arms("Response", "kind", response_arms);
    const auto* ok = message("Ok");
    ASSERT_NE(ok, nullptr);
    // With no fields, an Ok encodes to zero bytes, and which arm is set carries the whole meaning.
    // In a Response that is the tag for arm 14, (14 << 3) | 2 = 114, followed by a length of 0.
    EXPECT_EQ(ok->field_count(), 0);
}

TEST_F(Catalogue, UpdateAndPushArms) {
    // This says that one field stands outside the oneof but not which one. The checks that follow
    // fix it as `pts`, number 1, an unsigned 64-bit value.
    expect_only_oneof("Update", 1);
    const auto* update = message("Update");
    ASSERT_NE(update, nullptr);
    const auto* pts = update->FindFieldByName("pts");
    ASSERT_NE(pts, nullptr);
    EXPECT_EQ(pts->number(), 1);
    EXPECT_EQ(pts->type(), pb::FieldDescriptor::TYPE_UINT64);
    expect_arms("Update", "kind", update_arms);
    expect_only_oneof("Push", 0);
    expect_arms("Push", "kind", push_arms);
}

TEST_F(Catalogue, OneofsThatDecideWhatAMessageIs) {
    // Body has plain fields beside this oneof, so it is not passed to expect_only_oneof;
    // PlainFieldsBesideTheOneofs lists them.
    constexpr Arm body[] = {
        {10, "text", "Text"},         {11, "notice", "Notice"},     {12, "media", "Media"},
        {13, "file", "File"},         {14, "approval", "Approval"}, {15, "approval_decision", "ApprovalDecision"},
        {16, "location", "Location"},
    };
    expect_arms("Body", "kind", body);

    // Both arms are strings, so only the arm's number tells a phone from a handle on the wire.
    // Swapping the two numbers would still decode without an error, with each value read as the
    // other kind.
    constexpr Arm find_account[] = {{1, "phone", "string"}, {2, "handle", "string"}};
    expect_arms("FindAccount", "by", find_account);
    expect_only_oneof("FindAccount", 0);

    // Numbers start at 3 because 1 and 2 are the plain fields chat_id and client_msg_id. A field
    // in a oneof records that it was set even when it holds its default, so `pinned` sent as false
    // is a change in its own right and differs from no change at all.
    constexpr Arm set_chat_state[] = {
        {3, "pinned", "bool"},        {4, "muted_until_ms", "int64"}, {5, "archived", "bool"},
        {6, "marked_unread", "bool"}, {7, "deleted", "bool"},
    };
    expect_arms("SetChatState", "change", set_chat_state);

    // Number 5 is absent here because it belongs to the plain field client_msg_id. As in
    // SetChatState, a bool arm sent as false still counts as set, so `finished` can be turned off
    // as well as on.
    constexpr Arm change_board[] = {
        {2, "tick", "BoardTick"},
        {3, "finished", "bool"},
        {4, "dismissed", "bool"},
        {6, "title", "string"},
        {7, "status", "string"},
        {8, "add_action", "string"},
        {9, "remove_action", "string"},
        {10, "reword", "BoardReword"},
        {11, "remove_thought", "uint64"},
        {12, "move_thought", "BoardMove"},
        {13, "merge_into", "string"},
        {14, "topic", "bool"},
        {15, "day", "BoardDayEdit"},
        {16, "add_thought", "uint64"},
    };
    expect_arms("ChangeBoard", "change", change_board);
}

// The plain fields beside a oneof, in declaration order. ChangeBoard's order is
// its wire order: story_id, then the arm, then client_msg_id.
TEST_F(Catalogue, PlainFieldsBesideTheOneofs) {
    // Arms and plain fields stand in one list here, since the place of a plain field among the
    // arms is part of what is checked. Types are left out.
    struct Case {
        std::string_view owner;
        std::vector<std::pair<int, std::string_view>> fields;  // every field, declaration order
    };
    const Case cases[] = {
        {"SetChatState", {{1, "chat_id"}, {2, "client_msg_id"}, {3, "pinned"}, {4, "muted_until_ms"},
                          {5, "archived"}, {6, "marked_unread"}, {7, "deleted"}}},
        {"ChangeBoard", {{1, "story_id"}, {2, "tick"}, {3, "finished"}, {4, "dismissed"}, {6, "title"},
                         {7, "status"}, {8, "add_action"}, {9, "remove_action"}, {10, "reword"},
                         {11, "remove_thought"}, {12, "move_thought"}, {13, "merge_into"}, {14, "topic"},
                         {15, "day"}, {16, "add_thought"}, {5, "client_msg_id"}}},
        {"Body", {{10, "text"}, {11, "notice"}, {12, "media"}, {13, "file"}, {14, "approval"},
                  {15, "approval_decision"}, {16, "location"}, {20, "reply_to"}, {21, "buttons"},
                  {22, "pressed"}, {23, "forward_of"}, {24, "forwarded"}, {25, "to_device"}}},
    };
    for (const Case& c : cases) {
        const auto* type = message(c.owner);
        ASSERT_NE(type, nullptr);
        ASSERT_EQ(type->field_count(), static_cast<int>(c.fields.size())) << c.owner;
        // A message lists its fields in declaration order, arms of a oneof included. In
        // ChangeBoard client_msg_id therefore comes last, at index 15 of 16, though its number is
        // 5; a list sorted by number would have it fifth.
        for (int i = 0; i < type->field_count(); ++i) {
            SCOPED_TRACE(::testing::Message() << c.owner << " field #" << i);
            EXPECT_EQ(type->field(i)->number(), c.fields[static_cast<std::size_t>(i)].first);
            EXPECT_EQ(type->field(i)->name(), c.fields[static_cast<std::size_t>(i)].second);
        }
    }
}

// The binary form of an enum field holds the number alone, so a renumbered value would change the
// meaning of bytes already written. The names matter where values are written as text, as in
// protobuf's JSON form.
TEST_F(Catalogue, EnumerationsKeepTheirNumbers) {
    constexpr EnumValue notice_kind[] = {
        {0, "NOTICE_KIND_UNSPECIFIED"}, {1, "NOTICE_KIND_CREATED"}, {2, "NOTICE_KIND_ADDED"},
        {3, "NOTICE_KIND_REMOVED"},     {4, "NOTICE_KIND_LEFT"},    {5, "NOTICE_KIND_ROLE"},
        {6, "NOTICE_KIND_TITLE"},       {7, "NOTICE_KIND_ANNOUNCED"}, {8, "NOTICE_KIND_JOINED"},
        {9, "NOTICE_KIND_PINNED"},      {10, "NOTICE_KIND_UNPINNED"},
    };
    expect_enum("NoticeKind", notice_kind);

    constexpr EnumValue group_role[] = {
        {0, "GROUP_ROLE_UNSPECIFIED"}, {1, "GROUP_ROLE_OWNER"}, {2, "GROUP_ROLE_ADMIN"}, {3, "GROUP_ROLE_MEMBER"}};
    expect_enum("GroupRole", group_role);

    constexpr EnumValue sender_kind[] = {
        {0, "SENDER_KIND_UNSPECIFIED"}, {1, "SENDER_KIND_PERSON"}, {2, "SENDER_KIND_BOT"},
        {3, "SENDER_KIND_AGENT"},       {4, "SENDER_KIND_DEVICE"}, {5, "SENDER_KIND_SERVICE"},
    };
    expect_enum("SenderKind", sender_kind);

    constexpr EnumValue chat_kind[] = {
        {0, "CHAT_KIND_UNSPECIFIED"}, {1, "CHAT_KIND_DIRECT"},  {2, "CHAT_KIND_GROUP"},   {3, "CHAT_KIND_SELF"},
        {4, "CHAT_KIND_BOT"},         {5, "CHAT_KIND_PRIVATE"}, {6, "CHAT_KIND_DEVICES"},
    };
    expect_enum("ChatKind", chat_kind);

    // This enum is nested in ApprovalState, so it is looked up by its dotted name, and its values
    // carry no prefix of their own except in the text of the first one.
    constexpr EnumValue approval_state[] = {
        {0, "STATE_UNSPECIFIED"}, {1, "PENDING"}, {2, "APPROVED"}, {3, "DENIED"}, {4, "EXPIRED"}};
    expect_enum("ApprovalState.State", approval_state);

    // Zero is a real kind here and not an "unspecified" one. Zero is also what a plain enum field
    // reads as when it was never sent, so a missing device kind can't be told from
    // DEVICE_KIND_DEVELOPMENT.
    constexpr EnumValue device_kind[] = {
        {0, "DEVICE_KIND_DEVELOPMENT"}, {1, "DEVICE_KIND_PHONE"}, {2, "DEVICE_KIND_DESKTOP"}, {3, "DEVICE_KIND_WEB"}};
    expect_enum("DeviceKind", device_kind);

    constexpr EnumValue key_alg[] = {{0, "KEY_ALG_UNSPECIFIED"}, {1, "KEY_ALG_P256"}, {2, "KEY_ALG_ED25519"}};
    expect_enum("KeyAlg", key_alg);

    constexpr EnumValue code_channel[] = {
        {0, "CODE_CHANNEL_UNSPECIFIED"}, {1, "CODE_CHANNEL_SMS"}, {2, "CODE_CHANNEL_VOICE"}};
    expect_enum("CodeChannel", code_channel);

    constexpr EnumValue push_provider[] = {{0, "PUSH_PROVIDER_UNSPECIFIED"}, {1, "PUSH_PROVIDER_APNS"}};
    expect_enum("PushProvider", push_provider);

    // Also nested, in the Status that the `error` arm of a Response carries. Unlike the values of
    // ApprovalState.State, these repeat a prefix.
    constexpr EnumValue status_code[] = {
        {0, "CODE_UNSPECIFIED"}, {1, "CODE_UNAUTHENTICATED"}, {2, "CODE_FORBIDDEN"}, {3, "CODE_NOT_FOUND"},
        {4, "CODE_INVALID"},     {5, "CODE_RATE_LIMITED"},    {6, "CODE_CONFLICT"},  {7, "CODE_UNAVAILABLE"},
        {8, "CODE_TOO_LARGE"},   {9, "CODE_VERSION_UNSUPPORTED"},
    };
    expect_enum("Status.Code", status_code);
}

// Fields whose wire form differs from what their neighbours would suggest: the
// one zigzag field, the repeated numbers written packed, and the signed values
// that take ten bytes when negative.
TEST_F(Catalogue, FieldsWithASpecialWireForm) {
    struct Case {
        std::string_view owner;
        std::string_view field;
        int number;
        // Holds the declared type, not the C++ one. int64, sint64 and sfixed64 share one C++ type
        // but are encoded differently, so a comparison of C++ types would not see a change from
        // one to another.
        pb::FieldDescriptor::Type type;
        bool repeated;
    };
    // Zigzag maps small negative numbers to small unsigned ones: an offset of -330 becomes 2 * 330
    // - 1 = 659 and takes two bytes, where a plain int32 would take ten. Changing SINT32 to INT32
    // keeps the same C++ type, yet old bytes would then decode to other values.
    constexpr Case cases[] = {
        {"GetBoard", "utc_offset_minutes", 1, pb::FieldDescriptor::TYPE_SINT32, false},
        {"Report", "seqs", 3, pb::FieldDescriptor::TYPE_UINT64, true},
        {"Group", "pinned_seqs", 5, pb::FieldDescriptor::TYPE_UINT64, true},
        {"BoardStory", "sources", 5, pb::FieldDescriptor::TYPE_UINT64, true},
        {"BoardDay", "sources", 3, pb::FieldDescriptor::TYPE_UINT64, true},
        {"BoardAction", "sources", 3, pb::FieldDescriptor::TYPE_UINT64, true},
        {"TeamSource", "files", 4, pb::FieldDescriptor::TYPE_INT64, false},
        {"ChatState", "muted_until_ms", 2, pb::FieldDescriptor::TYPE_INT64, false},
        {"Location", "lat", 1, pb::FieldDescriptor::TYPE_DOUBLE, false},
        {"Location", "lng", 2, pb::FieldDescriptor::TYPE_DOUBLE, false},
        {"SignInWithWork", "client_msg_id", 5, pb::FieldDescriptor::TYPE_STRING, false},
        {"LinkWorkAccount", "client_msg_id", 4, pb::FieldDescriptor::TYPE_STRING, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.owner << "." << c.field);
        const auto* type = message(c.owner);
        // Both lookups are fatal when they fail, so a missing message or field ends the test there
        // and the cases after it are not run.
        ASSERT_NE(type, nullptr);
        const auto* field = type->FindFieldByName(std::string(c.field));
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->number(), c.number);
        EXPECT_EQ(field->type(), c.type);
        EXPECT_EQ(field->is_repeated(), c.repeated);
        // Packing applies to repeated fields alone. A packed field writes one tag and one length,
        // then the numbers back to back; an unpacked one repeats the tag before each number.
        if (c.repeated) {
            EXPECT_TRUE(field->is_packed());
        }
    }
}

// The chat export finds the entry by name and renders it through the schema.
TEST_F(Catalogue, EntryIsFoundByName) {
    // Looks the message up by its full name at run time, with no generated class involved, which
    // is the same way the rest of this fixture reads the schema.
    const auto* entry = message("Entry");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->field_count(), 11);
    // Looks up by number and then checks the name, so field 7 has to be `body` from both sides:
    // moving it to another number fails, and so does giving 7 to another field.
    const auto* body = entry->FindFieldByNumber(7);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->name(), "body");
    // Comparing pointers is enough, because a pool holds one descriptor for each message and both
    // sides come from the same pool.
    EXPECT_EQ(body->message_type(), message("Body"));
}

}  // namespace
