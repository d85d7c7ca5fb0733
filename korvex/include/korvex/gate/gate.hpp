#pragma once
// The question gate: for one question about to go to a model, what of it may
// leave this machine. Under a policy drawn from the team file it refuses a
// model the team does not allow, masks the question, gives every fact one
// verdict (sent, masked, or held for its kind, a secret or a never-read
// place) and writes a receipt of what went.
//
// Pure logic over its arguments: no database, no events, no state of its
// own. Besides its arguments it consults only the scanner's never-read
// places (scanner::never_read::holds), so it may run on any thread.
//
// Receipts are kept as compact JSON. The readers accept keys in any order,
// skip keys they do not know and fail with the record reader's texts
// ("missing field `why`", "duplicate field `at_ms`", "unknown variant `lost`,
// expected one of `sent`, `masked`, `held`").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvex::discover::team {
struct TeamFile;
}

namespace korvex::gate {

// The outbound rules of one question.
struct Policy {
    std::vector<std::string> never_leaves;          // kind names, lower case
    std::vector<std::filesystem::path> never_read;  // local paths and share addresses
    // Lower-case model names; absent accepts every model, present accepts an
    // outside model only when one entry names it (names_model).
    std::optional<std::vector<std::string>> allowed;
    bool mask = false;  // mask the question for a model outside this machine

    // The team's allowed models (just "velk" when it names none) and
    // never-leave kinds, lower-cased but not trimmed; masking on; no
    // never-read places, which the caller fills in.
    static Policy of_team(const discover::team::TeamFile& file);
    bool operator==(const Policy&) const = default;
};

// One fact that would go with the question.
struct Fact {
    std::string path;                // the file's path or address
    std::string text;                // what would be sent
    std::vector<std::string> kinds;  // the file's kind names, any case
    std::string source;              // copied into the receipt line
    bool operator==(const Fact&) const = default;
};

// Why a fact was held back.
struct KindHold {
    std::string kind;  // the never-leave name that matched, as the policy has it
    bool operator==(const KindHold&) const = default;
};
struct SecretHold {
    bool operator==(const SecretHold&) const = default;
};
struct NeverReadHold {
    bool operator==(const NeverReadHold&) const = default;
};
using Hold = std::variant<KindHold, SecretHold, NeverReadHold>;

struct Sent {  // the text went unchanged
    bool operator==(const Sent&) const = default;
};
struct Masked {  // the text went with identifiers or secrets masked
    bool operator==(const Masked&) const = default;
};
struct Held {
    Hold why;
    bool operator==(const Held&) const = default;
};
using Verdict = std::variant<Sent, Masked, Held>;

// One fact's outcome.
struct Line {
    std::string fact;  // the fact's path
    std::string source;
    Verdict verdict;
    bool operator==(const Line&) const = default;
};

// What one outbound question sent.
struct Receipt {
    std::int64_t at_ms = 0;  // milliseconds since the Unix epoch
    std::string model;
    bool left = false;  // an outside model and at least one fact's text went
    std::string question;
    std::vector<Line> lines;  // one per fact, in fact order
    bool operator==(const Receipt&) const = default;
};

// Whether the allowed name accepts the model name: both trimmed of Unicode
// white space and lower-cased, the model name equals the allowed name or
// continues it with one of "-/.:@" or an ASCII digit. An empty allowed name
// accepts nothing.
bool names_model(std::string_view allowed, std::string_view model);

// A text as it may reach a model outside this machine: identifiers, then
// secrets, masked.
std::string masked_text(std::string_view text);

// The question as it may leave: identifiers then secrets masked when the
// model is outside and the policy masks; otherwise unchanged.
std::string question_out(std::string_view question, bool local, const Policy& policy);

struct Passed {
    std::string question;            // to send
    std::vector<std::string> texts;  // the fact texts that may go, in fact order
    Receipt receipt;
    bool operator==(const Passed&) const = default;
};

// Gates one question. An outside model that `allowed` does not name is
// refused with "<model> is not a model your team allows" and nothing else
// happens. Each fact's verdict is the first that applies: held for a team
// never-read place, then for an own one; sent unchanged to a local model;
// held for a never-leave kind (the policy's first name that a fact kind
// equals once lower-cased), then for a secret; else sent with identifiers
// and secrets masked (Masked when that changed it), whatever the policy's
// `mask` says.
std::expected<Passed, std::string> pass(std::string_view question, std::span<const Fact> facts,
                                        std::string_view model, bool local, const Policy& policy,
                                        std::int64_t at_ms);

// Keys in the order at_ms, model, left, question, lines; a line is
// {"fact", "source", "verdict"} and "why" when held. A hold is {"kind": name},
// "secret" or "never_read".
nlohmann::ordered_json to_json(const Receipt& receipt);
nlohmann::ordered_json to_json(const Line& line);
nlohmann::ordered_json to_json(const Hold& hold);
// Compact: no spaces, no line breaks. Invalid UTF-8 is written as U+FFFD.
std::string to_text(const Receipt& receipt);
std::string to_text(std::span<const Receipt> receipts);  // one JSON array

// Readers of one complete JSON text. A receipt is an object with all five
// keys or an array of exactly its five values; a line must be an object,
// and "why" is required only when held; a hold may also be {"secret": null}
// or {"never_read": {}}.
std::expected<Receipt, std::string> read_receipt(std::string_view text);
std::expected<std::vector<Receipt>, std::string> read_receipts(std::string_view text);
std::expected<Line, std::string> read_line(std::string_view text);
std::expected<Hold, std::string> read_hold(std::string_view text);
// The same over a parsed value, where repeated keys can no longer be seen.
std::expected<Receipt, std::string> receipt_from_json(const nlohmann::json& value);
std::expected<std::vector<Receipt>, std::string> receipts_from_json(const nlohmann::json& value);

}  // namespace korvex::gate
