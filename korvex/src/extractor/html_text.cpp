#include "korvex/extractor/html_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "base/ascii.hpp"
#include "velk_text/chars.hpp"

namespace korvex::extractor::html_text {
namespace {

// Elements whose content is never shown.
constexpr std::array<std::string_view, 6> hidden = {"head", "script", "style", "template", "noscript", "svg"};
// Elements that start and end a line; the first group also a blank line.
constexpr std::array<std::string_view, 9> spaced = {"p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "pre"};
constexpr std::array<std::string_view, 22> blocks = {"div",  "br",     "li",      "tr",      "ul",     "ol",
                                                     "table", "section", "article", "header", "footer", "nav",
                                                     "main",  "aside",  "form",    "hr",      "dl",     "dt",
                                                     "dd",    "figure", "title",   "body"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

constexpr std::pair<std::string_view, char32_t> named[] = {
    {"amp", U'&'}, {"lt", U'<'}, {"gt", U'>'}, {"quot", U'"'}, {"apos", U'\''}, {"nbsp", U' '},
    {"copy", U'©'}, {"reg", U'®'}, {"mdash", U'—'}, {"ndash", U'–'}, {"hellip", U'…'}, {"rsquo", U'’'},
    {"lsquo", U'‘'}, {"rdquo", U'”'}, {"ldquo", U'“'}, {"euro", U'€'}, {"middot", U'·'}};

class Writer {
public:
    void text(std::string_view run) {
        for (std::size_t at = 0; at < run.size();) {
            const char32_t c = velk_text::next_char(run, at);
            if (velk_text::is_space(c) && c != U'\u00a0') {
                space_ = !out_.empty() && out_.back() != '\n';
                continue;
            }
            if (space_) out_ += ' ';
            space_ = false;
            velk_text::append_char(out_, c);
        }
    }
    void entity(char32_t c) {
        if (space_) out_ += ' ';
        space_ = false;
        velk_text::append_char(out_, c == U'\u00a0' ? U' ' : c);
    }
    // Ends the line; with `blank`, leaves one empty line after it.
    void line(bool blank) {
        space_ = false;
        while (!out_.empty() && out_.back() == ' ') out_.pop_back();
        if (out_.empty()) return;
        const std::size_t wanted = blank ? 2 : 1;
        std::size_t have = 0;
        while (have < out_.size() && out_[out_.size() - 1 - have] == '\n') ++have;
        if (have < wanted) out_.append(wanted - have, '\n');
    }
    void raw(std::string_view text) { out_ += text; }
    std::string finish() {
        while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
        return std::move(out_);
    }

private:
    std::string out_;
    bool space_ = false;
};

// "&...;" at `at`: the character and the length, or none.
std::optional<std::pair<char32_t, std::size_t>> entity_at(std::string_view html, std::size_t at) {
    const auto semi = html.find(';', at);
    if (semi == std::string_view::npos || semi - at > 12) return std::nullopt;
    const std::string_view body = html.substr(at + 1, semi - at - 1);
    if (body.starts_with('#')) {
        const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
        const std::string_view digits = body.substr(hex ? 2 : 1);
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return std::pair{velk_text::is_scalar(value) && value != 0 ? char32_t(value) : velk_text::replacement_char,
                         semi - at + 1};
    }
    for (const auto& [name, c] : named)
        if (body == name) return std::pair{c, semi - at + 1};
    return std::nullopt;
}

}  // namespace

std::string html_to_text(std::string_view html) {
    Writer out;
    std::string hidden_in;  // the element whose end ends the hidden part
    std::size_t at = 0;
    while (at < html.size()) {
        if (html.compare(at, 4, "<!--") == 0) {
            const auto end = html.find("-->", at + 4);
            at = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        if (html[at] == '<') {
            const auto end = html.find('>', at);
            if (end == std::string_view::npos) break;
            std::string_view tag = html.substr(at + 1, end - at - 1);
            at = end + 1;
            const bool closing = tag.starts_with('/');
            if (closing) tag.remove_prefix(1);
            const auto name_end = tag.find_first_of(" \t\r\n/");
            const std::string name = base::ascii_lower(tag.substr(0, name_end));
            if (!hidden_in.empty()) {
                if (closing && name == hidden_in) hidden_in.clear();
                continue;
            }
            if (!closing && one_of(hidden, name) && !tag.ends_with('/')) {
                hidden_in = name;
                continue;
            }
            if (one_of(spaced, name)) out.line(true);
            else if (one_of(blocks, name)) out.line(false);
            if (!closing && name == "li") out.raw("* ");
            continue;
        }
        const auto next = html.find_first_of("<&", at);
        const std::size_t stop = next == std::string_view::npos ? html.size() : next;
        if (hidden_in.empty()) out.text(html.substr(at, stop - at));
        at = stop;
        if (at < html.size() && html[at] == '&') {
            const auto decoded = entity_at(html, at);
            if (hidden_in.empty()) {
                if (decoded) out.entity(decoded->first);
                else out.text("&");
            }
            at += decoded ? decoded->second : 1;
        }
    }
    return out.finish();
}

}  // namespace korvex::extractor::html_text
