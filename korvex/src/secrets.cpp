#include "korvex/secrets.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include <re2/re2.h>
#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace korvex::secrets {

// ---- shared pieces ----

std::optional<std::string> replace_each(const RE2& pattern, std::string_view text, const Replacer& replace) {
    const auto group_count = static_cast<std::size_t>(pattern.NumberOfCapturingGroups()) + 1;
    std::vector<re2::StringPiece> pieces(group_count);
    std::vector<std::string_view> groups(group_count);
    std::optional<std::string> out;
    std::size_t copied = 0;  // text before this offset is already in `out`
    std::size_t from = 0;
    while (from <= text.size() &&
           pattern.Match(text, from, text.size(), RE2::UNANCHORED, pieces.data(), static_cast<int>(group_count))) {
        for (std::size_t i = 0; i < group_count; ++i) groups[i] = std::string_view(pieces[i].data(), pieces[i].size());
        const auto start = static_cast<std::size_t>(pieces[0].data() - text.data());
        const std::size_t end = start + pieces[0].size();
        if (auto replacement = replace(groups)) {
            if (!out) out.emplace().reserve(text.size());
            out->append(text.substr(copied, start - copied));
            out->append(*replacement);
            copied = end;
        }
        from = end > start ? end : end + 1;  // an empty match must still move on
    }
    if (out) out->append(text.substr(copied));
    return out;
}

void Rewritten::apply(std::optional<std::string> next) {
    if (!next) return;
    owned_ = std::move(*next);
    owns_ = true;
    changed_ = true;
}

std::string Rewritten::take() && { return owns_ ? std::move(owned_) : std::string(source_); }

namespace {

// ---- Unicode helpers over valid UTF-8 ----

struct Scalar {
    UChar32 value;
    std::size_t length;
};

Scalar scalar_at(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    UChar32 value = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length && i + k < s.size(); ++k) value = (value << 6) | (s[i + k] & 0x3f);
    return {value, length};
}

// Start of the scalar that ends at byte `end`.
std::size_t scalar_start_before(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    return i;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Scalar c = scalar_at(s, begin);
        if (!u_isUWhiteSpace(c.value)) break;
        begin += c.length;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t start = scalar_start_before(s, end);
        if (!u_isUWhiteSpace(scalar_at(s, start).value)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
    const auto begin = s.find_first_not_of(chars);
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

std::string lower_case(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out.push_back(s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i]);
            ++i;
            continue;
        }
        const Scalar c = scalar_at(s, i);
        const UChar32 lower = u_tolower(c.value);
        if (lower == c.value) {
            out.append(s.substr(i, c.length));
        } else {
            std::array<char, 4> bytes{};
            std::size_t n = 0;
            U8_APPEND_UNSAFE(bytes.data(), n, lower);
            out.append(bytes.data(), n);
        }
        i += c.length;
    }
    return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Printable ASCII that is neither letter, digit nor space.
bool is_ascii_punctuation(char c) { return c > ' ' && c < 0x7f && !is_ascii_digit(c) && !is_ascii_letter(c); }

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// ---- login-table pass ----

constexpr std::array<std::string_view, 17> identity_columns = {
    "url",       "user",           "site", "login", "email", "account", "website", "username",  "user name",
    "login_uri", "login_username", "账号", "帐号",  "网站",  "网址",    "用户名",  "ユーザー名"};
constexpr std::array<std::string_view, 8> password_columns = {"pwd",      "pass",           "passwd", "secret",
                                                              "password", "login_password", "密码",   "パスワード"};
constexpr std::array<char, 4> delimiters = {',', '\t', ';', '|'};

struct Field {
    std::size_t begin;  // offsets in the line
    std::size_t end;
};

// Fields keep their quotes; a delimiter inside double quotes does not split.
std::vector<Field> split_fields(std::string_view line, char delimiter) {
    std::vector<Field> fields;
    bool in_quotes = false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            in_quotes = !in_quotes;
        } else if (line[i] == delimiter && !in_quotes) {
            fields.push_back({begin, i});
            begin = i + 1;
        }
    }
    fields.push_back({begin, line.size()});
    return fields;
}

template <std::size_t N>
constexpr std::size_t longest(const std::array<std::string_view, N>& words) {
    std::size_t most = 0;
    for (const auto word : words) most = std::max(most, word.size());
    return most;
}

// Lower-casing shrinks a character at most from three bytes to one (KELVIN
// SIGN to k), so a field three times longer than every name is none; skipping
// it keeps prose with commas cheap.
constexpr std::size_t longest_field = 3 * std::max(longest(identity_columns), longest(password_columns));

std::string column_name(std::string_view field) {
    const std::string_view bare = trim_white_space(trim_chars(trim_white_space(field), "'\""));
    return bare.size() > longest_field ? std::string() : lower_case(bare);
}

struct Table {
    char delimiter;
    std::size_t password_column;
};

std::optional<Table> table_header(std::string_view line) {
    for (const char delimiter : delimiters) {
        if (line.find(delimiter) == std::string_view::npos) continue;
        bool has_identity = false;
        std::optional<std::size_t> password_column;
        const auto fields = split_fields(line, delimiter);
        for (std::size_t k = 0; k < fields.size(); ++k) {
            const std::string name = column_name(line.substr(fields[k].begin, fields[k].end - fields[k].begin));
            has_identity = has_identity || one_of(name, identity_columns);
            if (!password_column && one_of(name, password_columns)) password_column = k;
        }
        if (has_identity && password_column) return Table{delimiter, *password_column};
    }
    return std::nullopt;
}

struct Edit {
    std::size_t begin;  // offsets in the whole text
    std::size_t end;
};

std::optional<std::string> apply_edits(std::string_view text, const std::vector<Edit>& edits) {
    if (edits.empty()) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const Edit& edit : edits) {
        out.append(text.substr(copied, edit.begin - copied));
        out.append(mask_bullets);
        copied = edit.end;
    }
    out.append(text.substr(copied));
    return out;
}

std::optional<std::string> mask_login_tables(std::string_view text, std::vector<std::string>& found) {
    std::vector<Edit> edits;
    std::optional<Table> table;
    for (std::size_t line_begin = 0; line_begin <= text.size();) {
        const std::size_t feed = text.find('\n', line_begin);
        const std::size_t line_end = feed == std::string_view::npos ? text.size() : feed;
        const std::string_view line = text.substr(line_begin, line_end - line_begin);
        if (table && line.find(table->delimiter) != std::string_view::npos) {
            const auto fields = split_fields(line, table->delimiter);
            if (table->password_column < fields.size()) {
                const Field field = fields[table->password_column];
                const std::string_view value = trim_white_space(line.substr(field.begin, field.end - field.begin));
                if (!value.empty()) {
                    found.emplace_back(trim_chars(value, "\""));
                    edits.push_back({line_begin + field.begin, line_begin + field.end});
                }
            }
        } else {
            table = table_header(line);
        }
        line_begin = line_end + 1;
    }
    return apply_edits(text, edits);
}

// ---- patterns ----

RE2::Options pattern_options() {
    RE2::Options options;
    options.set_max_mem(64 << 20);  // room for the DFA on large texts, so it does not fall back to the NFA
    return options;
}

const RE2& private_key() {
    static const RE2 pattern(
        R"(-----BEGIN ((?:[A-Z0-9]+ )*PRIVATE KEY)-----(?s:.)*?-----END (?:[A-Z0-9]+ )*PRIVATE KEY-----)",
        pattern_options());
    return pattern;
}

const RE2& token() {
    static const RE2 pattern(R"(\b(?:)"
                             R"((?:AKIA|ASIA)[A-Z0-9]{16}\b)"
                             R"(|gh[pousr]_[A-Za-z0-9]{36}\b)"
                             R"(|github_pat_[A-Za-z0-9_]{22,})"
                             R"(|sk-[A-Za-z0-9_\-]{20,})"
                             R"(|xox[abposr]-[A-Za-z0-9\-]{10,})"
                             R"(|AIza[A-Za-z0-9_\-]{35})"
                             R"(|glpat-[A-Za-z0-9_\-]{20,})"
                             R"(|eyJ[A-Za-z0-9_\-]{8,}\.eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})"
                             R"())",
                             pattern_options());
    return pattern;
}

const RE2& labelled() {
    static const RE2 pattern(
        R"((?i)(?P<label>\b(?:[a-z0-9]+[_\-])*(?:password|passwd|passcode|pwd|pin|api[_\- ]?key|apikey|)"
        R"(secret[_\- ]?key|secret|access[_\- ]?token|auth[_\- ]?token|token|private[_\- ]?key|)"
        R"(session[_\- ]?(?:id|key|token))\b|密码|口令|密钥|验证码|暗証番号|パスワード))"
        R"((?P<sep>[ \t]*(?:[:：=]|[ \t]+is[ \t]+|[ \t]*[是为][ \t]*)[ \t]*))"
        R"((?P<quote>["'`]?))"
        R"((?P<value>[^)" +
            std::string(white_space_class) + R"("'`,;，。；、()（）\[\]{}<>]+))",
        pattern_options());
    return pattern;
}

// ---- labelled decisions ----

constexpr std::array<std::string_view, 9> password_words = {"pwd",  "passwd", "password", "passcode",  "密码",
                                                            "口令", "验证码", "暗証番号", "パスワード"};

std::string kind_word(std::string_view label) {
    const std::string lower = lower_case(label);
    const auto cut = lower.find_last_of("_-");
    return cut == std::string::npos ? lower : lower.substr(cut + 1);
}

bool pin_value(std::string_view value) {
    return value.size() >= 4 && value.size() <= 8 && std::all_of(value.begin(), value.end(), is_ascii_digit);
}

bool password_value(std::string_view sep, std::string_view value) {
    const bool assigned = sep.find_first_of(":=") != std::string_view::npos || sep.find("：") != std::string_view::npos;
    const bool digit_or_mark = std::any_of(
        value.begin(), value.end(), [](char c) { return is_ascii_digit(c) || (c != '-' && is_ascii_punctuation(c)); });
    return assigned || digit_or_mark;
}

bool general_value(std::string_view value) {
    std::size_t scalars = 0;
    bool digit = false;
    bool alphabetic = false;
    for (std::size_t i = 0; i < value.size();) {
        const Scalar c = scalar_at(value, i);
        ++scalars;
        digit = digit || (c.value >= '0' && c.value <= '9');
        alphabetic = alphabetic || u_isUAlphabetic(c.value);
        i += c.length;
    }
    return scalars >= 8 && digit && alphabetic;
}

bool masks_labelled(std::string_view label, std::string_view sep, std::string_view value) {
    if (value.starts_with(mask_bullets)) return false;
    const std::string kind = kind_word(label);
    if (kind == "pin") return pin_value(value);
    if (one_of(kind, password_words)) return password_value(sep, value);
    return general_value(value);
}

MaskedText mask_draft(Rewritten& draft) {
    MaskedText result;
    auto& found = result.found;
    // Key blocks go first: folding a block onto one line changes the lines the
    // table pass sees, so folding after it would let a second masking find new
    // table rows. The found list keeps the table values first all the same.
    std::vector<std::string> key_blocks;
    draft.apply(replace_each(private_key(), draft.text(), [&](Groups g) -> std::optional<std::string> {
        key_blocks.emplace_back(g[0]);
        const std::string label(g[1]);
        return "-----BEGIN " + label + "----- " + std::string(mask_bullets) + " -----END " + label + "-----";
    }));
    draft.apply(mask_login_tables(draft.text(), found));
    std::move(key_blocks.begin(), key_blocks.end(), std::back_inserter(found));
    draft.apply(replace_each(token(), draft.text(), [&](Groups g) -> std::optional<std::string> {
        found.emplace_back(g[0]);
        return std::string(mask_bullets);
    }));
    draft.apply(replace_each(labelled(), draft.text(), [&](Groups g) -> std::optional<std::string> {
        const auto label = g[1], sep = g[2], quote = g[3], value = g[4];
        if (!masks_labelled(label, sep, value)) return std::nullopt;
        found.emplace_back(value);
        return std::string(label).append(sep).append(quote).append(mask_bullets);
    }));
    result.text = std::move(draft).take();
    return result;
}

MaskedText mask_valid(std::string_view text) {
    Rewritten draft(text);
    return mask_draft(draft);
}

// Runs `body` over the text, decoded lossily first when it is not valid UTF-8.
template <class Body>
auto on_valid_utf8(std::string_view text, Body body) {
    if (base::is_valid_utf8(text)) return body(text);
    const std::string valid = base::to_valid_utf8(text);
    return body(std::string_view(valid));
}

}  // namespace

MaskedText masked_and_found(std::string_view text) { return on_valid_utf8(text, mask_valid); }

MaskedText masked_and_found_owned(std::string text) {
    if (!base::is_valid_utf8(text)) text = base::to_valid_utf8(text);
    Rewritten draft(std::move(text));
    return mask_draft(draft);
}

std::string mask_secrets(std::string_view text) { return masked_and_found(text).text; }

std::vector<std::string> secrets_in(std::string_view text) { return masked_and_found(text).found; }

bool holds_secrets(std::string_view text) {
    return on_valid_utf8(text, [](std::string_view valid) { return mask_valid(valid).text != valid; });
}

std::string mask_known(std::string_view text, std::span<const std::string> known) {
    std::vector<std::string_view> values;
    for (const std::string& value : known) {
        if (base::is_valid_utf8(value) && value.size() >= 4 &&
            std::count_if(value.begin(), value.end(), [](char c) { return (c & 0xc0) != 0x80; }) >= 4) {
            values.emplace_back(value);
        }
    }
    std::stable_sort(values.begin(), values.end(), [](auto a, auto b) { return a.size() > b.size(); });
    std::string t = mask_secrets(text);
    for (const std::string_view value : values) {
        std::string next;
        std::size_t copied = 0;
        for (auto at = t.find(value); at != std::string::npos; at = t.find(value, at + value.size())) {
            next.append(t, copied, at - copied).append(mask_bullets);
            copied = at + value.size();
        }
        if (copied == 0) continue;
        t = next.append(t, copied);
    }
    return t;
}

}  // namespace korvex::secrets
