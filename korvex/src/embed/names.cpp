/*
 * Brings the vectors for kinds and labels up to date in budgeted steps, and matches kinds in
 * between. kinds_pass works through kind examples, then kind names, then matching, then label
 * names, and answers Step::more when the budget ran out with items left. The caller then calls
 * again, and the store's lists are read afresh. With an empty Embed the lists are still read and
 * the matching still runs, but nothing is embedded.
 */
#include "korvex/embed/names.hpp"

#include <algorithm>

namespace korvex::embed::names {
namespace {

// Embeds each listed item whole while the budget lasts; false when it ran
// out before an item.
template <class List, class Put>
base::Result<bool> embed_items(List list, Put put, const Embed& embed, std::size_t& remaining) {
    auto items = list();
    if (!items) return base::failed(items);
    for (auto& [key, texts] : *items) {
        // Checked before an item, never inside one, so a list that ends just as the budget reaches
        // zero still counts as finished.
        if (remaining == 0) return false;
        std::vector<std::vector<float>> vectors;
        for (const auto& text : texts) {
            auto vector = embed(text);
            if (!vector) return base::failed(vector);
            vectors.push_back(std::move(*vector));
        }
        // The last item may cost more than is left, so the cost is capped to keep the unsigned
        // count from wrapping. With a budget of 5 and items of 3 and 4 texts, both are embedded, 2
        // drops to 0, and a third item waits.
        remaining -= std::min(remaining, texts.size());
        // Stored only once all of the item's texts have vectors; a failed embed returns earlier
        // and leaves the item unstored.
        if (auto stored = put(std::move(key), std::move(texts), std::move(vectors)); !stored)
            return base::failed(stored);
    }
    return true;
}

// Ends only when a round matches nothing, so match_limit bounds one round and not the total.
base::Result<Step> match_all(const store::EmbeddingStore& store, std::uint64_t match_limit) {
    while (true) {
        auto matched = store.match_kinds(match_limit);
        if (!matched) return base::failed(matched);
        if (*matched == 0) return Step::done;
    }
}

// The lists register the catalogue's kinds and labels, which needs no model,
// so a person can keep a paper in one and the matcher still runs.
base::Result<Step> without_model(const store::EmbeddingStore& store, std::uint64_t match_limit) {
    if (auto listed = store.kinds_to_embed(); !listed) return base::failed(listed);
    if (auto listed = store.kind_names_to_embed(); !listed) return base::failed(listed);
    if (auto matched = match_all(store, match_limit); !matched) return matched;
    if (auto listed = store.label_names_to_embed(); !listed) return base::failed(listed);
    return Step::done;
}

}  // namespace

base::Result<Step> kinds_pass(const store::EmbeddingStore& store, const Embed& embed, std::uint64_t match_limit,
                              std::size_t budget) {
    if (!embed) return without_model(store, match_limit);
    // One budget is shared by the three lists, so examples can use it up before any name is
    // reached.
    std::size_t remaining = budget;
    auto examples =
        embed_items([&] { return store.kinds_to_embed(); },
                    [&](auto... item) { return store.put_kind_examples(std::move(item)...); }, embed, remaining);
    if (!examples) return base::failed(examples);
    // Returning here also puts off the matching, which runs only after both kind lists are
    // through.
    if (!*examples) return Step::more;
    auto kind_names =
        embed_items([&] { return store.kind_names_to_embed(); },
                    [&](auto... item) { return store.put_kind_names(std::move(item)...); }, embed, remaining);
    if (!kind_names) return base::failed(kind_names);
    if (!*kind_names) return Step::more;
    if (auto matched = match_all(store, match_limit); !matched) return base::failed(matched);
    auto label_names =
        embed_items([&] { return store.label_names_to_embed(); },
                    [&](auto... item) { return store.put_label_names(std::move(item)...); }, embed, remaining);
    if (!label_names) return base::failed(label_names);
    return *label_names ? Step::done : Step::more;
}

}  // namespace korvex::embed::names
