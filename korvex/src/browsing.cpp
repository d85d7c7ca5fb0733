#include "korvex/browsing.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace korvex::browsing {

std::string site_of(std::string_view host) {
    constexpr std::array<std::string_view, 10> second_level = {"co",  "ac",  "or",  "ne",  "go",
                                                               "com", "net", "org", "gov", "edu"};
    std::vector<std::string_view> labels;
    for (std::size_t start = 0; start <= host.size();) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        if (dot > start) labels.push_back(host.substr(start, dot - start));
        start = dot + 1;
    }
    std::size_t kept = labels.size();
    if (labels.size() >= 3) {
        const bool country_second_level =
            labels.back().size() == 2 &&
            std::ranges::find(second_level, labels[labels.size() - 2]) != second_level.end();
        kept = country_second_level ? 3 : 2;
    }
    std::string site;
    for (std::size_t i = labels.size() - kept; i < labels.size(); ++i) {
        if (!site.empty()) site += '.';
        site += labels[i];
    }
    return site;
}

}  // namespace korvex::browsing
