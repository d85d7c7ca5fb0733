#pragma once
// One HTTP exchange of a site extractor through base's client, held to the
// reach's limits: connecting, and the whole exchange. Only the headers the
// extractor lists go out (no User-Agent of the client's own); the body is
// collected whole and any status comes back. A failure, an overrun included,
// is an Http error whose text names hosts only.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "ovro/stream/error.hpp"
#include "ovro/stream/extractor.hpp"

namespace ovro::stream::extractors::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    base::http::Response response;
    std::string body;
};

struct Call {
    base::http::Method method = base::http::Method::get;
    std::string url;
    Headers headers{};
    std::string body{};
    bool follow_redirects = false;
};

Result<Reply> exchange(const Reach& reach, const Call& call);

// The body as JSON; one that is not is an Http failure, as a reply that
// could not be decoded.
Result<nlohmann::json> json_of(const Reply& reply);

// The body as UTF-8 text, decoded by the charset its Content-Type names
// (UTF-8 when none; invalid bytes replaced).
std::string text_of(const Reply& reply);

}  // namespace ovro::stream::extractors::web
