#pragma once
// A stand-in recognition helper that counts how many of its runs are under
// way at once. Each run waits (a few seconds at most) until `meet` runs have
// been under way together once, so the count shows what the caller allows
// rather than how quickly it happened to ask; then it reads one line.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "velk_testing/support.hpp"

namespace korvex_testing {

class RecognitionAtOnce {
public:
    RecognitionAtOnce(std::size_t meet, std::string line)
        : script_(fmt::format(R"(d='{0}'
touch "$d/at/$$"
n=$(ls "$d/at" | wc -l)
echo "$n" >> "$d/counts"
[ "$n" -ge {1} ] && touch "$d/met"
i=0
while [ ! -e "$d/met" ] && [ "$i" -lt 60 ]; do sleep 0.05; i=$((i+1)); done
rm "$d/at/$$"
printf '0.9\t{2}\n')",
                              folder_.temp.path().string(), meet, line)) {
        std::filesystem::create_directory(folder_.temp.path() / "at");
    }

    std::filesystem::path program() const { return script_.program(); }

    // Runs so far, and the most under way at once.
    std::size_t runs() const { return counts().size(); }
    std::size_t most_at_once() const {
        const auto all = counts();
        return all.empty() ? 0 : *std::ranges::max_element(all);
    }

private:
    std::vector<std::size_t> counts() const {
        std::vector<std::size_t> all;
        std::ifstream in(folder_.temp.path() / "counts");
        for (std::size_t n = 0; in >> n;) all.push_back(n);
        return all;
    }

    velk_testing::TempFiles folder_;
    velk_testing::ShellScript script_;
};

}  // namespace korvex_testing
