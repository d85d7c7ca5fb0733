#pragma once
// Small helpers the stage services share: folding queued pass requests into
// one pass, remembering failed work items, and turning file bytes into text.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/channel.hpp"

namespace korvex::utils {

// A command type plugs into fold_passes with a function declared beside it
// (found by argument-dependent lookup, also for a variant of its own types):
//   std::optional<bool> pass_request_force(const Cmd&);
// none when the command is not a pass request, else its force flag (false for
// a service whose pass requests carry none).
// A command queue of several kinds of command: the one held decides.
template <class... Alternatives>
std::optional<bool> pass_request_force(const std::variant<Alternatives...>& command) {
    return std::visit([](const auto& alternative) { return pass_request_force(alternative); }, command);
}

template <class Cmd>
concept PassCommand = requires(const Cmd& command) {
    { pass_request_force(command) } -> std::same_as<std::optional<bool>>;
};

template <class Cmd>
struct FoldedPasses {
    bool force = false;
    std::optional<Cmd> other;  // the first queued command that was not a pass request
};

// Called when a pass request with `force` woke the loop: absorbs the pass
// requests queued behind it, ORing in their force flags, and stops at the first
// other command (handed back for the loop to handle after the one pass), or at
// an empty or closed queue. It never waits for a command to arrive.
template <PassCommand Cmd>
FoldedPasses<Cmd> fold_passes(base::Receiver<Cmd>& commands, bool force) {
    while (auto command = commands.try_recv()) {
        const std::optional<bool> pass_force = pass_request_force(*command);
        if (!pass_force) return {force, std::move(*command)};
        force = force || *pass_force;
    }
    return {force, std::nullopt};
}

// Failed work items of one service, tried again after a number of passes that
// doubles with each failure: 2, 4, 8, 16, 32, then 64 passes. Kept in memory
// only, so a restart tries everything again.
class RetryMemo {
public:
    void record_failure(std::string_view key, std::uint64_t pass);
    // Whether the item must wait: it failed and its next pass is still ahead.
    bool should_skip(std::string_view key, std::uint64_t pass) const;
    // A success clears the item's failures.
    void forget(std::string_view key);

private:
    struct Entry {
        std::uint32_t failures = 0;
        std::uint64_t next_pass = 0;
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

// The text held by bytes of undeclared encoding, never failing: a UTF-8 or
// UTF-16 byte-order mark decides (and is dropped); otherwise valid UTF-8 is kept
// as it is; otherwise the encoding is guessed among the legacy web encodings.
// Malformed sequences become U+FFFD.
std::string decode_text(std::string_view bytes);

// Trims Unicode white space and turns every inner run of it into one space.
std::string normalize_ws(std::string_view text);

// Characters of UTF-8 `text` as SQLite's substr() and length() count them:
// every byte that begins a character.
std::size_t char_count(std::string_view text);
// Up to `count` characters of `text` from character `first`, counted so.
std::string_view char_slice(std::string_view text, std::size_t first, std::size_t count);

// `text` unchanged when it has at most `budget` characters; otherwise its head,
// middle and tail (40, 25 and 35 % of the budget, taken as at least 600
// characters), joined and white-space normalised. Counts Unicode scalar values.
std::string representative_passage(std::string_view text, std::size_t budget);

}  // namespace korvex::utils
