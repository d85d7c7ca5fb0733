/*
 * Builds a model from tokenizer.json's model object and splits words into vocabulary tokens with
 * it. read_model picks the kind from the type member, or from the other members when there is
 * none, and the reader for that kind checks the vocabulary before constructing Unigram or
 * GreedySubwords, which rely on those checks. Unigram looks for the segmentation with the highest
 * sum of scores, while GreedySubwords takes the longest match from the left. Both append to the
 * caller's out and keep nothing from one word to the next.
 */
#include "vector/tokenizer_models.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vector/byte_trie.hpp"
#include "vector/tokenizer_unicode.hpp"

namespace korvex::vector::tokenizer {

namespace {

// How far below the lowest score an unknown character scores, so that any
// segmentation through known tokens is preferred (spm's kUnkPenalty).
constexpr double unknown_penalty = 10.0;

std::optional<std::uint32_t> find_id(const IdMap& ids, std::string_view text) {
    const auto it = ids.find(text);
    if (it == ids.end()) return std::nullopt;
    return it->second;
}

// A Viterbi search: a forward pass records the best way to reach each character boundary, a
// backward pass reads the winning pieces off it, and append gives them ids. A token's id is its
// position in vocab, so scores_ is indexed by id. With "a" at -1, "b" at -2 and "ab" at -2.5, the
// end of the word "ab" is offered -2.5 by "ab" and then -3 by "b" after "a", so the single token
// "ab" comes out.
class Unigram final : public Model {
public:
    Unigram(std::vector<std::pair<std::string, double>> vocab, std::optional<std::uint32_t> unk_id, bool byte_fallback)
        : unk_id_(unk_id), byte_fallback_(byte_fallback) {
        // front needs at least one entry, which read_unigram makes sure of.
        double min_score = vocab.front().second;
        std::vector<std::pair<std::string, std::uint32_t>> keys;
        keys.reserve(vocab.size());
        scores_.reserve(vocab.size());
        for (std::uint32_t id = 0; id < vocab.size(); ++id) {
            min_score = std::min(min_score, vocab[id].second);
            scores_.push_back(vocab[id].second);
            // For a text listed twice the later id wins, as it does in the trie. This has to copy
            // the text, because the next line moves it away.
            ids_.insert_or_assign(vocab[id].first, id);
            keys.emplace_back(std::move(vocab[id].first), id);
        }
        // With a lowest score of -12, an unknown character scores -22.
        unknown_score_ = min_score - unknown_penalty;
        trie_ = ByteTrie(std::move(keys));
    }

    Failure tokenize(std::string_view word, std::vector<Token>& out) const override {
        // best[i]: the best segmentation of word[0, i), by its last token.
        struct Best {
            double score = 0;
            std::uint32_t id = 0;
            std::uint32_t start = 0;
            // Tells a real score from the default 0, which would otherwise beat every negative
            // offer.
            bool reached = false;
        };
        std::vector<Best> best(word.size() + 1);
        best[0].reached = true;
        const auto offer = [&best](std::size_t end, std::size_t start, std::uint32_t id, double score) {
            Best& node = best[end];
            // On a tie the earlier offer stays; it comes from a smaller start, so the longer last
            // token wins.
            if (!node.reached || score > node.score) node = {score, id, static_cast<std::uint32_t>(start), true};
        };
        for (std::size_t start = 0; start < word.size();) {
            const double score_here = best[start].score;
            const std::size_t char_length = utf8_length(static_cast<unsigned char>(word[start]));
            bool covers_one_char = false;
            trie_.prefixes(word.substr(start), [&](std::size_t length, std::uint32_t id) {
                offer(start + length, start, id, score_here + scores_[id]);
                covers_one_char = covers_one_char || length == char_length;
            });
            // Made only when no token is exactly this character, even if longer ones match. Each
            // character's end is thereby reached, so the next round starts from a real score and
            // the walk back finds no gap.
            if (!covers_one_char) offer(start + char_length, start, unknown, score_here + unknown_score_);
            start += char_length;
        }

        // Back from the end; runs of unknown characters become one token.
        std::vector<std::string_view> texts;
        std::size_t unknown_end = 0;
        for (std::size_t end = word.size(); end > 0;) {
            const Best& node = best[end];
            // A piece with unk_id_ joins the run like a character nothing matched. With only "ab"
            // known, "xyab" first yields "ab"; then y sets unknown_end to 2, x leaves it there,
            // and "xy" is added after the loop. The reverse then puts "xy" ahead of "ab".
            if (node.id == unknown || node.id == unk_id_) {
                if (unknown_end == 0) unknown_end = end;
            } else {
                if (unknown_end != 0) texts.push_back(word.substr(end, unknown_end - end));
                unknown_end = 0;
                texts.push_back(word.substr(node.start, end - node.start));
            }
            end = node.start;
        }
        if (unknown_end != 0) texts.push_back(word.substr(0, unknown_end));
        std::reverse(texts.begin(), texts.end());
        for (const std::string_view text : texts) {
            // A failure ends the word at once, and the pieces appended before it stay in out.
            if (auto failure = append(text, out)) return failure;
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return find_id(ids_, token); }
    std::uint32_t id_end() const override { return static_cast<std::uint32_t>(scores_.size()); }

private:
    // Marks a lattice node made for an unknown character; no vocabulary
    // reaches it, being past max_token_id.
    static constexpr std::uint32_t unknown = 0xffffffff;

    // Tries the text as a vocabulary entry, then as one token per byte, then as the unknown token,
    // which keeps the original text beside unk_id_. Only when all three are unavailable does it
    // return an error; nullopt means success.
    Failure append(std::string_view text, std::vector<Token>& out) const {
        if (const auto id = find_id(ids_, text)) {
            out.push_back({std::string(text), *id});
            return std::nullopt;
        }
        if (byte_fallback_) {
            // Collected apart so that out gets all of the bytes or none. "é" becomes <0xC3> and
            // <0xA9>, and if either is not in the vocabulary the whole text falls through to the
            // unknown token.
            std::vector<Token> bytes;
            for (const char byte : text) {
                char name[8];
                std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned>(static_cast<unsigned char>(byte)));
                const auto id = find_id(ids_, name);
                if (!id) break;
                bytes.push_back({name, *id});
            }
            if (bytes.size() == text.size()) {
                std::move(bytes.begin(), bytes.end(), std::back_inserter(out));
                return std::nullopt;
            }
        }
        if (!unk_id_) return "the Unigram model has no unknown token for \"" + std::string(text) + "\"";
        out.push_back({std::string(text), *unk_id_});
        return std::nullopt;
    }

    std::vector<double> scores_;
    IdMap ids_;
    ByteTrie trie_;
    std::optional<std::uint32_t> unk_id_;
    double unknown_score_ = 0;
    bool byte_fallback_;
};

// WordPiece: the longest vocabulary entry first, then the longest after it
// with the continuation prefix, and so on; a word with a stretch nothing
// matches is unknown as a whole.
class GreedySubwords final : public Model {
public:
    GreedySubwords(IdMap vocab, std::string unk_token, std::uint32_t unk_id, std::string prefix, std::size_t max_chars)
        : vocab_(std::move(vocab)),
          unk_token_(std::move(unk_token)),
          unk_id_(unk_id),
          prefix_(std::move(prefix)),
          max_chars_(max_chars) {
        // These ids are read from the file and may have gaps, so the largest counts and not the
        // size: ids 0, 1 and 7 give 8.
        for (const auto& [text, id] : vocab_) id_end_ = std::max(id_end_, id + 1);
    }

    Failure tokenize(std::string_view word, std::vector<Token>& out) const override {
        if (char_count(word) > max_chars_) {
            out.push_back({unk_token_, unk_id_});
            return std::nullopt;
        }
        const std::size_t first = out.size();
        std::string candidate;
        for (std::size_t start = 0; start < word.size();) {
            std::size_t end = word.size();
            std::optional<std::uint32_t> id;
            // Tries the whole rest of the word, then one character less each time. With "un" and
            // "##able" known, "unable" shrinks to "un", and the next round matches "##able" at
            // start 2. If nothing matches, id is left empty.
            while (start < end) {
                candidate.clear();
                if (start > 0) candidate = prefix_;
                candidate.append(word.substr(start, end - start));
                if ((id = find_id(vocab_, candidate))) break;
                // Back off one character.
                --end;
                while (end > start && (static_cast<unsigned char>(word[end]) & 0xc0) == 0x80) --end;
            }
            if (!id) {
                // Takes back the pieces of this word only; what out held before first stays.
                out.resize(first);
                out.push_back({unk_token_, unk_id_});
                return std::nullopt;
            }
            // candidate still carries the prefix, so the token's text is the vocabulary entry
            // itself, such as "##able".
            out.push_back({candidate, *id});
            start = end;
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return find_id(vocab_, token); }
    std::uint32_t id_end() const override { return id_end_; }

private:
    IdMap vocab_;
    std::string unk_token_;
    std::uint32_t unk_id_;
    std::string prefix_;
    std::size_t max_chars_;
    std::uint32_t id_end_ = 0;
};

using Read = base::Decoded<std::unique_ptr<Model>, std::string>;

Read read_unigram(Fields& fields) {
    const Json* vocab_json = fields.required_array("vocab");
    const std::optional<std::uint32_t> unk_id = fields.optional_id("unk_id");
    const bool byte_fallback = fields.flag("byte_fallback", false);
    // vocab_json is null when the array is missing or of the wrong type, so it must not be
    // dereferenced before this check.
    if (!fields.ok()) return fields.error();
    if (vocab_json->empty()) return fields.where() + ": the vocabulary is empty";
    std::vector<std::pair<std::string, double>> vocab;
    vocab.reserve(vocab_json->size());
    for (std::size_t i = 0; i < vocab_json->size(); ++i) {
        const Json& entry = (*vocab_json)[i];
        // The order matters: entry[1] is read as a double only once it is known to exist and to be
        // a number. An infinite score would upset the sums and the minimum taken from them.
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number() ||
            !std::isfinite(entry[1].get<double>())) {
            return fields.where() + ": vocab[" + std::to_string(i) + "] is not a [token, score] pair";
        }
        vocab.emplace_back(entry[0].get<std::string>(), entry[1].get<double>());
    }
    // Positions become 32-bit ids, and this bound keeps them below the marker Unigram uses for
    // unknown characters.
    if (vocab.size() > max_token_id) return fields.where() + ": the vocabulary is too large";
    // Ids being positions, the last one allowed is size - 1.
    if (unk_id && *unk_id >= vocab.size()) {
        return fields.where() + ": unk_id " + std::to_string(*unk_id) + " is outside the vocabulary of " +
               std::to_string(vocab.size());
    }
    return std::unique_ptr<Model>(std::make_unique<Unigram>(std::move(vocab), unk_id, byte_fallback));
}

Read read_greedy_subwords(Fields& fields) {
    const Json* vocab_json = fields.required_object("vocab");
    const std::string unk_token = fields.text("unk_token", "[UNK]");
    const std::string prefix = fields.text("continuing_subword_prefix", "##");
    const std::uint64_t max_chars = fields.optional_count("max_input_chars_per_word").value_or(100);
    if (!fields.ok()) return fields.error();
    IdMap vocab;
    vocab.reserve(vocab_json->size());
    for (const auto& [text, id_json] : vocab_json->items()) {
        const auto id = as_id(id_json);
        if (!id) {
            return fields.where() + ": vocab entry \"" + text + "\" has no id from 0 to " +
                   std::to_string(max_token_id);
        }
        vocab.emplace(text, *id);
    }
    // Looked up before vocab is moved into the model. The default [UNK] has to be in the
    // vocabulary too, as GreedySubwords always needs an id to fall back on.
    const auto unk_id = find_id(vocab, unk_token);
    if (!unk_id) return fields.where() + ": unk_token " + unk_token + " is not in the vocabulary";
    return std::unique_ptr<Model>(std::make_unique<GreedySubwords>(std::move(vocab), unk_token, *unk_id, prefix,
                                                                   static_cast<std::size_t>(max_chars)));
}

// Files from before models named their type: the members tell them apart.
std::string inferred_type(const Fields& fields) {
    // The order decides: an array vocab wins over merges, and merges over the WordPiece members.
    // BPE and WordLevel are named as well, which lets read_model put the kind it refuses into its
    // error.
    const Json* vocab = fields.find("vocab");
    if (vocab != nullptr && vocab->is_array()) return "Unigram";
    if (fields.find("merges") != nullptr) return "BPE";
    if (fields.find("continuing_subword_prefix") != nullptr || fields.find("max_input_chars_per_word") != nullptr) {
        return "WordPiece";
    }
    return "WordLevel";
}

}  // namespace

Read read_model(const Json& json) {
    Fields fields(json, "model");
    if (!fields.ok()) return fields.error();
    // A null type counts as missing and is inferred; a type that is not a string sets an error,
    // hence the second check of ok.
    const std::string type = fields.find("type") != nullptr ? fields.type() : inferred_type(fields);
    if (!fields.ok()) return fields.error();
    if (type == "Unigram") return read_unigram(fields);
    if (type == "WordPiece") return read_greedy_subwords(fields);
    return "model: " + type + " is not a kind this reader knows";
}

}  // namespace korvex::vector::tokenizer
