/*
 * Two servers call back into one object: answer() routes API and token requests by path, and
 * blob() serves the downloads that Graph's redirects point to. An API request passes the scripted
 * faults, then the front hook, then the token endpoints, then the bearer check, and only then
 * reaches google(), graph() or feishu(). Those three render one flat node list, linked by parent
 * ids, in their own shapes. Both callbacks and the setters take the same mutex, so a test may
 * change tree, tokens or faults between requests while the servers run.
 */
#pragma once
// A stand-in for the three cloud drives and their token endpoints, on
// 127.0.0.1, for tests of the team-drive copies and of work access tokens.
// One server speaks each provider's own shapes under its own path:
//   /drive/v3   Google Drive v3: drives, files with page tokens, export, media
//   /v1.0       Microsoft Graph: /me/drive, site search, libraries,
//               root/delta with next links, /content answering 302 to a
//               second server (the pre-signed download host)
//   /open-apis  Feishu: folder listings, docx raw content, export tasks
//               (running on the first poll, done on the second), downloads
//   /token and /organizations/oauth2/v2.0/token   OAuth refresh grants
// Listings serve two entries a page unless told otherwise, so paging is
// always walked. The
// API answers 401 without "Authorization: Bearer <access token>". Both
// servers record every request with its headers; faults are scripted by
// target prefix, each taken by one request.

#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velk_testing/https_server.hpp"

namespace velk_testing {

// The servers' handlers capture `this`, so the object has to stay where it was built; its mutex
// already rules out copying and moving.
class CloudDrives {
public:
    // The order matters: google() and feishu() use the value as an index into their type tables,
    // so a new kind needs an entry in both.
    enum class Kind { folder, file, document, workbook };
    // Parents are named by id and may come later in the list. A chain of parents has to end at the
    // root, because graph_path climbs it until no node is found.
    struct Node {
        std::string id;
        std::string name;
        std::string parent;  // "" for the drive's root
        Kind kind = Kind::file;
        std::string body{};
        std::string modified = "2026-12-01T10:00:00Z";
        std::size_t filler = 0;  // served after the body as that many bytes, for large files kept small here
    };

    // Plain HTTP without an identity; then the origins are loopback addresses.
    explicit CloudDrives(std::optional<PemIdentity> identity = std::nullopt, std::string api_host = "cloud.test",
                         std::string blob_host = "blobs.test")
        : api_host_(std::move(api_host)), blob_host_(std::move(blob_host)),
          blobs_(make_server(identity, [this](const HttpsRequest& request) { return blob(request); })),
          api_(make_server(identity, [this](const HttpsRequest& request) { return answer(request); })),
          tls_(identity.has_value()) {}

    // Where a client reaches each server: "https://cloud.test" through
    // connect_to with TLS, else "http://127.0.0.1:PORT".
    std::string origin() const { return tls_ ? "https://" + api_host_ : api_->plain_url(""); }
    std::string blob_origin() const { return tls_ ? "https://" + blob_host_ : blobs_->plain_url(""); }
    // One entry for each server, to be given to the client together, since a Graph download starts
    // at the first host and ends at the second.
    std::vector<std::string> connect_to() const { return {api_->connect_to(api_host_), blobs_->connect_to(blob_host_)}; }

    std::string google_base() const { return origin() + "/drive/v3"; }
    std::string graph_base() const { return origin() + "/v1.0"; }
    std::string feishu_base() const { return origin() + "/open-apis"; }

    // The tree every provider shows; replace it at will.
    void set_tree(std::vector<Node> nodes) {
        // Waits for a request in progress, whose handler may hold pointers into the old list.
        const std::lock_guard lock(mutex_);
        nodes_ = std::move(nodes);
    }
    // The access token the API takes, and the refresh token the token
    // endpoints take (answering that access token and `rotated`, if any).
    void set_tokens(std::string access, std::string refresh, std::optional<std::string> rotated = std::nullopt) {
        const std::lock_guard lock(mutex_);
        access_ = std::move(access);
        refresh_ = std::move(refresh);
        // Leaving `rotated` out clears an earlier one. The rotated token is only handed out:
        // token() goes on accepting `refresh` until set_tokens is called again.
        rotated_ = std::move(rotated);
    }
    // Must be at least 1: with 0 a listing that has entries would give empty pages, each naming a
    // next one.
    void set_page_size(std::size_t entries) {
        const std::lock_guard lock(mutex_);
        page_size_ = entries;
    }
    // The next request whose target begins with `prefix` gets `reply`.
    void fault(std::string prefix, HttpsReply reply) {
        const std::lock_guard lock(mutex_);
        // Faults are tried in the order they were added. The prefix is matched against the raw
        // target, still percent-encoded and with its query; for the download server it starts with
        // "blob:", as in "blob:/blob/n-q3".
        faults_.emplace_back(std::move(prefix), std::move(reply));
    }

    // Asked first for every API request a fault did not take; an answer it
    // gives is sent as it is (the identity provider sits here).
    void set_front(std::function<std::optional<HttpsReply>(const HttpsRequest&)> front) {
        // The hook runs while answer() holds the mutex, so it must not call a setter of this
        // object: that would lock the same mutex twice and hang.
        const std::lock_guard lock(mutex_);
        front_ = std::move(front);
    }

    // Goes to the server's own record and does not take the mutex here.
    std::vector<HttpsRequest> requests() const { return api_->requests(); }
    std::vector<HttpsRequest> blob_requests() const { return blobs_->requests(); }

    // A small team drive: reports, a never-read HR folder, a document and a workbook.
    static std::vector<Node> sample_tree() {
        // Seven nodes, so with two entries a page Google's listing takes four pages, the last
        // holding one.
        return {{"f-rep", "Reports", "", Kind::folder},
                {"f-hr", "HR", "", Kind::folder},
                {"n-q3", "q3 summary.txt", "f-rep", Kind::file, "zephyrine quarterly numbers for the team\n"},
                {"n-q4", "q4 plan.txt", "f-rep", Kind::file, "the fourth quarter plan\n"},
                {"n-pay", "salaries.txt", "f-hr", Kind::file, "salaries of everyone\n"},
                {"n-doc", "Roadmap", "", Kind::document, "roadmap marmalade milestones\n"},
                {"n-wb", "Budget", "", Kind::workbook, "budget,1\n"}};
    }

    // Undoes percent-encoding and turns "+" into a space: "q3%20plan+b" becomes "q3 plan b". A "%"
    // with fewer than two characters after it is copied as it stands.
    static std::string decoded(std::string_view text) {
        std::string out;
        for (std::size_t at = 0; at < text.size(); ++at) {
            if (text[at] == '%' && at + 2 < text.size()) {
                out.push_back(static_cast<char>(std::stoi(std::string(text.substr(at + 1, 2)), nullptr, 16)));
                at += 2;
            } else {
                out.push_back(text[at] == '+' ? ' ' : text[at]);
            }
        }
        return out;
    }

    // "a=b&c=d" (a query or a form) as decoded pairs.
    static std::map<std::string, std::string> pairs_of(std::string_view text) {
        // A repeated name keeps its last value and a name without "=" gets an empty one:
        // "a=1&b&a=2" gives a as "2" and b as "".
        std::map<std::string, std::string> pairs;
        while (!text.empty()) {
            const auto amp = text.find('&');
            const std::string_view pair = text.substr(0, amp);
            const auto eq = pair.find('=');
            // Decoding comes after the split, so an encoded "&" or "=" inside a value does not cut
            // it.
            pairs[decoded(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decoded(pair.substr(eq + 1));
            if (amp == std::string_view::npos) break;
            text.remove_prefix(amp + 1);
        }
        return pairs;
    }

    // Every byte but letters, digits and "-._~" as %XX.
    static std::string encoded(std::string_view text) {
        std::string out;
        for (const char c : text) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char can hold for bytes above 127. Such bytes are encoded one by one, so a two-byte
            // UTF-8 letter becomes two %XX groups.
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~')
                out.push_back(c);
            else
                out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
        return out;
    }

private:
    using json = nlohmann::json;

    template <class Handler>
    static std::unique_ptr<HttpsServer> make_server(const std::optional<PemIdentity>& identity, Handler handler) {
        // With an identity the server speaks TLS; without one it is built from the handler alone
        // and serves plain HTTP. Both servers get the same choice, which tls_ records for the
        // origins.
        if (identity) return std::make_unique<HttpsServer>(*identity, std::move(handler));
        return std::make_unique<HttpsServer>(std::move(handler));
    }

    static HttpsReply json_reply(const json& body, unsigned status = 200) {
        return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
    }

    // Returns the oldest fault whose prefix fits and removes it, so two equal faults hit two
    // requests. The caller holds the mutex.
    std::optional<HttpsReply> take_fault(const std::string& target) {
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (target.starts_with(it->first)) {
                // Moved out before the erase, which destroys the entry and makes the iterator
                // invalid.
                HttpsReply reply = std::move(it->second);
                faults_.erase(it);
                return reply;
            }
        }
        return std::nullopt;
    }

    // Direct children only, in list order. The pointers lead into nodes_ and hold only while the
    // caller keeps the mutex, since set_tree replaces the list.
    std::vector<const Node*> children(const std::string& parent) const {
        std::vector<const Node*> found;
        for (const auto& node : nodes_)
            if (node.parent == parent) found.push_back(&node);
        return found;
    }
    // The bytes of a download. The listings state body.size() + filler as the size, so the two
    // have to change together.
    static std::string served(const Node& node) { return node.body + std::string(node.filler, 'v'); }
    const Node* node(std::string_view id) const {
        for (const auto& candidate : nodes_)
            if (candidate.id == id) return &candidate;
        return nullptr;
    }
    // Graph's parent path of a node: "/drive/root:" and the folder names.
    std::string graph_path(const Node& of) const {
        std::string path;
        // Climbs from the parent to the root, putting each name in front. For n-q3 the only step
        // is f-rep, giving "/drive/root:/Reports"; a top-level node gives just "/drive/root:".
        for (const Node* up = node(of.parent); up != nullptr; up = node(up->parent)) path = "/" + up->name + path;
        return "/drive/root:" + path;
    }

    // One page of `all` from `page` (a decimal index), and the next index, if any.
    template <class T>
    std::pair<std::vector<T>, std::optional<std::size_t>> page_of(const std::vector<T>& all, std::size_t page) const {
        // Clamped to the length, so a page past the end is empty and names no next one. With seven
        // entries and a page size of 2, page 2 covers 4 to 6 and names page 3, which covers 6 to 7
        // and ends the listing.
        const std::size_t from = std::min(all.size(), page * page_size_);
        const std::size_t to = std::min(all.size(), from + page_size_);
        std::vector<T> items(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
        return {std::move(items), to < all.size() ? std::optional(page + 1) : std::nullopt};
    }

    HttpsReply answer(const HttpsRequest& request) {
        // Held for the whole answer, so API requests are handled one after another and see one
        // state of the tree. The helpers called below rely on it and do not lock.
        const std::lock_guard lock(mutex_);
        // Faults come before any token check, so a scripted reply also reaches a request without a
        // valid token.
        if (auto faulty = take_fault(request.target)) return *faulty;
        if (front_)
            if (auto answered = front_(request)) return *answered;
        const auto question = request.target.find('?');
        // The query is split off before decoding, so an encoded "?" stays part of the path.
        const std::string path = decoded(request.target.substr(0, question));
        const auto query = pairs_of(question == std::string::npos ? "" : request.target.substr(question + 1));
        // Ahead of the bearer check, because a client that comes to refresh has no valid access
        // token yet.
        if (path == "/token" || path == "/organizations/oauth2/v2.0/token") return token(request);
        if (request.header("Authorization") != "Bearer " + access_)
            return json_reply({{"error", "invalid_token"}}, 401);
        // The cut drops the provider's prefix but keeps the slash: "/drive/v3/files" less 9
        // characters is "/files". The 5 and 10 below do the same for the other two prefixes.
        if (path.starts_with("/drive/v3/")) return google(path.substr(9), query);
        if (path.starts_with("/v1.0/")) return graph(path.substr(5), query);
        if (path.starts_with("/open-apis/")) return feishu(path.substr(10), query, request);
        return {.status = 404, .body = "no such path"};
    }

    HttpsReply token(const HttpsRequest& request) {
        const auto form = pairs_of(request.body);
        const auto grant = form.find("grant_type");
        const auto refresh = form.find("refresh_token");
        // A missing field is refused like a wrong one. The iterators are compared with end()
        // first, so they are not read when the field is absent.
        if (grant == form.end() || grant->second != "refresh_token" || refresh == form.end() ||
            refresh->second != refresh_)
            return json_reply({{"error", "invalid_grant"}}, 400);
        // A refresh hands out the current access token again; to make an old one stop working, a
        // test calls set_tokens.
        json answer{{"access_token", access_}, {"token_type", "Bearer"}, {"expires_in", 3599}};
        if (rotated_) answer["refresh_token"] = *rotated_;
        return json_reply(answer);
    }

    HttpsReply google(const std::string& path, const std::map<std::string, std::string>& query) {
        // Page tokens are "p" and the page index, so "p2" is read as 2; no token means the first
        // page.
        const auto page_number = query.contains("pageToken") ? std::stoul(query.at("pageToken").substr(1)) : 0;
        if (path == "/drives") return json_reply({{"drives", json::array()}});
        if (path == "/files") {
            // Indexed by Kind, in the order of that enum.
            static constexpr const char* types[] = {"application/vnd.google-apps.folder", "text/plain",
                                                    "application/vnd.google-apps.document",
                                                    "application/vnd.google-apps.spreadsheet"};
            // The whole tree is listed flat, folders and their contents alike; a client rebuilds
            // the folders from `parents`, where a top-level node names "root".
            auto [nodes, next] = page_of(nodes_, page_number);
            json files = json::array();
            for (const auto& n : nodes) {
                files.push_back({{"id", n.id},
                                 {"name", n.name},
                                 {"mimeType", types[static_cast<int>(n.kind)]},
                                 {"parents", {n.parent.empty() ? "root" : n.parent}},
                                 {"modifiedTime", n.modified},
                                 {"size", std::to_string(n.body.size() + n.filler)}});
            }
            json answer{{"files", std::move(files)}};
            if (next) answer["nextPageToken"] = "p" + std::to_string(*next);
            return json_reply(answer);
        }
        // /files/<id>/export or /files/<id> (media)
        const std::string rest = path.substr(7);
        // Without a slash the rest is the id. Export and media send the same bytes, and the format
        // asked for plays no part.
        const auto slash = rest.find('/');
        const Node* found = node(rest.substr(0, slash));
        if (found == nullptr) return json_reply({{"error", "notFound"}}, 404);
        return {.body = served(*found)};
    }

    HttpsReply graph(const std::string& path, const std::map<std::string, std::string>& query) {
        if (path == "/me/drive") return json_reply({{"id", "me-drive"}});
        if (path == "/sites") return json_reply({{"value", {{{"id", "cloud.test,1,2"}, {"displayName", "Team Site"}}}}});
        if (path == "/sites/cloud.test,1,2/drives") return json_reply({{"value", {{{"id", "lib-1"}, {"name", "Documents"}}}}});
        // The site's library has nothing in it, so the nodes show up under me-drive only.
        if (path == "/drives/lib-1/root/delta") return json_reply({{"value", json::array()}});
        if (path == "/drives/me-drive/root/delta") {
            // The drive's root is an item of its own and takes a place on the first page: the
            // sample tree gives eight items, four pages of two.
            std::vector<json> items{{{"id", "root"}, {"name", "root"}, {"root", json::object()}, {"folder", json::object()}}};
            for (const auto& n : nodes_) {
                const bool folder = n.kind == Kind::folder;
                // Documents and workbooks are listed here as ordinary files, so they get an
                // extension: "Roadmap" becomes "Roadmap.txt" and "Budget" becomes "Budget.xlsx".
                const std::string name = n.kind == Kind::document ? n.name + ".txt"
                                         : n.kind == Kind::workbook ? n.name + ".xlsx"
                                                                    : n.name;
                json item{{"id", n.id},
                          {"name", name},
                          {"lastModifiedDateTime", n.modified},
                          {"parentReference", {{"path", graph_path(n)}}}};
                // The presence of the key tells the two apart, so its object can be empty. Folders
                // carry no size.
                item[folder ? "folder" : "file"] = json::object();
                if (!folder) item["size"] = n.body.size() + n.filler;
                items.push_back(std::move(item));
            }
            const std::size_t page_number = query.contains("page") ? std::stoul(query.at("page")) : 0;
            auto [values, next] = page_of(items, page_number);
            json answer{{"value", values}};
            // A full address that the client follows as it is, not a token. graph_base() takes no
            // lock, so it can be called with the mutex held.
            if (next) answer["@odata.nextLink"] = graph_base() + "/drives/me-drive/root/delta?page=" + std::to_string(*next);
            return json_reply(answer);
        }
        constexpr std::string_view items_prefix = "/drives/me-drive/items/";
        if (path.starts_with(items_prefix) && path.ends_with("/content")) {
            // The 8 is the length of "/content": "/drives/me-drive/items/n-q3/content" leaves
            // "n-q3".
            const std::string id = path.substr(items_prefix.size(), path.size() - items_prefix.size() - 8);
            if (node(id) == nullptr) return json_reply({{"error", {{"code", "itemNotFound"}}}}, 404);
            // Sends the client to the other server. blob() looks for this "sig=presigned" in the
            // target and does not ask for a bearer token.
            return {.status = 302, .headers = {{"Location", blob_origin() + "/blob/" + id + "?sig=presigned"}}};
        }
        return json_reply({{"error", {{"code", "invalidRequest"}}}}, 400);
    }

    // Success is code 0 inside the body. Refusals carry another code there, and some of them still
    // go out with HTTP status 200, so a client has to read the code.
    static HttpsReply feishu_ok(json data) { return json_reply({{"code", 0}, {"msg", "success"}, {"data", std::move(data)}}); }

    HttpsReply feishu(const std::string& path, const std::map<std::string, std::string>& query,
                      const HttpsRequest& request) {
        if (path == "/drive/v1/files") {
            static constexpr const char* types[] = {"folder", "file", "docx", "sheet"};
            std::vector<json> files;
            // Without a folder token the children of the root are listed. One call shows one
            // level, so a client has to ask again for each folder it finds.
            for (const Node* n : children(query.contains("folder_token") ? query.at("folder_token") : "")) {
                // The modified time is the same for all entries and does not follow
                // Node::modified.
                json entry{{"token", n->id}, {"name", n->name}, {"type", types[static_cast<int>(n->kind)]},
                           {"modified_time", "1764583200"}};
                // Only uploaded files state a size; folders, documents and workbooks leave it out.
                if (n->kind == Kind::file) entry["size"] = n->body.size() + n->filler;
                files.push_back(std::move(entry));
            }
            const std::size_t page_number = query.contains("page_token") ? std::stoul(query.at("page_token").substr(1)) : 0;
            auto [items, next] = page_of(files, page_number);
            json data{{"files", items}, {"has_more", next.has_value()}};
            if (next) data["next_page_token"] = "p" + std::to_string(*next);
            return feishu_ok(data);
        }
        if (path == "/drive/v1/export_tasks" && request.method == "POST") {
            // Parsing without exceptions: a body that is not JSON gives a discarded value, which
            // is no object and so gets the params error.
            const json body = json::parse(request.body, nullptr, false);
            if (!body.is_object() || body.value("file_extension", "") != "xlsx")
                return json_reply({{"code", 1061002}, {"msg", "params error"}});
            // Starts the count afresh, so exporting the same token again goes through the running
            // state once more.
            polls_[body.value("token", "")] = 0;
            return feishu_ok({{"ticket", "ticket-" + body.value("token", "")}});
        }
        constexpr std::string_view tasks = "/drive/v1/export_tasks/";
        // Finished exports are downloaded from a path under the same prefix, so that one is left
        // for the code further down.
        if (path.starts_with(tasks) && !path.starts_with("/drive/v1/export_tasks/file/")) {
            const std::string token = query.contains("token") ? query.at("token") : "";
            // The count is kept by the token in the query; the ticket in the path is not compared.
            // The first poll makes it 1 and reports the job as running, the second makes it 2 and
            // names the file, for n-wb "export-n-wb".
            if (++polls_[token] < 2) return feishu_ok({{"result", {{"job_status", 2}}}});
            return feishu_ok({{"result", {{"job_status", 0}, {"file_token", "export-" + token}}}});
        }
        // Takes the id between a known prefix and a suffix: ".../file/export-n-wb/download" gives
        // "n-wb". If the suffix is absent, the count is larger than the path and the rest of it is
        // taken.
        const auto between = [&](std::string_view prefix, std::string_view suffix) {
            return path.substr(prefix.size(), path.find(suffix) - prefix.size());
        };
        constexpr std::string_view exported = "/drive/v1/export_tasks/file/export-";
        constexpr std::string_view uploaded = "/drive/v1/files/";
        constexpr std::string_view documents = "/docx/v1/documents/";
        std::string id;
        // Takes "export-" off again, so the file token given by the second poll leads back to the
        // node. No path begins with more than one of these prefixes.
        if (path.starts_with(exported)) id = between(exported, "/download");
        if (path.starts_with(uploaded)) id = between(uploaded, "/download");
        if (path.starts_with(documents)) {
            const Node* doc = node(between(documents, "/raw_content"));
            if (doc == nullptr) return json_reply({{"code", 1770002}, {"msg", "not found"}});
            // Raw content is the body alone, inside the JSON envelope; filler is not added here,
            // unlike in a download.
            return feishu_ok({{"content", doc->body}});
        }
        // A path that fitted no prefix arrives with an empty id and, like an unknown one, ends in
        // the 404.
        const Node* found = node(id);
        if (found == nullptr) return json_reply({{"code", 1061004}, {"msg", "not found"}}, 404);
        return {.body = served(*found)};
    }

    HttpsReply blob(const HttpsRequest& request) {
        const std::lock_guard lock(mutex_);
        // The added "blob:" keeps the two servers' faults apart, though they share one queue.
        if (auto faulty = take_fault("blob:" + request.target)) return *faulty;
        const auto end = request.target.find('?');
        // Skips the 6 characters of "/blob/" and stops at the query: in "/blob/n-q3?sig=presigned"
        // the "?" is at 10, so 4 characters are taken. The id is used as sent, without decoding.
        const Node* found = node(request.target.substr(6, end == std::string::npos ? std::string::npos : end - 6));
        if (found == nullptr || request.target.find("sig=presigned") == std::string::npos) return {.status = 403};
        return {.body = served(*found)};
    }

    std::string api_host_;
    std::string blob_host_;
    mutable std::mutex mutex_;
    std::vector<Node> nodes_ = sample_tree();
    std::string access_ = "access-1";
    std::string refresh_ = "refresh-1";
    std::optional<std::string> rotated_;
    std::deque<std::pair<std::string, HttpsReply>> faults_;
    std::function<std::optional<HttpsReply>(const HttpsRequest&)> front_;
    // Polls counted since the export task was created, by node id.
    std::map<std::string, int> polls_;
    std::size_t page_size_ = 2;
    // The servers are declared after the tree, tokens and faults their handlers read, so those
    // exist before a request can come in and are destroyed after the servers. This one is built
    // before the API server, whose Graph redirects need its address.
    std::unique_ptr<HttpsServer> blobs_;
    std::unique_ptr<HttpsServer> api_;
    bool tls_;
};

}  // namespace velk_testing
