#include "translate_mode.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/device_words.hpp"

namespace glyph_scan {

namespace {

std::string answer_line(std::string_view key, std::string_view text) {
    nlohmann::json answer;
    answer[std::string(key)] = std::string(text);
    try {
        return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}

void write_line(const std::string& line) {
    std::string bytes = line + "\n";
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string translate_answer(std::string_view request) {
    // Split at the first two tabs only: the text may hold more.
    const auto first = request.find('\t');
    const auto second = first == std::string_view::npos ? first : request.find('\t', first + 1);
    if (second == std::string_view::npos || second + 1 == request.size()) {
        return answer_line("skipped", "usage: <from>\\t<to>\\t<text>");
    }
    const std::string_view from = request.substr(0, first);
    const std::string_view to = request.substr(first + 1, second - first - 1);
    return answer_line("skipped", std::string(from) + ">" + std::string(to) + " is not installed on " +
                                      std::string(base::device_words::this_device));
}

int run_translate_mode(std::istream& requests) {
    std::string line;
    while (std::getline(requests, line)) write_line(translate_answer(line));
    return 0;
}

}  // namespace glyph_scan
