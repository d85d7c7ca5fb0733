/*
 * Turns the JSON description of a normalizer into an object and defines the text rewrites such an
 * object can perform. read_normalizer picks a class by the type field; for a Sequence it goes
 * through read_sequence, which calls it again for each entry, so the result can be a tree. At run
 * time normalize changes one string in place, each step receiving what the step before it left, so
 * the order in the JSON decides the result. The objects keep no state between calls, and bad
 * configuration is reported while reading, whereas normalize reports ICU errors, failed pattern
 * searches and excessive growth.
 */
#include "vector/tokenizer_normalize.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "vector/charsmap.hpp"
#include "vector/tokenizer_unicode.hpp"

namespace korvex::vector::tokenizer {

namespace {

// How far a text may grow while it is normalized. Real rules grow a text a
// few times at most (NFKC's longest expansion is 18 characters for one); a
// hostile file's Replace steps could otherwise grow it without bound.
bool grew_too_far(std::size_t before, std::size_t after) { return after > 32 * before + (64 << 10); }

Failure growth_failure(std::size_t before) {
    return "normalizing grew a text of " + std::to_string(before) + " bytes past what any real rule makes";
}

// Rewrites text one character at a time: `each` appends what c becomes.
template <class Each>
void map_chars(std::string& text, Each&& each) {
    // The result is built in a second string because a character may come out longer, shorter or
    // not at all, and writing into text would overwrite bytes not yet read. The position advances
    // by the length of the character read, whatever `each` appended, so an `each` that appends
    // nothing deletes the character.
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Char c = char_at(text, at);
        each(c.value, out);
        at += c.length;
    }
    text = std::move(out);
}

Failure unicode_form(const icu::Normalizer2* form, std::string& text) {
    // Text already in the wanted form returns here without a copy.
    UErrorCode status = U_ZERO_ERROR;
    if (form->isNormalizedUTF8(text, status) && U_SUCCESS(status)) return std::nullopt;
    // ICU functions do nothing when handed a status that already holds an error, so a failed check
    // above must be cleared or the real normalization would be skipped.
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    // The sink writes to out while ICU still reads text, so text is replaced only once the call
    // has succeeded; on failure it keeps its old content.
    form->normalizeUTF8(0, text, sink, nullptr, status);
    if (U_FAILURE(status)) return std::string("ICU could not normalize a text: ") + u_errorName(status);
    text = std::move(out);
    return std::nullopt;
}

// Works on single code points, so an accent inside a composed letter stays: U+00E9 passes through
// unchanged, while e followed by U+0301 becomes e.
void strip_nonspacing_marks(std::string& text) {
    map_chars(text, [](char32_t c, std::string& out) {
        if (!is_nonspacing_mark(c)) append_utf8(out, c);
    });
}

void lowercase(std::string& text) {
    map_chars(text, [](char32_t c, std::string& out) { append_lowercase(out, c); });
}

// Applies a character map that was decoded once, when the configuration was read. Nothing in this
// step reports a failure at run time, since a bad map is refused in read_normalizer.
class Precompiled final : public Normalizer {
public:
    explicit Precompiled(Charsmap map) : map_(std::move(map)) {}
    Failure normalize(std::string& text) const override {
        std::string out;
        map_.normalize(text, out);
        text = std::move(out);
        return std::nullopt;
    }

private:
    Charsmap map_;
};

// One class serves NFC, NFD, NFKC and NFKD; the form pointer alone decides which. It is borrowed
// from ICU and must not be deleted.
class UnicodeForm final : public Normalizer {
public:
    explicit UnicodeForm(const icu::Normalizer2* form) : form_(form) {}
    Failure normalize(std::string& text) const override { return unicode_form(form_, text); }

private:
    const icu::Normalizer2* form_;  // ICU's own instance, which lives as long as the process
};

// BERT's cleaning: control characters out, every whitespace a plain space,
// CJK ideographs spaced apart, then accents and case as configured.
class Bert final : public Normalizer {
public:
    Bert(bool clean_text, bool handle_chinese_chars, bool strip_accents, bool lowercase, const icu::Normalizer2* nfd)
        : clean_text_(clean_text),
          handle_chinese_chars_(handle_chinese_chars),
          strip_accents_(strip_accents),
          lowercase_(lowercase),
          nfd_(nfd) {}

    // The steps depend on their order: cleaning and CJK spacing share one pass over the
    // characters, accents go next, and lowercasing sees the text without its marks.
    Failure normalize(std::string& text) const override {
        if (clean_text_ || handle_chinese_chars_) {
            map_chars(text, [this](char32_t c, std::string& out) {
                if (clean_text_) {
                    // Tab, newline and return are control characters BERT
                    // keeps as whitespace; other control characters go even
                    // when they are whitespace too (U+0085, form feed).
                    const bool kept_control = c == '\t' || c == '\n' || c == '\r';
                    // Returning without appending removes the character. This comes before the
                    // whitespace test, so a control character that also counts as whitespace
                    // disappears and joins its neighbours instead of leaving a space.
                    if (c == 0 || c == 0xfffd || (!kept_control && is_other(c))) return;
                    if (kept_control || is_whitespace(c)) c = ' ';
                }
                // Each ideograph gets its own pair of spaces, so two in a row end up with two
                // spaces between them. The spaces let a later split on whitespace make every
                // ideograph a word of its own.
                if (handle_chinese_chars_ && is_cjk_ideograph(c)) {
                    out.push_back(' ');
                    append_utf8(out, c);
                    out.push_back(' ');
                    return;
                }
                append_utf8(out, c);
            });
        }
        // Decomposition has to come first: U+00E9 becomes e and U+0301, and then the mark can be
        // dropped. The text is not composed again afterwards, so other decomposed characters, such
        // as Hangul syllables split into jamo, stay that way.
        if (strip_accents_) {
            if (auto failure = unicode_form(nfd_, text)) return failure;
            strip_nonspacing_marks(text);
        }
        if (lowercase_) lowercase(text);
        return std::nullopt;
    }

private:
    bool clean_text_;
    bool handle_chinese_chars_;
    bool strip_accents_;
    bool lowercase_;
    const icu::Normalizer2* nfd_;
};

class Lowercase final : public Normalizer {
public:
    Failure normalize(std::string& text) const override {
        lowercase(text);
        return std::nullopt;
    }
};

class StripAccents final : public Normalizer {
public:
    // Only drops the marks: files pair it with NFD to take accents off
    // composed letters.
    Failure normalize(std::string& text) const override {
        strip_nonspacing_marks(text);
        return std::nullopt;
    }
};

// Narrows the byte range from begin to end, from either side as configured. Text made up of
// whitespace alone ends with begin equal to end and becomes empty.
class Strip final : public Normalizer {
public:
    Strip(bool left, bool right) : left_(left), right_(right) {}
    Failure normalize(std::string& text) const override {
        std::size_t begin = 0;
        std::size_t end = text.size();
        while (left_ && begin < end) {
            const Char c = char_at(text, begin);
            if (!is_whitespace(c.value)) break;
            begin += c.length;
        }
        while (right_ && end > begin) {
            // UTF-8 can't be read backwards directly, so start steps back over continuation bytes
            // (those of the form 10xxxxxx) to the lead byte. For a final U+3000, bytes e3 80 80,
            // it moves back two bytes to e3. Stopping at begin keeps the right side from crossing
            // what the left side already removed.
            std::size_t start = end - 1;
            while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
            if (!is_whitespace(char_at(text, start).value)) break;
            end = start;
        }
        text = text.substr(begin, end - begin);
        return std::nullopt;
    }

private:
    bool left_;
    bool right_;
};

class Replace final : public Normalizer {
public:
    Replace(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
    // The spans cover the whole text in order, so copying the unmatched ones and writing content_
    // for the matched ones rebuilds it. With pattern \"-\" and content \"+\", \"a-b\" gives \"a\",
    // \"+\", \"b\". The content goes in literally, without group references, and an empty regex
    // match inserts it without removing anything.
    Failure normalize(std::string& text) const override {
        std::vector<Span> spans;
        if (auto failure = pattern_.find(text, spans)) return failure;
        std::string out;
        out.reserve(text.size());
        for (const Span& span : spans) {
            // Checked before each piece is added, so building stops soon after the limit is
            // crossed. A 100-byte text may reach 32 * 100 + 65536 = 68736 bytes; the fixed part
            // leaves a short text room for a long replacement.
            if (grew_too_far(text.size(), out.size())) return growth_failure(text.size());
            if (span.matched) {
                out += content_;
            } else {
                out.append(text, span.begin, span.end - span.begin);
            }
        }
        text = std::move(out);
        return std::nullopt;
    }

private:
    Pattern pattern_;
    std::string content_;
};

class Prepend final : public Normalizer {
public:
    explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
    Failure normalize(std::string& text) const override {
        // An empty text stays empty, so no input made of the prefix alone is created.
        if (!text.empty()) text.insert(0, prefix_);
        return std::nullopt;
    }

private:
    std::string prefix_;
};

class Sequence final : public Normalizer {
public:
    explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
    Failure normalize(std::string& text) const override {
        // Growth is measured against the size at the start of the sequence, not of each step,
        // because steps that each grow the text modestly multiply: three that each make it 20
        // times longer make it 8000 times longer.
        const std::size_t before = text.size();
        for (const auto& step : steps_) {
            // A failure ends the chain at once, and text then holds what the earlier steps made of
            // it, so a caller must not use it as a normalized text.
            if (auto failure = step->normalize(text)) return failure;
            if (grew_too_far(before, text.size())) return growth_failure(before);
        }
        return std::nullopt;
    }

private:
    std::vector<std::unique_ptr<Normalizer>> steps_;
};

using Read = base::Decoded<std::unique_ptr<Normalizer>, std::string>;

template <class T, class... Args>
Read make(Args&&... args) {
    // The pointer is converted to the interface type by hand, because going from unique_ptr<T> to
    // Read would take two user-defined conversions and C++ applies just one implicitly.
    return std::unique_ptr<Normalizer>(std::make_unique<T>(std::forward<Args>(args)...));
}

Read read_unicode_form(const std::string& type, const std::string& where) {
    UErrorCode status = U_ZERO_ERROR;
    // The last branch takes whatever is not one of the first three names, so the caller must pass
    // only the four forms, as read_normalizer does.
    const icu::Normalizer2* form = type == "NFC"    ? icu::Normalizer2::getNFCInstance(status)
                                   : type == "NFD"  ? icu::Normalizer2::getNFDInstance(status)
                                   : type == "NFKC" ? icu::Normalizer2::getNFKCInstance(status)
                                                    : icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status) || form == nullptr) return where + ": ICU has no " + type + " data";
    return make<UnicodeForm>(form);
}

// Flags left out count as true, except strip_accents, which follows lowercase: with lowercase set
// to false and strip_accents absent, accents are kept. NFD is fetched even when accents stay, so
// missing ICU data fails here and not during a normalize call.
Read read_bert(Fields& fields) {
    const bool clean_text = fields.flag("clean_text", true);
    const bool handle_chinese_chars = fields.flag("handle_chinese_chars", true);
    const bool lowercase = fields.flag("lowercase", true);
    // Unset, accents go with case.
    const bool strip_accents = fields.optional_flag("strip_accents").value_or(lowercase);
    if (!fields.ok()) return fields.error();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || nfd == nullptr) return fields.where() + ": ICU has no NFD data";
    return make<Bert>(clean_text, handle_chinese_chars, strip_accents, lowercase, nfd);
}

Read read_replace(Fields& fields) {
    const std::string content = fields.required_text("content");
    if (!fields.ok()) return fields.error();
    const Json* pattern_json = fields.find("pattern");
    if (pattern_json == nullptr) return fields.where() + ": pattern is missing";
    auto pattern = Pattern::read(*pattern_json, fields.where());
    if (!pattern) return pattern.error();
    return make<Replace>(std::move(pattern).value(), content);
}

// An empty list gives a sequence that leaves text as it is. The index goes into the error path, so
// a fault in the third entry is reported under .normalizers[2].
Read read_sequence(Fields& fields, int depth) {
    const Json* items = fields.required_array("normalizers");
    if (!fields.ok()) return fields.error();
    std::vector<std::unique_ptr<Normalizer>> steps;
    for (std::size_t i = 0; i < items->size(); ++i) {
        auto step = read_normalizer((*items)[i], fields.where() + ".normalizers[" + std::to_string(i) + "]", depth + 1);
        if (!step) return step.error();
        // A null entry is read as an empty pointer and left out, because Sequence calls every step
        // without testing it.
        if (step.value()) steps.push_back(std::move(step).value());
    }
    return make<Sequence>(std::move(steps));
}

}  // namespace

Read read_normalizer(const Json& json, const std::string& where, int depth) {
    // This is success with an empty pointer, not an error, so the caller has to test the pointer
    // before using it.
    if (json.is_null()) return std::unique_ptr<Normalizer>();
    // Bounds the recursion through read_sequence, so a deeply nested file ends in an error instead
    // of using up the stack.
    if (depth > max_nesting) return where + ": Sequences nest too deeply";
    Fields fields(json, where);
    const std::string type = fields.type();
    if (!fields.ok()) return fields.error();
    if (type == "Precompiled") {
        const std::string charsmap = fields.required_text("precompiled_charsmap");
        if (!fields.ok()) return fields.error();
        auto map = Charsmap::from_base64(charsmap);
        if (!map) return where + ": " + map.error();
        return make<Precompiled>(std::move(map).value());
    }
    if (type == "Sequence") return read_sequence(fields, depth);
    if (type == "Replace") return read_replace(fields);
    if (type == "BertNormalizer") return read_bert(fields);
    if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") return read_unicode_form(type, where);
    if (type == "Lowercase") return make<Lowercase>();
    if (type == "StripAccents") return make<StripAccents>();
    if (type == "Strip") {
        const bool left = fields.flag("strip_left", true);
        const bool right = fields.flag("strip_right", true);
        if (!fields.ok()) return fields.error();
        return make<Strip>(left, right);
    }
    if (type == "Prepend") {
        const std::string prefix = fields.required_text("prepend");
        if (!fields.ok()) return fields.error();
        return make<Prepend>(prefix);
    }
    // An unknown kind is refused rather than skipped, since leaving out a step would silently
    // change the tokens.
    return where + ": " + type + " is not a kind this reader knows";
}

}  // namespace korvex::vector::tokenizer
