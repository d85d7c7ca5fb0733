#pragma once
// The bare FTS5 peer's question: every word in quotes, so FTS5 ANDs them and
// reads no operator.

#include <sstream>
#include <string>

namespace velk_bench {

inline std::string fts_and_expression(const std::string& question) {
    std::istringstream words(question);
    std::string expression;
    for (std::string word; words >> word;) {
        std::erase(word, '"');
        expression += (expression.empty() ? "\"" : " \"") + word + "\"";
    }
    return expression;
}

}  // namespace velk_bench
