#include "vector/byte_trie.hpp"

#include <algorithm>

namespace korvex::vector::tokenizer {

namespace {

// A node still to build: the keys [begin, end) of the sorted list share their
// first `depth` bytes, and nodes[node] is theirs.
struct Pending {
    std::size_t begin;
    std::size_t end;
    std::size_t depth;
    std::uint32_t node;
};

}  // namespace

ByteTrie::ByteTrie(std::vector<std::pair<std::string, std::uint32_t>> entries) {
    root_.fill(none);
    std::erase_if(entries, [](const auto& entry) { return entry.first.empty(); });
    if (entries.empty()) return;
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Of equal keys keep the last, which stable sorting left last.
    std::vector<std::pair<std::string, std::uint32_t>> keys;
    keys.reserve(entries.size());
    for (auto& entry : entries) {
        if (!keys.empty() && keys.back().first == entry.first) {
            keys.back().second = entry.second;
        } else {
            keys.push_back(std::move(entry));
        }
    }

    std::vector<Pending> work;
    // The root's children come from the first byte of every key.
    for (std::size_t i = 0; i < keys.size();) {
        const auto byte = static_cast<unsigned char>(keys[i].first[0]);
        std::size_t j = i;
        while (j < keys.size() && static_cast<unsigned char>(keys[j].first[0]) == byte) ++j;
        root_[byte] = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
        work.push_back({i, j, 1, root_[byte]});
        i = j;
    }
    while (!work.empty()) {
        const Pending at = work.back();
        work.pop_back();
        std::size_t i = at.begin;
        // Sorted, so the key that ends here comes first.
        if (keys[i].first.size() == at.depth) nodes_[at.node].value = keys[i++].second;
        nodes_[at.node].first_edge = static_cast<std::uint32_t>(labels_.size());
        while (i < at.end) {
            const auto byte = static_cast<unsigned char>(keys[i].first[at.depth]);
            std::size_t j = i;
            while (j < at.end && static_cast<unsigned char>(keys[j].first[at.depth]) == byte) ++j;
            const auto node = static_cast<std::uint32_t>(nodes_.size());
            nodes_.emplace_back();
            labels_.push_back(byte);
            children_.push_back(node);
            ++nodes_[at.node].edge_count;
            work.push_back({i, j, at.depth + 1, node});
            i = j;
        }
    }
}

std::uint32_t ByteTrie::child(const Node& node, unsigned char byte) const {
    const auto first = labels_.begin() + node.first_edge;
    const auto last = first + node.edge_count;
    const auto it = std::lower_bound(first, last, byte);
    if (it == last || *it != byte) return none;
    return children_[static_cast<std::size_t>(it - labels_.begin())];
}

}  // namespace korvex::vector::tokenizer
