/*
 * Decides which facts may be given to a model, masks what leaves the machine, and records each
 * decision in a receipt. pass() first checks the model against the policy, then prepares the
 * question, then judges the facts one by one; texts that are not held are handed on, while the
 * receipt gets a line for every fact. The second half writes receipts as JSON and reads them back.
 * The readers go from the root downwards, carrying the current place so that repeated keys can be
 * reported, and return the first error as text instead of throwing it.
 */
#include "korvex/gate/gate.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/record.hpp"
#include "korvex/discover/team_file.hpp"
#include "korvex/mask.hpp"
#include "korvex/scanner/never_read.hpp"
#include "korvex/secrets.hpp"
#include "velk_text/chars.hpp"

namespace korvex::gate {
namespace {

namespace fs = std::filesystem;
namespace record = base::record;

// Policy names and fact kinds both go through this, so that they can be compared by plain
// equality.
std::vector<std::string> lowered(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& text : texts) out.push_back(velk_text::lower_text(text));
    return out;
}

// A missing list and an empty one differ: without a list any model passes, while an empty list
// lets only local models through.
bool allows(const Policy& policy, std::string_view model, bool local) {
    if (local || !policy.allowed) return true;
    return std::ranges::any_of(*policy.allowed, [&](const std::string& name) { return names_model(name, model); });
}

// The policy's first never-leave name that one of the fact's kinds equals.
std::optional<std::string> kind_hit(const Policy& policy, const Fact& fact) {
    // Only the fact's kinds are lowered here; the policy's names must already be lowercase, as
    // of_team makes them. If several names match, the one listed first in the policy becomes the
    // reason on the receipt.
    if (policy.never_leaves.empty() || fact.kinds.empty()) return std::nullopt;
    const auto kinds = lowered(fact.kinds);
    for (const auto& name : policy.never_leaves)
        if (std::ranges::find(kinds, name) != kinds.end()) return name;
    return std::nullopt;
}

// The verdict, and the text that goes unless held.
std::pair<Verdict, std::string> judge(const Fact& fact, bool local, const Policy& policy) {
    // The order of the checks decides the outcome. The never-read rule comes first because it
    // binds local models too, and a fact that breaks several rules is held for the first one only.
    // A held fact returns empty text, so its content cannot travel on by mistake.
    const fs::path path(fact.path);
    if (scanner::never_read::within(path, policy.never_read) || scanner::never_read::holds(path))
        return {Held{NeverReadHold{}}, {}};
    // Neither kinds nor secrets keep a fact from a model on this machine.
    if (local) return {Sent{}, fact.text};
    if (const auto hit = kind_hit(policy, fact)) return {Held{KindHold{*hit}}, {}};
    // This looks at the original text, before masking: a fact with a secret is held whole and not
    // sent with the secret blanked out.
    if (secrets::holds_secrets(fact.text)) return {Held{SecretHold{}}, {}};
    std::string out = masked_text(fact.text);
    // Masking reports no flag of its own here, so a changed text is what tells Masked from Sent.
    if (out == fact.text) return {Sent{}, std::move(out)};
    return {Masked{}, std::move(out)};
}

// ---- the JSON forms ----

// In the order of the Verdict and Hold alternatives.
constexpr std::array<std::string_view, 3> verdict_words = {"sent", "masked", "held"};
// The positions matter beyond this table: read_hold_at picks its alternative by index and to_json
// writes by index, so a new order would change the meaning of receipts already stored.
constexpr std::array<std::string_view, 3> hold_words = {"kind", "secret", "never_read"};

// ---- reading ----

// Where the value being read sits, so repeated keys are looked up there.
struct At {
    // A view of the parser's list, so an At must not outlive the parse result it came from.
    std::span<const base::JsonRepeat> repeats;
    record::Place place;

    // Returns a longer copy and leaves this place alone, so one At can serve several sibling
    // fields.
    At in(std::string_view key) const {
        At inner{repeats, place};
        inner.place.emplace_back(key);
        return inner;
    }
    std::vector<std::string> repeated() const { return record::repeated_at(repeats, place); }
};

template <class T>
using Reading = std::expected<T, std::string>;

// "[]" steps into the elements of an array, any key into an object.
At child(const At& at, const nlohmann::json& parent, std::string_view key) {
    return at.in(parent.is_array() ? std::string_view("[]") : key);
}

// Accepts a bare word such as "secret", or an object with a single key such as {"kind":
// "passport"}. After the first branch, content is null for the bare form and points at the key's
// value for the object form; both pointers look into the value passed in, which must outlive them.
Reading<Hold> read_hold_at(const nlohmann::json& value, const At& at) {
    const std::string* word = nullptr;
    const nlohmann::json* content = nullptr;
    if (value.is_string()) {
        word = &value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        if (value.size() != 1) return std::unexpected(record::invalid_length(value.size(), "map with a single key"));
        // A parsed object keeps one value per key, so {"kind": "a", "kind": "b"} has size 1 and
        // gets past the check above. Only the list of repeats still shows the second key.
        if (const auto repeated = at.repeated(); !repeated.empty())
            return std::unexpected(record::duplicate_field(repeated.front()));
        word = &value.begin().key();
        content = &value.begin().value();
    } else {
        return std::unexpected(record::invalid_type(value, "enum Hold"));
    }
    if (*word == hold_words[0]) {
        // A bare "kind" lacks the name it must carry.
        if (content == nullptr)
            return std::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
        std::string kind;
        if (auto read = record::read_text(*content, kind); !read) return std::unexpected(std::move(read.error()));
        return KindHold{std::move(kind)};
    }
    if (*word != hold_words[1] && *word != hold_words[2])
        return std::unexpected(record::unknown_variant(*word, hold_words));
    // The unit words may come wrapped as {"secret": null} or {"secret": {}}.
    if (content != nullptr && !content->is_null() && !(content->is_object() && content->empty()))
        return std::unexpected(record::invalid_type(*content, "unit variant"));
    if (*word == hold_words[1]) return SecretHold{};
    return NeverReadHold{};
}

Reading<Line> read_line_at(const nlohmann::json& value, const At& at) {
    // Only the object form: the verdict's tag and reason sit beside the fields.
    if (!value.is_object()) return std::unexpected(record::invalid_type(value, "struct Line"));
    // The order must match the names bound from the fields below. The first three are required and
    // are used without a null check; "why" may be absent and is then null.
    constexpr std::array<std::string_view, 4> names = {"fact", "source", "verdict", "why"};
    const auto repeated = at.repeated();
    const auto fields = record::fields(value, names, 3, "struct Line", repeated);
    if (!fields) return std::unexpected(fields.error());
    const auto [fact, source, verdict, why] = *fields;
    Line line;
    if (auto read = record::read_text(*fact, line.fact); !read) return std::unexpected(std::move(read.error()));
    if (auto read = record::read_text(*source, line.source); !read) return std::unexpected(std::move(read.error()));
    if (!verdict->is_string()) return std::unexpected(record::invalid_type(*verdict, "variant identifier"));
    const auto& word = verdict->get_ref<const std::string&>();
    if (word == verdict_words[0]) {
        line.verdict = Sent{};
    } else if (word == verdict_words[1]) {
        line.verdict = Masked{};
    } else if (word == verdict_words[2]) {
        // The reason is needed only for a held fact. Beside "sent" or "masked" it is not read,
        // whatever it contains.
        if (why == nullptr) return std::unexpected(record::missing_field("why"));
        auto hold = read_hold_at(*why, at.in("why"));
        if (!hold) return std::unexpected(std::move(hold.error()));
        line.verdict = Held{std::move(*hold)};
    } else {
        return std::unexpected(record::unknown_variant(word, verdict_words));
    }
    return line;
}

Reading<Receipt> read_receipt_at(const nlohmann::json& value, const At& at) {
    // All five fields are required, and their order must match the binding below.
    constexpr std::array<std::string_view, 5> names = {"at_ms", "model", "left", "question", "lines"};
    const auto repeated = at.repeated();
    const auto fields = record::fields(value, names, names.size(), "struct Receipt", repeated);
    if (!fields) return std::unexpected(fields.error());
    const auto [at_ms, model, left, question, lines] = *fields;
    Receipt receipt;
    if (auto read = record::read_i64(*at_ms, receipt.at_ms); !read) return std::unexpected(std::move(read.error()));
    if (auto read = record::read_text(*model, receipt.model); !read) return std::unexpected(std::move(read.error()));
    if (auto read = record::read_bool(*left, receipt.left); !read) return std::unexpected(std::move(read.error()));
    if (auto read = record::read_text(*question, receipt.question); !read)
        return std::unexpected(std::move(read.error()));
    if (!lines->is_array()) return std::unexpected(record::invalid_type(*lines, "a sequence"));
    // The elements share one place, since the index is not part of it: "lines", "[]" for a single
    // receipt and "[]", "lines", "[]" within a list.
    const At each = child(at, value, "lines").in("[]");
    receipt.lines.reserve(lines->size());
    for (const auto& element : *lines) {
        auto line = read_line_at(element, each);
        // One unreadable line fails the whole receipt, so a caller never gets a receipt with lines
        // silently left out.
        if (!line) return std::unexpected(std::move(line.error()));
        receipt.lines.push_back(std::move(*line));
    }
    return receipt;
}

Reading<std::vector<Receipt>> read_receipts_at(const nlohmann::json& value, const At& at) {
    if (!value.is_array()) return std::unexpected(record::invalid_type(value, "a sequence"));
    const At each = at.in("[]");
    std::vector<Receipt> receipts;
    receipts.reserve(value.size());
    for (const auto& element : value) {
        auto receipt = read_receipt_at(element, each);
        if (!receipt) return std::unexpected(std::move(receipt.error()));
        receipts.push_back(std::move(*receipt));
    }
    return receipts;
}

// Parses the text, then reads the root with its repeated keys in view.
template <class Read>
auto parsed_and_read(std::string_view text, Read read) -> decltype(read(nlohmann::json{}, At{})) {
    // The parse result stays in this scope while the reader runs, because the At passed to it
    // views its repeats. What the reader returns owns its strings and can outlive both.
    auto parsed = record::parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return read(parsed->value, At{parsed->repeats, {}});
}

// Writes one line without indentation and leaves non-ASCII characters unescaped. Invalid bytes
// become the replacement character, so such a path does not read back byte for byte.
std::string compact(const nlohmann::ordered_json& value) {
    // Paths and snippets come from files and may hold invalid UTF-8; the
    // library would throw on it.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Policy Policy::of_team(const discover::team::TeamFile& file) {
    Policy policy;
    // A team file that names no models does not mean "any model": the list becomes just "velk".
    // The optional is therefore set in either case, and allows() applies it to every model that is
    // not local.
    policy.allowed = file.models.allowed.empty() ? std::vector<std::string>{"velk"} : lowered(file.models.allowed);
    policy.never_leaves = lowered(file.models.never_leaves);
    policy.mask = true;
    return policy;
}

// Identifiers are masked first, and the secret masker then works on that result. Facts and
// questions share this function, so both are masked alike.
std::string masked_text(std::string_view text) {
    return secrets::masked_and_found(mask::mask_identifiers(text)).text;
}

// The allowed name must be the whole model name or a prefix that ends at a separator or before a
// digit. "velk" covers "Velk", "velk-mini" and "velk3" but not "velkor", as the "o" continues the
// word. Case and outer spaces do not count.
bool names_model(std::string_view allowed, std::string_view model) {
    const std::string a = velk_text::lower_text(velk_text::trim_space(allowed));
    const std::string m = velk_text::lower_text(velk_text::trim_space(model));
    // Every string starts with an empty one, so without the first test a blank entry in the list
    // would be compared as a prefix of any model.
    if (a.empty() || !m.starts_with(a)) return false;
    if (m.size() == a.size()) return true;
    const char next = m[a.size()];
    return std::string_view("-/.:@").find(next) != std::string_view::npos || (next >= '0' && next <= '9');
}

std::string question_out(std::string_view question, bool local, const Policy& policy) {
    if (!local && policy.mask) return masked_text(question);
    return std::string(question);
}

std::expected<Passed, std::string> pass(std::string_view question, std::span<const Fact> facts,
                                        std::string_view model, bool local, const Policy& policy,
                                        std::int64_t at_ms) {
    // Refused before the question or any fact is touched, so a refusal produces neither texts nor
    // a receipt.
    if (!allows(policy, model, local)) return std::unexpected(fmt::format("{} is not a model your team allows", model));
    Passed passed;
    passed.question = question_out(question, local, policy);
    passed.receipt.lines.reserve(facts.size());
    for (const auto& fact : facts) {
        auto [verdict, text] = judge(fact, local, policy);
        // Held facts get a line but no text, so the two lists can differ in length and must not be
        // matched by index. With three facts and one held there are three lines and two texts.
        if (!std::holds_alternative<Held>(verdict)) passed.texts.push_back(std::move(text));
        passed.receipt.lines.push_back(Line{fact.path, fact.source, std::move(verdict)});
    }
    passed.receipt.at_ms = at_ms;
    passed.receipt.model = std::string(model);
    // True only if some fact's text goes to a model that is not local. It says nothing about the
    // question, which is returned even when all facts are held.
    passed.receipt.left = !local && !passed.texts.empty();
    // The receipt keeps the question as it goes out, masked where masking applied, and not as it
    // was typed.
    passed.receipt.question = passed.question;
    return passed;
}

// Writes the forms read_hold_at accepts: {"kind": "passport"} for a kind, a bare word for the
// other two.
nlohmann::ordered_json to_json(const Hold& hold) {
    if (const auto* kind = std::get_if<KindHold>(&hold)) return nlohmann::ordered_json{{"kind", kind->kind}};
    return std::holds_alternative<SecretHold>(hold) ? hold_words[1] : hold_words[2];
}

nlohmann::ordered_json to_json(const Line& line) {
    nlohmann::ordered_json out{{"fact", line.fact},
                               {"source", line.source},
                               {"verdict", verdict_words[line.verdict.index()]}};
    // Written for held facts only, matching read_line_at, which demands it for them.
    if (const auto* held = std::get_if<Held>(&line.verdict)) out["why"] = to_json(held->why);
    return out;
}

nlohmann::ordered_json to_json(const Receipt& receipt) {
    auto lines = nlohmann::ordered_json::array();
    for (const auto& line : receipt.lines) lines.push_back(to_json(line));
    return nlohmann::ordered_json{{"at_ms", receipt.at_ms},
                                  {"model", receipt.model},
                                  {"left", receipt.left},
                                  {"question", receipt.question},
                                  {"lines", std::move(lines)}};
}

std::string to_text(const Receipt& receipt) { return compact(to_json(receipt)); }

std::string to_text(std::span<const Receipt> receipts) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& receipt : receipts) list.push_back(to_json(receipt));
    return compact(list);
}

std::expected<Receipt, std::string> read_receipt(std::string_view text) {
    return parsed_and_read(text, read_receipt_at);
}

std::expected<std::vector<Receipt>, std::string> read_receipts(std::string_view text) {
    return parsed_and_read(text, read_receipts_at);
}

std::expected<Line, std::string> read_line(std::string_view text) { return parsed_and_read(text, read_line_at); }

std::expected<Hold, std::string> read_hold(std::string_view text) { return parsed_and_read(text, read_hold_at); }

// The value is already parsed and the At is empty, so unlike read_receipt this cannot report
// repeated keys.
std::expected<Receipt, std::string> receipt_from_json(const nlohmann::json& value) {
    return read_receipt_at(value, At{});
}

std::expected<std::vector<Receipt>, std::string> receipts_from_json(const nlohmann::json& value) {
    return read_receipts_at(value, At{});
}

}  // namespace korvex::gate
