// One search_file call from a page of its own on a running velk-terminal
// --serve, for bench/compare's "a process each" rows: the client recollq is
// timed beside. Built apart from the other benchmarks and linked with nothing
// of ours, so its start costs what a small client's does, not the loading of
// every library the application uses.
//
// Usage: bench_served_ask <port> <key> <question>; prints the result count.

#include <charconv>
#include <cstdio>
#include <string>

#include "velk_testing/served_page.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: bench_served_ask <port> <key> <question>\n", stderr);
        return 2;
    }
    const std::string port_text = argv[1];
    std::uint16_t port = 0;
    if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec != std::errc{}) return 2;
    const std::string origin = "http://127.0.0.1:" + port_text;
    velk_testing::Page page;
    if (page.connect(port, origin, origin.substr(7))) return 1;
    page.send({{"type", "auth"}, {"key", argv[2]}});
    // The reply carries more than the verdict (the page's asset and stream prefixes).
    const nlohmann::ordered_json signed_in = page.next();
    if (signed_in.value("type", "") != "auth" || signed_in.value("ok", false) != true) return 1;
    page.send({{"type", "call"}, {"id", 1}, {"cmd", "search_file"}, {"args", {{"query", {{"desc", argv[3]}}}}}});
    nlohmann::ordered_json reply;
    for (reply = page.next(); reply.value("type", "") == "event"; reply = page.next()) {}
    if (reply.value("ok", false) != true) return 1;
    std::printf("%zu\n", reply["value"].size());
    return 0;
}
