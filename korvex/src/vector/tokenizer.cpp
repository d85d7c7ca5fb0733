/*
 * Reads a tokenizer.json document into a pipeline and runs texts through it. Each part of the
 * document is checked as it is read, and a kind or shape the reader does not know is an error, not
 * something skipped. Encoding takes a text through added tokens, normalizer, pre-tokenizer and
 * model, then truncates it and puts the template's special tokens around it. A batch may be spread
 * over several threads that share the state without a lock; padding waits until they have all
 * finished, because it can depend on the longest encoding.
 */
#include "korvex/vector/tokenizer.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "vector/tokenizer_added.hpp"
#include "vector/tokenizer_json.hpp"
#include "vector/tokenizer_models.hpp"
#include "vector/tokenizer_normalize.hpp"
#include "vector/tokenizer_split.hpp"
#include "vector/tokenizer_unicode.hpp"

namespace korvex::vector::tokenizer {

namespace {

// Below this many bytes in a batch, starting threads costs more than it saves.
constexpr std::size_t parallel_batch_bytes = 16 << 10;
// Caps the thread count by size: a batch of 16 KiB is split into at most 4 chunks, however many
// cores there are.
constexpr std::size_t bytes_per_thread = 4 << 10;

// The longest a file may ask every encoding to be padded to; past it a file
// is taken as hostile rather than allocated for.
constexpr std::size_t max_padded_length = 1 << 20;

// What the post-processor puts around a text: its special tokens, and the
// type id of each stretch. Bert and Roberta processing are templates too.
struct TemplateItem {
    bool sequence = false;  // the text's own tokens; else the special tokens below
    std::uint32_t type_id = 0;
    std::vector<Token> specials;
};

struct Template {
    std::vector<TemplateItem> items;

    // Counts the tokens the template adds to a text, which finish must leave room for when it
    // truncates. A cls and sep template counts 2.
    std::size_t special_count() const {
        std::size_t count = 0;
        for (const TemplateItem& item : items) count += item.specials.size();
        return count;
    }
};

using ReadTemplate = base::Decoded<std::optional<Template>, std::string>;

// ["[SEP]", 102] as Bert and Roberta processing give a token.
std::optional<Token> token_pair(const Json* value) {
    // The size is checked before indexing, so a short array gives no token instead of a read past
    // its end.
    if (value == nullptr || !value->is_array() || value->size() != 2 || !(*value)[0].is_string()) return std::nullopt;
    const auto id = as_id((*value)[1]);
    if (!id) return std::nullopt;
    return Token{(*value)[0].get<std::string>(), *id};
}

// Writes the two fixed kinds as the template cls, text, sep, all with type id 0, so finish needs
// no special case for them.
ReadTemplate read_cls_sep(Fields& fields) {
    const auto cls = token_pair(fields.find("cls"));
    const auto sep = token_pair(fields.find("sep"));
    if (!cls || !sep) return fields.where() + ": cls and sep must each be a [token, id] pair";
    Template result;
    result.items.push_back({false, 0, {*cls}});
    result.items.push_back({true, 0, {}});
    result.items.push_back({false, 0, {*sep}});
    return std::optional<Template>(std::move(result));
}

// One template item: {"SpecialToken": {"id", "type_id"}} or {"Sequence": ...}.
base::Decoded<TemplateItem, std::string> read_template_item(const Json& value, const Json& specials,
                                                            const std::string& where) {
    Fields outer(value, where);
    // Sequence is looked for first, so an item that holds both keys is read as a sequence.
    const Json* body = outer.find("Sequence");
    const bool sequence = body != nullptr;
    if (body == nullptr) body = outer.find("SpecialToken");
    if (!outer.ok()) return outer.error();
    if (body == nullptr) return where + ": is neither a Sequence nor a SpecialToken";
    Fields inner(*body, where);
    const std::string name = inner.required_text("id");
    const std::uint32_t type_id = inner.id("type_id", 0);
    if (!inner.ok()) return inner.error();
    TemplateItem item{sequence, type_id, {}};
    if (sequence) {
        // A is the template's name for the first text and B for the second. A single template that
        // names B could not be filled in, so it is refused while loading.
        if (name != "A") return where + ": names $" + name + ", but only one text is ever encoded";
        return item;
    }
    const auto special = specials.find(name);
    if (special == specials.end()) return where + ": names " + name + ", which special_tokens lacks";
    Fields fields(*special, where + " (" + name + ")");
    const Json* ids = fields.required_array("ids");
    const Json* tokens = fields.required_array("tokens");
    // ids and tokens may be dereferenced only after this check.
    if (!fields.ok()) return fields.error();
    // One special token name may stand for several tokens; the two arrays are paired by index, so
    // their lengths must match.
    if (ids->size() != tokens->size()) return fields.where() + ": ids and tokens differ in length";
    for (std::size_t i = 0; i < ids->size(); ++i) {
        const auto id = as_id((*ids)[i]);
        if (!id || !(*tokens)[i].is_string()) return fields.where() + ": ids must be ids and tokens strings";
        item.specials.push_back({(*tokens)[i].get<std::string>(), *id});
    }
    return item;
}

ReadTemplate read_post_processor(const Json& json) {
    // The empty optional is a success meaning no template, which is different from the error
    // string the other returns may carry.
    if (json.is_null()) return std::optional<Template>();
    Fields fields(json, "post_processor");
    const std::string type = fields.type();
    if (!fields.ok()) return fields.error();
    if (type == "BertProcessing" || type == "RobertaProcessing") return read_cls_sep(fields);
    if (type != "TemplateProcessing") return "post_processor: " + type + " is not a kind this reader knows";
    const Json* single = fields.required_array("single");
    const Json* specials = fields.find("special_tokens");
    if (!fields.ok()) return fields.error();
    // Stands in when special_tokens is absent. A template made only of the text still loads, while
    // one that names a special token fails its lookup with a clear message. It is static, so it is
    // built only once.
    static const Json no_specials = Json::object();
    if (specials != nullptr && !specials->is_object())
        return std::string("post_processor: special_tokens is not an object");
    Template result;
    for (std::size_t i = 0; i < single->size(); ++i) {
        auto item = read_template_item((*single)[i], specials != nullptr ? *specials : no_specials,
                                       "post_processor.single[" + std::to_string(i) + "]");
        if (!item) return item.error();
        result.items.push_back(std::move(item).value());
    }
    return std::optional<Template>(std::move(result));
}

std::optional<Side> side_named(const std::string& name) {
    if (name == "Right") return Side::right;
    if (name == "Left") return Side::left;
    return std::nullopt;
}

base::Decoded<std::optional<Truncation>, std::string> read_truncation(const Json& json) {
    if (json.is_null()) return std::optional<Truncation>();
    Fields fields(json, "truncation");
    Truncation truncation;
    // A missing max_length keeps the default that Truncation itself sets.
    truncation.max_length = fields.optional_count("max_length").value_or(truncation.max_length);
    const std::string direction = fields.text("direction", "Right");
    // Stride only shapes the overflowing encodings, which are not kept here.
    const std::string strategy = fields.text("strategy", "LongestFirst");
    if (!fields.ok()) return fields.error();
    const auto side = side_named(direction);
    if (!side) return "truncation: direction " + direction + " is not one this reader knows";
    truncation.side = *side;
    // With a single text both strategies cut the same tokens, so which of the two was named need
    // not be kept.
    if (strategy != "LongestFirst" && strategy != "OnlyFirst") {
        return "truncation: strategy " + strategy + " needs a second text, which is never encoded here";
    }
    return std::optional<Truncation>(truncation);
}

base::Decoded<std::optional<Padding>, std::string> read_padding(const Json& json) {
    if (json.is_null()) return std::optional<Padding>();
    Fields fields(json, "padding");
    Padding padding;
    padding.pad_id = fields.id("pad_id", 0);
    padding.pad_type_id = fields.id("pad_type_id", 0);
    padding.pad_token = fields.text("pad_token", padding.pad_token);
    // 0 stands for no rounding; pad tests for it before taking a remainder.
    const std::uint64_t multiple_of = fields.optional_count("pad_to_multiple_of").value_or(0);
    const std::string direction = fields.text("direction", "Right");
    if (!fields.ok()) return fields.error();
    const auto side = side_named(direction);
    if (!side) return "padding: direction " + direction + " is not one this reader knows";
    padding.side = *side;
    // Compared while still 64 bits wide, before the cast to size_t could shorten it on a narrower
    // platform.
    if (multiple_of > max_padded_length)
        return std::string("padding: pad_to_multiple_of is past any real model's length");
    padding.multiple_of = static_cast<std::size_t>(multiple_of);
    // "BatchLongest", or {"Fixed": length}.
    if (const Json* strategy = fields.find("strategy"); strategy != nullptr && strategy->is_object()) {
        Fields fixed(*strategy, "padding.strategy");
        const auto length = fixed.optional_count("Fixed");
        if (!fixed.ok()) return fixed.error();
        // An object without a Fixed count is an unknown strategy, not a request for the default.
        if (!length) return std::string("padding.strategy: is neither BatchLongest nor Fixed");
        if (*length > max_padded_length) return std::string("padding.strategy: Fixed is past any real model's length");
        // Only a Fixed strategy sets the length. Left empty, for BatchLongest or no strategy at
        // all, it makes pad measure the batch.
        padding.length = static_cast<std::size_t>(*length);
    } else if (strategy != nullptr && !(strategy->is_string() && strategy->get<std::string>() == "BatchLongest")) {
        return std::string("padding.strategy: is neither BatchLongest nor Fixed");
    }
    return std::optional<Padding>(padding);
}

// The text's place in the batch, for error texts.
std::string text_place(std::size_t index) { return "text " + std::to_string(index) + " of the batch"; }

}  // namespace

// What from_json fills in and encoding reads. A null normalizer or pre_tokenizer and an empty
// optional mean that step is skipped, but model is used without a check and so must be set.
// Failure is empty on success and holds the message otherwise.
struct Tokenizer::State {
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    std::unique_ptr<Model> model;
    std::optional<Template> post_processor;
    AddedVocabulary added;
    std::optional<Padding> padding;
    std::optional<Truncation> truncation;

    Failure read_added_tokens(const Json* tokens);
    Failure tokenize(std::string_view text, std::vector<Token>& out) const;
    Failure tokenize_normalized(std::string text, bool at_start, std::vector<Token>& out) const;
    Encoding finish(std::vector<Token> tokens, bool add_special_tokens) const;
    void pad(std::vector<Encoding>& batch) const;
};

// Call this after the normalizer is set, because refresh is handed it once all the tokens are in.
// A missing list is fine and leaves the vocabulary empty.
Failure Tokenizer::State::read_added_tokens(const Json* tokens) {
    if (tokens == nullptr) return std::nullopt;
    if (!tokens->is_array()) return "added_tokens is " + json_kind(*tokens) + ", not an array";
    for (std::size_t i = 0; i < tokens->size(); ++i) {
        Fields fields((*tokens)[i], "added_tokens[" + std::to_string(i) + "]");
        AddedToken token;
        const std::uint32_t id = fields.required_id("id");
        token.content = fields.required_text("content");
        token.single_word = fields.flag("single_word", false);
        token.lstrip = fields.flag("lstrip", false);
        token.rstrip = fields.flag("rstrip", false);
        token.normalized = fields.flag("normalized", true);
        token.special = fields.flag("special", false);
        if (!fields.ok()) return fields.error();
        added.add(token, id);
    }
    added.refresh(normalizer.get());
    return std::nullopt;
}

// Text as given: the unnormalized added tokens first, then each stretch
// between them normalized on its own.
Failure Tokenizer::State::tokenize(std::string_view text, std::vector<Token>& out) const {
    std::vector<Segment> segments;
    // false asks for the tokens matched against the raw text; tokenize_normalized makes the second
    // pass with true. The order matters, because normalizing first could change the very
    // characters an unnormalized token is spelled with.
    added.split(text, false, segments);
    for (const Segment& segment : segments) {
        if (segment.entry) {
            out.push_back(added.token(*segment.entry));
            continue;
        }
        // A copy, since the normalizer rewrites its argument and text is only a view of the
        // caller's string.
        std::string stretch(text.substr(segment.begin, segment.end - segment.begin));
        if (normalizer != nullptr) {
            if (auto failure = normalizer->normalize(stretch)) return failure;
        }
        // Only the stretch at offset 0 counts as the start of the text. If an added token of 5
        // bytes opens the text, the next stretch begins at 5 and is passed on as not at the start.
        if (auto failure = tokenize_normalized(std::move(stretch), segment.begin == 0, out)) return failure;
    }
    return std::nullopt;
}

// Splits off the added tokens that match normalized text, then sends what lies between them
// through the pre-tokenizer and the model. Tokens are appended to out in text order, after those
// of earlier stretches.
Failure Tokenizer::State::tokenize_normalized(std::string text, bool at_start, std::vector<Token>& out) const {
    std::vector<Segment> segments;
    added.split(text, true, segments);
    std::vector<Word> words;
    for (const Segment& segment : segments) {
        if (segment.entry) {
            out.push_back(added.token(*segment.entry));
            continue;
        }
        words.clear();
        // Both offsets must be at the start: segment.begin is counted within this stretch, so 0
        // here says nothing about the whole text unless at_start holds too.
        words.push_back({text.substr(segment.begin, segment.end - segment.begin), at_start && segment.begin == 0});
        if (pre_tokenizer != nullptr) {
            // Works on the list in place: one word goes in, and the loop below takes however many
            // are there afterwards, passing over empty ones.
            if (auto failure = pre_tokenizer->pre_tokenize(words)) return failure;
        }
        for (const Word& word : words) {
            if (word.text.empty()) continue;
            if (auto failure = model->tokenize(word.text, out)) return failure;
        }
    }
    return std::nullopt;
}

// Truncates before the template is applied, so the cut falls on the text's tokens and not on the
// special ones. With max_length 8 and two specials, room is 6: a text of 10 tokens keeps 6 and the
// encoding comes to 8.
Encoding Tokenizer::State::finish(std::vector<Token> tokens, bool add_special_tokens) const {
    const bool templated = add_special_tokens && post_processor.has_value();
    if (truncation) {
        const std::size_t specials = templated ? post_processor->special_count() : 0;
        // Guards the unsigned subtraction: with max_length 2 and three specials it would wrap to a
        // huge number. Room is 0 instead, and the template still puts in all three specials.
        const std::size_t room = truncation->max_length > specials ? truncation->max_length - specials : 0;
        if (tokens.size() > room) {
            if (truncation->side == Side::right) {
                tokens.resize(room);
            } else {
                // Left truncation drops from the front: with 10 tokens and room for 6, the first 4
                // go.
                tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(room));
            }
        }
    }
    Encoding encoding;
    const auto put = [&encoding](const Token& token, std::uint32_t type_id) {
        encoding.ids.push_back(token.id);
        encoding.type_ids.push_back(type_id);
        encoding.attention_mask.push_back(1);
        encoding.tokens.push_back(token.text);
    };
    // Without a template the text's tokens stand alone, all with type id 0.
    if (!templated) {
        for (const Token& token : tokens) put(token, 0);
        return encoding;
    }
    for (const TemplateItem& item : post_processor->items) {
        for (const Token& token : item.sequence ? tokens : item.specials) put(token, item.type_id);
    }
    return encoding;
}

// Brings the encodings up to one target length: the fixed one if set, else the longest in the
// batch, rounded up to the multiple. It needs the finished batch, so encode_batch calls it after
// joining its threads.
void Tokenizer::State::pad(std::vector<Encoding>& batch) const {
    if (!padding || batch.empty()) return;
    std::size_t target = 0;
    if (padding->length) {
        target = *padding->length;
    } else {
        for (const Encoding& encoding : batch) target = std::max(target, encoding.ids.size());
    }
    if (padding->multiple_of > 0 && target % padding->multiple_of != 0) {
        // For a longest encoding of 13 and a multiple of 8, 13 % 8 is 5, so 3 is added and the
        // target is 16.
        target += padding->multiple_of - target % padding->multiple_of;
    }
    for (Encoding& encoding : batch) {
        // Padding only lengthens. An encoding already past a fixed length keeps its own size, so
        // rows come out equal only if truncation holds them to the target; TextModel::embed checks
        // this.
        if (encoding.ids.size() >= target) continue;
        const std::size_t count = target - encoding.ids.size();
        // All four arrays are filled on the same side by the same count, which keeps index i about
        // the same token in each. The mask gets 0 where real tokens have 1.
        const auto fill = [&](auto& values, const auto& value) {
            values.insert(padding->side == Side::right ? values.end() : values.begin(), count, value);
        };
        fill(encoding.ids, static_cast<std::int64_t>(padding->pad_id));
        fill(encoding.type_ids, static_cast<std::int64_t>(padding->pad_type_id));
        fill(encoding.attention_mask, std::int64_t{0});
        fill(encoding.tokens, padding->pad_token);
    }
}

// This and the next three are defined here because State is complete only in this file, and
// unique_ptr needs the complete type to destroy it. A moved-from Tokenizer holds no state, and the
// methods below use state_ without a check, so it may only be assigned to or destroyed.
Tokenizer::Tokenizer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// Builds the state part by part and returns the first error, so a caller gets a whole tokenizer or
// none. Only the model must be present.
base::Decoded<Tokenizer, std::string> Tokenizer::from_json(std::string_view json) {
    Json document;
    try {
        document = Json::parse(json);
    } catch (const Json::exception& e) {
        return std::string("tokenizer.json is not JSON: ") + e.what();
    }
    // Everything below checks types before it reads; this only turns an
    // exception from a path that missed a check, or from memory running out,
    // into an error rather than a crash.
    try {
        Fields top(document, "tokenizer.json");
        if (!top.ok()) return top.error();
        auto state = std::make_unique<State>();
        const Json null_json;
        // Makes a missing key and an explicit null the same to the readers. null_json is a local
        // that outlives these calls, so the returned reference stays valid.
        const auto member = [&](const char* key) -> const Json& {
            const Json* value = top.find(key);
            return value != nullptr ? *value : null_json;
        };
        const Json* model_json = top.find("model");
        if (model_json == nullptr) return std::string("tokenizer.json: model is missing");
        auto model = read_model(*model_json);
        if (!model) return model.error();
        state->model = std::move(model).value();
        auto normalizer = read_normalizer(member("normalizer"), "normalizer");
        if (!normalizer) return normalizer.error();
        state->normalizer = std::move(normalizer).value();
        auto pre_tokenizer = read_pre_tokenizer(member("pre_tokenizer"), "pre_tokenizer");
        if (!pre_tokenizer) return pre_tokenizer.error();
        state->pre_tokenizer = std::move(pre_tokenizer).value();
        auto post_processor = read_post_processor(member("post_processor"));
        if (!post_processor) return post_processor.error();
        state->post_processor = std::move(post_processor).value();
        auto truncation = read_truncation(member("truncation"));
        if (!truncation) return truncation.error();
        state->truncation = truncation.value();
        auto padding = read_padding(member("padding"));
        if (!padding) return padding.error();
        state->padding = padding.value();
        // Comes last because it passes the normalizer to refresh, so state->normalizer must
        // already be in place.
        if (auto failure = state->read_added_tokens(top.find("added_tokens"))) return *failure;
        return Tokenizer(std::move(state));
    } catch (const std::exception& e) {
        return std::string("tokenizer.json could not be read: ") + e.what();
    }
}

// This setter, the next one and add_special_tokens change state that encode_batch reads without a
// lock, so none of them may run during an encode.
void Tokenizer::set_padding(std::optional<Padding> padding) { state_->padding = std::move(padding); }
void Tokenizer::set_truncation(std::optional<Truncation> truncation) { state_->truncation = truncation; }

// Marks each token as special and keeps the id it already has, if any. A new one gets the larger
// of the two id ends: with the model's ids ending at 1000 and the added ones at 1003, it becomes
// 1003.
void Tokenizer::add_special_tokens(std::span<const AddedToken> tokens) {
    for (AddedToken token : tokens) {
        token.special = true;
        auto id = token_to_id(token.content);
        // Worked out anew for each token, because one added earlier in this call may have moved
        // the end.
        if (!id) id = std::max(state_->model->id_end(), state_->added.id_end());
        state_->added.add(token, *id);
    }
    // Once for the whole list, after the last add.
    state_->added.refresh(state_->normalizer.get());
}

// Added tokens are asked first, so their id wins when the model knows the same text under another.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    if (const auto id = state_->added.id_of(token)) return id;
    return state_->model->token_to_id(token);
}

// Gives one encoding per text in input order, or a single error for the whole batch. An empty
// batch gives an empty result.
base::Decoded<std::vector<Encoding>, std::string> Tokenizer::encode_batch(std::span<const std::string> texts,
                                                                          bool add_special_tokens) const {
    // Both vectors get their full size up front and slot i is written only by the thread that has
    // text i, so the threads need no lock and nothing is reallocated under them.
    std::vector<Encoding> batch(texts.size());
    std::vector<std::string> failures(texts.size());
    const auto encode_range = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // A thread must not let an exception (memory running out) escape.
            try {
                // Checked before tokenizing, so the later steps see only valid UTF-8 and the
                // message can give the byte's position in the original text.
                if (const std::size_t bad = first_invalid_utf8(texts[i]); bad != std::string_view::npos) {
                    failures[i] = text_place(i) + " is not UTF-8 at byte " + std::to_string(bad);
                    continue;
                }
                std::vector<Token> tokens;
                if (auto failure = state_->tokenize(texts[i], tokens)) {
                    failures[i] = text_place(i) + ": " + *failure;
                    continue;
                }
                batch[i] = state_->finish(std::move(tokens), add_special_tokens);
            } catch (const std::exception& e) {
                failures[i] = text_place(i) + ": " + e.what();
            }
        }
    };

    std::size_t bytes = 0;
    for (const std::string& text : texts) bytes += text.size();
    std::size_t workers = 1;
    if (texts.size() > 1 && bytes >= parallel_batch_bytes) {
        // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1. For 100
        // texts of 40000 bytes together on 8 cores, 40000 / 4096 is 9, so the cores decide and
        // there are 8 workers.
        workers = std::min({static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency())), texts.size(),
                            bytes / bytes_per_thread});
    }
    // Contiguous chunks of about equal bytes; this thread takes the last,
    // and any chunk a thread could not be started for.
    std::vector<std::size_t> ends;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < texts.size() && ends.size() + 1 < workers; ++i) {
        seen += texts[i].size();
        // Closes a chunk once the bytes seen reach the next equal share, multiplying to avoid
        // rounding. Four texts of 5000 bytes with 4 workers give ends 1, 2 and 3. A text closes at
        // most one chunk, so sizes 1000, 1000 and 20000 with 3 workers give only the end 3, and
        // the range left for this thread is empty.
        if (seen * workers >= bytes * (ends.size() + 1)) ends.push_back(i + 1);
    }
    std::vector<std::thread> threads;
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
        try {
            // The lambda holds references to batch and failures in this frame, so each thread
            // started here must be joined before the function returns.
            threads.emplace_back(encode_range, begin, end);
        } catch (const std::system_error&) {
            encode_range(begin, end);
        }
        begin = end;
    }
    encode_range(begin, texts.size());
    // Only after the joins may failures and batch be read here.
    for (std::thread& thread : threads) thread.join();
    // Takes the failure with the lowest index, not the earliest in time, so the same bad batch is
    // reported the same way however the threads ran.
    for (std::string& failure : failures) {
        if (!failure.empty()) return std::move(failure);
    }
    state_->pad(batch);
    return batch;
}

}  // namespace korvex::vector::tokenizer
