/*
 * Supplies the chat wording in English, Chinese and Japanese: fixed words, tags, name lists,
 * message previews and group notices. Texts sit in rows of three, picked by the language's number,
 * and sentence templates are filled by put. language() answers with the calling thread's override,
 * set through InLanguage, or else with the shared choice that set_language changes. The text
 * functions take the language as an argument and never look it up, so a caller can read it once
 * and word everything alike.
 */
#include "velk_terminal/velk_chat/chats/words.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "velk_text/chars.hpp"

namespace velk_terminal::velk_chat::chats::words {
namespace {

namespace v0 = morva::proto::v0;

// The lock guards language: readers share it, and set_language takes it alone.
struct Chosen {
    std::shared_mutex lock;
    Language language = Language::english;
};

// A local static is built on first use, and the language guarantees that this happens once even
// when threads race for it.
Chosen& chosen() {
    static Chosen current;
    return current;
}

// English, Chinese, Japanese.
using Three = std::array<std::string_view, 3>;

// say uses the value of a Word as the row number, so the rows must stay in the order of its
// enumerators. A row put in the middle would shift the wording of all those after it.
constexpr std::array<Three, 15> word_texts = {{
    {"You", "你", "あなた"},
    {"Someone", "某人", "だれか"},
    {"Deleted account", "已注销账号", "削除されたアカウント"},
    {"This message was deleted", "此消息已撤回", "このメッセージは削除されました"},
    {"[Photo]", "[图片]", "[写真]"},
    {"Approved", "已授权", "承認済み"},
    {"Denied", "已拒绝", "拒否"},
    {"No messages yet", "暂无消息", "まだメッセージはありません"},
    {"an earlier message", "一条较早的消息", "以前のメッセージ"},
    {"a deleted message", "一条已撤回的消息", "削除されたメッセージ"},
    {"a message", "一条消息", "メッセージ"},
    {"Someone on Velk", "Velk 用户", "Velk のユーザー"},
    {"Chat", "群聊", "グループ"},
    {"A bot", "智能体", "ボット"},
    {"Another device", "另一台设备", "別のデバイス"},
}};

// tag finds its row by the value of a Tag, so this order is tied to that enum in the same way.
constexpr std::array<Three, 3> tag_texts = {{
    {"[File]", "[文件]", "[ファイル]"},
    {"[Approval]", "[授权申请]", "[承認依頼]"},
    {"[Location]", "[位置]", "[位置情報]"},
}};

constexpr Three colon = {":", "：", "："};
constexpr Three joiner = {"{} and {}", "{} 与 {}", "{} と {}"};
constexpr Three separator = {", ", "、", "、"};

// The numbers of Language must be 0, 1 and 2 in the column order English, Chinese, Japanese; the
// index isn't checked.
std::string_view in(Language language, const Three& texts) { return texts[static_cast<std::size_t>(language)]; }

// Chinese and Japanese sentences; English comes from the protocol's wording.
struct Sentences {
    Three created;
    Three created_with;  // actor, joined, title
    Three added;
    Three removed;
    Three left;
    Three left_to;
    Three made_admin;
    Three unmade_admin;
    Three changed;
    Three renamed;
    Three took_down;
    Three announced;
    Three joined;
    Three joined_by;
    Three pinned;
    Three unpinned;
};

// The empty English column is never shown, because notice returns before it gets here for English.
// Placeholders are filled from left to right, so a translation that names the actor, subjects or
// title in another order needs numbered placeholders.
constexpr Sentences sentences = {
    .created = {"", "{} 创建了群聊「{}」", "{} がグループ「{}」を作成しました"},
    .created_with = {"", "{} 与 {} 发起了群聊「{}」", "{} が {} とグループ「{}」を作成しました"},
    .added = {"", "{} 邀请了 {}", "{} が {} を追加しました"},
    .removed = {"", "{} 将 {} 移出了群聊", "{} が {} を削除しました"},
    .left = {"", "{} 退出了群聊", "{} が退出しました"},
    .left_to = {"", "{} 退出了群聊；{} 成为新群主", "{} が退出しました。{} が新しいオーナーです"},
    .made_admin = {"", "{} 已将 {} 设为管理员", "{} が {} を管理者にしました"},
    .unmade_admin = {"", "{} 已取消 {} 的管理员身份", "{} が {} の管理者を解除しました"},
    .changed = {"", "{} 更新了群信息", "{} がグループを変更しました"},
    .renamed = {"", "{} 将群名修改为「{}」", "{} がグループ名を「{}」に変更しました"},
    .took_down = {"", "{} 撤下了群公告", "{} がお知らせを取り下げました"},
    .announced = {"", "{} 发布了群公告：{}", "{} がお知らせを設定しました：{}"},
    .joined = {"", "{} 通过群链接加入", "{} がグループのリンクで参加しました"},
    .joined_by = {"", "{} 通过 {} 分享的链接加入", "{} が {} のリンクで参加しました"},
    .pinned = {"", "{} 置顶了一条消息", "{} がメッセージを固定しました"},
    .unpinned = {"", "{} 取消了一条置顶消息", "{} がメッセージの固定を解除しました"},
};

// The template is chosen at run time, so the compiler can't check it against the arguments. A
// template with more placeholders than arguments makes fmt throw, while spare arguments are
// ignored.
template <class... Args>
std::string put(Language language, const Three& template_texts, const Args&... args) {
    return fmt::format(fmt::runtime(in(language, template_texts)), args...);
}

// The search goes on behind the inserted text, so a replacement is never matched again: turning "：
// " into "：" in a text with two blanks after the colon leaves one of them. from must not be empty,
// or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

namespace {
// Each thread has its own override, so work handed to another thread doesn't inherit it.
thread_local std::optional<Language> this_call;
}  // namespace

// The old value is saved before the change, which lets these objects nest. An empty language
// leaves the override in force as it was.
InLanguage::InLanguage(std::optional<Language> language) : before_(this_call) {
    if (language) this_call = language;
}

// Puts back what the constructor saw, so nested objects must end in reverse order and on the
// thread that made them, as locals do.
InLanguage::~InLanguage() { this_call = before_; }

Language language() {
    if (this_call) return *this_call;
    auto& current = chosen();
    std::shared_lock lock(current.lock);
    return current.language;
}

void set_language(Language language) {
    auto& current = chosen();
    std::unique_lock lock(current.lock);
    current.language = language;
}

std::string_view say(Language language, Word word) { return in(language, word_texts[static_cast<std::size_t>(word)]); }

std::string_view tag(Language language, Tag which) { return in(language, tag_texts[static_cast<std::size_t>(which)]); }

std::string file(Language language, std::string_view name) {
    // Trimming removes the blank that the format leaves behind the tag when the name is empty.
    return velk_text::trim_space(fmt::format("{} {}", tag(language, Tag::file), name));
}

std::string list(Language language, std::span<const std::string> names) {
    if (names.empty()) return {};
    if (names.size() == 1) return names.front();
    std::string head = names.front();
    // Takes the names between the first and the last, none when there are two. A, B and C give "A,
    // B and C" in English and "A、B 与 C" in Chinese.
    for (const auto& name : names.subspan(1, names.size() - 2)) head.append(in(language, separator)).append(name);
    return put(language, joiner, head, names.back());
}

std::string yours(Language language, std::string_view line) {
    auto text = fmt::format("{}{} {}", say(language, Word::you), in(language, colon), line);
    // The format puts a blank after each colon, but the full-width one carries its own space: "你：
    // 好" becomes "你：好", while English keeps "You: hi".
    replace_all(text, "： ", "：");
    return text;
}

std::string theirs(Language language, std::string_view name, std::string_view line) {
    if (language == Language::english) return fmt::format("{}: {}", name, line);
    return fmt::format("{}：{}", name, line);
}

std::string notice(Language language, const v0::Notice& notice, const morva::proto::notice::NameOf& name_of) {
    if (language == Language::english) return morva::proto::notice::words(notice, name_of);
    const auto actor = name_of(notice.actor_id);
    std::vector<std::string> subjects;
    for (const auto& id : notice.subject_ids) subjects.push_back(name_of(id));
    const auto joined = list(language, subjects);
    // Several kinds have two sentences, and this picks between them. A leaving alone gives "A
    // 退出了群聊"; with B as subject it gives "A 退出了群聊；B 成为新群主".
    const bool some = !notice.subject_ids.empty();
    using Kind = v0::NoticeKind;
    const auto& s = sentences;
    switch (notice.kind) {
        case Kind::NOTICE_KIND_CREATED:
            return some ? put(language, s.created_with, actor, joined, notice.title)
                        : put(language, s.created, actor, notice.title);
        case Kind::NOTICE_KIND_ADDED: return put(language, s.added, actor, joined);
        case Kind::NOTICE_KIND_REMOVED: return put(language, s.removed, actor, joined);
        case Kind::NOTICE_KIND_LEFT:
            return some ? put(language, s.left_to, actor, joined) : put(language, s.left, actor);
        case Kind::NOTICE_KIND_ROLE:
            if (notice.role == v0::GroupRole::GROUP_ROLE_ADMIN) return put(language, s.made_admin, actor, joined);
            if (notice.role == v0::GroupRole::GROUP_ROLE_MEMBER) return put(language, s.unmade_admin, actor, joined);
            // A role other than admin or member has no sentence of its own and gets the general
            // one at the end.
            break;
        case Kind::NOTICE_KIND_TITLE: return put(language, s.renamed, actor, notice.title);
        case Kind::NOTICE_KIND_ANNOUNCED:
            // An announcement notice with no text means the announcement was taken down.
            return notice.text.empty() ? put(language, s.took_down, actor)
                                       : put(language, s.announced, actor, notice.text);
        case Kind::NOTICE_KIND_JOINED:
            return some ? put(language, s.joined_by, actor, joined) : put(language, s.joined, actor);
        case Kind::NOTICE_KIND_PINNED: return put(language, s.pinned, actor);
        case Kind::NOTICE_KIND_UNPINNED: return put(language, s.unpinned, actor);
        case Kind::NOTICE_KIND_UNSPECIFIED: break;
    }
    // Unspecified kinds, and values outside the listed ones, end here as well, so the reader gets
    // a sentence in every case.
    return put(language, s.changed, actor);
}

}  // namespace velk_terminal::velk_chat::chats::words
