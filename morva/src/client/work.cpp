/*
 * Runs a browser sign-in from a desktop program: it listens on a loopback port, opens the
 * provider's page and takes the authorization code from the redirect that comes back. sign_in_for
 * then trades the code for tokens, while feishu_sign_in returns the code together with what a
 * later exchange needs. Both bind the listener first, because its port is part of the redirect
 * address, and both block the calling thread inside browse, which runs a private event loop. A
 * shared Wait joins the accept loop, the connections and the overall deadline; the first outcome
 * settles it.
 */
#include "morva/client/work.hpp"

#include <array>
#include <future>
#include <memory>

#include <openssl/sha.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/listener_guard.hpp"
#include "base/loopback_listener.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace morva::client::work {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
constexpr auto awaited = net::as_tuple(net::use_awaitable);

// Bounds what one connection can make first_line store while no line feed arrives.
constexpr std::size_t request_cap = 8192;
constexpr std::uint64_t token_answer_cap = 1 << 20;
// Already in query form with its leading "&", so it is appended as it stands and must not go
// through form.
constexpr std::string_view offline_consent = "&access_type=offline&prompt=consent";

// This alphabet without padding needs no escaping in a URL, so states, nonces and challenges pass
// through encoded unchanged.
std::string base64url(std::span<const std::uint8_t> bytes) {
    return base::to_base64(bytes, base::Base64Alphabet::url_safe, base::Base64Padding::unpadded);
}

// "+" as a space, %XX as its byte, any other "%" kept; then made valid UTF-8.
std::string decoded(std::string_view value) {
    std::string bytes;
    for (std::size_t at = 0; at < value.size(); ++at) {
        if (value[at] == '+') {
            // A raw "+" is a space, while an encoded one comes back as itself: "a+b%2B" gives "a
            // b+".
            bytes.push_back(' ');
        } else if (value[at] == '%' && at + 2 < value.size() && base::hex_value(value[at + 1]) >= 0 &&
                   base::hex_value(value[at + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. Bytes are collected first and checked as
            // UTF-8 at the end, because one character may be spread over several escapes. The
            // bound on at + 2 keeps a cut-off "%4" as plain text.
            bytes.push_back(static_cast<char>(base::hex_value(value[at + 1]) * 16 + base::hex_value(value[at + 2])));
            at += 2;
        } else {
            bytes.push_back(value[at]);
        }
    }
    return base::to_valid_utf8(bytes);
}

// The decoded value of the first `key=` piece of the query; keys are not decoded.
std::optional<std::string> parameter(std::string_view query, std::string_view key) {
    while (true) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        // The first match wins, so "a=1&a=2" gives "1". A piece without "=" is passed over, and
        // "a=" gives an empty string, which callers can tell from a missing key.
        if (eq != std::string_view::npos && piece.substr(0, eq) == key) return decoded(piece.substr(eq + 1));
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

// One wait for the browser: the first connection to settle it wins, and
// closing the listener tells the accept loop.
struct Wait {
    Wait(tcp::acceptor listener_, std::string state_) : listener(std::move(listener_)), state(std::move(state_)) {}

    // The result is stored before the listener closes, since closing is what lets come_back go on
    // and read it. Later outcomes, such as the deadline firing after a code has arrived, are
    // dropped.
    void finish(Returned outcome) {
        if (result) return;
        result = std::move(outcome);
        boost::system::error_code ignored;
        listener.close(ignored);
    }
    // Makes reads still waiting on these sockets fail, so their coroutines end and the event loop
    // can run out of work. Entries that no longer lock belong to finished connections.
    void close_all() {
        for (const auto& weak : open)
            if (const auto socket = weak.lock()) {
                boost::system::error_code ignored;
                socket->close(ignored);
            }
    }

    tcp::acceptor listener;
    // Counts connections that have not yet sent their first line; each gives up its slot in serve
    // once that line is in.
    base::PendingConnections unproven{base::pending_connection_cap()};
    std::string state;
    std::optional<Returned> result;
    // Weak, so that the list does not keep a finished connection's socket alive.
    std::vector<std::weak_ptr<tcp::socket>> open;
};

// Up to the first line feed or the cap; whatever came before a failure.
net::awaitable<std::string> first_line(tcp::socket& socket) {
    std::string request;
    std::array<char, request_cap> buffer{};
    while (request.size() < request_cap && request.find('\n') == std::string::npos) {
        // Asking only for the remaining room holds the total to the cap: after 8000 bytes at most
        // 192 more are read. Bytes that arrive together with an error are still kept.
        const auto [error, read] =
            co_await socket.async_read_some(net::buffer(buffer.data(), request_cap - request.size()), awaited);
        request.append(buffer.data(), read);
        if (error) break;
    }
    co_return request;
}

// `slot` is held until the first line is in.
net::awaitable<void> serve(std::shared_ptr<Wait> wait, std::shared_ptr<tcp::socket> socket,
                           std::chrono::milliseconds limit, base::PendingConnections::Slot slot) {
    // One limit for the whole first line, not for each read, so sending a byte now and then does
    // not extend it.
    net::steady_timer deadline(socket->get_executor(), limit);
    // Closing the socket looks to first_line like any other read failure. This flag tells serve
    // that time ran out, and sharing it keeps it valid for a handler that runs late.
    auto late = std::make_shared<bool>(false);
    deadline.async_wait([socket, late](boost::system::error_code error) {
        if (error) return;
        *late = true;
        boost::system::error_code ignored;
        socket->close(ignored);
    });
    const std::string request = base::to_valid_utf8(co_await first_line(*socket));
    deadline.cancel();
    { const auto proven = std::move(slot); }
    // Half a line from a stalled connection is nobody's return.
    if (wait->result || request.empty() || *late) co_return;
    // A prefix is enough because the query follows the path, as in "GET /back?code=abc". Other
    // requests, such as one for an icon, get the 404 and leave the wait open.
    const bool back = request.size() > 8 && request.starts_with("GET /back");
    // A browser that left early is no reason to stop: write failures are ignored.
    (void)co_await net::async_write(*socket, net::buffer(back ? back_page : not_found_answer), awaited);
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
    // Comes last because settling the wait makes come_back close the open sockets, and the browser
    // should have its page by then. It passes on an error as well as a code.
    if (back) wait->finish(code_from_redirect(request, wait->state));
}

// Until the wait is settled, which closes the listener.
net::awaitable<void> accept_all(std::shared_ptr<Wait> wait, std::chrono::milliseconds limit) {
    // Named, not built inside the co_await: GCC 12 destroys such temporaries twice.
    base::ServeConnection serve_one = [wait, limit](tcp::socket socket, base::PendingConnections::Slot slot) {
        // serve gets the owning pointer and the Wait only a weak one, so the socket lives as long
        // as its coroutine or timer handler needs it.
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        wait->open.push_back(shared);
        return serve(wait, shared, limit, std::move(slot));
    };
    std::string log_target = "morva::client::work";
    co_await base::accept_guarded(wait->listener, wait->unproven, std::move(log_target), std::move(serve_one));
}

// Listens on 127.0.0.1 with a port the system picks.
std::expected<tcp::acceptor, std::string> loopback_listener(net::io_context& io) {
    tcp::acceptor listener(io);
    boost::system::error_code error;
    const tcp::endpoint where(net::ip::address_v4::loopback(), 0);
    // Each call returns its error code, so the chain stops at the first failure and error still
    // holds the reason for the message below.
    if (!listener.open(where.protocol(), error) && !listener.bind(where, error) &&
        !listener.listen(net::socket_base::max_listen_connections, error))
        return listener;
    return std::unexpected("the loopback listener: " + error.message());
}

std::string redirect_of(const tcp::acceptor& listener) {
    return "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/back";
}

// Opens `address` and waits for the return on this thread's own loop.
Returned browse(net::io_context& io, tcp::acceptor listener, const std::string& address, const Opener& open,
                Waits waits, std::string state) {
    // The listener is already accepting at the system level, so a browser that returns before the
    // loop starts waits in the backlog and is not refused.
    open(address);
    auto outcome = net::co_spawn(io, come_back(std::move(listener), waits, std::move(state)), net::use_future);
    // Returns only when no timer or connection is left on io, which is why come_back cancels its
    // deadline and closes the sockets. The future is ready by then, so get does not block.
    io.run();
    return outcome.get();
}

}  // namespace

// The content-length counts the body's bytes, not its characters: each escaped UTF-8 character
// takes three. Any change to the text needs a new count, or the browser cuts the page short or
// waits for more.
const std::string_view back_page =
    "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 167\r\nconnection: close\r\n\r\n"
    "<!doctype html><meta charset=utf-8><title>Velk</title><body style=\"font:16px -apple-system,sans-serif;"
    "margin:4em\">You can go back to Velk now. \xe5\x8f\xaf\xe4\xbb\xa5\xe5\x9b\x9e\xe5\x88\xb0 Velk "
    "\xe4\xba\x86\xe3\x80\x82";
const std::string_view not_found_answer = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Any provider other than google gets the Microsoft addresses, so a new enum value needs its own
// branch.
Endpoints endpoints(Provider provider) {
    if (provider == Provider::google)
        return {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token"};
    return {"https://login.microsoftonline.com/organizations/oauth2/v2.0/authorize",
            "https://login.microsoftonline.com/organizations/oauth2/v2.0/token"};
}

// The browser address carries only the challenge. The verifier stays with the caller until the
// exchange, where it proves that the code is redeemed by whoever started the sign-in.
Pkce pkce() {
    Pkce made{.verifier = random(), .challenge = {}};
    made.challenge = challenge_of(made.verifier);
    return made;
}

std::string challenge_of(std::string_view verifier) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    // The hash runs over the verifier's text, not over the 32 bytes it was made from, because the
    // text is what the token endpoint receives and hashes again.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url(digest);
}

// 32 bytes are 256 bits, which take 43 base64 characters without padding; that is also the
// shortest verifier PKCE allows.
std::string random() {
    // base::random_bytes ends the process when the kernel cannot answer.
    std::array<std::uint8_t, 32> bytes{};
    base::random_bytes(bytes);
    return base64url(bytes);
}

std::string encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, because a byte such as 0xE5 may be negative as a char and would then index
        // before the table. Here it gives 14 and 5, so "%E5".
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        }
    }
    return out;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        // Only values are escaped, so keys have to be plain names already. An empty value still
        // appears as "key=".
        out += key + "=" + encoded(value);
    }
    return out;
}

// The redirect address must be the same text that the sign-in address carried, because the
// provider compares the two. A missing secret leaves its field out, while an empty one is sent as
// an empty field.
std::string exchange_form(std::string_view client_id, std::optional<std::string_view> client_secret,
                          std::string_view redirect_uri, std::string_view code, std::string_view verifier) {
    std::vector<std::pair<std::string, std::string>> pairs = {{"client_id", std::string(client_id)},
                                                              {"code", std::string(code)},
                                                              {"redirect_uri", std::string(redirect_uri)},
                                                              {"grant_type", "authorization_code"},
                                                              {"code_verifier", std::string(verifier)}};
    if (client_secret) pairs.emplace_back("client_secret", std::string(*client_secret));
    return form(pairs);
}

std::string sign_in_address_for(Provider provider, std::string_view authorization, std::string_view client_id,
                                std::string_view redirect_uri, std::string_view state, std::string_view nonce,
                                std::string_view challenge, std::string_view email,
                                const std::vector<std::string>& scopes) {
    const std::string hint(base::trim_ascii(email));
    const auto at = hint.rfind('@');
    const std::string domain = at == std::string::npos ? std::string() : base::ascii_lower(hint.substr(at + 1));
    std::string scope = "openid email profile";
    for (const auto& more : scopes) scope += " " + more;
    std::string address = std::string(authorization) + "?" +
                          form({{"client_id", std::string(client_id)},
                                {"redirect_uri", std::string(redirect_uri)},
                                {"response_type", "code"},
                                {"scope", scope},
                                {"state", std::string(state)},
                                {"nonce", std::string(nonce)},
                                {"code_challenge", std::string(challenge)},
                                {"code_challenge_method", "S256"},
                                {"login_hint", hint},
                                {provider == Provider::google ? "hd" : "domain_hint", domain}});
    // Google hands out a refresh token only for offline access, so this is asked for when the
    // caller wants more than the basic identity scopes.
    if (provider == Provider::google && !scopes.empty()) address += offline_consent;
    return address;
}

std::string feishu_address(std::string_view authorization, std::string_view client_id, std::string_view redirect_uri,
                           std::string_view state, std::string_view challenge) {
    return std::string(authorization) + "?" +
           form({{"client_id", std::string(client_id)},
                 {"redirect_uri", std::string(redirect_uri)},
                 {"response_type", "code"},
                 {"state", std::string(state)},
                 {"code_challenge", std::string(challenge)},
                 {"code_challenge_method", "S256"},
                 {"scope", std::string(feishu_scope)}});
}

// Reads only the request line. From "GET /back?code=abc&state=xyz HTTP/1.1" it takes the second
// word, then its query, and returns "abc" if the state given is "xyz". Every refusal comes back as
// a text, not an exception.
Returned code_from_redirect(std::string_view request, std::string_view state) {
    auto line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto is_space = base::is_ascii_space;
    // Skips any leading space, the method and the space after it, so at stands on the target. A
    // line with just one word leaves at equal to end and is refused.
    std::size_t at = 0;
    while (at < line.size() && is_space(line[at])) ++at;
    while (at < line.size() && !is_space(line[at])) ++at;
    while (at < line.size() && is_space(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !is_space(line[end])) ++end;
    if (at == end) return std::unexpected(std::string(not_a_request_text));
    const auto target = line.substr(at, end - at);
    const auto question = target.find('?');
    const auto query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    // Only a redirect carrying this device's state is believed, its error too.
    const auto came = parameter(query, "state");
    // The comparison takes the same time wherever the two texts differ, so its duration does not
    // show how much of a guess was right.
    if (!came || !base::constant_time_equal(*came, state)) return std::unexpected(std::string(not_this_sign_in_text));
    if (const auto error = parameter(query, "error")) return std::unexpected("the provider said " + *error);
    auto code = parameter(query, "code");
    // An empty code is treated like a missing one, so the exchange is not started with nothing to
    // redeem.
    if (!code || code->empty()) return std::unexpected(std::string(no_code_text));
    return std::move(*code);
}

// Waits for one settled outcome, either a redirect or the time limit. Both paths go through
// finish, which closes the listener, and that ends accept_all.
net::awaitable<Returned> come_back(tcp::acceptor listener, Waits waits, std::string state) {
    auto wait = std::make_shared<Wait>(std::move(listener), std::move(state));
    net::steady_timer deadline(wait->listener.get_executor(), waits.total);
    deadline.async_wait([wait](boost::system::error_code error) {
        if (!error) wait->finish(std::unexpected(std::string(not_in_time_text)));
    });
    co_await accept_all(wait, waits.first_line);
    // Without this the timer would keep the event loop alive for the rest of the limit, and browse
    // would return only then.
    deadline.cancel();
    wait->close_all();
    // Copied and not moved, because connections that are still winding down share the Wait and
    // check its result.
    co_return *wait->result;
}

// Takes what is usable and never fails: a token that is missing, empty or not a string is left
// unset, and so is every token when the answer is not an object.
Tokens tokens_of(const nlohmann::json& answer) {
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
        if (!answer.is_object()) return std::nullopt;
        const auto found = answer.find(key);
        if (found == answer.end() || !found->is_string() || found->get<std::string>().empty()) return std::nullopt;
        return found->get<std::string>();
    };
    Tokens tokens{.access_token = text_of("access_token"), .expires_in = 0, .refresh_token = text_of("refresh_token")};
    // The lifetime is read only beside an access token and stays 0 without one. A set token also
    // shows that answer is an object, which the lookup below relies on.
    if (tokens.access_token) {
        const auto lifetime = answer.find("expires_in");
        // The JSON library stores signed and unsigned integers as different kinds, so both are
        // accepted. A missing, negative, fractional or quoted lifetime falls back to 3600.
        tokens.expires_in =
            lifetime != answer.end() && lifetime->is_number_unsigned()
                ? lifetime->get<std::uint64_t>()
                : (lifetime != answer.end() && lifetime->is_number_integer() && lifetime->get<std::int64_t>() >= 0
                       ? static_cast<std::uint64_t>(lifetime->get<std::int64_t>())
                       : 3600);
    }
    return tokens;
}

// Posts the form and returns the ID token with the other tokens. The ID token is required, so an
// answer that has only an access token is an error.
std::expected<std::pair<std::string, Tokens>, std::string> exchange(std::string_view token_endpoint, std::string body,
                                                                    const Reach& reach) {
    std::string answer;
    const auto response =
        base::http::fetch(base::http::Request{.method = base::http::Method::post,
                                              .url = std::string(token_endpoint),
                                              .headers = {{"content-type", "application/x-www-form-urlencoded"}},
                                              .body = std::move(body),
                                              .max_body_bytes = token_answer_cap,
                                              .time_limit = token_limit,
                                              .connect_to = reach.connect_to,
                                              .trusted_roots = reach.trusted_roots},
                          [&](std::string_view bytes) -> base::Result<void> {
                              // The body arrives in pieces and is joined here; token_answer_cap
                              // limits its size to 1 MiB.
                              answer += bytes;
                              return {};
                          });
    if (!response) return std::unexpected(response.error().message);
    // Only the status goes into the message, so a 400 reads "the provider refused the code (400)"
    // and the provider's body is not repeated.
    if (response->status < 200 || response->status > 299)
        return std::unexpected("the provider refused the code (" + std::to_string(response->status) + ")");
    const auto parsed = base::parse_json(base::to_valid_utf8(answer));
    if (!parsed) return std::unexpected(std::string("the provider's answer was not JSON"));
    // find is called only on an object; any other JSON gets the end iterator, which the next check
    // rejects before it is dereferenced.
    const auto id_token = parsed->is_object() ? parsed->find("id_token") : parsed->end();
    if (!parsed->is_object() || id_token == parsed->end() || !id_token->is_string())
        return std::unexpected(std::string("no ID token"));
    return std::pair{id_token->get<std::string>(), tokens_of(*parsed)};
}

// Blocks until the browser returns or the limit passes, then makes the token request on the same
// thread. The nonce goes out in the address and comes back beside the ID token, so that the
// receiver can compare it with the one inside.
std::expected<Proved, std::string> sign_in_for(const OidcSignIn& ask, const Opener& open, const Reach& reach,
                                               Waits waits) {
    net::io_context io;
    auto listener = loopback_listener(io);
    if (!listener) return std::unexpected(std::move(listener.error()));
    const std::string redirect = redirect_of(*listener);
    const Pkce pair = pkce();
    std::string state = random();
    std::string nonce = random();
    // Built before browse takes state by move, so that the address and the later comparison hold
    // the same value.
    const std::string address = sign_in_address_for(ask.provider, ask.endpoints.authorization, ask.client_id, redirect,
                                                    state, nonce, pair.challenge, ask.email, ask.scopes);
    auto code = browse(io, std::move(*listener), address, open, waits, std::move(state));
    if (!code) return std::unexpected(std::move(code.error()));
    auto answered = exchange(ask.endpoints.token,
                             exchange_form(ask.client_id, ask.client_secret, redirect, *code, pair.verifier), reach);
    if (!answered) return std::unexpected(std::move(answered.error()));
    return Proved{std::move(answered->first), std::move(nonce), std::move(answered->second)};
}

// Stops at the code and makes no token request. The verifier and the redirect address are returned
// with it because whoever redeems the code must present all three.
std::expected<FeishuProved, std::string> feishu_sign_in(std::string_view authorization, std::string_view client_id,
                                                        const Opener& open, Waits waits) {
    net::io_context io;
    auto listener = loopback_listener(io);
    if (!listener) return std::unexpected(std::move(listener.error()));
    std::string redirect = redirect_of(*listener);
    Pkce pair = pkce();
    std::string state = random();
    const std::string address = feishu_address(authorization, client_id, redirect, state, pair.challenge);
    auto code = browse(io, std::move(*listener), address, open, waits, std::move(state));
    if (!code) return std::unexpected(std::move(code.error()));
    return FeishuProved{std::move(*code), std::move(pair.verifier), std::move(redirect)};
}

}  // namespace morva::client::work
