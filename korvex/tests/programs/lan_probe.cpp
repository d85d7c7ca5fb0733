// Browses the local network the way the engine does and prints what it
// found as JSON, for tests that run it beside a private mDNS daemon.
//   korvex-lan-probe browse TYPE MILLISECONDS
//   korvex-lan-probe nearby MILLISECONDS

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvex/lan/bonjour.hpp"
#include "korvex/lan/nearby.hpp"

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    if (mode == "browse" && argc == 4) {
        const std::chrono::milliseconds time{std::stoll(argv[3])};
        for (const auto& found : korvex::lan::bonjour::browse(argv[2], korvex::lan::bonjour::any_interface, time)) {
            out.push_back({{"name", found.name}, {"host", found.host}, {"port", found.port}});
        }
    } else if (mode == "nearby" && argc == 3) {
        for (const auto& share : korvex::lan::nearby(std::chrono::milliseconds{std::stoll(argv[2])})) {
            out.push_back(korvex::lan::to_json(share));
        }
    } else {
        std::fputs("usage: korvex-lan-probe browse TYPE MS | nearby MS\n", stderr);
        return 2;
    }
    std::puts(out.dump().c_str());
    return 0;
}
