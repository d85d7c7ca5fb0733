/*
 * Keeps a copy of the lines from the account's own chat and searches it by words. thoughts_keep
 * fetches lines, merges them into the copy and stores it under the account; thoughts_found reads
 * only that copy and does not fetch the chat. The copy runs newest first, and keep depends on that
 * order to know where to resume. A copy that cannot be read counts as missing, so the next keep
 * rebuilds it whole.
 */
#include "velk_terminal/commands/thoughts.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include "base/log.hpp"
#include "korvex/secrets.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::thoughts {
namespace {

constexpr std::string_view log_target = "velk_terminal::commands::thoughts";

// Hyphens are not in the list, so "follow-up" stays one term, while the apostrophe splits "don't"
// into "don" and "t".
bool separator(char32_t c) {
    static constexpr std::u32string_view separators = U",，。.!！?？、;；:：\"“”'‘’()（）";
    return velk_text::is_space(c) || separators.find(c) != std::u32string_view::npos;
}

std::optional<Thought> thought_of(const nlohmann::json& value) {
    // Strict on purpose of shape: exactly these three keys, so a fourth one refuses the thought,
    // as does a negative seq.
    if (!value.is_object() || value.size() != 3) return std::nullopt;
    const auto seq = value.find("seq"), at = value.find("at_ms"), text = value.find("text");
    if (seq == value.end() || !seq->is_number_unsigned() || at == value.end() || !at->is_number_integer() ||
        text == value.end() || !text->is_string())
        return std::nullopt;
    return Thought{.seq = seq->get<std::uint64_t>(), .at_ms = at->get<std::int64_t>(), .text = text->get<std::string>()};
}

}  // namespace

nlohmann::ordered_json Held::to_json() const {
    auto list = nlohmann::ordered_json::array();
    for (const auto& t : thoughts) list.push_back({{"seq", t.seq}, {"at_ms", t.at_ms}, {"text", t.text}});
    return {{"thoughts", std::move(list)}, {"whole_at_ms", whole_at_ms}};
}

// All or nothing: one bad thought refuses the whole copy, and the next keep then fetches
// everything again. The keys must match those to_json writes.
std::optional<Held> Held::from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto list = value.find("thoughts"), whole = value.find("whole_at_ms");
    if (list == value.end() || !list->is_array() || whole == value.end() || !whole->is_number_integer())
        return std::nullopt;
    Held held{.thoughts = {}, .whole_at_ms = whole->get<std::int64_t>()};
    for (const auto& item : *list) {
        auto thought = thought_of(item);
        if (!thought) return std::nullopt;
        held.thoughts.push_back(std::move(*thought));
    }
    return held;
}

// Lowers the text and cuts it at separators: "Call Bob, 3pm" gives "call", "bob" and "3pm". Runs
// of separators add no empty terms, and repeated words stay repeated.
std::vector<std::string> terms(std::string_view text) {
    const std::u32string chars = velk_text::to_chars(velk_text::lower_text(text));
    std::vector<std::string> out;
    std::u32string piece;
    for (const char32_t c : chars) {
        if (!separator(c)) {
            piece += c;
            continue;
        }
        if (!piece.empty()) out.push_back(velk_text::to_utf8(piece));
        piece.clear();
    }
    // The last word has no separator after it, so the loop has not stored it yet.
    if (!piece.empty()) out.push_back(velk_text::to_utf8(piece));
    return out;
}

std::vector<Thought> merged(const std::vector<Thought>& current, const std::vector<today::Said>& lines, bool whole) {
    std::map<std::uint64_t, Thought, std::greater<>> by_seq;
    if (!whole)
        for (const auto& thought : current) by_seq.insert_or_assign(thought.seq, thought);
    for (const auto& line : lines) {
        // A secret is never kept: it could not be found, and it is not stored in the clear.
        if (line.notice || velk_text::trim_space(line.text).empty() || korvex::secrets::holds_secrets(line.text)) {
            // Erasing, not just skipping, matters when a kept line has since become empty or a
            // notice: its old text must go too.
            by_seq.erase(line.seq);
            continue;
        }
        by_seq.insert_or_assign(line.seq, Thought{.seq = line.seq, .at_ms = line.at_ms, .text = line.text});
    }
    std::vector<Thought> out;
    out.reserve(by_seq.size());
    for (auto& [seq, thought] : by_seq) out.push_back(std::move(thought));
    return out;
}

std::vector<today::Row> thoughts_about(const std::vector<Thought>& thoughts, std::string_view question) {
    const auto wanted = terms(question);
    // Without this, a question of only spaces or punctuation would match every thought, because
    // all_of is true for an empty list.
    if (wanted.empty()) return {};
    std::vector<const Thought*> matches;
    for (const auto& thought : thoughts) {
        // Checked again on the stored copy, so a thought that the present rules refuse is not
        // shown even if it was kept earlier.
        if (velk_text::trim_space(thought.text).empty() || korvex::secrets::holds_secrets(thought.text)) continue;
        const std::string folded = velk_text::lower_text(thought.text);
        // Every term must occur, in any order and also inside longer words: "cat" finds
        // "category".
        if (std::ranges::all_of(wanted, [&](const std::string& term) { return folded.contains(term); }))
            matches.push_back(&thought);
    }
    // Sorting comes before the cut, so the matches dropped beyond most_found are the oldest.
    std::ranges::stable_sort(matches, std::ranges::greater(), &Thought::seq);
    if (matches.size() > most_found) matches.resize(most_found);
    std::vector<today::Row> rows;
    for (const auto* thought : matches)
        rows.push_back({.at_ms = thought->at_ms,
                        .kind = "thought",
                        .title = velk_text::trim_space(thought->text),
                        .line = "",
                        .open = std::to_string(thought->seq),
                        .count = 1,
                        .what = std::nullopt});
    return rows;
}

std::function<std::expected<today::Channel, std::string>(const Services::ReachBack&)> own_chat_of(team::HeldLink held) {
    // The link is asked for at each call, not when the function is built, so a later sign-in is
    // taken into account.
    return [held = std::move(held)](const Services::ReachBack& reach_back) -> std::expected<today::Channel, std::string> {
        auto link = held();
        if (!link) return std::unexpected(std::move(link.error()));
        return today::own_channel(held, reach_back((*link)->principal_id));
    };
}

std::optional<Held> kept(const Services& services, std::string_view account) {
    auto app = services.open_app_db();
    if (!app) return std::nullopt;
    auto value = velk_terminal::velk_chat::account_link::kept::get(*app, account, held_key);
    if (!value || !*value) return std::nullopt;
    return Held::from_json(**value);
}

namespace {

class Commands {
public:
    explicit Commands(Services services) : services_(std::move(services)), keep_(today::keep_in(
        services_.open_app_db, services_.now_ms)) {}

    router::Answer keep(const router::Args&) {
        const std::int64_t now = services_.now_ms();
        std::optional<Held> copy;
        // Starts as true, in step with the empty copy, so the code after own never reads a copy
        // that was not loaded.
        bool whole = true;
        // Whole once a day, and whenever the copy is missing or empty; else
        // from the newest kept thought on.
        auto own = services_.own([&](std::string_view account) -> std::uint64_t {
            copy = kept(services_, account);
            whole = !copy || copy->thoughts.empty() || now - copy->whole_at_ms >= whole_after_ms;
            // Resumes at the newest kept seq itself, not one past it: with 42 at the front, 42 is
            // fetched again and a change to it is merged.
            return whole ? 1 : copy->thoughts.front().seq;
        });
        if (!own) return std::unexpected(std::move(own.error()));
        // Without an own chat the answer is 0 and the stored copy is left as it was.
        if (!own->has_own_chat) return 0;
        // whole can be false only when a copy was loaded, which is what makes reading
        // copy->whole_at_ms possible. That time is carried over unchanged by partial runs; setting
        // it to now would keep postponing the next whole run.
        const Held held{.thoughts = merged(copy ? copy->thoughts : std::vector<Thought>{}, own->said, whole),
                        .whole_at_ms = whole ? now : copy->whole_at_ms};
        keep_(own->account, held_key, nlohmann::json::parse(held.to_json().dump()));
        // The answer is the number of thoughts now held, not the number added.
        return held.thoughts.size();
    }

    router::Answer found(const router::Args& args) {
        router::ArgReader read(args);
        const auto query = read.required<std::string>("query");
        if (read.failed()) return read.error();
        auto account = services_.account();
        if (!account) return std::unexpected(std::move(account.error()));
        // Being signed out is not an error here: it gives an empty list, as does an account with
        // no readable copy.
        if (!*account) return nlohmann::ordered_json::array();
        const auto copy = kept(services_, **account);
        if (!copy) return nlohmann::ordered_json::array();
        return today::to_json(thoughts_about(copy->thoughts, query));
    }

private:
    // Must stay before keep_, whose initializer reads services_; members are built in the order
    // they are declared.
    Services services_;
    today::Keep keep_;
};

constexpr router::Binding<Commands> bindings[] = {{"thoughts_keep", &Commands::keep},
                                                  {"thoughts_found", &Commands::found}};

}  // namespace

base::Result<void> register_thought_commands(router::Router& router, Services services) {
    // Checked once at registration, because calling an empty std::function later would throw
    // inside a command.
    if (!services.open_app_db || !services.own || !services.account || !services.now_ms)
        return base::fail(base::ErrorKind::invalid_input, "thoughts need velk.db, the own chat and the session");
    return router::handle_all(router, std::make_shared<Commands>(std::move(services)), bindings);
}

}  // namespace velk_terminal::commands::thoughts
