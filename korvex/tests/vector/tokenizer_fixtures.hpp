#pragma once
// Small tokenizer.json documents the tokenizer tests start from, and a
// builder of Precompiled character maps (a Darts-clone double array, as spm
// compiles them) for rules the test chooses, whole or corrupted on purpose.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"

namespace korvex::vector::tokenizer_fixtures {

using Json = nlohmann::json;

inline Json added_token(std::uint32_t id, const std::string& content) {
    return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
            {"rstrip", false}, {"normalized", false}, {"special", true}};
}

// "[CLS]:0" or "$A:1" (type id 0 when left out) in the file's object form.
inline Json template_processing(const std::vector<std::string>& single,
                                const std::vector<std::pair<std::string, std::uint32_t>>& specials) {
    Json items = Json::array();
    for (const std::string& item : single) {
        const auto colon = item.find(':');
        const std::string name = item.substr(0, colon);
        const std::uint32_t type_id = colon == std::string::npos ? 0 : std::stoul(item.substr(colon + 1));
        if (name.starts_with('$')) {
            items.push_back({{"Sequence", {{"id", name.substr(1)}, {"type_id", type_id}}}});
        } else {
            items.push_back({{"SpecialToken", {{"id", name}, {"type_id", type_id}}}});
        }
    }
    Json tokens = Json::object();
    for (const auto& [name, id] : specials) {
        tokens[name] = {{"id", name}, {"ids", Json::array({id})}, {"tokens", Json::array({name})}};
    }
    return {{"type", "TemplateProcessing"}, {"single", items}, {"pair", Json::array()}, {"special_tokens", tokens}};
}

// The vocabulary's end: add_special_tokens gives its first new token this id.
inline constexpr std::uint32_t bert_vocab_end = 25;

// A BERT-style tokenizer with a hand-made vocabulary (lowercasing, accents
// stripped, longest word 10 characters).
inline Json bert() {
    const std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]",  "the",   "cafe",
                                            "play",  "##ing", "##ed",  "un",    "##known", "##k",   ".",
                                            ",",     "##n",   "中",    "文",    "hello",   "Hello", "world",
                                            "a",     "##b",   "$",     "b"};
    Json ids = Json::object();
    for (std::uint32_t id = 0; id < vocab.size(); ++id) ids[vocab[id]] = id;
    return {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", Json::array({added_token(0, "[PAD]"), added_token(1, "[UNK]"), added_token(2, "[CLS]"),
                                      added_token(3, "[SEP]")})},
        {"normalizer",
         {{"type", "BertNormalizer"},
          {"clean_text", true},
          {"handle_chinese_chars", true},
          {"strip_accents", nullptr},
          {"lowercase", true}}},
        {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
        {"post_processor", template_processing({"[CLS]:0", "$A:0", "[SEP]:0"}, {{"[CLS]", 2}, {"[SEP]", 3}})},
        {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
        {"model",
         {{"type", "WordPiece"},
          {"unk_token", "[UNK]"},
          {"continuing_subword_prefix", "##"},
          {"max_input_chars_per_word", 10},
          {"vocab", ids}}},
    };
}

inline Json unigram_vocab(const std::vector<std::pair<std::string, double>>& entries) {
    Json vocab = Json::array();
    for (const auto& [text, score] : entries) vocab.push_back(Json::array({text, score}));
    return vocab;
}

// A Unigram model that knows no text: every word comes out whole, as one
// unknown token whose text is the word, so a test sees the words the
// normalizer and pre-tokenizer made.
inline Json words() {
    return {{"version", "1.0"},
            {"added_tokens", Json::array()},
            {"normalizer", nullptr},
            {"pre_tokenizer", nullptr},
            {"post_processor", nullptr},
            {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", unigram_vocab({{"<unk>", 0.0}})}}}};
}

enum class Corrupt { none, value, offset, root };

// The base64 Precompiled map of rules (text -> replacement), built as a
// double array: every trie node gets a base of its own and its children sit
// at base ^ byte, a node's value unit at its base.
inline std::string charsmap(const std::map<std::string, std::string>& rules, Corrupt corrupt = Corrupt::none) {
    struct Node {
        std::map<unsigned char, int> children;
        std::optional<std::uint32_t> value;
        unsigned char label = 0;
        std::uint32_t position = 0;
        std::uint32_t base = 0;
    };
    std::vector<Node> nodes(1);
    std::string strings;
    for (const auto& [text, replacement] : rules) {
        int node = 0;
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (!nodes[node].children.contains(byte)) {
                nodes[node].children[byte] = static_cast<int>(nodes.size());
                nodes.emplace_back().label = byte;
            }
            node = nodes[node].children[byte];
        }
        nodes[node].value = static_cast<std::uint32_t>(strings.size());
        strings += replacement + '\0';
    }
    std::vector<std::uint32_t> units(256, 0);
    std::vector<bool> used(256, false);
    used[0] = true;
    std::uint32_t next_base = 256;
    for (Node& node : nodes) {
        // Bases only grow, so no two nodes share one.
        for (;; ++next_base) {
            bool free = !(node.value && next_base < used.size() && used[next_base]);
            for (const auto& [byte, child] : node.children) {
                const std::uint32_t at = next_base ^ byte;
                free = free && !(at < used.size() && used[at]);
            }
            if (free) break;
        }
        node.base = next_base++;
        const std::uint32_t top = (node.base | 0xff) + 1;
        if (top > used.size()) {
            used.resize(top, false);
            units.resize(top, 0);
        }
        if (node.value) used[node.base] = true;
        for (const auto& [byte, child] : node.children) {
            nodes[child].position = node.base ^ byte;
            used[nodes[child].position] = true;
        }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& node = nodes[i];
        std::uint32_t offset = node.position ^ node.base;
        if ((corrupt == Corrupt::root && i == 0) || (corrupt == Corrupt::offset && i == 1)) offset = 1u << 20;
        std::uint32_t unit = (offset << 10) | node.label;
        if (node.value) unit |= 1u << 8;
        units[node.position] = unit;
        if (node.value) {
            const std::uint32_t value =
                corrupt == Corrupt::value ? static_cast<std::uint32_t>(strings.size()) + 100 : *node.value;
            units[node.base] = (1u << 31) | value;
        }
    }
    std::string bytes;
    const auto put = [&bytes](std::uint32_t word) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(word >> shift));
    };
    put(static_cast<std::uint32_t>(units.size() * 4));
    for (const std::uint32_t unit : units) put(unit);
    bytes += strings;
    return base::to_base64(bytes);
}

}  // namespace korvex::vector::tokenizer_fixtures
