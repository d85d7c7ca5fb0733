/*
 * Turns a string, with an optional base URL, into the components of a Url and joins them into text
 * again. Url::parse limits the length, cleans the input and runs UrlParser, whose states look at
 * one byte at a time, gather text in a shared buffer and choose the next state; the first error
 * ends the run. Host text goes through parse_host, which tells IPv6, opaque hosts, domains and
 * IPv4 apart. Components are stored already encoded and in canonical form, so the accessors at the
 * end can simply join and compare strings.
 */
#include "base/url.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <idn2.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

// The parser follows the URL Standard's state machine step by step, so each
// state below can be read against the standard's text. It walks UTF-8 bytes
// rather than code points: every branch looks at ASCII only, and every non-ASCII
// code point is percent-encoded byte by byte, which gives the same result.

namespace base {
namespace {

std::unexpected<Error> invalid(std::string_view reason) {
    return fail(ErrorKind::invalid_input, fmt::format("invalid URL: {}", reason));
}

// ---- characters ------------------------------------------------------------

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_ascii_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_forbidden_host_code_point(char c) {
    // The explicit length keeps the leading NUL in the set; built from the bare literal, the view
    // would end at that NUL and be empty.
    static constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return forbidden.find(c) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // A '%' still present after decoding refuses the host, so a double escape such as "a%2541",
    // which decodes to "a%41", does not get through.
    return is_forbidden_host_code_point(c) || byte <= 0x1f || c == '%' || byte == 0x7f;
}

bool has_forbidden_domain_code_point(std::string_view s) {
    return std::any_of(s.begin(), s.end(), is_forbidden_domain_code_point);
}

// ---- percent-encoding --------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// The sets nest: userinfo contains path, which contains query; fragment stands apart. '%' is in
// none of them, so escapes already in the input are kept and not escaped twice: "%41" stays "%41".
bool in_encode_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;  // the C0 control set, under every other set
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query: return in_encode_set(c, EncodeSet::query) || c == '\'';
        case EncodeSet::path: return in_encode_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::userinfo:
            return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

void append_encoded(std::string& out, char c, EncodeSet set) {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    // Unsigned, because a negative char would give a wrong table index below. The two bytes of "é"
    // come out as "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    if (!in_encode_set(byte, set)) {
        out += c;
        return;
    }
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0xf];
}

std::string encoded(std::string_view s, EncodeSet set) {
    std::string out;
    for (char c : s) append_encoded(out, c, set);
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An incomplete or malformed escape is copied as it stands: "%zz" and a final "%4" stay.
        // The text is decoded once, so the result of one escape does not start another.
        if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex_digit(s[i + 1]) && is_ascii_hex_digit(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- IPv4 --------------------------------------------------------------------

// Every part must fit in 32 bits, so larger values saturate here and the
// range checks below refuse them; a megabyte of digits costs no bignum.
constexpr std::uint64_t ipv4_too_big = std::uint64_t{1} << 32;

// Reads one part in C notation: "10" is 10, "010" is 8 and "0x10" is 16. A bare "0x" counts as 0,
// while "09" fails because 9 is not an octal digit.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const bool ok = radix == 16 ? is_ascii_hex_digit(c) : (c >= '0' && c < static_cast<char>('0' + radix));
        if (!ok) return std::nullopt;
        // Clamping at each step keeps the product small: at most 2^32 * 16 + 15, well inside 64
        // bits.
        value = std::min(value * radix + static_cast<unsigned>(hex_value(c)), ipv4_too_big);
    }
    return value;
}

bool ends_in_number(std::string_view input) {
    if (input.ends_with('.')) input.remove_suffix(1);  // one trailing dot is allowed
    // Without a dot, rfind returns npos, and adding 1 wraps to 0, so the whole input is the last
    // part.
    const auto last = input.substr(input.rfind('.') + 1);
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    if (input.ends_with('.')) input.remove_suffix(1);
    // This limit also protects the shifts below, which assume at most three parts before the last.
    if (std::count(input.begin(), input.end(), '.') > 3) return std::nullopt;  // more than four parts
    std::vector<std::uint64_t> numbers;
    for (;;) {
        const auto dot = input.find('.');
        const auto number = parse_ipv4_number(input.substr(0, dot));
        if (!number) return std::nullopt;
        numbers.push_back(*number);
        if (dot == std::string_view::npos) break;
        input.remove_prefix(dot + 1);
    }
    const auto last = numbers.back();
    numbers.pop_back();
    if (std::any_of(numbers.begin(), numbers.end(), [](auto n) { return n > 255; })) return std::nullopt;
    // The last part fills all the bytes the others leave. In "127.1" one part precedes it, so it
    // may be anything below 2^24, and the address is 127 << 24 plus 1, or 127.0.0.1.
    if (last >= (std::uint64_t{1} << (8 * (4 - numbers.size())))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

// ---- IPv6 --------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the text between the brackets into eight 16-bit groups. Groups are stored from the left as
// they come; if "::" was seen, those after it are moved to the right end once the input is used
// up. An instance parses one input only, since its position and groups are not reset.
class Ipv6Parser {
public:
    explicit Ipv6Parser(std::string_view input) : input_(input) {}

    std::optional<Ipv6> run() {
        if (c() == ':') {
            if (c(1) != ':') return std::nullopt;
            pointer_ += 2;
            // The "::" takes up a group itself, so it stands for at least one zero group, and
            // eight written groups leave no room for it.
            compress_ = ++group_index_;
        }
        while (c() != eof) {
            if (group_index_ == 8) return std::nullopt;
            if (c() == ':') {
                // The colon that ends a group was consumed with it, so a colon here is the second
                // of a "::". An address may have only one.
                if (compress_) return std::nullopt;
                ++pointer_;
                compress_ = ++group_index_;
                continue;
            }
            unsigned value = 0;
            std::size_t length = 0;
            while (length < 4 && c() != eof && is_ascii_hex_digit(static_cast<char>(c()))) {
                value = value * 0x10 + static_cast<unsigned>(hex_value(static_cast<char>(c())));
                ++pointer_;
                ++length;
            }
            if (c() == '.') {
                if (length == 0) return std::nullopt;
                // The digits just read as hexadecimal were the first decimal number of an IPv4
                // tail; step back and read them again as decimal.
                pointer_ -= length;
                if (!embedded_ipv4()) return std::nullopt;
                break;
            }
            if (c() == ':') {
                ++pointer_;
                // A single trailing colon, as in "1:", is refused. "1::" goes on, because another
                // colon follows.
                if (c() == eof) return std::nullopt;
            } else if (c() != eof) {
                return std::nullopt;
            }
            address_[group_index_++] = static_cast<std::uint16_t>(value);
        }
        if (compress_) {
            // For "1::2" the groups hold 1, 0, 2 with compress_ at 2 and group_index_ at 3. One
            // swap exchanges places 2 and 7, which gives 1:0:0:0:0:0:0:2.
            std::size_t swaps = group_index_ - *compress_;
            for (std::size_t index = 7; index != 0 && swaps > 0; --index, --swaps) {
                std::swap(address_[index], address_[*compress_ + swaps - 1]);
            }
        } else if (group_index_ != 8) {
            // Without "::" all eight groups must be written out.
            return std::nullopt;
        }
        return address_;
    }

private:
    static constexpr int eof = -1;

    // Returns an int so that the end, -1, differs from every byte value, and looking past the end
    // is allowed.
    int c(std::size_t ahead = 0) const {
        const auto at = pointer_ + ahead;
        return at < input_.size() ? static_cast<unsigned char>(input_[at]) : eof;
    }

    // "::ffff:1.2.3.4": the last two groups written as dotted decimal.
    bool embedded_ipv4() {
        // The tail fills two groups, so it can start at group 6 at the latest.
        if (group_index_ > 6) return false;
        int numbers_seen = 0;
        while (c() != eof) {
            if (numbers_seen > 0) {
                // The dot is required before each number but the first, and a fifth number is
                // refused.
                if (c() != '.' || numbers_seen >= 4) return false;
                ++pointer_;
            }
            if (c() == eof || !is_ascii_digit(static_cast<char>(c()))) return false;
            std::optional<unsigned> octet;
            while (c() != eof && is_ascii_digit(static_cast<char>(c()))) {
                const auto number = static_cast<unsigned>(c() - '0');
                if (!octet) {
                    octet = number;
                } else if (*octet == 0) {
                    return false;  // no leading zeros
                } else {
                    octet = *octet * 10 + number;
                }
                if (*octet > 255) return false;
                ++pointer_;
            }
            // Two numbers share a group: 1 then 2 gives 1 * 0x100 + 2 = 0x0102. The index moves on
            // after the second and the fourth.
            address_[group_index_] = static_cast<std::uint16_t>(address_[group_index_] * 0x100 + *octet);
            ++numbers_seen;
            if (numbers_seen == 2 || numbers_seen == 4) ++group_index_;
        }
        return numbers_seen == 4;
    }

    std::string_view input_;
    std::size_t pointer_ = 0;
    Ipv6 address_{};
    std::size_t group_index_ = 0;
    // Index of the first group written after "::"; empty while none has been seen.
    std::optional<std::size_t> compress_;
};

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero groups becomes "::".
    std::optional<std::size_t> compress;
    // Starting at 1 leaves a lone zero group written out, and the strict comparison below keeps
    // the first of two equally long runs.
    std::size_t longest = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t end = i;
        while (end < 8 && address[end] == 0) ++end;
        if (end - i > longest) {
            longest = end - i;
            compress = i;
        }
        // On a non-zero group end equals i, so i + 1 is what moves the loop forward.
        i = std::max(end, i + 1);
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress == i) {
            // Past the start, the group before has already written one colon: 1:0:0:0:0:0:0:8
            // becomes "1:", then ":", then "8".
            out += i == 0 ? "::" : ":";
            i += longest - 1;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---- domains -----------------------------------------------------------------

// UTS #46 full stops: the ideographic and full-width dots separate labels too.
constexpr std::array<std::string_view, 4> label_separators = {".", "\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};

// Length of the first label and of the separator after it (0 at the end).
std::pair<std::size_t, std::size_t> first_label(std::string_view domain) {
    // The search goes by bytes, which is enough in valid UTF-8: the first byte of a multi-byte
    // separator cannot occur inside another character.
    for (std::size_t i = 0; i < domain.size(); ++i) {
        for (auto separator : label_separators) {
            if (domain.substr(i).starts_with(separator)) return {i, separator.size()};
        }
    }
    // A separator length of 0 marks the last label. "a." therefore yields "a" with length 1 and
    // then an empty label with 0, and the trailing dot is kept.
    return {domain.size(), 0};
}

// The characters that transitional processing maps away (ß to ss and so on);
// the standard asks for non-transitional results, so these never fall back.
bool has_deviation_character(std::string_view label) {
    static constexpr std::array<std::string_view, 4> deviations = {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C",
                                                                   "\xE2\x80\x8D"};
    return std::any_of(deviations.begin(), deviations.end(),
                       [&](std::string_view d) { return label.find(d) != std::string_view::npos; });
}

// The label must not contain NUL, since it is passed as a C string; parse_host has refused such
// hosts by then.
std::pair<int, std::string> idn2_label(const std::string& label, int flags) {
    char* output = nullptr;
    const int rc = idn2_to_ascii_8z(label.c_str(), &output, flags);
    // Takes ownership before the result is copied, so the library's buffer is released even if the
    // copy throws.
    const std::unique_ptr<char, decltype(&idn2_free)> owned(output, &idn2_free);
    return {rc, rc == IDN2_OK && output ? std::string(output) : std::string()};
}

// One label through UTS #46 ToASCII. libidn2 adds IDNA2008's list of
// disallowed code points, which refuses symbols UTS #46 keeps (☕, emoji);
// for those its transitional mode gives the same answer, except on the
// deviation characters, which are kept off that path.
std::optional<std::string> label_to_ascii(const std::string& label) {
    auto [rc, ascii] = idn2_label(label, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc == IDN2_DISALLOWED && !has_deviation_character(label)) {
        std::tie(rc, ascii) = idn2_label(label, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
    }
    if (rc != IDN2_OK) return std::nullopt;
    return ascii;
}

// Label by label so that ASCII labels keep the standard's lenient rules
// (CheckHyphens=false, no length limit): libidn2 would apply both to every
// label of a domain that holds any non-ASCII one. ASCII labels only go through
// it when they claim to be punycode ("xn--"), to check they decode.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string result;
    for (;;) {
        const auto [length, separator] = first_label(domain);
        const auto label = domain.substr(0, length);
        if (is_ascii(label)) {
            auto lowered = ascii_lower(label);
            // Only the success of the conversion counts here; the lowercased label itself goes
            // into the result.
            if (lowered.starts_with("xn--") && !label_to_ascii(lowered)) return std::nullopt;
            result += lowered;
        } else {
            const auto ascii = label_to_ascii(std::string(label));
            if (!ascii) return std::nullopt;
            result += *ascii;
        }
        if (separator == 0) break;
        // Whichever separator was written, a plain dot is stored.
        result += '.';
        domain.remove_prefix(length + separator);
    }
    if (result.empty()) return std::nullopt;
    return result;
}

// ---- hosts ---------------------------------------------------------------------

Result<std::string> parse_opaque_host(std::string_view input) {
    // Opaque hosts are neither decoded nor lowercased; only control and non-ASCII bytes are
    // escaped.
    if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point)) return invalid("invalid host");
    return encoded(input, EncodeSet::c0_control);
}

// The host serialised; IPv4 and IPv6 addresses come back in canonical form.
Result<std::string> parse_host(std::string_view input, bool is_opaque) {
    // Brackets are handled before the opaque case, so IPv6 hosts are parsed and shortened alike
    // under every scheme.
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return invalid("invalid IPv6 address");
        const auto address = Ipv6Parser(input.substr(1, input.size() - 2)).run();
        if (!address) return invalid("invalid IPv6 address");
        return serialize_ipv6(*address);
    }
    if (is_opaque) return parse_opaque_host(input);
    // Escapes are resolved before anything else, so "ex%61mple.com" and "example.com" are the same
    // host.
    const auto domain = percent_decode(input);
    // Forbidden ASCII survives ToASCII unchanged, so checking first refuses
    // the same hosts and keeps NUL and the like away from libidn2.
    if (!is_valid_utf8(domain) || has_forbidden_domain_code_point(domain)) return invalid("invalid host");
    auto ascii = domain_to_ascii(domain);
    // Checked a second time because Unicode mapping can turn a non-ASCII character into a
    // forbidden ASCII one.
    if (!ascii || has_forbidden_domain_code_point(*ascii)) return invalid("invalid host");
    if (ends_in_number(*ascii)) {
        const auto address = parse_ipv4(*ascii);
        if (!address) return invalid("invalid IPv4 address");
        return serialize_ipv4(*address);
    }
    return std::move(*ascii);
}

// ---- schemes and paths ---------------------------------------------------------

struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> default_port;
};

// Names are lower case and compared exactly, which works because the parser lowercases the scheme.
// "file" has no default port.
constexpr std::array<SpecialScheme, 6> special_schemes = {{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// The pointer leads into the constant table above and stays valid; null means that the scheme is
// not special.
const SpecialScheme* find_special_scheme(std::string_view scheme) {
    const auto it = std::find_if(special_schemes.begin(), special_schemes.end(),
                                 [&](const SpecialScheme& s) { return s.name == scheme; });
    return it == special_schemes.end() ? nullptr : &*it;
}

bool is_windows_drive_letter(std::string_view s) {
    // The older spelling "C|" is accepted on input; path() rewrites it to "C:".
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// The letter must be a whole segment: "C:" and "C:/x" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || std::string_view("/\\?#").find(s[2]) != std::string_view::npos;
}

// Paths are not percent-decoded, so the escaped spellings of a dot have to be recognised here and
// below.
bool is_single_dot_segment(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The first segment of a serialised path ("/C:/x" -> "C:").
std::string_view first_segment(std::string_view path) {
    if (path.empty()) return {};
    // With a single segment find returns npos; npos - 1 is still larger than the path, and substr
    // cuts at the end, so "/C:" gives "C:".
    return path.substr(1, path.find('/', 1) - 1);
}

// Leading and trailing C0 controls and spaces go, tabs and newlines go from
// anywhere; broken UTF-8 becomes U+FFFD as a browser would decode it.
std::string clean_input(std::string_view input) {
    const auto text = to_valid_utf8(input);
    const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    const auto begin = std::find_if_not(text.begin(), text.end(), is_c0_or_space);
    // The backward search stops at begin, so input made only of blanks gives an empty range, not a
    // reversed one.
    const auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), is_c0_or_space).base();
    std::string out;
    out.reserve(static_cast<std::size_t>(end - begin));
    std::copy_if(begin, end, std::back_inserter(out), [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
    return out;
}

}  // namespace

// ---- the state machine -----------------------------------------------------------

class UrlParser {
public:
    UrlParser(std::string_view input, const Url* base) : input_(input), base_(base) {}

    // Calls the current state once per byte and once more at the end, where pending text is
    // completed. A state that wants its successor to see the same byte steps the pointer back by
    // one, which cancels the increment here. The finished Url is moved out, so a parser can be run
    // only once.
    Result<Url> run() {
        for (;;) {
            if (auto step = dispatch(); !step) return base::failed(step);
            // Tested after the state has run: a state that steps back at the end of input keeps
            // the loop going, and the next state gets its turn at the end too.
            if (pointer_ >= size()) return std::move(url_);
            ++pointer_;
        }
    }

private:
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };
    using Step = Result<void>;
    static constexpr int eof = -1;

    Step dispatch() {
        switch (state_) {
            case State::scheme_start: return scheme_start();
            case State::scheme: return scheme();
            case State::no_scheme: return no_scheme();
            case State::special_relative_or_authority: return special_relative_or_authority();
            case State::path_or_authority: return path_or_authority();
            case State::relative: return relative();
            case State::relative_slash: return relative_slash();
            case State::special_authority_slashes: return special_authority_slashes();
            case State::special_authority_ignore_slashes: return special_authority_ignore_slashes();
            case State::authority: return authority();
            case State::host: return host();
            case State::port: return port();
            case State::file: return file();
            case State::file_slash: return file_slash();
            case State::file_host: return file_host();
            case State::path_start: return path_start();
            case State::path: return path();
            case State::opaque_path: return opaque_path();
            case State::query: return query();
            case State::fragment: return fragment();
        }
        return {};
    }

    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
    // The code unit at the pointer; the pointer is -1 after "decrease by 1" at 0.
    int c() const { return pointer_ < size() ? static_cast<unsigned char>(input_[pointer_]) : eof; }
    // Meaningful only when c() is not eof, which would otherwise turn into the byte 0xFF.
    char ch() const { return static_cast<char>(c()); }
    // Needs a pointer that is not negative; -1 exists only between a step back and the increment
    // in run().
    std::string_view rest() const { return input_.substr(static_cast<std::size_t>(pointer_)); }
    // Looks past the current byte; the eof test guarantees that there is one to skip.
    bool remaining_starts_with(std::string_view s) const { return c() != eof && rest().substr(1).starts_with(s); }

    // Depends on the scheme already stored in url_, so a state that takes its scheme from the base
    // has to copy it before asking.
    bool special() const { return find_special_scheme(url_.scheme_) != nullptr; }
    // A backslash counts as a slash under special schemes only.
    bool is_slash() const { return c() == '/' || (special() && c() == '\\'); }
    bool ends_authority() const { return c() == eof || is_slash() || c() == '?' || c() == '#'; }
    bool base_is_file() const { return base_ && base_->scheme_ == "file"; }

    void start_query() {
        url_.query_.emplace();
        state_ = State::query;
    }
    void start_fragment() {
        url_.fragment_.emplace();
        state_ = State::fragment;
    }
    void copy_base_authority() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    // Drops the last segment, but a file URL keeps its drive letter ("C:").
    void shorten_path() {
        auto& path = url_.path_;
        // True for a path such as "/C:", with no second slash.
        const bool single_segment = !path.empty() && path.find('/', 1) == std::string::npos;
        if (url_.scheme_ == "file" && single_segment && is_normalized_windows_drive_letter(first_segment(path))) {
            return;
        }
        // "/a/b" becomes "/a" and "/a" becomes empty. Hierarchical paths start with a slash
        // whenever they are not empty, so rfind finds one.
        if (!path.empty()) path.erase(path.rfind('/'));
    }

    Step scheme_start() {
        if (c() != eof && is_ascii_alpha(ch())) {
            buffer_ += ascii_lower(ch());
            state_ = State::scheme;
        } else {
            state_ = State::no_scheme;
            // The first byte is not part of a scheme; hand it to no_scheme.
            --pointer_;
        }
        return {};
    }

    Step scheme() {
        if (c() != eof && (is_ascii_alphanumeric(ch()) || c() == '+' || c() == '-' || c() == '.')) {
            buffer_ += ascii_lower(ch());
        } else if (c() == ':') {
            // Empties the buffer for the next state while storing the scheme, which special()
            // needs from here on.
            url_.scheme_ = std::exchange(buffer_, {});
            if (url_.scheme_ == "file") {
                state_ = State::file;
            } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
                state_ = State::special_relative_or_authority;
            } else if (special()) {
                state_ = State::special_authority_slashes;
            } else if (remaining_starts_with("/")) {
                state_ = State::path_or_authority;
                // Skips the first slash, so path_or_authority sees the byte after it: another
                // slash means an authority, anything else a path.
                ++pointer_;
            } else {
                url_.opaque_path_ = true;
                state_ = State::opaque_path;
            }
        } else {
            // Not a scheme after all ("a b:"): read the whole input as relative.
            buffer_.clear();
            state_ = State::no_scheme;
            // The increment in run() brings this back to 0, the first byte.
            pointer_ = -1;
        }
        return {};
    }

    Step no_scheme() {
        // An opaque base such as "mailto:x" has no hierarchy to resolve against, so only a
        // reference that starts with '#' is accepted.
        if (!base_ || (base_->opaque_path_ && c() != '#')) return invalid("relative URL without a base");
        if (base_->opaque_path_) {
            url_.scheme_ = base_->scheme_;
            url_.path_ = base_->path_;
            url_.opaque_path_ = true;
            url_.query_ = base_->query_;
            start_fragment();
        } else {
            state_ = base_is_file() ? State::file : State::relative;
            // Neither target state has seen this byte yet, so it is read again there.
            --pointer_;
        }
        return {};
    }

    Step special_relative_or_authority() {
        if (c() == '/' && remaining_starts_with("/")) {
            state_ = State::special_authority_ignore_slashes;
            // Together with the increment in run() this passes both slashes.
            ++pointer_;
        } else {
            state_ = State::relative;
            --pointer_;
        }
        return {};
    }

    Step path_or_authority() {
        if (c() == '/') {
            state_ = State::authority;
        } else {
            state_ = State::path;
            --pointer_;
        }
        return {};
    }

    Step relative() {
        // Copied first because is_slash() depends on the scheme to judge a backslash.
        url_.scheme_ = base_->scheme_;
        if (is_slash()) {
            state_ = State::relative_slash;
            return {};
        }
        copy_base_authority();
        url_.path_ = base_->path_;
        // An empty reference, or one with only a fragment, keeps the base's query. The base's own
        // fragment is not carried over.
        url_.query_ = base_->query_;
        if (c() == '?') {
            start_query();
        } else if (c() == '#') {
            start_fragment();
        } else if (c() != eof) {
            url_.query_.reset();
            // The reference replaces the last segment: "c" against "/a/b" shortens the path to
            // "/a" and then gives "/a/c".
            shorten_path();
            state_ = State::path;
            --pointer_;
        }
        return {};
    }

    Step relative_slash() {
        if (special() && (c() == '/' || c() == '\\')) {
            // "//other/x" names a new host and keeps just the scheme of the base.
            state_ = State::special_authority_ignore_slashes;
        } else if (c() == '/') {
            state_ = State::authority;
        } else {
            // "/x" keeps the base's host but not its path; url_.path_ is still empty here, so the
            // new path starts from the root.
            copy_base_authority();
            state_ = State::path;
            --pointer_;
        }
        return {};
    }

    Step special_authority_slashes() {
        state_ = State::special_authority_ignore_slashes;
        if (c() == '/' && remaining_starts_with("/")) {
            ++pointer_;
        } else {
            --pointer_;
        }
        return {};
    }

    Step special_authority_ignore_slashes() {
        if (c() != '/' && c() != '\\') {
            state_ = State::authority;
            --pointer_;
        }
        return {};
    }

    // Collects bytes until it is known whether they are credentials or a host. An '@' turns the
    // buffer into user name and password; the end of the authority sends the pointer back so that
    // host() reads the rest again.
    Step authority() {
        if (c() == '@') {
            // Only the last '@' ends the userinfo: "a@b@host" has user "a%40b".
            if (at_sign_seen_) buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            for (char code_unit : buffer_) {
                // The first colon alone separates user and password; later ones are escaped, so
                // "u:p:q@h" has the password "p%3Aq". The flag is a member because the text may
                // arrive in several pieces, one per '@'.
                if (code_unit == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                append_encoded(password_token_seen_ ? url_.password_ : url_.username_, code_unit, EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (ends_authority()) {
            if (at_sign_seen_ && buffer_.empty()) return invalid("credentials without a host");
            // The buffer holds what came after the last '@', or all of the authority. Going back
            // by its size plus one lets the increment in run() land on the first byte of the host.
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_ += ch();
        }
        return {};
    }

    // Parses the buffered host in the form that the scheme requires. The buffer is emptied on
    // success, ready for the port or the path; on failure the whole run ends.
    Step set_host(State next) {
        auto parsed = parse_host(buffer_, !special());
        if (!parsed) return base::failed(parsed);
        url_.host_ = std::move(*parsed);
        buffer_.clear();
        state_ = next;
        return {};
    }

    Step host() {
        // Colons inside brackets belong to the address: in "[::1]:80" only the last one starts a
        // port.
        if (c() == ':' && !inside_brackets_) {
            if (buffer_.empty()) return invalid("missing host");
            return set_host(State::port);
        }
        if (ends_authority()) {
            --pointer_;
            if (special() && buffer_.empty()) return invalid("missing host");
            return set_host(State::path_start);
        }
        if (c() == '[') inside_brackets_ = true;
        if (c() == ']') inside_brackets_ = false;
        buffer_ += ch();
        return {};
    }

    Step port() {
        if (c() != eof && is_ascii_digit(ch())) {
            buffer_ += ch();
            return {};
        }
        if (!ends_authority()) return invalid("invalid port");
        // A colon without digits is accepted and leaves the port absent.
        if (!buffer_.empty()) {
            std::uint32_t value = 0;
            for (char digit : buffer_) {
                value = value * 10 + static_cast<std::uint32_t>(digit - '0');
                // Testing after each digit keeps value small however many digits follow. Leading
                // zeros do no harm: "00080" is 80.
                if (value > 65535) return invalid("port out of range");
            }
            const auto* special_scheme = find_special_scheme(url_.scheme_);
            const bool is_default = special_scheme && special_scheme->default_port == value;
            url_.port_ = is_default ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
            buffer_.clear();
        }
        state_ = State::path_start;
        --pointer_;
        return {};
    }

    Step file() {
        url_.scheme_ = "file";
        url_.host_ = "";
        if (c() == '/' || c() == '\\') {
            state_ = State::file_slash;
            return {};
        }
        if (!base_is_file()) {
            state_ = State::path;
            --pointer_;
            return {};
        }
        // Without a leading slash the reference builds on the base file URL; as in relative(),
        // each part is kept until the input replaces it.
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c() == '?') {
            start_query();
        } else if (c() == '#') {
            start_fragment();
        } else if (c() != eof) {
            url_.query_.reset();
            // Asked at the current byte, before any of the new path has been read.
            if (starts_with_windows_drive_letter(rest())) {
                url_.path_.clear();  // "C:" replaces the base's path, drive and all
            } else {
                shorten_path();
            }
            state_ = State::path;
            --pointer_;
        }
        return {};
    }

    Step file_slash() {
        if (c() == '/' || c() == '\\') {
            state_ = State::file_host;
            return {};
        }
        if (base_is_file()) {
            url_.host_ = base_->host_;
            const auto base_drive = first_segment(base_->path_);
            if (!starts_with_windows_drive_letter(rest()) && is_normalized_windows_drive_letter(base_drive)) {
                url_.path_ = fmt::format("/{}", base_drive);
            }
        }
        state_ = State::path;
        --pointer_;
        return {};
    }

    Step file_host() {
        if (c() != eof && c() != '/' && c() != '\\' && c() != '?' && c() != '#') {
            buffer_ += ch();
            return {};
        }
        // The byte that ends the host is left for the next state, on each of the ways out below.
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
            state_ = State::path;  // "file://C:/" is a path; the buffer becomes its first segment
            return {};
        }
        if (buffer_.empty()) {
            url_.host_ = "";
            state_ = State::path_start;
            return {};
        }
        if (auto step = set_host(State::path_start); !step) return step;
        if (url_.host_ == "localhost") url_.host_ = "";
        return {};
    }

    Step path_start() {
        if (special()) {
            state_ = State::path;
            if (c() != '/' && c() != '\\') --pointer_;
        } else if (c() == '?') {
            start_query();
        } else if (c() == '#') {
            start_fragment();
        } else if (c() != eof) {
            state_ = State::path;
            // The first slash is consumed, because path() writes one before each segment itself.
            if (c() != '/') --pointer_;
        }
        return {};
    }

    // Gathers one segment in the buffer, already escaped, and adds it to the path when a slash,
    // '?', '#' or the end arrives. Dot segments are resolved at that moment: in "/a/../b" the path
    // goes from "/a" to empty to "/b".
    Step path() {
        if (!(c() == eof || is_slash() || c() == '?' || c() == '#')) {
            append_encoded(buffer_, ch(), EncodeSet::path);
            return {};
        }
        // "/a/.." and "/a/." keep a trailing slash: an empty last segment.
        if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!is_slash()) url_.path_ += '/';
        } else if (is_single_dot_segment(buffer_)) {
            if (!is_slash()) url_.path_ += '/';
        } else {
            // Only the first segment of a file path can be a drive, and it is stored with a colon
            // whichever way it was written.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path_ += '/';
            url_.path_ += buffer_;
        }
        buffer_.clear();
        if (c() == '?') start_query();
        if (c() == '#') start_fragment();
        return {};
    }

    // Slashes and dots have no meaning in an opaque path; the text is appended byte by byte, with
    // control and non-ASCII bytes escaped.
    Step opaque_path() {
        if (c() == '?') {
            start_query();
        } else if (c() == '#') {
            start_fragment();
        } else if (c() != eof) {
            append_encoded(url_.path_, ch(), EncodeSet::c0_control);
        }
        return {};
    }

    Step query() {
        if (c() == '#') {
            start_fragment();
        } else if (c() != eof) {
            // Special schemes also escape the apostrophe, so the same query may be stored
            // differently under another scheme.
            append_encoded(*url_.query_, ch(), special() ? EncodeSet::special_query : EncodeSet::query);
        }
        return {};
    }

    Step fragment() {
        if (c() != eof) append_encoded(*url_.fragment_, ch(), EncodeSet::fragment);
        return {};
    }

    // A view and a borrowed pointer: the cleaned text and the base must both outlive the parser.
    // base_ may be null, so states read it only after a check or after a state that made one.
    std::string_view input_;
    const Url* base_;
    // Signed, because a step back at the first byte makes it -1.
    std::ptrdiff_t pointer_ = 0;
    State state_ = State::scheme_start;
    // Text of the component being read. A state that hands over normally leaves it empty;
    // file_host() keeps a drive letter in it for path().
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    Url url_;
};

// ---- Url -----------------------------------------------------------------------

Result<Url> Url::parse(std::string_view input, const Url* base) {
    // Checked on the raw input, before any copy is made, so cleaning and parsing work on a bounded
    // size.
    if (input.size() > max_input_size) {
        return invalid(fmt::format("input longer than {} bytes", max_input_size));
    }
    // Needs a name of its own because the parser holds only a view of it while it runs.
    const auto cleaned = clean_input(input);
    return UrlParser(cleaned, base).run();
}

// Rebuilds the text from the stored parts without escaping anything again. Optional parts are
// written if present, even when empty, so a bare '?' or '#' survives.
std::string Url::href() const {
    std::string out = protocol();
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ':' + password_;
            out += '@';
        }
        out += host();
    } else if (!opaque_path_ && path_.starts_with("//")) {
        out += "/.";  // else "web+demo:/.//x" would come back with "x" as its host
    }
    out += path_;
    if (query_) out += '?' + *query_;
    if (fragment_) out += '#' + *fragment_;
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        // A blob: URL belongs to the page that made it, named by its path.
        const auto inner = parse(path_);
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (!is_special() || scheme_ == "file") return "null";
    return fmt::format("{}://{}", scheme_, host());
}

std::string Url::protocol() const { return scheme_ + ':'; }

std::string Url::host() const {
    if (!host_) return {};
    return port_ ? fmt::format("{}:{}", *host_, *port_) : *host_;
}

std::string Url::hostname() const { return host_.value_or(std::string()); }

std::string Url::port_string() const { return port_ ? std::to_string(*port_) : std::string(); }

// Unlike href(), this gives an empty string for a query that is present but empty; hash() does the
// same for the fragment.
std::string Url::search() const { return query_ && !query_->empty() ? '?' + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? '#' + *fragment_ : std::string(); }

bool Url::is_special() const { return find_special_scheme(scheme_) != nullptr; }

bool Url::same_origin(const Url& other) const {
    const auto mine = origin();
    // "null" stands for an origin that equals no other, so two file URLs are not of the same
    // origin, even if they are identical.
    return mine != "null" && mine == other.origin();
}

bool Url::has_loopback_host() const {
    if (!host_ || !is_special()) return false;
    const std::string& host = *host_;
    // Special hosts are stored lowercased and canonical, and one that ends in
    // a number was parsed as IPv4 or refused, so re-reading it is exact.
    if (host == "localhost" || host == "[::1]") return true;
    if (!ends_in_number(host)) return false;
    const auto address = parse_ipv4(host);
    return address && (*address >> 24) == 127;
}

}  // namespace base
