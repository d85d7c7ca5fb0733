#pragma once
// A stand-in embedding model service: fixed vectors per text (a default for
// others), or a failure for either model, and a loading state.

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvex/search/embed.hpp"

namespace korvex_testing {

class FakeModels final : public korvex::search::embed::QueryModels {
public:
    bool ready = true;
    bool loads = true;  // what wait_loaded answers
    std::vector<float> text_vector{1.0f, 0.0f};
    std::vector<float> picture_vector{0.0f, 1.0f};
    std::map<std::string, std::vector<float>> text_vectors{};  // per question, before text_vector
    std::optional<std::string> text_failure{};
    std::optional<std::string> picture_failure{};
    std::atomic<int> asked{0};

    bool query_ready() override { return ready; }
    base::Result<std::vector<float>> embed_text(std::string_view text) override {
        ++asked;
        if (text_failure) return base::fail(base::ErrorKind::unavailable, *text_failure);
        const auto own = text_vectors.find(std::string(text));
        return own != text_vectors.end() ? own->second : text_vector;
    }
    base::Result<std::vector<float>> embed_clip_text(std::string_view) override {
        if (picture_failure) return base::fail(base::ErrorKind::unavailable, *picture_failure);
        return picture_vector;
    }
    bool wait_loaded() override { return loads; }
};

}  // namespace korvex_testing
