/*
 * Stands in for the network in the connector tests: get, post and download all go through one
 * lookup that notes the address before answering. serve and refuse fill the same table, so the
 * latest call for an address wins, and a test can change an answer between two passes. Addresses
 * are matched by their whole text, query included.
 */
#pragma once
// A Fetch over a table of answers by address, recording every call, for the
// copies' case tables. An address not in the table answers "404 Not Found".

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "korvex/connectors/mirror.hpp"

namespace korvex_testing {

class MemoryFetch final : public korvex::connectors::Fetch {
public:
    struct Answer {
        std::string body;
        bool failed = false;  // body is then the error text
    };
    std::map<std::string, Answer> answers;
    std::vector<std::string> asked;                              // every address, in order
    std::vector<std::pair<std::string, std::string>> posts;      // address, body

    void serve(const std::string& url, std::string body) { answers[url] = {std::move(body), false}; }
    void refuse(const std::string& url, std::string error) { answers[url] = {std::move(error), true}; }

    // An answer of exactly cap bytes passes. The error text differs from the one download gives,
    // so a test can tell which path hit the limit.
    korvex::connectors::Fetched get(std::string_view url, std::uint64_t cap) override {
        auto answer = answer_for(url);
        if (answer && answer->size() > cap) return std::unexpected("the answer is over the cap");
        return answer;
    }
    korvex::connectors::Fetched post(std::string_view url, std::string_view json) override {
        // The body is kept before the lookup, so a refused post can be inspected too.
        posts.emplace_back(url, json);
        return answer_for(url);
    }
    std::expected<void, std::string> download(std::string_view url, const std::filesystem::path& file,
                                              std::uint64_t cap) override {
        // Both checks come before the write, so a refused or oversized answer leaves no file
        // behind.
        auto answer = answer_for(url);
        if (!answer) return std::unexpected(answer.error());
        if (answer->size() > cap) return std::unexpected(korvex::connectors::too_big_text(cap));
        if (auto written = base::write_file_atomic(file, *answer); !written)
            return std::unexpected(written.error().message);
        return {};
    }

    // Addresses asked that contain `part`.
    std::size_t asked_with(std::string_view part) const {
        std::size_t count = 0;
        for (const auto& url : asked) count += url.find(part) != std::string::npos;
        return count;
    }

private:
    korvex::connectors::Fetched answer_for(std::string_view url) {
        // Noted before the lookup, so requests that end in an error count in asked_with as well.
        asked.emplace_back(url);
        const auto found = answers.find(std::string(url));
        if (found == answers.end()) return std::unexpected("404 Not Found");
        if (found->second.failed) return std::unexpected(found->second.body);
        return found->second.body;
    }
};

}  // namespace korvex_testing
