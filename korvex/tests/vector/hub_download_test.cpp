// HubRepo's downloads against velk-hub-standin, a real child process
// speaking the hub's wire format on 127.0.0.1.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/process.hpp"
#include "korvex/vector/models.hpp"
#include "korvex/vector/service.hpp"
#include "velk_testing/onnx_models.hpp"
#include "velk_testing/reporting_child.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvex::vector::service;
using ::testing::HasSubstr;
using velk_testing::ok;

constexpr const char* repo_id = "owner/model";
constexpr const char* commit = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* other_commit = "fedcba9876543210fedcba9876543210fedcba98";
constexpr const char* small_file = "config.json";
constexpr const char* large_file = "onnx/model.onnx";  // over the stand-in's --large, so it goes by 302
// In bytes. The default large body is 2 * 1024 = 2048 and goes over it; the default small one, 18
// bytes of JSON, stays under and is answered directly.
constexpr std::uint64_t large_threshold = 1024;

// Creates the parent folders, then replaces the content. To spoil a cached file, callers pass its
// canonical path: that writes to the blob and leaves the snapshot's link in place.
void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    ok(base::write_file_atomic(path, content));
}

// Reads up to 16 MiB. A missing or unreadable file gives an empty string, so a check against known
// content fails instead of throwing.
std::string read(const fs::path& path) { return base::read_file(path, 16u << 20).value_or(""); }

// sha256sum as the oracle for blob names.
std::string sha256_of(const std::string& content) {
    // The tool prints 64 hex digits followed by a file name; the digits alone are the blob's name.
    const auto ran = ok(base::process::run({.program = "/usr/bin/sha256sum", .stdin_data = content}));
    return ran.stdout_data.substr(0, 64);
}

// Every file under `folder`, as paths relative to it.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code forms keep a missing folder from throwing: it lists as empty, which the
    // checks on blobs/ after a failed download rely on. An error during the walk ends it with the
    // names found so far.
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        // is_directory follows links, so a snapshot's link to a blob is listed as a file.
        if (!it->is_directory()) names.push_back(it->path().lexically_relative(folder).string());
    }
    // Directory order is unspecified; sorting lets a test compare the listing element by element.
    std::sort(names.begin(), names.end());
    return names;
}

// A running hub: the child process handle together with the address the child reported.
struct StandIn {
    base::process::Child child;
    std::string url;

    // Asks the hub how many requests it has had. The question is counted as well, but only after
    // its own answer: 5 now means 6 at the next call if nothing else was asked. A failed question
    // gives -1, which no expected count equals.
    int requests() const {
        std::string body;
        const auto answer = base::http::fetch({.url = url + "/_requests"}, [&](std::string_view bytes) {
            body += bytes;
            return base::Result<void>{};
        });
        return answer && answer->status == 200 ? std::stoi(body) : -1;
    }
};

class HubDownload : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    void SetUp() override {
        write_hub(commit, "{\"hidden_size\": 8}", std::string(2 * large_threshold, 'm'));
    }

    void write_hub(const std::string& id, const std::string& small, const std::string& large) {
        put(hub_root() / repo_id / ".commit", id);
        put(hub_root() / repo_id / small_file, small);
        put(hub_root() / repo_id / large_file, large);
    }

    fs::path hub_root() const { return temp.path() / "hub"; }
    fs::path cache() const { return temp.path() / "cache"; }
    fs::path repo_folder() const { return cache() / cache_folder(repo_id); }
    // The commit that the cache holds as main; empty as long as no ref was written.
    std::string ref() const { return read(repo_folder() / "refs" / "main"); }

    std::optional<StandIn> start(std::vector<std::string> flags = {}) const {
        // The caller's fault flags go first and the served folder last, after the options.
        flags.insert(flags.end(), {"--large", std::to_string(large_threshold), hub_root().string()});
        auto started = velk_testing::start_reporting(VELK_HUB_STANDIN, flags);
        if (!started) return std::nullopt;
        return StandIn{std::move(started->first), std::move(started->second)};
    }

    HubRepo repo(const StandIn& hub, HubOptions options = {}) const {
        // The endpoint is always overwritten, so a case's options state only its limits. All repos
        // made here share one cache folder, so a later one sees what an earlier one stored.
        options.endpoint = hub.url;
        return HubRepo(repo_id, cache(), std::move(options));
    }
};

TEST_F(HubDownload, FilesArriveInTheHubCacheLayoutAndAPresentFileAsksTheHubNothing) {
    const auto hub = start();
    ASSERT_TRUE(hub);
    const HubRepo models = repo(*hub);
    for (const char* file : {small_file, large_file}) {
        SCOPED_TRACE(file);
        const std::string content = read(hub_root() / repo_id / file);
        const fs::path path = ok(models.get(file));
        EXPECT_EQ(path, repo_folder() / "snapshots" / commit / file);
        EXPECT_EQ(read(path), content);
        // A relative link into blobs/, named by the body's sha256.
        ASSERT_TRUE(fs::is_symlink(path));
        EXPECT_TRUE(fs::read_symlink(path).is_relative());
        EXPECT_EQ(fs::canonical(path), fs::canonical(repo_folder() / "blobs" / sha256_of(content)));
    }
    EXPECT_EQ(ref(), commit);
    EXPECT_EQ(hub->requests(), 5);  // HEAD + GET, then HEAD + GET + GET of the blob

    // The second round must be served from disk; a single HEAD to check for news would show in the
    // count below.
    for (const char* file : {small_file, large_file}) EXPECT_TRUE(models.get(file));
    EXPECT_EQ(hub->requests(), 6);  // only the count asked before
    EXPECT_THAT(listing(repo_folder() / "blobs"), ::testing::SizeIs(2));  // no temporaries left
}

// Each case is one hostile or failing hub; the download fails with a plain
// reason and the cache shows nothing of it.
TEST_F(HubDownload, AFaultyHubLeavesTheCacheUntouched) {
    // The message is a part of the expected error, not the whole. Flags make the hub misbehave,
    // while options tighten the client's own limits against a healthy hub.
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::string file;
        HubOptions options;
        std::string message;
    };
    // The sizes decide the cap cases: 2048 bytes exceed the cap of 1024, and the 18 bytes of
    // config.json exceed 4. The stall comes after 100 of the 2048 bytes, so the transfer has begun
    // when the one-second limit runs out.
    const Case cases[] = {
        {"hostile commit id", {"--commit", "../x"}, small_file, {},
         "download config.json: commit id ../x is not a snapshot id"},
        {"upper-case commit id", {"--commit", "0123456789ABCDEF0123456789ABCDEF01234567"}, small_file, {},
         "is not a snapshot id"},
        {"path out of the repository", {}, "../secret", {}, "download ../secret: the path leaves the repository"},
        {"absolute path", {}, "/etc/passwd", {}, "the path leaves the repository"},
        {"empty step", {}, "onnx//model.onnx", {}, "the path leaves the repository"},
        {"missing entry", {}, "absent.bin", {}, "download absent.bin: the hub answered 404"},
        {"truncated body", {"--truncate"}, large_file, {}, "ended the answer before its announced length"},
        {"over the cap", {}, large_file, {.max_file_bytes = 1024},
         "download onnx/model.onnx: the file is over the 1 KiB cap"},
        {"small file over the cap", {}, small_file, {.max_file_bytes = 4}, "the file is over the 4 bytes cap"},
        {"redirect to a plain outside host", {"--redirect-to", "http://example.com/blob"}, large_file, {},
         "download onnx/model.onnx: a redirect to http://example.com is refused"},
        {"stalled hub", {"--stall-after", "100"}, large_file, {.stall_limit = std::chrono::seconds(1)},
         "stalled for 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hub = start(c.flags);
        ASSERT_TRUE(hub);
        const auto got = repo(*hub, c.options).get(c.file);
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().message, HasSubstr(c.message));
        EXPECT_FALSE(fs::exists(repo_folder() / "refs" / "main"));
        EXPECT_FALSE(fs::exists(repo_folder() / "snapshots"));
        EXPECT_THAT(listing(repo_folder() / "blobs"), ::testing::IsEmpty());
        // This is where ../secret would land if it were joined to the cache's root.
        EXPECT_FALSE(fs::exists(temp.path() / "secret"));
        // The next case must start from an empty cache, or leftovers of this one would be blamed
        // on it.
        fs::remove_all(cache());
    }
}

TEST_F(HubDownload, FetchingAgainRestoresADamagedCopyOfTheSameCommit) {
    const auto hub = start();
    ASSERT_TRUE(hub);
    const HubRepo models = repo(*hub);
    const fs::path small = ok(models.get(small_file));
    const fs::path large = ok(models.get(large_file));
    // The link in the snapshot still resolves, so a plain get would take the file as present; only
    // fetch_again asks the hub for it anew.
    put(fs::canonical(large), "damaged");

    ASSERT_TRUE(models.fetch_again({large_file}));
    EXPECT_EQ(ref(), commit);
    EXPECT_EQ(read(large), read(hub_root() / repo_id / large_file));
    EXPECT_EQ(read(small), read(hub_root() / repo_id / small_file));  // kept from the old snapshot
    // Exactly these two entries, in sorted order: no staging folder and no second snapshot stays
    // behind.
    EXPECT_THAT(listing(repo_folder() / "snapshots"),
                ::testing::ElementsAre(std::string(commit) + "/" + small_file, std::string(commit) + "/" + large_file));
}

TEST_F(HubDownload, FetchingAgainMovesToTheHubsNewCommitOnlyWhenEveryFileArrived) {
    const auto hub = start();
    ASSERT_TRUE(hub);
    const HubRepo models = repo(*hub);
    const fs::path old_large = ok(models.get(large_file));
    // Read before the hub changes, to have the old body for the last check.
    const std::string old_content = read(old_large);
    write_hub(other_commit, "{\"hidden_size\": 16}", std::string(3 * large_threshold, 'n'));

    ASSERT_TRUE(models.fetch_again({small_file, large_file}));
    EXPECT_EQ(ref(), other_commit);
    EXPECT_EQ(read(ok(models.get(large_file))), read(hub_root() / repo_id / large_file));
    EXPECT_EQ(read(old_large), old_content);  // the old snapshot is as it was
}

TEST_F(HubDownload, AFailedFetchAgainLeavesTheOldCopyLoadable) {
    fs::path small;
    std::string small_content;
    {
        // A healthy hub fills the cache first. The stalling one below has to be another process,
        // since its fault is a start flag.
        const auto hub = start();
        ASSERT_TRUE(hub);
        small = ok(repo(*hub).get(small_file));
        ASSERT_TRUE(repo(*hub).get(large_file));
        small_content = read(small);
    }
    struct Case {
        const char* name;
        const char* hub_commit;  // what the hub answers now
    };
    // Under the same commit the bodies differ as well, so a half-finished replacement would show
    // in the small file's content. The second case reuses the cache of the first, which must have
    // come through intact.
    for (const Case& c : {Case{"same commit", commit}, Case{"new commit", other_commit}}) {
        SCOPED_TRACE(c.name);
        write_hub(c.hub_commit, "{\"hidden_size\": 32}", std::string(2 * large_threshold, 'z'));
        // The small body arrives whole, then the large one stalls.
        const auto hub = start({"--stall-after", "100"});
        ASSERT_TRUE(hub);
        const HubRepo models = repo(*hub, {.stall_limit = std::chrono::seconds(1)});
        // The small body has 19 bytes and stays under the 100 at which the hub stalls; the large
        // one stops there. One new file is thus complete when the call fails, and it must not
        // become visible.
        const auto again = models.fetch_again({small_file, large_file});
        ASSERT_FALSE(again);
        EXPECT_THAT(again.error().message, HasSubstr("owner/model: download onnx/model.onnx: "));
        EXPECT_EQ(ref(), commit);
        const int asked = hub->requests();
        EXPECT_EQ(ok(models.get(small_file)), small);
        EXPECT_EQ(read(small), small_content);
        EXPECT_EQ(hub->requests(), asked + 1);  // the count alone: the old copy served the get
        for (const auto& name : listing(repo_folder())) EXPECT_THAT(name, ::testing::Not(HasSubstr(".incomplete")));
        for (const auto& name : listing(repo_folder() / "snapshots")) EXPECT_THAT(name, ::testing::Not(HasSubstr(".staging")));
    }
}

// The engine's road: a model in the cache whose files are all there but
// whose model file is damaged is fetched once more and then serves.
TEST_F(HubDownload, AModelThatFailsToLoadFromTheCacheIsFetchedAgainOnceAndServes) {
    const auto text = TextFiles::bge_m3_int8();
    // The service asks for its own repository name, so the hub side is laid out under that name
    // and the fixture's owner/model is not used here.
    const fs::path hub_repo_folder = hub_root() / text.repo;
    put(hub_repo_folder / ".commit", commit);
    fs::create_directories(hub_repo_folder / "onnx");
    fs::copy_file(velk_testing::onnx_models() / "text.onnx", hub_repo_folder / text.model_file);
    for (const char* file : tokenizer_files) fs::copy_file(velk_testing::onnx_models() / "text" / file, hub_repo_folder / file);
    const auto hub = start();
    ASSERT_TRUE(hub);
    const velk_testing::ScopedEnv endpoint("HF_ENDPOINT", hub->url);

    // A whole copy in the cache, then its model file's body spoilt in place.
    const HubRepo cached(text.repo, cache());
    for (const auto& file : text.spec().files) ASSERT_TRUE(cached.get(file)) << file;
    const fs::path model = fs::canonical(ok(cached.get(text.model_file)));
    put(model, "not a model at all");
    // The check for missing files looks at presence, not content, so the damaged model passes it
    // and only loading can reveal the damage.
    ASSERT_TRUE(missing_files(cache(), text.spec()).empty());

    VectorConfig config;
    config.cache_dir = cache();
    const auto service = ok(VectorService::start(config));
    // A vector can come out only if the model was loaded, so the spoilt file must have been
    // replaced by now.
    const auto vector = ok(service.embed_text("the cat sat"));
    EXPECT_EQ(vector.size(), velk_testing::onnx_text_width);
    EXPECT_EQ(read(fs::canonical(ok(cached.get(text.model_file)))),
              read(hub_repo_folder / text.model_file));
}

}  // namespace
