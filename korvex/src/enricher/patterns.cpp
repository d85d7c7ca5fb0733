#include "korvex/enricher/patterns.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include "korvex/secrets.hpp"

namespace korvex::enricher::patterns {
namespace {

// Bounds of one PCRE2 search. The match limit is PCRE2's own default, stated
// here because a search that reaches it must find nothing, not fail.
constexpr std::uint32_t match_limit = 10'000'000;
constexpr std::uint32_t depth_limit = 10'000;
constexpr std::size_t jit_stack_start = 32 << 10;
constexpr std::size_t jit_stack_max = 1 << 20;

[[noreturn]] void stop(std::string_view source, std::string_view why) {
    std::fprintf(stderr, "paper reader pattern \"%.*s\" does not compile: %.*s\n", static_cast<int>(source.size()),
                 source.data(), static_cast<int>(why.size()), why.data());
    std::abort();
}

// What RE2 cannot do the dialect's way: its word boundary and word class are
// ASCII only, and it has no look-around.
bool needs_pcre2(std::string_view source) {
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\\' && i + 1 < source.size()) {
            const char escaped = source[++i];
            if (escaped == 'b' || escaped == 'B' || escaped == 'w' || escaped == 'W') return true;
            continue;
        }
        const std::string_view rest = source.substr(i);
        if (rest.starts_with("(?=") || rest.starts_with("(?!") || rest.starts_with("(?<=") ||
            rest.starts_with("(?<!")) {
            return true;
        }
    }
    return false;
}

// \d and \s spelled out, so that both engines read them alike: RE2's own are
// ASCII only, and PCRE2's \s under UCP is a little wider than White_Space.
std::string spelled_out(std::string_view source) {
    const std::string_view space = secrets::white_space_class;
    std::string out;
    out.reserve(source.size() + 16);
    bool in_class = false;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\\' && i + 1 < source.size()) {
            const char escaped = source[++i];
            switch (escaped) {
                case 'd': out += "\\p{Nd}"; break;
                case 'D': out += "\\P{Nd}"; break;
                case 's': out.append(in_class ? "" : "[").append(space).append(in_class ? "" : "]"); break;
                case 'S':
                    if (in_class) stop(source, "\\S inside a class");
                    out.append("[^").append(space).append("]");
                    break;
                default: out.append({c, escaped});
            }
            continue;
        }
        out += c;
        if (in_class) {
            in_class = c != ']';
        } else if (c == '[') {
            in_class = true;
            // A ']' first in the class (after any '^') is itself, not the end.
            if (i + 1 < source.size() && source[i + 1] == '^') out += source[++i];
            if (i + 1 < source.size() && source[i + 1] == ']') out += source[++i];
        }
    }
    return out;
}

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextFree {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct JitStackFree {
    void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};

// One set per thread: a JIT stack must never serve two searches at once.
struct Scratch {
    std::unique_ptr<pcre2_match_context, MatchContextFree> context;
    std::unique_ptr<pcre2_jit_stack, JitStackFree> stack;
    std::unique_ptr<pcre2_match_data, MatchDataFree> data;
    std::uint32_t pairs = 0;
};

Scratch& thread_scratch(std::uint32_t pairs) {
    thread_local Scratch scratch;
    if (!scratch.context) {
        scratch.context.reset(pcre2_match_context_create(nullptr));
        scratch.stack.reset(pcre2_jit_stack_create(jit_stack_start, jit_stack_max, nullptr));
        if (!scratch.context || !scratch.stack) stop("", "no memory for a search");
        pcre2_set_match_limit(scratch.context.get(), match_limit);
        pcre2_set_depth_limit(scratch.context.get(), depth_limit);
        pcre2_jit_stack_assign(scratch.context.get(), nullptr, scratch.stack.get());
    }
    if (scratch.pairs < pairs) {
        scratch.data.reset(pcre2_match_data_create(pairs, nullptr));
        if (!scratch.data) stop("", "no memory for a search");
        scratch.pairs = pairs;
    }
    return scratch;
}

// RE2's own view type, which its searches fill in.
using Re2View = re2::StringPiece;

// RE2 reports a group left out of the match as a null view, which an empty
// subject without storage would look like too.
std::string_view with_storage(std::string_view subject) { return subject.data() ? subject : std::string_view(""); }

}  // namespace

std::optional<std::string_view> Match::group(std::size_t index) const {
    return index < groups.size() ? groups[index] : std::nullopt;
}

unsigned Match::number(std::size_t index) const {
    const auto text = group(index);
    if (!text) return 0;
    unsigned value = 0;
    const char* end = text->data() + text->size();
    const auto [stop_at, error] = std::from_chars(text->data(), end, value);
    return error == std::errc() && stop_at == end ? value : 0;
}

struct Pattern::Compiled {
    std::string source;
    std::size_t groups = 0;  // capture groups, without the whole match
    std::unique_ptr<RE2> re2;
    std::unique_ptr<pcre2_code, CodeFree> pcre2;
};

Pattern::Pattern(std::string_view source) {
    auto compiled = std::make_unique<Compiled>();
    compiled->source = std::string(source);
    const std::string written = spelled_out(source);
    if (needs_pcre2(source)) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // (*LF): only a line feed ends a line, so `.` refuses nothing else.
        const std::string with_newline = "(*LF)" + written;
        compiled->pcre2.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(with_newline.data()), with_newline.size(),
                                            PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF,
                                            &error, &offset, nullptr));
        if (!compiled->pcre2) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error, message, sizeof message);
            stop(source, reinterpret_cast<const char*>(message));
        }
        // Without JIT (an unusual build) the interpreter runs under the same limits, but slower: unlike the
        // JIT it rescans a leading repeat such as \s* from every start in a long run of blanks.
        pcre2_jit_compile(compiled->pcre2.get(), PCRE2_JIT_COMPLETE);
        std::uint32_t groups = 0;
        pcre2_pattern_info(compiled->pcre2.get(), PCRE2_INFO_CAPTURECOUNT, &groups);
        compiled->groups = groups;
    } else {
        RE2::Options options;
        options.set_log_errors(false);
        compiled->re2 = std::make_unique<RE2>(written, options);
        if (!compiled->re2->ok()) stop(source, compiled->re2->error());
        compiled->groups = static_cast<std::size_t>(compiled->re2->NumberOfCapturingGroups());
    }
    compiled_ = std::move(compiled);
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

std::string_view Pattern::source() const { return compiled_->source; }

std::optional<Match> Pattern::first_match(std::string_view subject) const {
    subject = with_storage(subject);
    const std::size_t count = compiled_->groups + 1;
    Match match;
    if (compiled_->re2) {
        // Most searches find nothing: keep their groups off the heap.
        std::array<Re2View, 8> few;
        std::vector<Re2View> many(count > few.size() ? count : 0);
        Re2View* spans = many.empty() ? few.data() : many.data();
        if (!compiled_->re2->Match(subject, 0, subject.size(), RE2::UNANCHORED, spans, static_cast<int>(count))) {
            return std::nullopt;
        }
        match.groups.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (spans[i].data()) match.groups[i] = std::string_view(spans[i].data(), spans[i].size());
        }
        return match;
    }
    Scratch& scratch = thread_scratch(static_cast<std::uint32_t>(count));
    // Below zero is no match, or a search bound reached: either way nothing found.
    const int found = pcre2_match(compiled_->pcre2.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                                  0, 0, scratch.data.get(), scratch.context.get());
    if (found <= 0) return std::nullopt;
    match.groups.resize(count);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch.data.get());
    for (std::size_t i = 0; i < static_cast<std::size_t>(found); ++i) {
        if (ovector[2 * i] == PCRE2_UNSET) continue;
        match.groups[i] = subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]);
    }
    return match;
}

bool Pattern::found_in(std::string_view subject) const {
    subject = with_storage(subject);
    if (compiled_->re2) return compiled_->re2->Match(subject, 0, subject.size(), RE2::UNANCHORED, nullptr, 0);
    Scratch& scratch = thread_scratch(static_cast<std::uint32_t>(compiled_->groups + 1));
    return pcre2_match(compiled_->pcre2.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                       scratch.data.get(), scratch.context.get()) > 0;
}

std::vector<Pattern> compile_all(std::span<const std::string_view> sources) {
    std::vector<Pattern> compiled;
    compiled.reserve(sources.size());
    for (const std::string_view source : sources) compiled.emplace_back(source);
    return compiled;
}

std::optional<ListMatch> first_in(std::span<const Pattern> list, std::string_view subject) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (auto match = list[i].first_match(subject)) return ListMatch{i, std::move(*match)};
    }
    return std::nullopt;
}

}  // namespace korvex::enricher::patterns
