/*
 * Checks the rules that block hosts and hide page elements, the id given to a rule list, and the
 * script that prunes the video player's data. The catalogue is parsed once and its rules are
 * compared with ones rebuilt here from its hosts and selectors, then tried as regular expressions
 * on sample addresses. The hash and the script are judged from outside, by running Python and
 * Node, so both programs must be installed at the paths used here.
 */
#include "velk_terminal/web_tab/blocking.hpp"

#include <regex>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace blocking = velk_terminal::web_tab::blocking;
using nlohmann::json;
using velk_testing::ok;

// Parsed before main runs, so a catalogue that is not valid JSON ends the program before the first
// test.
const json catalogue = json::parse(blocking::catalogue());

// Python hashes bytes with SipHash-1-3, its keys zero under PYTHONHASHSEED=0.
std::uint64_t python_siphash13(const std::string& bytes, const base::PrivateTempDir& dir) {
    // The input travels in a file, so bytes such as 0xff and the long string reach Python
    // unchanged.
    ok(base::write_file_atomic(dir.path() / "bytes", bytes));
    // Python's hash is a signed number. The mask turns it into the same 64 bits unsigned, so -2
    // prints as 18446744073709551614, which stoull can read.
    const auto ran = ok(base::process::run(
        {.program = "/usr/bin/python3",
         .args = {"-c", "import sys; print(hash(open(sys.argv[1], 'rb').read()) & 0xffffffffffffffff)",
                  (dir.path() / "bytes").string()},
         .env = std::vector<std::string>{"PYTHONHASHSEED=0"}}));
    EXPECT_TRUE(ran.success()) << ran.stderr_data;
    return std::stoull(ran.stdout_data);
}

TEST(ContentRules, TheIdIsSipHashOneThreeOfTheRulesAndAClosingByte) {
    // SipHash takes its input in 8-byte words, so the short inputs of 1, 7 and 8 bytes cover a
    // partly filled last word and an exactly full one.
    const base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    // Python gives the empty input 0 of its own accord, so it is left out.
    for (const std::string& bytes : {std::string("a"), std::string("seven b"), std::string("eight by"),
                                    std::string(1000, 'x') + "\xff", blocking::content_rules() + "\xff"})
        EXPECT_EQ(blocking::siphash13(bytes), python_siphash13(bytes, dir)) << bytes.substr(0, 20);
    const auto rules = blocking::content_rules();
    // The id is the prefix and 16 hex digits, padded with zeros, of the hash over the rules and
    // one 0xff byte. Any edit to the rules gives another id, even a trailing space.
    EXPECT_EQ(blocking::rule_list_id(rules),
              fmt::format("velk-web-{:016x}", python_siphash13(rules + "\xff", dir)));
    EXPECT_NE(blocking::rule_list_id(rules), blocking::rule_list_id(rules + " "));
    EXPECT_EQ(blocking::rule_list_id("").size(), std::string("velk-web-").size() + 16);
}

TEST(ContentRules, TheRulesAreMadeFromTheHostsAndSelectors) {
    const auto& hosts = catalogue.at("hosts");
    const auto& selectors = catalogue.at("selectors");
    const auto& rules = catalogue.at("rules");
    ASSERT_EQ(hosts.size(), 34u);
    ASSERT_EQ(selectors.size(), 29u);
    // One blocking rule for each of the 34 hosts, in the same order, then a single rule for all
    // selectors.
    ASSERT_EQ(rules.size(), 35u);
    EXPECT_EQ(selectors.front(), "ins.adsbygoogle");
    EXPECT_EQ(selectors.back(), ".bottom-news-wrapper .open-app");
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        std::string dotted;
        // Dots are escaped so that they match only a dot: "a.b" becomes "a\.b" and does not match
        // "axb".
        for (const char c : hosts[i].get<std::string>()) dotted += c == '.' ? std::string("\\.") : std::string(1, c);
        // The optional group admits subdomains but must end in a dot, and the last class demands
        // that the host name ends there.
        EXPECT_EQ(rules[i], (json{{"trigger", {{"url-filter", "^https?://([^/]*\\.)?" + dotted + "[/:?#]"}}},
                                  {"action", {{"type", "block"}}}}))
            << hosts[i];
    }
    std::string joined;
    for (const auto& selector : selectors) joined += (joined.empty() ? "" : ", ") + selector.get<std::string>();
    EXPECT_EQ(rules.back(), (json{{"trigger", {{"url-filter", ".*"}}},
                                  {"action", {{"type", "css-display-none"}, {"selector", joined}}}}));
    EXPECT_EQ(json::parse(blocking::content_rules()), rules);
    EXPECT_EQ(blocking::content_rules().find('\n'), std::string::npos) << "compact";
}

// Each host and its subdomains are blocked; a longer name ending the same way is not.
TEST(ContentRules, EachRuleBlocksItsHostAndItsSubdomainsOnly) {
    // Stops before the 35th rule, which hides elements on every page and has no host.
    for (std::size_t i = 0; i < 34; ++i) {
        const std::string host = catalogue.at("hosts")[i];
        const std::regex filter(catalogue.at("rules")[i].at("trigger").at("url-filter").get<std::string>());
        for (const auto& blocked : {"https://" + host + "/", "http://ads." + host + ":8080/x", "https://a.b." + host + "?x",
                                    "https://" + host + "#x"})
            EXPECT_TRUE(std::regex_search(blocked, filter)) << blocked;
        // In order: no dot before the host, a dot right after it, the host only inside a query
        // (the group cannot cross a slash), another scheme, and a name one letter short.
        for (const auto& allowed : {"https://not" + host + "/", "https://" + host + ".example.org/",
                                    "https://example.org/?to=https://" + host + "/", "ftp://" + host + "/",
                                    "https://" + host.substr(0, host.size() - 1) + "/"})
            EXPECT_FALSE(std::regex_search(allowed, filter)) << allowed;
    }
}

TEST(VideoAdScript, PrunesThePlayersDataOnTheVideoSiteOnly) {
    // Looks for the domain with its quotes, so being part of a longer name in the script is not
    // enough.
    for (const auto domain : blocking::video_site_domains)
        EXPECT_NE(blocking::video_ad_script().find('"' + std::string(domain) + '"'), std::string_view::npos) << domain;
    const base::PrivateTempDir dir = ok(base::PrivateTempDir::create());
    ok(base::write_file_atomic(dir.path() / "script.js", blocking::video_ad_script()));
    // The page program gets the script's path as its argument and reports through its exit status.
    // NODE_PATH lets it load modules installed system-wide, and the time limit keeps a hanging
    // script from blocking the run.
    const auto ran = ok(base::process::run({.program = "/usr/bin/node",
                                            .args = {VELK_SOURCE_DIR "/app/tests/web_tab/video_ad_page.cjs",
                                                     (dir.path() / "script.js").string()},
                                            .env = std::vector<std::string>{"NODE_PATH=/usr/share/nodejs"},
                                            .time_limit = std::chrono::seconds(60)}));
    EXPECT_TRUE(ran.success()) << ran.stdout_data << ran.stderr_data;
}

}  // namespace
