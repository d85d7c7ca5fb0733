#include "korvex/ask/prompt.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "velk_text/chars.hpp"

namespace korvex::ask {

namespace {

constexpr std::size_t most_memory = 20;
constexpr std::size_t most_turns = 5;
constexpr std::size_t snippet_chars = 600;

constexpr std::string_view instructions =
    "You are Velk. This person's own device was searched for their question; what was found is below, numbered. "
    "Answer in the language of the question, briefly.\n"
    "1. If the facts answer the question, answer from them and cite them by number, like [2]. A fact that begins "
    "\"Velk counted\" is exact: state its number as the answer.\n"
    "2. If they do not \u2014 they may be unrelated to the question \u2014 do not use them. Say in one short line "
    "that nothing on this device covers it, then answer from your own knowledge, beginning that part with "
    "\"From what I know:\" written in the question's language.\n"
    "3. If the question needs news or anything more recent than you know, say so in one line and suggest searching "
    "the web. Never make up recent events.\n"
    "\n";

// The first `most` characters of the text, its ends then trimmed.
std::string head_trimmed(std::string_view text, std::size_t most) {
    std::size_t end = 0;
    for (std::size_t taken = 0; taken < most && end < text.size(); ++taken) velk_text::next_char(text, end);
    return velk_text::trim_space(text.substr(0, end));
}

void write_memory(std::string& out, std::span<const std::string> memory) {
    std::vector<std::string> kept;
    for (const auto& line : memory) {
        if (kept.size() == most_memory) break;
        if (auto trimmed = velk_text::trim_space(line); !trimmed.empty()) kept.push_back(std::move(trimmed));
    }
    if (kept.empty()) return;
    out += "What Velk knows about this person (use it only where it helps with the question; never repeat it "
           "unasked):\n";
    for (const auto& line : kept) out += fmt::format("- {}\n", line);
    out += '\n';
}

void write_turns(std::string& out, std::span<const Turn> turns) {
    if (turns.empty()) return;
    out += "Earlier in this conversation:\n";
    for (const auto& turn : turns.last(std::min(turns.size(), most_turns)))
        out += fmt::format("Q: {}\nA: {}\n", velk_text::trim_space(turn.question), velk_text::trim_space(turn.answer));
    out += '\n';
}

void write_facts(std::string& out, std::span<const Fact> facts) {
    out += "Facts:\n";
    std::size_t number = 0;
    for (const auto& fact : facts) {
        if (fact.maybe) continue;
        out += fmt::format("[{}] {}", ++number, fact.name);
        if (!fact.shown.empty()) out += fmt::format(" ({})", fact.shown);
        out += fmt::format("\n{}\n\n", head_trimmed(fact.snippet, snippet_chars));
    }
    if (number == 0) out += "(none found)\n\n";
}

}  // namespace

std::string prompt_knowing(std::string_view question, std::span<const Fact> facts, std::span<const Turn> turns,
                           std::span<const std::string> memory) {
    std::string out(instructions);
    write_memory(out, memory);
    write_turns(out, turns);
    write_facts(out, facts);
    out += fmt::format("Question: {}\nAnswer:", velk_text::trim_space(question));
    return out;
}

}  // namespace korvex::ask
