/*
 * Sends one mail message over SMTP with libcurl and blocks until the transfer has succeeded or
 * failed. The entry point checks the host name, builds the recipient list, sets the options on a
 * fresh curl handle and runs it. An Exchange on its stack is shared with two callbacks: one hands
 * the message to curl piece by piece, the other notes the server's refusals. After a failure,
 * curl's code, the last reply code and the noted refusal together decide which cause the caller is
 * told.
 */
#include "base/smtp.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/x509.h>

#include <fmt/format.h>

#include "curl_easy.hpp"

namespace base::smtp {
namespace {

using Cause = Failure::Cause;

// What one send sees while curl runs.
struct Exchange {
    // A view, not a copy: the caller's bytes must stay in place while curl runs.
    std::string_view message;
    // Bytes already handed to curl; it does not go past message.size(), so the subtraction in
    // read_message cannot wrap.
    std::size_t sent = 0;
    std::string last_refusal;
};

// Copies the next piece and moves the offset on. With room for 8 bytes and a 10-byte message the
// calls return 8, 2 and then 0, and 0 tells curl that the upload is over.
std::size_t read_message(char* into, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t n = std::min(size * count, exchange.message.size() - exchange.sent);
    std::memcpy(into, exchange.message.data() + exchange.sent, n);
    exchange.sent += n;
    return n;
}

// Only the server's lines are looked at, and only its last refusal (4xx or
// 5xx) is kept: the reply to QUIT that follows must not hide it. What we
// wrote (the login among it) is dropped unread.
int watch_replies(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    if (type != CURLINFO_HEADER_IN) return 0;
    // curl's data is not NUL-terminated, so the length has to come from size.
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // "550 no such user" is kept, while a later "221 bye" leaves it alone. A newer refusal
    // replaces an older one, and the cut at 512 bounds what a server can make us store.
    if (line.starts_with('4') || line.starts_with('5'))
        static_cast<Exchange*>(user)->last_refusal.assign(line.substr(0, 512));
    return 0;
}

// A host goes into the address curl is given, so it may hold nothing else.
bool plain_host(std::string_view host) {
    // Without ':', '/' or '@' a host cannot bring its own port, path or login into the URL:
    // "mail.example:25" is refused. So is an IPv6 literal, because of its colons.
    return !host.empty() && host.size() <= 253 && host.front() != '-' && host.front() != '.' &&
           std::ranges::all_of(host, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.';
           });
}

// The caller's roots, else the system's as OpenSSL finds them: its
// SSL_CERT_FILE when set (which curl alone would not read), else curl's own.
std::optional<std::filesystem::path> roots_of(const Submission& submission) {
    if (submission.trusted_roots) return submission.trusted_roots;
    const char* named = std::getenv(X509_get_default_cert_file_env());
    // A variable that is set but empty counts as unset.
    if (named != nullptr && *named != '\0') return std::filesystem::path(named);
    return std::nullopt;
}

// SMTP writes a mailbox in angle brackets; an empty address becomes "<>".
std::string bracketed(std::string_view address) { return fmt::format("<{}>", address); }

// The server's own refusal comes before curl's code: a login turned down with 535 is reported as
// answered, 535, with the server's line. If the last reply was below 400, say 250 before the
// connection dropped, the curl code decides.
Failure failure_of(CURLcode code, long reply, const Exchange& exchange, const char* error_text) {
    // curl's buffer has the detail of this transfer but may be left empty; then the general text
    // for the code serves.
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (reply >= 400) return {Cause::answered, static_cast<int>(reply), exchange.last_refusal.empty() ? text : exchange.last_refusal};
    switch (code) {
        case CURLE_WEIRD_SERVER_REPLY:
            return {Cause::unreadable, 0, std::move(text)};
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_SHUTDOWN_FAILED:
            // Everything from name lookup to TLS trouble lands here: no usable connection to the
            // server, and no refusal from it.
            return {Cause::unreachable, 0, std::move(text)};
        default:
            return {Cause::internal, 0, std::move(text)};
    }
}

}  // namespace

std::expected<void, Failure> send(const Submission& submission, std::string_view message) {
    // Checked before the host is formatted into the URL below.
    if (!plain_host(submission.host))
        return std::unexpected(Failure{Cause::internal, 0, fmt::format("{} is not a server name", submission.host)});
    curl::init_once();
    const curl::Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(Failure{Cause::internal, 0, "libcurl could not start a transfer"});
    CURL* handle = easy.get();

    curl::List recipients;
    for (const auto& address : submission.to) {
        // curl copies the string, so the temporary may go. It returns null when out of memory and
        // leaves the old list as it was, still owned by recipients.
        curl_slist* grown = curl_slist_append(recipients.get(), bracketed(address).c_str());
        if (grown == nullptr) return std::unexpected(Failure{Cause::internal, 0, "out of memory"});
        (void)recipients.release();
        // The new head already includes the old nodes. Ownership is released first because a plain
        // reset would free the list that grown points into.
        recipients.reset(grown);
    }

    // implicit_tls speaks TLS from the first byte (smtps); otherwise the connection starts as
    // plain smtp and is upgraded with STARTTLS.
    const bool implicit = submission.security == Security::implicit_tls;
    // The path names us in EHLO; without it curl would send this machine's name.
    const std::string url =
        fmt::format("{}://{}:{}/localhost", implicit ? "smtps" : "smtp", submission.host, submission.port);
    const std::string from = bracketed(submission.from);
    const auto limit = static_cast<long>(submission.time_limit.count());
    Exchange exchange{.message = message, .sent = 0, .last_refusal = {}};
    char error_text[CURL_ERROR_SIZE] = {};

    // Failures gather in set, so one check after the last option covers them all.
    bool set = curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps") == CURLE_OK;
    // With plain smtp this makes STARTTLS compulsory: if the server does not offer it, the
    // transfer fails before the login is sent.
    set &= curl_easy_setopt(handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (const auto roots = roots_of(submission)) {
        set &= curl_easy_setopt(handle, CURLOPT_CAINFO, roots->c_str()) == CURLE_OK;
        // Clears curl's default certificate directory, so that only the chosen file decides which
        // roots count.
        set &= curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    set &= curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // "*" matches each host, so proxy settings in the environment are ignored.
    set &= curl_easy_setopt(handle, CURLOPT_NOPROXY, "*") == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limit) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limit) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_USERNAME, submission.login.user.c_str()) == CURLE_OK;
    if (submission.login.by == Login::By::token) {
        set &= curl_easy_setopt(handle, CURLOPT_XOAUTH2_BEARER, submission.login.secret.c_str()) == CURLE_OK;
        // Pins the login method, so that the token is offered as XOAUTH2 and not by another
        // mechanism.
        set &= curl_easy_setopt(handle, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2") == CURLE_OK;
    } else {
        set &= curl_easy_setopt(handle, CURLOPT_PASSWORD, submission.login.secret.c_str()) == CURLE_OK;
    }
    set &= curl_easy_setopt(handle, CURLOPT_MAIL_FROM, from.c_str()) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get()) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size())) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_message) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_READDATA, &exchange) == CURLE_OK;
    // Verbose only so the server's replies reach watch_replies; nothing is printed.
    set &= curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, watch_replies) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &exchange) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L) == CURLE_OK;
    set &= curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK;
    if (!set) return std::unexpected(Failure{Cause::internal, 0, "libcurl refused an option this build relies on"});

    const CURLcode done = curl_easy_perform(handle);
    if (done == CURLE_OK) return {};
    long reply = 0;
    // Stays 0 when no reply arrived, which sends failure_of on to the curl code.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply);
    return std::unexpected(failure_of(done, reply, exchange, error_text));
}

}  // namespace base::smtp
