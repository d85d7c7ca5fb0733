#include "base/http.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "curl_easy.hpp"

namespace base::http {

namespace {

using curl::Easy;
using HeaderList = curl::List;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

void init_curl_once() { curl::init_once(); }

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string_view method_name(Method method) {
    switch (method) {
        case Method::get: return "GET";
        case Method::head: return "HEAD";
        case Method::post: return "POST";
        case Method::put: return "PUT";
    }
    return "GET";
}

// What one hop of a call sees while curl runs.
struct Hop {
    const BodySink* sink = nullptr;
    const std::function<Result<void>(const Response&)>* on_head = nullptr;
    bool following = false;  // redirects with a Location are not the final answer
    bool drop_body = false;  // a redirect about to be followed
    std::uint64_t max_body_bytes = 0;
    std::uint64_t received = 0;
    bool over_cap = false;
    std::optional<Error> sink_error{};
    std::chrono::steady_clock::duration stall_limit{};
    curl_off_t last_count = -1;
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    bool stalled = false;
    bool stopped_by_caller = false;
    Response response{};
    CURL* easy = nullptr;
};

// The blank line after a head. Interim (1xx) heads and redirects about to be
// followed are not the caller's answer.
bool head_ended(Hop& hop) {
    if (hop.on_head == nullptr || !*hop.on_head) return true;
    long status = 0;
    curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return true;
    if (hop.following && is_redirect(status) && hop.response.header("location")) return true;
    hop.response.status = status;
    if (auto taken = (*hop.on_head)(hop.response); !taken) {
        hop.sink_error = std::move(taken.error());
        return false;  // curl ends the transfer with a write error
    }
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const std::string_view line(data, size * count);
    // Each status line starts a new answer (a 100 Continue comes before the real one).
    if (line.starts_with("HTTP/")) {
        hop.response.headers.clear();
        return line.size();
    }
    if (line == "\r\n" || line == "\n") return head_ended(hop) ? line.size() : 0;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    hop.response.headers.emplace_back(ascii_lower(trim_ascii(line.substr(0, colon))),
                                      std::string(trim_ascii(line.substr(colon + 1))));
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const std::size_t bytes = size * count;
    if (hop.drop_body) return bytes;
    hop.received += bytes;
    if (hop.received > hop.max_body_bytes) {
        hop.over_cap = true;
        return 0;  // curl ends the transfer with a write error
    }
    if (auto taken = (*hop.sink)(std::string_view(data, bytes)); !taken) {
        hop.sink_error = std::move(taken.error());
        return 0;
    }
    return bytes;
}

// Header bytes count too: a server that thinks long before answering stalls
// just as one that stops midway. curl calls this about once a second while idle.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
    auto& hop = *static_cast<Hop*>(user);
    long header_bytes = 0;
    curl_easy_getinfo(hop.easy, CURLINFO_HEADER_SIZE, &header_bytes);
    const auto now = std::chrono::steady_clock::now();
    if (downloaded + header_bytes != hop.last_count) {
        hop.last_count = downloaded + header_bytes;
        hop.last_byte = now;
        return 0;
    }
    hop.stalled = now - hop.last_byte >= hop.stall_limit;
    return hop.stalled ? 1 : 0;
}

// The body of a redirect we will follow is not the caller's; curl tells us
// the status before the first body byte arrives.
std::size_t on_body_checking_status(char* data, std::size_t size, std::size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    if (hop.received == 0 && !hop.drop_body) {
        long status = 0;
        curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
        hop.drop_body = is_redirect(status) && hop.response.header("location").has_value();
    }
    return on_body(data, size, count, user);
}

std::string address_text(const Url& url) { return url.scheme() + "://" + url.host(); }

Result<Url> allowed(std::string_view text, const Url* base, bool redirect) {
    auto url = Url::parse(text, base);
    if (!url) return fail(ErrorKind::invalid_input, redirect ? "a redirect to an unreadable address is refused"
                                                             : "an unreadable address is refused");
    const bool ok = url->scheme() == "https" || (url->scheme() == "http" && url->has_loopback_host());
    if (ok && url->username().empty() && url->password().empty()) return url;
    // Credentials in an address would go out in the clear or into logs; the
    // caller sends them as a header instead.
    if (ok) return fail(ErrorKind::invalid_input, fmt::format("{} with a login in the address is refused", address_text(*url)));
    if (redirect) return fail(ErrorKind::invalid_input, fmt::format("a redirect to {} is refused", address_text(*url)));
    return fail(ErrorKind::invalid_input,
                fmt::format("{} is refused: only https, or plain http to this machine", address_text(*url)));
}

// Each text as one entry of a curl list; none when a copy fails.
std::optional<HeaderList> list_of(const std::vector<std::string>& texts) {
    HeaderList list;
    for (const auto& text : texts) {
        curl_slist* grown = curl_slist_append(list.get(), text.c_str());
        if (grown == nullptr) return std::nullopt;
        (void)list.release();
        list.reset(grown);
    }
    return list;
}

bool sends_body(Method method) { return method == Method::post || method == Method::put; }

// What a hop sends: the request's method, or a get after a redirect that
// turned a post or a put into one.
void set_method(CURL* easy, const Request& request, Method method, bool& set) {
    set &= curl_easy_setopt(easy, CURLOPT_NOBODY, method == Method::head ? 1L : 0L) == CURLE_OK;
    if (!sends_body(method)) return;
    set &= curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK;
    // A put from memory: curl's own upload mode would read the body through a callback.
    if (method == Method::put) set &= curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT") == CURLE_OK;
    // Not copied: the request outlives the call.
    set &= curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
    set &= curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) ==
           CURLE_OK;
}

Result<void> set_up(CURL* easy, const Request& request, Method method, const Url& url, curl_slist* headers,
                    curl_slist* connect_to, Hop& hop) {
    const std::string href = url.href();  // what was checked is what curl is given
    const long stall = static_cast<long>(request.stall_limit.count());
    bool set = curl_easy_setopt(easy, CURLOPT_URL, href.c_str()) == CURLE_OK;
    set &= curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    set &= curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    set &= curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // Fewer, larger chunks for the sink: model files run to gigabytes.
    set &= curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024) == CURLE_OK;
    if (request.own_user_agent) set &= curl_easy_setopt(easy, CURLOPT_USERAGENT, "velk") == CURLE_OK;
    set &= curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    if (connect_to != nullptr) set &= curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to) == CURLE_OK;
    if (request.trusted_roots_pem) {
        curl_blob roots{.data = const_cast<char*>(request.trusted_roots_pem->data()),
                        .len = request.trusted_roots_pem->size(),
                        .flags = CURL_BLOB_COPY};
        set &= curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK;
        // With a file or folder of system roots still set, OpenSSL would look
        // there too and trust more than the caller named.
        set &= curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr) == CURLE_OK;
        set &= curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    } else if (request.trusted_roots) {
        // With a folder of system roots still set, OpenSSL would look there
        // too and trust more than the caller named.
        set &= curl_easy_setopt(easy, CURLOPT_CAINFO, request.trusted_roots->c_str()) == CURLE_OK;
        set &= curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    set_method(easy, request, method, set);
    // curl's own low-speed check averages over seconds, so a stall is timed
    // here from the last byte received.
    if (request.connect_limit) {
        set &= curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit->count())) ==
               CURLE_OK;
    } else {
        set &= curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, stall) == CURLE_OK;
    }
    set &= curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    set &= curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK;
    set &= curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop) == CURLE_OK;
    // A size the answer announces is refused before its body is read.
    if (request.max_body_bytes <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
        set &= curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes)) ==
               CURLE_OK;
    }
    // Loopback never goes through a proxy the environment names: the proxy
    // would see a plain request meant for this machine only.
    if (url.scheme() == "http") set &= curl_easy_setopt(easy, CURLOPT_NOPROXY, "*") == CURLE_OK;
    set &= curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
    set &= curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop) == CURLE_OK;
    // Without following, a redirect's body is the caller's like any other.
    set &= curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                            request.follow_redirects ? on_body_checking_status : on_body) == CURLE_OK;
    set &= curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop) == CURLE_OK;
    if (!set) return fail(ErrorKind::internal, "libcurl refused an option this build relies on");
    return {};
}

Error transfer_error(CURLcode code, const Hop& hop, const Request& request, const Url& url) {
    const std::string host = address_text(url);
    if (hop.sink_error) return *hop.sink_error;
    if (code == CURLE_ABORTED_BY_CALLBACK && hop.stopped_by_caller) {
        return Error{ErrorKind::cancelled, fmt::format("{}: stopped", host)};
    }
    if (hop.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
        return Error{ErrorKind::invalid_input,
                     fmt::format("the answer is over the {} cap", size_text(request.max_body_bytes))};
    }
    if (hop.stalled) return Error{ErrorKind::timeout, fmt::format("{} stalled for {} s", host, request.stall_limit.count())};
    if (code == CURLE_OPERATION_TIMEDOUT) {
        // Stalls are caught above; what is left is the time limit, or the
        // connect timeout (the stall limit), whichever came first. No clock
        // is read: curl's and ours differ by a few milliseconds.
        curl_off_t connected = 0;
        curl_easy_getinfo(hop.easy, CURLINFO_CONNECT_TIME_T, &connected);
        if (connected == 0 && request.connect_limit &&
            (!request.time_limit || *request.connect_limit <= *request.time_limit)) {
            return Error{ErrorKind::timeout,
                         fmt::format("{} did not connect within {} ms", host, request.connect_limit->count())};
        }
        if (request.time_limit && (connected > 0 || *request.time_limit <= request.stall_limit)) {
            return Error{ErrorKind::timeout,
                         fmt::format("{} took longer than {} ms", host, request.time_limit->count())};
        }
        return Error{ErrorKind::timeout, fmt::format("{} stalled for {} s", host, request.stall_limit.count())};
    }
    if (code == CURLE_PARTIAL_FILE) {
        return Error{ErrorKind::network, fmt::format("{} ended the answer before its announced length", host)};
    }
    // curl's own short text names no address.
    return Error{ErrorKind::network, fmt::format("{}: {}", host, curl_easy_strerror(code)), static_cast<int>(code)};
}

// Runs one transfer as curl_easy_perform would, but in a wait that a stop
// wakes at once: curl's own idle wait only looks up about once a second.
CURLcode perform(CURL* easy, const std::stop_token& stop, Hop& hop) {
    const Multi multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    {
        const std::stop_callback wake(stop, [&multi] { curl_multi_wakeup(multi.get()); });
        for (int running = 1;;) {
            if (stop.stop_requested()) {
                hop.stopped_by_caller = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int left = 0;
                while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
                }
                break;
            }
            if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
        }
    }
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

// A post needs no type of curl's making, and no 100-continue round trip
// before a larger body.
std::vector<std::string> header_lines_of(const Request& request, bool on_origin) {
    std::vector<std::string> lines;
    bool typed = false;
    bool expecting = false;
    const auto add = [&](const auto& headers) {
        for (const auto& [name, value] : headers) {
            typed |= ascii_lower(name) == "content-type";
            expecting |= ascii_lower(name) == "expect";
            lines.push_back(fmt::format("{}: {}", name, value));
        }
    };
    add(request.headers);
    if (on_origin) add(request.origin_headers);
    if (sends_body(request.method)) {
        if (!typed) lines.emplace_back("Content-Type:");
        if (!expecting) lines.emplace_back("Expect:");
    }
    return lines;
}

// A post redirected by 301, 302 or 303 goes on as a get, as in browsers; a put only after a 303.
Method method_after(Method method, long status) {
    if (method == Method::post && (status == 301 || status == 302 || status == 303)) return Method::get;
    if (method == Method::put && status == 303) return Method::get;
    return method;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    const std::string wanted = ascii_lower(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) return value;
    }
    return std::nullopt;
}

Result<void> check_address(std::string_view url) {
    auto checked = allowed(url, nullptr, false);
    if (!checked) return failed(checked);
    return {};
}

std::string host_of(std::string_view url) {
    const auto parsed = Url::parse(url);
    if (!parsed || parsed->hostname().empty()) return "an unreadable address";
    return address_text(*parsed);
}

std::string status_text(long status) {
    static constexpr std::pair<long, const char*> reasons[] = {
        {200, "OK"},           {201, "Created"},           {202, "Accepted"},          {204, "No Content"},
        {301, "Moved Permanently"}, {302, "Found"},        {303, "See Other"},         {304, "Not Modified"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {403, "Forbidden"},    {404, "Not Found"},         {405, "Method Not Allowed"}, {408, "Request Timeout"},
        {409, "Conflict"},     {410, "Gone"},              {413, "Content Too Large"}, {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    for (const auto& [code, reason] : reasons)
        if (code == status) return fmt::format("{} {}", code, reason);
    return std::to_string(status);
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::pair<std::uint64_t, const char*> units[] = {
        {std::uint64_t{1} << 40, "TiB"}, {std::uint64_t{1} << 30, "GiB"}, {1 << 20, "MiB"}, {1 << 10, "KiB"}};
    for (const auto& [unit, name] : units) {
        if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {}", bytes / unit, name);
    }
    return fmt::format("{} bytes", bytes);
}

Result<Response> fetch(const Request& request, const BodySink& sink) {
    auto url = allowed(request.url, nullptr, false);
    if (!url) return failed(url);
    init_curl_once();
    auto headers = list_of(header_lines_of(request, true));
    auto elsewhere_headers = list_of(header_lines_of(request, false));
    auto connect_to = list_of(request.connect_to);
    if (!headers || !elsewhere_headers || !connect_to)
        return fail(ErrorKind::internal, "out of memory for the request's options");
    const Url first = *url;
    const auto started = std::chrono::steady_clock::now();
    Method method = request.method;
    for (int hops = 0;; ++hops) {
        if (request.stop.stop_requested()) {
            return fail(ErrorKind::cancelled, fmt::format("{}: stopped", address_text(*url)));
        }
        if (request.may_reach) {
            if (auto reachable = request.may_reach(*url); !reachable) return failed(reachable);
        }
        const Easy easy(curl_easy_init());
        if (!easy) return fail(ErrorKind::internal, "libcurl could not start a transfer");
        Hop hop{.sink = &sink,
                .on_head = &request.on_head,
                .following = request.follow_redirects,
                .max_body_bytes = request.max_body_bytes,
                .stall_limit = request.stall_limit,
                .easy = easy.get()};
        curl_slist* hop_headers = url->same_origin(first) ? headers->get() : elsewhere_headers->get();
        if (auto ready = set_up(easy.get(), request, method, *url, hop_headers, connect_to->get(), hop); !ready) {
            return failed(ready);
        }
        // The time limit covers the whole call: each hop gets what is left of it.
        if (request.time_limit) {
            const auto left = *request.time_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now() - started);
            if (left.count() <= 0) {
                return fail(ErrorKind::timeout,
                            fmt::format("{} took longer than {} ms", address_text(*url), request.time_limit->count()));
            }
            curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        log::debug(log_target, "{} {}", method_name(method), address_text(*url));
        const CURLcode code = perform(easy.get(), request.stop, hop);
        if (code != CURLE_OK) return std::unexpected(transfer_error(code, hop, request, *url));
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &hop.response.status);
        hop.response.final_url = url->href();
        const auto location = hop.response.header("location");
        if (!request.follow_redirects || !is_redirect(hop.response.status) || !location) return std::move(hop.response);
        if (hops + 1 >= max_redirects) {
            return fail(ErrorKind::network, fmt::format("{}: more than {} redirects", address_text(*url), max_redirects));
        }
        auto next = allowed(*location, &*url, true);
        if (!next) return failed(next);
        url = std::move(next);
        method = method_after(method, hop.response.status);
    }
}

Result<Response> fetch_to_fd(const Request& request, int fd) {
    return fetch(request, [fd](std::string_view bytes) -> Result<void> {
        if (!write_all(fd, bytes)) return std::unexpected(errno_error("write", "the download's file", errno));
        return {};
    });
}

}  // namespace base::http
