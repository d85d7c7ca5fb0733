/*
 * Turns bytes into text and back as hex and base64, quotes text for display, and compares byte
 * strings without stopping at the first difference. The base64 side rests on two alphabets and the
 * reverse tables built from them at compile time. Decoding first has the padding checked and split
 * off, then runs the remaining characters through a small bit buffer. Bad input comes back as an
 * invalid_input error, never as partial output.
 */
#include "base/encoding.hpp"

#include <array>

#include <fmt/core.h>

#include "base/ascii.hpp"

namespace base {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Digit values run from 0 to 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t not_in_alphabet = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view alphabet) {
    DecodeTable table{};
    table.fill(not_in_alphabet);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        // The cast matters where char is signed: without it a byte of 0x80 or above would become a
        // huge index. For 'B', the second character, the entry is 1.
        table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr DecodeTable standard_decode = make_decode_table(standard_alphabet);
constexpr DecodeTable url_safe_decode = make_decode_table(url_safe_alphabet);

std::unexpected<Error> bad_base64(std::string_view why) {
    return fail(ErrorKind::invalid_input, fmt::format("invalid base64: {}", why));
}

// Splits off the '=' run and checks it is the one the length calls for.
Result<std::string_view> strip_padding(std::string_view text, Base64Padding padding) {
    // With no '=' found, the body is the whole text and the pad is empty.
    const auto first_pad = text.find('=');
    const std::string_view body = text.substr(0, first_pad);
    const std::string_view pad = first_pad == std::string_view::npos ? "" : text.substr(first_pad);
    if (pad.find_first_not_of('=') != std::string_view::npos) return bad_base64("data after padding");
    // One leftover character carries only 6 bits, too few for a byte, so no encoder output has
    // this length. This also means the padding needed below is never 3.
    if (body.size() % 4 == 1) return bad_base64("truncated group");
    if (padding == Base64Padding::unpadded) {
        if (!pad.empty()) return bad_base64("unexpected padding");
        return body;
    }
    // A body of 6 characters needs (4 - 2) % 4 = 2 signs. The outer % 4 turns the 4 that a body of
    // 8 would give into 0.
    const std::size_t needed = (4 - body.size() % 4) % 4;
    if (pad.size() != needed) return bad_base64("wrong padding");
    return body;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(hex_digits[b >> 4]);
        out.push_back(hex_digits[b & 0x0f]);
    }
    return out;
}

Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return fail(ErrorKind::invalid_input, "invalid hex: odd length");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        // The high digit is tested first when choosing the offset, so the message points at the
        // first bad character of the pair.
        if (high < 0 || low < 0) {
            return fail(ErrorKind::invalid_input,
                        fmt::format("invalid hex: non-hex character at offset {}", high < 0 ? i : i + 1));
        }
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

// Three bytes become four digits of 6 bits, highest bits first. The bytes 4d 61 leave a rest of 2
// and form the group 0x4d6100, whose digits 19, 22 and 4 give "TWE", or "TWE=" when padded.
std::string to_base64(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding) {
    const std::string_view digits = alphabet == Base64Alphabet::standard ? standard_alphabet : url_safe_alphabet;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(digits[group >> shift & 0x3f]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    // The missing bytes count as zero, which is what leaves the unused low bits of the last digit
    // zero, as from_base64 demands.
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(digits[group >> 18 & 0x3f]);
    out.push_back(digits[group >> 12 & 0x3f]);
    if (rest == 2) out.push_back(digits[group >> 6 & 0x3f]);
    if (padding == Base64Padding::padded) out.append(3 - rest, '=');
    return out;
}

std::string to_base64(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    return to_base64(byte_span(bytes), alphabet, padding);
}

Result<std::vector<std::uint8_t>> from_base64(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
    const auto body = strip_padding(text, padding);
    if (!body) return base::failed(body);
    const DecodeTable& table = alphabet == Base64Alphabet::standard ? standard_decode : url_safe_decode;

    std::vector<std::uint8_t> out;
    // An upper bound: a last group of 2 characters yields 1 byte, and one of 3 yields 2.
    out.reserve(body->size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < body->size(); ++i) {
        const std::uint8_t value = table[static_cast<std::uint8_t>((*body)[i])];
        if (value == not_in_alphabet) {
            return bad_base64(fmt::format("character outside the alphabet at offset {}", i));
        }
        // Decoding "TWE": 19 and 22 make 1238 in 12 bits, which gives 1238 >> 4 = 0x4d and keeps
        // 6. Then 6 << 6 | 4 = 388 gives 388 >> 2 = 0x61 and keeps 0. "TWF" would keep 1 and be
        // refused.
        bits = bits << 6 | value;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            // Drops the bits just written, so the buffer stays within 12 bits for input of any
            // length and holds only leftovers at the end.
            bits &= (1u << bit_count) - 1;
        }
    }
    // A last partial group leaves 2 or 4 unused bits; a second spelling of the
    // same bytes would hide there, so they must be zero.
    if (bits != 0) return bad_base64("non-zero trailing bits");
    return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Unequal lengths return at once, so the running time does reveal whether the lengths match.
    if (a.size() != b.size()) return false;
    // volatile reads keep the compiler from turning the loop into an early exit.
    const volatile std::uint8_t* left = a.data();
    const volatile std::uint8_t* right = b.data();
    std::uint8_t difference = 0;
    // A bit once set in the OR stays set, so one differing byte anywhere makes the result false.
    for (std::size_t i = 0; i < a.size(); ++i) difference |= left[i] ^ right[i];
    return difference == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(byte_span(a), byte_span(b));
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace base
