/*
 * Checks the chat wording in English, Chinese and Japanese: fixed words, tags, joined names,
 * preview lines, file labels and group notices. The expected texts sit in tables with one column
 * per language, and one index picks both the language and its column. The last test covers where
 * the language comes from when none is passed: a process-wide setting that a scoped object can
 * override on its own thread.
 */
#include "velk_terminal/velk_chat/chats/words.hpp"

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace words = velk_terminal::velk_chat::chats::words;
namespace v0 = morva::proto::v0;
using words::Language;
using words::Word;

// The order here is the column order of every Three below. Reordering it, or adding a language
// without widening Three, would compare texts against the wrong language or read past the end.
constexpr std::array languages = {Language::english, Language::chinese, Language::japanese};
using Three = std::array<std::string_view, 3>;

TEST(ChatWords, EveryWordAndTagInThreeLanguages) {
    const struct {
        Word word;
        Three texts;
    } cases[] = {
        {Word::you, {"You", "你", "あなた"}},
        {Word::someone, {"Someone", "某人", "だれか"}},
        {Word::deleted_account, {"Deleted account", "已注销账号", "削除されたアカウント"}},
        {Word::message_deleted, {"This message was deleted", "此消息已撤回", "このメッセージは削除されました"}},
        {Word::photo, {"[Photo]", "[图片]", "[写真]"}},
        {Word::approved, {"Approved", "已授权", "承認済み"}},
        {Word::denied, {"Denied", "已拒绝", "拒否"}},
        {Word::no_messages_yet, {"No messages yet", "暂无消息", "まだメッセージはありません"}},
        {Word::earlier_message, {"an earlier message", "一条较早的消息", "以前のメッセージ"}},
        {Word::deleted_message, {"a deleted message", "一条已撤回的消息", "削除されたメッセージ"}},
        {Word::a_message, {"a message", "一条消息", "メッセージ"}},
        {Word::someone_on_velk, {"Someone on Velk", "Velk 用户", "Velk のユーザー"}},
        {Word::chat, {"Chat", "群聊", "グループ"}},
        {Word::a_bot, {"A bot", "智能体", "ボット"}},
        {Word::another_device, {"Another device", "另一台设备", "別のデバイス"}},
    };
    // A failure prints the word's enum number and the language's index, since neither enum has a
    // printable name here.
    for (const auto& [word, texts] : cases)
        for (std::size_t i = 0; i < languages.size(); ++i)
            EXPECT_EQ(words::say(languages[i], word), texts[i]) << static_cast<int>(word) << " in " << i;
    // The approval decision's preview asks for key 6 minus approved.
    EXPECT_EQ(static_cast<int>(Word::approved), 5);
    // Taking approved as 1 or 0, 6 - 1 gives 5 and 6 - 0 gives 6. These two numbers are therefore
    // part of the contract: inserting a word ahead of them in the enum would make a decision's
    // preview show another word.
    EXPECT_EQ(static_cast<int>(Word::denied), 6);

    // The brackets belong to the tag's text, so a caller adds none of its own.
    const struct {
        words::Tag tag;
        Three texts;
    } tags[] = {
        {words::Tag::file, {"[File]", "[文件]", "[ファイル]"}},
        {words::Tag::approval, {"[Approval]", "[授权申请]", "[承認依頼]"}},
        {words::Tag::location, {"[Location]", "[位置]", "[位置情報]"}},
    };
    for (const auto& [tag, texts] : tags)
        for (std::size_t i = 0; i < languages.size(); ++i) EXPECT_EQ(words::tag(languages[i], tag), texts[i]);
}

TEST(ChatWords, NamesLinesAndFilesArePutTogetherPerLanguage) {
    // These vectors are named because the table below holds references to them; they have to
    // outlive the loop that reads it.
    const std::vector<std::string> none, one = {"A"}, two = {"A", "B"}, three = {"A", "B", "C"};
    // The last two names are joined by a word and the earlier ones by a comma or its local form,
    // so three names show both joints while two show the word alone. An empty list gives an empty
    // text, not a placeholder.
    const struct {
        const std::vector<std::string>& names;
        Three texts;
    } lists[] = {
        {none, {"", "", ""}},
        {one, {"A", "A", "A"}},
        {two, {"A and B", "A 与 B", "A と B"}},
        {three, {"A, B and C", "A、B 与 C", "A、B と C"}},
    };
    for (const auto& [names, texts] : lists)
        for (std::size_t i = 0; i < languages.size(); ++i)
            EXPECT_EQ(words::list(languages[i], names), texts[i]) << names.size() << " in " << i;

    // English puts a colon and a space after the name, the other two a full-width colon without a
    // space. The second row tells the functions apart: yours drops the space after a full-width
    // colon inside the line, while theirs leaves the line as it came. An empty line still gets its
    // name and colon.
    const struct {
        std::string_view line;
        Three yours;
        Three theirs;  // from "Ann"
    } lines[] = {
        {"hello", {"You: hello", "你：hello", "あなた：hello"}, {"Ann: hello", "Ann：hello", "Ann：hello"}},
        // A full-width colon and a space inside the line lose the space too,
        // in every language.
        {"a： b", {"You: a：b", "你：a：b", "あなた：a：b"}, {"Ann: a： b", "Ann：a： b", "Ann：a： b"}},
        {"", {"You: ", "你：", "あなた："}, {"Ann: ", "Ann：", "Ann："}},
    };
    for (const auto& [line, yours, theirs] : lines)
        for (std::size_t i = 0; i < languages.size(); ++i) {
            EXPECT_EQ(words::yours(languages[i], line), yours[i]) << line << " in " << i;
            EXPECT_EQ(words::theirs(languages[i], "Ann", line), theirs[i]) << line << " in " << i;
        }

    // The results are those of joining the tag, a space and the name first and trimming the whole
    // afterwards. A blank name thus leaves the bare tag, and " a b \n" keeps its leading space,
    // which gives two spaces after the tag, but loses its end.
    const struct {
        std::string_view name;
        Three texts;
    } files[] = {
        {"plan.pdf", {"[File] plan.pdf", "[文件] plan.pdf", "[ファイル] plan.pdf"}},
        {"   ", {"[File]", "[文件]", "[ファイル]"}},
        // Only the ends are trimmed: a name is folded onto one line by its caller.
        {" a b \n", {"[File]  a b", "[文件]  a b", "[ファイル]  a b"}},
    };
    for (const auto& [name, texts] : files)
        for (std::size_t i = 0; i < languages.size(); ++i) EXPECT_EQ(words::file(languages[i], name), texts[i]);
}

TEST(ChatWords, EveryGroupEventInThreeLanguages) {
    using Kind = v0::NoticeKind;
    using Role = v0::GroupRole;
    // Notices carry account ids, and the wording asks this callback for each name. Id "a" becomes
    // "Na" in the expected texts, and "me" becomes "You" in all three languages, because the
    // callback's answer is used unchanged.
    const auto name_of = [](std::string_view id) { return id == "me" ? std::string("You") : "N" + std::string(id); };
    const std::vector<std::string> subjects = {"b", "c"};
    const std::vector<std::string> no_one;
    // The same kind can take different sentences depending on which fields are filled. Subjects on
    // a creation add the people it was made with, a subject on a join names whose link was used,
    // an empty announcement text means it was taken down, and leaving with a subject and the owner
    // role names the new owner. A role change is worded for admin and member; the owner role, a
    // missing role and unknown kinds fall back to the general "changed the group".
    const struct {
        v0::Notice notice;
        Three texts;
    } cases[] = {
        {{.kind = Kind::NOTICE_KIND_CREATED, .actor_id = "a", .title = "Trip"},
         {"Na made the group “Trip”", "Na 创建了群聊「Trip」", "Na がグループ「Trip」を作成しました"}},
        {{.kind = Kind::NOTICE_KIND_CREATED, .actor_id = "a", .subject_ids = subjects, .title = "Trip"},
         {"Na made the group “Trip” with Nb and Nc", "Na 与 Nb 与 Nc 发起了群聊「Trip」",
          "Na が Nb と Nc とグループ「Trip」を作成しました"}},
        {{.kind = Kind::NOTICE_KIND_ADDED, .actor_id = "a", .subject_ids = {"me"}},
         {"Na added You", "Na 邀请了 You", "Na が You を追加しました"}},
        // No subjects: the verb and a trailing space.
        {{.kind = Kind::NOTICE_KIND_ADDED, .actor_id = "a"}, {"Na added ", "Na 邀请了 ", "Na が  を追加しました"}},
        {{.kind = Kind::NOTICE_KIND_REMOVED, .actor_id = "a", .subject_ids = {"b"}},
         {"Na removed Nb", "Na 将 Nb 移出了群聊", "Na が Nb を削除しました"}},
        {{.kind = Kind::NOTICE_KIND_LEFT, .actor_id = "a"}, {"Na left", "Na 退出了群聊", "Na が退出しました"}},
        {{.kind = Kind::NOTICE_KIND_LEFT, .actor_id = "a", .subject_ids = {"b"}, .role = Role::GROUP_ROLE_OWNER},
         {"Na left; Nb owns the group now", "Na 退出了群聊；Nb 成为新群主",
          "Na が退出しました。Nb が新しいオーナーです"}},
        {{.kind = Kind::NOTICE_KIND_ROLE, .actor_id = "a", .subject_ids = {"b"}, .role = Role::GROUP_ROLE_ADMIN},
         {"Na made Nb an admin", "Na 已将 Nb 设为管理员", "Na が Nb を管理者にしました"}},
        {{.kind = Kind::NOTICE_KIND_ROLE, .actor_id = "a", .subject_ids = {"b"}, .role = Role::GROUP_ROLE_MEMBER},
         {"Na removed Nb as an admin", "Na 已取消 Nb 的管理员身份", "Na が Nb の管理者を解除しました"}},
        {{.kind = Kind::NOTICE_KIND_ROLE, .actor_id = "a", .subject_ids = {"b"}, .role = Role::GROUP_ROLE_OWNER},
         {"Na changed the group", "Na 更新了群信息", "Na がグループを変更しました"}},
        {{.kind = Kind::NOTICE_KIND_ROLE, .actor_id = "a", .subject_ids = {"b"}},
         {"Na changed the group", "Na 更新了群信息", "Na がグループを変更しました"}},
        {{.kind = Kind::NOTICE_KIND_TITLE, .actor_id = "a", .title = "Trip"},
         {"Na renamed the group “Trip”", "Na 将群名修改为「Trip」", "Na がグループ名を「Trip」に変更しました"}},
        {{.kind = Kind::NOTICE_KIND_ANNOUNCED, .actor_id = "a"},
         {"Na took down the announcement", "Na 撤下了群公告", "Na がお知らせを取り下げました"}},
        {{.kind = Kind::NOTICE_KIND_ANNOUNCED, .actor_id = "a", .text = "Bring food"},
         {"Na set the announcement: Bring food", "Na 发布了群公告：Bring food",
          "Na がお知らせを設定しました：Bring food"}},
        {{.kind = Kind::NOTICE_KIND_JOINED, .actor_id = "a"},
         {"Na joined by the group's link", "Na 通过群链接加入", "Na がグループのリンクで参加しました"}},
        {{.kind = Kind::NOTICE_KIND_JOINED, .actor_id = "a", .subject_ids = {"b"}},
         {"Na joined by Nb's link", "Na 通过 Nb 分享的链接加入", "Na が Nb のリンクで参加しました"}},
        {{.kind = Kind::NOTICE_KIND_PINNED, .actor_id = "a"},
         {"Na pinned a message", "Na 置顶了一条消息", "Na がメッセージを固定しました"}},
        {{.kind = Kind::NOTICE_KIND_UNPINNED, .actor_id = "a"},
         {"Na unpinned a message", "Na 取消了一条置顶消息", "Na がメッセージの固定を解除しました"}},
        {{.kind = Kind::NOTICE_KIND_UNSPECIFIED, .actor_id = "a"},
         {"Na changed the group", "Na 更新了群信息", "Na がグループを変更しました"}},
        {{.kind = static_cast<Kind>(99), .actor_id = "a", .subject_ids = {"b"}},
         {"Na changed the group", "Na 更新了群信息", "Na がグループを変更しました"}},
    };
    // The kind is printed as a number because one case uses 99, which has no enumerator. An
    // unknown value like that must still give a readable sentence in each language.
    for (const auto& [notice, texts] : cases)
        for (std::size_t i = 0; i < languages.size(); ++i)
            EXPECT_EQ(words::notice(languages[i], notice, name_of), texts[i])
                << "kind " << static_cast<int>(notice.kind) << " in " << i;
}

}  // namespace

namespace {

// A page's read is worded in its language while another page sets the process's.
TEST(ChatWords, AReadInAPageLanguageHoldsOnItsThreadOnly) {
    // Starting from Chinese makes the process's setting differ from both the override and the
    // later change, so each expectation below can match just one source.
    words::set_language(Language::chinese);
    {
        // From here until the end of the block this thread reads English, whatever the process is
        // set to. The destructor ends the override, so the object needs a name: an unnamed
        // temporary would be gone by the next statement.
        const words::InLanguage english(Language::english);
        EXPECT_EQ(words::language(), Language::english);
        // This changes the process's setting while the override is in force. The new value is
        // stored at once but stays hidden from this thread until the block ends.
        words::set_language(Language::japanese);
        EXPECT_EQ(words::language(), Language::english) << "another page told the process its language meanwhile";
        // The initial English would also be the answer if the override leaked into other threads,
        // so Japanese proves that the new thread read the process's setting. Joining before the
        // comparison makes the write to elsewhere visible and free of a race.
        Language elsewhere = Language::english;
        std::thread([&elsewhere] { elsewhere = words::language(); }).join();
        EXPECT_EQ(elsewhere, Language::japanese) << "other threads keep the process's setting";
        {
            // An empty optional is no override of its own: the enclosing English stays in force
            // and does not give way to the process's Japanese.
            const words::InLanguage none(std::nullopt);
            EXPECT_EQ(words::language(), Language::english) << "a read without a language keeps the one around it";
        }
    }
    EXPECT_EQ(words::language(), Language::japanese) << "the process's setting once the read is over";
    // The setting outlives the test, so it is put to English here to keep Japanese from reaching
    // tests that run later in the same process.
    words::set_language(Language::english);
}

}  // namespace
