/*
 * Turns a chat's raw history entries into the Lines that are shown, and sends, taps and edits the
 * account's own messages. Reading goes through load, which has entries fetch pages backwards,
 * works out names for the people speakers finds, and hands both to lines. There line_of builds one
 * Line per entry from small helpers for text, quote, card and attachment, and a last pass marks
 * tapped buttons. Writing goes through send and tap, which wait for the service and build a Line
 * from the seq and time it answers with. This code keeps no state of its own between calls: the
 * account id and the time come in as arguments.
 */
#include "velk_terminal/velk_chat/chats/messages.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/record.hpp"
#include "morva/proto/notice.hpp"
#include "velk_terminal/velk_chat/account_link/failure.hpp"
#include "velk_terminal/velk_chat/chats/words.hpp"
#include "velk_text/chars.hpp"
#include "velk_text/names.hpp"

namespace velk_terminal::velk_chat::chats::messages {
namespace {

namespace v0 = morva::proto::v0;
using Case = v0::Body::Kind::Case;
using words::Word;

constexpr std::string_view approval_marker = "[Approval] ";
constexpr std::string_view ellipsis = "\u2026";

// A service time may be anything: the difference saturates instead of wrapping.
std::int64_t age_ms(std::int64_t now_ms, std::int64_t at_ms) {
    std::int64_t age = 0;
    if (!__builtin_sub_overflow(now_ms, at_ms, &age)) return age;
    // Once the subtraction has overflowed, the sign is all that is left to decide. A now_ms of 5
    // and an at_ms at the lowest int64 give the highest int64, so the message counts as very old
    // instead of wrapping round to a negative age.
    return now_ms > at_ms ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// An entry without a body reports Case::none. A match with a real kind therefore also proves that
// entry.body is there, and card_of, text_of and lines dereference it on the strength of that.
Case kind_of(const v0::Entry& entry) { return entry.body ? entry.body->kind.which() : Case::none; }
bool from_bot(const v0::Entry& entry) { return entry.producer_kind == v0::SenderKind::SENDER_KIND_BOT; }
// What a person wrote: a text, picture, file or place; these can be reacted
// to, and deleted by their sender.
bool reactable(Case kind) {
    return kind == Case::text || kind == Case::media || kind == Case::file || kind == Case::location;
}

// An empty thumbnail gives an empty string, not a data URL with nothing after the comma.
std::string data_url(std::span<const std::uint8_t> jpeg) {
    if (jpeg.empty()) return {};
    return "data:image/jpeg;base64," + base::to_base64(jpeg);
}

// The limit counts characters, not bytes, so a cut cannot fall inside a UTF-8 sequence. The
// ellipsis takes one place of the limit, and spaces before it are dropped: with a limit of 5, "abc
// def" is cut to "abc ", then to "abc" plus the ellipsis.
std::string quote_line(std::string line) {
    auto chars = velk_text::to_chars(line);
    if (chars.size() <= quote_line_chars) return line;
    chars.resize(quote_line_chars - 1);
    while (!chars.empty() && velk_text::is_space(chars.back())) chars.pop_back();
    return velk_text::to_utf8(chars).append(ellipsis);
}

std::optional<Quote> quote_of(const v0::Entry& entry, const std::vector<v0::Entry>& all, std::string_view me,
                              const chats::Names& names, words::Language language) {
    // An entry with pressed data also has reply_to set, but there it points at the message whose
    // button was pressed. It gets no quote; lines shows the press through tapped instead.
    if (!entry.body || !entry.body->pressed.empty() || entry.body->reply_to == 0 || entry.redacted) return std::nullopt;
    const auto reply_to = entry.body->reply_to;
    const auto answered = std::ranges::find(all, reply_to, &v0::Entry::seq);
    // The answered message may lie further back than the pages that were loaded. The quote then
    // keeps its seq and uses general words, with who left empty, rather than being dropped.
    if (answered == all.end())
        return Quote{.seq = reply_to, .who = {}, .line = std::string(words::say(language, Word::earlier_message))};
    Quote quote{.seq = reply_to,
                .who = answered->producer_account_id == me ? std::string(words::say(language, Word::you))
                                                           : chats::named(names, answered->producer_account_id),
                .line = quote_line(answered->redacted ? std::string(words::say(language, Word::deleted_message))
                                                      : chats::preview(*answered, me, names))};
    // An answered message whose preview is empty still gets some words, so the quote's line is not
    // left blank.
    if (quote.line.empty()) quote.line = words::say(language, Word::a_message);
    return quote;
}

using Decisions = std::map<std::string, bool, std::less<>>;

// The moment of expiry already counts as expired: with expires_at_ms 1000, a now_ms of 999 is
// pending and 1000 is expired. The account's decision then overrides either state, so an approval
// it granted still reads approved long after the expiry.
std::optional<Card> card_of(const v0::Entry& entry, const Decisions& decisions, std::int64_t now_ms) {
    if (!from_bot(entry) || entry.redacted || kind_of(entry) != Case::approval) return std::nullopt;
    const auto& approval = *entry.body->kind.approval();
    Card card{.approval_id = approval.approval_id,
              .state = now_ms < approval.expires_at_ms ? "pending" : "expired",
              .expires_at_ms = approval.expires_at_ms,
              .needs_biometric = approval.requires_biometric};
    if (const auto found = decisions.find(approval.approval_id); found != decisions.end())
        card.state = found->second ? "approved" : "denied";
    return card;
}

// A redacted text skips the first branch, so its own words are not returned from here and preview
// decides what stands in their place. Notices get wording about the bot in a chat with a bot;
// elsewhere they go to preview like the other kinds.
std::string text_of(const v0::Entry& entry, std::string_view me, const chats::Names& names, bool bot_chat) {
    if (!entry.redacted && kind_of(entry) == Case::text) return entry.body->kind.text()->text;
    if (bot_chat && kind_of(entry) == Case::notice)
        return entry.body->kind.notice()->kind == v0::NoticeKind::NOTICE_KIND_REMOVED ? "You removed this bot"
                                                                                      : "This bot changed";
    return chats::preview(entry, me, names);
}

// The account's own messages do not count, even when they mention everyone.
bool names_me(const v0::Entry& entry, std::string_view me) {
    if (entry.redacted || entry.producer_account_id == me || kind_of(entry) != Case::text) return false;
    return std::ranges::any_of(entry.body->kind.text()->mentions,
                               [&](const v0::Mention& mention) { return mention.all || mention.member_id == me; });
}

Line line_of(const v0::Entry& entry, const std::vector<v0::Entry>& all, std::string_view me, const chats::Names& names,
             bool bot_chat, std::int64_t now_ms, const Decisions& decisions, words::Language language) {
    const auto kind = kind_of(entry);
    const bool known = kind != Case::none;
    const bool notice = kind == Case::notice;
    // A notice belongs to nobody's side: one produced by this account is still not mine, and it
    // gets no from either.
    const bool mine = entry.producer_account_id == me && !notice;
    Line line;
    line.seq = entry.seq;
    line.mine = mine;
    if (!mine && !notice) line.from = chats::named(names, entry.producer_account_id);
    line.text = text_of(entry, me, names, bot_chat);
    line.at_ms = entry.created_at_ms;
    line.notice = notice;
    line.edited = !entry.redacted && entry.edited_at_ms > 0;
    line.approval = card_of(entry, decisions, now_ms);
    line.attachment = attached(entry);
    line.quote = quote_of(entry, all, me, names, language);
    if (!entry.redacted) line.reactions = chips(entry, me);
    line.can_react = known && !entry.redacted && reactable(kind);
    line.names_me = names_me(entry, me);
    if (entry.body && from_bot(entry) && !entry.redacted)
        for (const auto& button : entry.body->buttons) line.buttons.push_back({button.label, button.data});
    // Editing and deleting share these conditions, and the age limit includes its last
    // millisecond. A created_at_ms ahead of now_ms gives a negative age and passes, so a local
    // clock that runs behind does not take the rights away. The two flags then differ by kind: a
    // picture can be deleted but not edited.
    const bool rights = entry.producer_account_id == me && !from_bot(entry) && !entry.redacted && known &&
                        age_ms(now_ms, entry.created_at_ms) <= edit_window_ms;
    line.can_edit = rights && kind == Case::text;
    line.can_delete = rights && reactable(kind);
    // The card already shows that this is an approval, so the marker is cut from the text, however
    // often it is repeated: "[Approval] [Approval] Pay rent" becomes "Pay rent". An entry without
    // a card keeps its text as it is.
    if (line.approval)
        while (line.text.starts_with(approval_marker)) line.text.erase(0, approval_marker.size());
    return line;
}

// A line the account has just made itself.
Line own_line(const v0::Sent& sent, std::string text) {
    Line line;
    line.seq = sent.seq;
    line.mine = true;
    line.text = std::move(text);
    line.at_ms = sent.created_at_ms;
    // can_edit is not touched here: send turns it on for its own line, and tap leaves it as Line
    // sets it up.
    line.can_delete = true;
    line.can_react = true;
    return line;
}

// Blocks until the sending has an outcome, so send and tap return either a message with a seq from
// the service or a failure in base's error type.
base::Result<v0::Sent> settled(morva::client::outbox::Sending sending) {
    auto sent = sending.wait();
    if (!sent) return account_link::failure::failed(sent);
    return std::move(*sent);
}

// Counts characters, not bytes, because mentions_of subtracts the result from offsets that count
// characters.
std::size_t leading_spaces(std::u32string_view chars) {
    std::size_t lead = 0;
    while (lead < chars.size() && velk_text::is_space(chars[lead])) ++lead;
    return lead;
}

// The conversion picks up the to_json written for T, so T needs one that nlohmann can find. An
// empty optional becomes null.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// An ordered_json keeps its keys in the order written, so moving a pair here changes the output.
void to_json(nlohmann::ordered_json& out, const Quote& quote) {
    out = {{"seq", quote.seq}, {"who", quote.who}, {"line", quote.line}};
}

void to_json(nlohmann::ordered_json& out, const Attached& file) {
    out = {{"kind", file.kind},           {"name", file.name},   {"bytes", file.bytes},
           {"thumbnail", file.thumbnail}, {"width", file.width}, {"height", file.height}};
}

void to_json(nlohmann::ordered_json& out, const Card& card) {
    out = {{"approval_id", card.approval_id},
           {"state", card.state},
           {"expires_at_ms", card.expires_at_ms},
           {"needs_biometric", card.needs_biometric}};
}

void to_json(nlohmann::ordered_json& out, const Tappable& button) {
    out = {{"label", button.label}, {"data", button.data}};
}

void to_json(nlohmann::ordered_json& out, const Chip& chip) {
    out = {{"emoji", chip.emoji}, {"count", chip.count}, {"mine", chip.mine}};
}

void to_json(nlohmann::ordered_json& out, const Line& line) {
    // Each key is written for every line, with null for a missing card, attachment or quote, so a
    // reader need not test whether a key exists.
    out = nlohmann::ordered_json::object();
    out["seq"] = line.seq;
    out["mine"] = line.mine;
    out["from"] = line.from;
    out["text"] = line.text;
    out["at_ms"] = line.at_ms;
    out["notice"] = line.notice;
    out["edited"] = line.edited;
    out["buttons"] = line.buttons;
    out["tapped"] = line.tapped;
    out["approval"] = or_null(line.approval);
    out["attachment"] = or_null(line.attachment);
    out["quote"] = or_null(line.quote);
    out["can_edit"] = line.can_edit;
    out["can_delete"] = line.can_delete;
    out["reactions"] = line.reactions;
    out["can_react"] = line.can_react;
    out["names_me"] = line.names_me;
}

std::expected<Named, std::string> read_named(const nlohmann::json& value, std::span<const std::string> repeated) {
    static constexpr std::array<std::string_view, 3> keys = {"account_id", "offset", "length"};
    // The fields come back in the order of keys, so the indexes 0, 1 and 2 below must follow any
    // change to that array.
    auto fields = base::record::fields(value, keys, keys.size(), "struct Named", repeated);
    if (!fields) return std::unexpected(std::move(fields.error()));
    Named named;
    if (auto read = base::record::read_text(*(*fields)[0], named.account_id); !read)
        return std::unexpected(read.error());
    if (auto read = base::record::read_u32(*(*fields)[1], named.offset); !read) return std::unexpected(read.error());
    if (auto read = base::record::read_u32(*(*fields)[2], named.length); !read) return std::unexpected(read.error());
    return named;
}

// Works in three passes. The account's decisions are gathered first, because a card can come
// before its decision in entries. Then a Line is built for each entry and the lines are sorted.
// Last, presses are laid onto the lines whose buttons they answer.
std::vector<Line> lines(const std::vector<v0::Entry>& entries, std::string_view me, const chats::Names& names,
                        bool bot_chat, std::int64_t now_ms) {
    const auto language = words::language();
    // Only the account's own decisions settle its cards: another member's
    // answer is not this person's.
    Decisions decisions;
    for (const auto& entry : entries) {
        if (entry.redacted || from_bot(entry) || entry.producer_account_id != me) continue;
        if (kind_of(entry) != Case::approval_decision) continue;
        const auto& decision = *entry.body->kind.approval_decision();
        // If an approval has two decisions, the one that comes later in entries stays.
        decisions[decision.approval_id] = decision.approved;
    }
    std::vector<Line> out;
    out.reserve(entries.size());
    for (const auto& entry : entries)
        out.push_back(line_of(entry, entries, me, names, bot_chat, now_ms, decisions, language));
    // Pages are collected from newer to older, so the lines need sorting. read_up_to depends on
    // the last line having the highest seq.
    std::ranges::stable_sort(out, std::less<>(), &Line::seq);

    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> presses;
    for (const auto& entry : entries) {
        if (entry.producer_account_id != me || entry.redacted || kind_of(entry) != Case::text) continue;
        if (entry.body->pressed.empty() || entry.body->reply_to == 0) continue;
        presses.emplace_back(entry.seq, entry.body->reply_to, entry.body->kind.text()->text);
    }
    // Tuples compare by seq first, so a later press overwrites an earlier one. With "Yes" pressed
    // at seq 5 and "No" at seq 8, both on message 3, tapped ends as "No" even if the entries came
    // the other way round.
    std::ranges::sort(presses);
    for (const auto& [seq, reply_to, text] : presses) {
        const auto under =
            std::ranges::find_if(out, [&](const Line& line) { return line.seq == reply_to && !line.buttons.empty(); });
        // A press is passed over when its message was not loaded or shows no buttons, as line_of
        // gives none to a redacted message.
        if (under != out.end()) under->tapped = text;
    }
    return out;
}

// Groups reactions by emoji in the order each first appears. If this account and another member
// give a thumb and someone gives a heart in between, the result is a thumb with count 2 and mine
// set, then a heart with count 1.
std::vector<Chip> chips(const v0::Entry& entry, std::string_view me) {
    std::vector<Chip> out;
    for (const auto& reaction : entry.reactions) {
        auto chip = std::ranges::find(out, reaction.emoji, &Chip::emoji);
        // insert returns the place of the new chip, which replaces the end iterator, so the two
        // lines below work for a new chip and a found one alike.
        if (chip == out.end()) chip = out.insert(out.end(), Chip{.emoji = reaction.emoji});
        ++chip->count;
        chip->mine = chip->mine || reaction.member_id == me;
    }
    return out;
}

// A redacted entry gives nothing, so its file name and thumbnail do not reach the line. For a
// file, width and height are 0 because they do not apply.
std::optional<Attached> attached(const v0::Entry& entry) {
    if (entry.redacted || !entry.body) return std::nullopt;
    if (const auto* media = entry.body->kind.media())
        return Attached{.kind = "picture",
                        .name = {},
                        .bytes = media->bytes,
                        .thumbnail = data_url(media->thumbnail),
                        .width = media->width,
                        .height = media->height};
    if (const auto* file = entry.body->kind.file())
        return Attached{.kind = "file",
                        .name = chats::one_line(file->name),
                        .bytes = file->bytes,
                        .thumbnail = {},
                        .width = 0,
                        .height = 0};
    return std::nullopt;
}

// The marks count from the start of the text as typed, while send trims that text, so each offset
// moves left by the leading spaces. In "  hi @Bo " lead is 2 and span is 6. A mark at offset 5
// with length 3 ends at 5 + 3 - 2 = 6, so it is kept, with offset 3. With length 4 it would reach
// into the cut-off space and be dropped.
std::vector<v0::Mention> mentions_of(std::string_view typed, std::span<const Named> named) {
    const auto chars = velk_text::to_chars(typed);
    const std::uint64_t lead = leading_spaces(chars);
    const std::uint64_t span = velk_text::trim_space(std::u32string_view(chars)).size();
    std::vector<v0::Mention> out;
    for (const auto& mark : named) {
        // The subtractions of lead below are unsigned and would wrap for a mark that starts within
        // the leading spaces, so such marks are dropped here first.
        if (mark.length == 0 || mark.offset < lead) continue;
        // Widened to 64 bits because two 32-bit numbers can add up to more than 32 bits hold.
        if (std::uint64_t{mark.offset} + mark.length - lead > span) continue;
        // A mark without an account id mentions everyone.
        out.push_back(v0::Mention{.offset = static_cast<std::uint32_t>(mark.offset - lead),
                                  .length = mark.length,
                                  .member_id = mark.account_id,
                                  .all = mark.account_id.empty()});
    }
    return out;
}

// Shared by send and edit, so both apply the same limit. The ends are trimmed before counting, and
// the count is of characters, not bytes.
base::Result<std::string> checked(std::string_view text) {
    auto trimmed = velk_text::trim_space(text);
    if (trimmed.empty()) return base::fail(base::ErrorKind::invalid_input, "There is nothing to send.");
    const auto count = velk_text::to_chars(trimmed).size();
    if (count > longest_message)
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("That is {} characters; a message holds {}.", count, longest_message));
    return trimmed;
}

// Decides after each page whether paging can stop: nothing was found, the wanted seq is covered,
// the page limit is used up, the last page was not full, or wanted is 0 and one page is enough.
// With full pages of 50 from seq 200 down and a wanted of 120, the lowest seq is 151 and then 101,
// so the second page ends it.
bool reaches(bool any, std::uint64_t smallest, std::uint64_t wanted, std::size_t last_page, int pages) {
    return !any || smallest <= wanted || pages > most_pages - 1 || last_page < history_page || wanted == 0;
}

std::vector<std::string> speakers(const std::vector<v0::Entry>& entries, std::string_view me) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) {
        ids.push_back(entry.producer_account_id);
        // The people a notice names appear in its wording, so their names have to be looked up as
        // well as the producer's.
        if (kind_of(entry) == Case::notice)
            std::ranges::move(morva::proto::notice::named(*entry.body->kind.notice()), std::back_inserter(ids));
    }
    std::erase_if(ids, [&](const std::string& id) { return id.empty() || id == me; });
    // unique drops only neighbouring repeats, so the ids must be sorted first.
    std::ranges::sort(ids);
    ids.erase(std::ranges::unique(ids).begin(), ids.end());
    return ids;
}

// Expects lines in ascending seq, as lines returns them, because it looks at the last one alone.
// If that one is the account's own, or there are none, no position is returned.
std::optional<std::uint64_t> read_up_to(std::span<const Line> lines) {
    if (lines.empty() || lines.back().mine) return std::nullopt;
    return lines.back().seq;
}

Line sent_file(const SentFile& file) {
    Line line;
    line.seq = file.seq;
    line.mine = true;
    line.at_ms = file.at_ms;
    line.can_delete = true;
    line.can_react = true;
    // Whether a thumbnail is present, not whether it holds bytes, decides between picture and
    // file. An empty one still gives a "[Photo]" line, with an empty thumbnail string.
    if (file.thumbnail) {
        line.text = "[Photo]";
        line.attachment = Attached{.kind = "picture",
                                   .name = {},
                                   .bytes = file.bytes,
                                   .thumbnail = data_url(*file.thumbnail),
                                   .width = file.width,
                                   .height = file.height};
    } else {
        const std::string name = velk_text::visible_name(file.name);
        line.text = "[File] " + name;
        line.attachment =
            Attached{.kind = "file", .name = name, .bytes = file.bytes, .thumbnail = {}, .width = 0, .height = 0};
    }
    return line;
}

// Returns the pages in the order they arrived, not sorted by seq. If a later page fails, those
// already fetched are given up too, so the caller gets the whole stretch or an error.
base::Result<std::vector<v0::Entry>> entries(const morva::client::Client& client, std::string_view chat_id,
                                             std::uint64_t since) {
    std::vector<v0::Entry> out;
    std::uint64_t before = 0;
    std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
    for (int pages = 1;; ++pages) {
        v0::Request::Kind ask;
        ask.set_get_history(
            v0::GetHistory{.chat_id = std::string(chat_id), .before_seq = before, .limit = history_page});
        auto answer = client.request(std::move(ask));
        if (!answer) return account_link::failure::failed(answer);
        auto* history = answer->history();
        if (history == nullptr) {
            // Only the part of the debug string before the first parenthesis goes into the error,
            // which leaves out whatever the answer carried inside it. Without a parenthesis the
            // whole string is used.
            const auto shown = v0::debug_string(*answer);
            return base::fail(base::ErrorKind::internal,
                              "the server answered something else than History: " + shown.substr(0, shown.find('(')));
        }
        const auto page = history->entries.size();
        for (auto& entry : history->entries) {
            lowest = std::min(lowest, entry.seq);
            out.push_back(std::move(entry));
        }
        if (reaches(!out.empty(), lowest, since, page, pages)) return out;
        // The lowest seq over all pages so far, not the last entry of this page, so the order of
        // entries within a page does not matter.
        before = lowest;
    }
}

// History and contacts are required, and a failure of either fails the load. Profiles and the
// group just add names, so if those requests fail the chat is still returned with the names at
// hand.
base::Result<std::vector<Line>> load(const morva::client::Client& client, std::string_view me, std::string_view chat_id,
                                     std::uint64_t since, std::int64_t now_ms, bool bot_chat) {
    auto held = entries(client, chat_id, since);
    if (!held) return base::failed(held);
    auto contacts = client.contacts();
    if (!contacts) return account_link::failure::failed(contacts);
    std::unordered_set<std::string> known;
    for (const auto& contact : *contacts) known.insert(contact.account_id);
    const auto people = speakers(*held, me);
    std::vector<std::string> strangers;
    std::ranges::copy_if(people, std::back_inserter(strangers), [&](const auto& id) { return !known.contains(id); });
    std::vector<v0::Profile> profiles;
    if (!strangers.empty()) {
        if (auto found = client.profiles(strangers)) profiles = std::move(*found);
    }
    auto names = chats::names(*contacts, profiles);
    // The group is asked for only when someone is still without a name, which saves a request when
    // contacts and profiles cover everyone.
    if (std::ranges::any_of(people, [&](const auto& id) { return !names.contains(id); })) {
        if (auto group = client.get_group(std::string(chat_id)))
            for (auto& [id, name] : chats::bot_names(*group)) names[id] = std::move(name);
    }
    return lines(*held, me, names, bot_chat, now_ms);
}

base::Result<Line> send(const morva::client::Client& client, std::string_view chat_id, std::string_view text,
                        std::span<const Named> named, std::uint64_t reply_to,
                        std::optional<std::string> client_msg_id) {
    auto trimmed = checked(text);
    if (!trimmed) return base::failed(trimmed);
    v0::Body body{.reply_to = reply_to};
    // mentions_of gets the text as typed, not the trimmed one, because the offsets in named count
    // from its start. The body takes a copy of trimmed, which is moved into the returned line
    // further down.
    body.kind.set_text(v0::Text{.text = *trimmed, .mentions = mentions_of(text, named)});
    // An empty client_msg_id is treated like a missing one.
    auto sending = client_msg_id && !client_msg_id->empty()
                       ? client.send_as(std::string(chat_id), std::move(body), std::move(*client_msg_id))
                       : client.send(std::string(chat_id), std::move(body));
    auto sent = settled(std::move(sending));
    if (!sent) return base::failed(sent);
    auto line = own_line(*sent, std::move(*trimmed));
    line.can_edit = true;
    return line;
}

base::Result<Line> tap(const morva::client::Client& client, std::string_view chat_id, std::uint64_t seq,
                       std::string_view label, std::string_view data) {
    // lines and quote_of recognise a press by its non-empty pressed data and non-zero reply_to, so
    // a tap without either would pass for an ordinary message. The label must hold more than
    // spaces because it is sent as the message's text.
    if (data.empty() || seq == 0 || velk_text::trim_space(label).empty())
        return base::fail(base::ErrorKind::invalid_input, "That is not a button.");
    v0::Body body{.reply_to = seq, .pressed = std::string(data)};
    body.kind.set_text().text = std::string(label);
    auto sent = settled(client.send(std::string(chat_id), std::move(body)));
    if (!sent) return base::failed(sent);
    return own_line(*sent, std::string(label));
}

base::Result<std::string> edit(const morva::client::Client& client, std::string_view chat_id, std::uint64_t seq,
                               std::string_view text) {
    auto trimmed = checked(text);
    if (!trimmed) return base::failed(trimmed);
    v0::Body body;
    body.kind.set_text().text = *trimmed;
    if (auto done = client.edit_message(std::string(chat_id), seq, std::move(body)); !done)
        return account_link::failure::failed(done);
    // The caller gets the text as it was sent, with its ends trimmed, and can show it without
    // loading the chat again.
    return trimmed;
}

}  // namespace velk_terminal::velk_chat::chats::messages
