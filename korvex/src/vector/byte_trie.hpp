#pragma once
// A read-only trie over byte strings for prefix searches: the Unigram
// model's lattice asks, at each position, for every vocabulary entry that
// starts there, and the added tokens for the longest one. Built once from the
// whole key set, iteratively (a key may be as long as its file allows), with
// each node's edges kept together and sorted; the root, which nearly every
// search touches, is a direct table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex::vector::tokenizer {

class ByteTrie {
public:
    ByteTrie() = default;
    // Keys with their values; of equal keys the last one given wins, as a map
    // filled in order would keep it. Empty keys are left out.
    explicit ByteTrie(std::vector<std::pair<std::string, std::uint32_t>> entries);

    // Calls found(length, value) for each key that is a prefix of text, shortest first.
    template <class Found>
    void prefixes(std::string_view text, Found&& found) const {
        if (nodes_.empty() || text.empty()) return;
        std::uint32_t node = root_[static_cast<unsigned char>(text[0])];
        for (std::size_t i = 0; node != none;) {
            const Node& n = nodes_[node];
            if (n.value != none) found(i + 1, n.value);
            if (++i == text.size()) return;
            node = child(n, static_cast<unsigned char>(text[i]));
        }
    }

    bool empty() const { return nodes_.empty(); }

private:
    static constexpr std::uint32_t none = 0xffffffff;
    struct Node {
        std::uint32_t first_edge = 0;
        std::uint32_t edge_count = 0;
        std::uint32_t value = none;
    };

    std::uint32_t child(const Node& node, unsigned char byte) const;

    std::array<std::uint32_t, 256> root_{};
    std::vector<Node> nodes_;
    std::vector<unsigned char> labels_;    // edge labels, sorted within each node
    std::vector<std::uint32_t> children_;  // edge targets, beside labels_
};

}  // namespace korvex::vector::tokenizer
