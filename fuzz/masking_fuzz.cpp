// Feeds any bytes to secret and identifier masking and checks what must hold
// for every input: no crash, valid UTF-8 out, and a second masking that
// changes nothing. Now and then the input is stretched into a long line
// without line feeds behind an unclosed key-block line, so a pattern that
// turned super-linear would trip libFuzzer's time limit.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "korvex/mask.hpp"
#include "korvex/secrets.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

constexpr std::size_t long_line_bytes = 256 * 1024;

std::string long_line(std::string_view seed) {
    std::string line = "-----BEGIN RSA PRIVATE KEY-----";
    if (seed.empty()) seed = "0";
    while (line.size() < long_line_bytes) line += seed;
    for (char& c : line) {
        if (c == '\n') c = ' ';
    }
    return line;
}

void check(const std::string& text) {
    const auto once = korvex::secrets::masked_and_found(text);
    if (!base::is_valid_utf8(once.text)) fail("secret masking gave invalid UTF-8", once.text);
    if (korvex::secrets::mask_secrets(once.text) != once.text) fail("secret masking is not idempotent", text);
    const std::string masked = korvex::mask::mask_identifiers(text);
    if (!base::is_valid_utf8(masked)) fail("identifier masking gave invalid UTF-8", masked);
    if (korvex::mask::mask_identifiers(masked) != masked) fail("identifier masking is not idempotent", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!bytes.empty() && bytes.front() == '\x01') {
        const std::string line = long_line(bytes.substr(1));
        korvex::mask::mask_identifiers(line);
        return 0;
    }
    check(std::string(bytes));
    return 0;
}
