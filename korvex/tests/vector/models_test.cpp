#include "korvex/vector/models.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velk_testing/log_capture.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvex::vector::service;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velk_testing::ok;
using velk_testing::ScopedEnv;

constexpr const char* snapshot_id = "0123456789abcdef0123456789abcdef01234567";

const std::vector<ModelSpec> specs = VectorConfig{}.model_specs();
const ModelSpec& text_model = specs[0];
const ModelSpec& clip_text = specs[1];
const ModelSpec& image = specs[2];

void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string content_of(const ModelSpec& spec, const std::string& file) { return spec.repo + ":" + file; }

fs::path snapshot_of(const fs::path& folder, const ModelSpec& spec) {
    return folder / cache_folder(spec.repo) / "snapshots" / snapshot_id;
}

// How the hub's client lays out a snapshot: the files themselves, or links
// into the repository's blobs folder.
enum class Layout { files, blob_links };

// A copy of spec's repository under `folder`, leaving out the named files.
fs::path write_model(const fs::path& folder, const ModelSpec& spec, Layout layout = Layout::files,
                     const std::vector<std::string>& leave_out = {}) {
    const fs::path repo = folder / cache_folder(spec.repo);
    put(repo / "refs" / "main", snapshot_id);
    const fs::path snapshot = snapshot_of(folder, spec);
    fs::create_directories(snapshot);
    for (std::size_t i = 0; i < spec.files.size(); ++i) {
        const std::string& file = spec.files[i];
        if (std::find(leave_out.begin(), leave_out.end(), file) != leave_out.end()) continue;
        const fs::path entry = snapshot / file;
        if (layout == Layout::files) {
            put(entry, content_of(spec, file));
            continue;
        }
        const fs::path blob = repo / "blobs" / ("blob" + std::to_string(i));
        put(blob, content_of(spec, file));
        fs::create_directories(entry.parent_path());
        fs::create_symlink(fs::relative(blob, entry.parent_path()), entry);
    }
    return repo;
}

// "LEVEL message" of each record, without time and target.
std::vector<std::string> records(const velk_testing::LogCapture& log) {
    std::vector<std::string> lines;
    std::istringstream in(log.text());
    for (std::string line; std::getline(in, line);) {
        line.erase(0, line.find(' ') + 1);
        const std::string target = std::string(log_target) + ": ";
        if (const auto at = line.find(target); at != std::string::npos) line.erase(at, target.size());
        lines.push_back(line);
    }
    return lines;
}

class VectorModels : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    fs::path dir(const std::string& name) const { return temp.path() / name; }
    const ScopedEnv endpoint_{endpoint_variable, std::nullopt};
};

TEST(VectorModelCacheFolder, SlashesBecomeDoubleDashes) {
    EXPECT_EQ(cache_folder("Xenova/bge-m3"), "models--Xenova--bge-m3");
    EXPECT_EQ(cache_folder("sentence-transformers/clip-ViT-B-32-multilingual-v1"),
              "models--sentence-transformers--clip-ViT-B-32-multilingual-v1");
}

TEST_F(VectorModels, MissingFilesJudgesEachSnapshotEntryByItsMetadata) {
    const fs::path outside = dir("outside");
    put(outside / "weights", "not empty");
    const struct {
        const char* name;
        std::function<void(const fs::path& repo, const fs::path& snapshot)> change;
        std::vector<std::string> missing;
    } cases[] = {
        {"complete", [](auto&, auto&) {}, {}},
        {"refs/main with space around the id",
         [](auto& repo, auto&) { put(repo / "refs/main", "\n " + std::string(snapshot_id) + " \n"); },
         {}},
        {"no refs/main", [](auto& repo, auto&) { fs::remove(repo / "refs/main"); }, text_model.files},
        {"refs/main names a path", [](auto& repo, auto&) { put(repo / "refs/main", "../../x"); }, text_model.files},
        {"refs/main names another snapshot", [](auto& repo, auto&) { put(repo / "refs/main", "abc123"); },
         text_model.files},
        {"an empty file", [](auto&, auto& snapshot) { put(snapshot / "config.json", ""); }, {"config.json"}},
        {"a folder in place of a file",
         [](auto&, auto& snapshot) {
             fs::remove(snapshot / "tokenizer.json");
             fs::create_directory(snapshot / "tokenizer.json");
         },
         {"tokenizer.json"}},
        {"a link to a non-empty file",
         [&](auto&, auto& snapshot) {
             fs::remove(snapshot / "onnx/model_int8.onnx");
             fs::create_symlink(outside / "weights", snapshot / "onnx/model_int8.onnx");
         },
         {}},
        {"a link that leads nowhere",
         [](auto&, auto& snapshot) {
             fs::remove(snapshot / "onnx/model_int8.onnx");
             fs::create_symlink("gone", snapshot / "onnx/model_int8.onnx");
         },
         {"onnx/model_int8.onnx"}},
        {"two files gone",
         [](auto&, auto& snapshot) {
             fs::remove(snapshot / "tokenizer_config.json");
             fs::remove(snapshot / "onnx/model_int8.onnx");
         },
         {"onnx/model_int8.onnx", "tokenizer_config.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir(c.name);
        const fs::path repo = write_model(folder, text_model);
        c.change(repo, snapshot_of(folder, text_model));
        EXPECT_EQ(missing_files(folder, text_model), c.missing);
    }
    EXPECT_EQ(missing_files(dir("no such folder"), image), image.files);
}

struct SourcesCase {
    const char* name;
    std::vector<fs::path> local;
    std::optional<fs::path> cache;
    std::vector<Source> sources;
    std::vector<std::string> log;
};

TEST_F(VectorModels, SourcesListCompleteLocalCopiesThenTheCacheAndLogWhereEachModelComesFrom) {
    const ScopedEnv endpoint(endpoint_variable, "http://mirror-user:hunter2@127.0.0.1:8123/models");
    const fs::path shipped = dir("shipped");
    const fs::path second = dir("second");
    const fs::path partial = dir("partial");
    const fs::path cache = dir("cache");
    const fs::path full_cache = dir("full-cache");
    write_model(shipped, text_model);
    write_model(second, text_model, Layout::blob_links);
    write_model(partial, text_model, Layout::files, {"tokenizer_config.json"});
    write_model(full_cache, text_model);
    const std::string fetching = "it into " + cache.string() + " from 127.0.0.1:8123";
    const SourcesCase cases[] = {
        {"shipped copy, empty cache",
         {shipped},
         cache,
         {shipped, cache},
         {"INFO [VectorService] Xenova/bge-m3: from " + shipped.string(),
          "WARN [VectorService] Xenova/bge-m3: if the local copy fails, fetching " + fetching}},
        {"nothing local",
         {dir("empty")},
         cache,
         {cache},
         {"WARN [VectorService] Xenova/bge-m3: not found locally; fetching " + fetching}},
        {"incomplete shipped copy, complete cache",
         {partial},
         full_cache,
         {full_cache},
         {"WARN [VectorService] Xenova/bge-m3: the copy in " + partial.string() +
              " is incomplete (missing tokenizer_config.json); skipped",
          "INFO [VectorService] Xenova/bge-m3: from " + full_cache.string()}},
        {"two local copies, complete cache",
         {shipped, partial, second},
         full_cache,
         {shipped, second, full_cache},
         {"INFO [VectorService] Xenova/bge-m3: from " + shipped.string(),
          "WARN [VectorService] Xenova/bge-m3: the copy in " + partial.string() +
              " is incomplete (missing tokenizer_config.json); skipped",
          "INFO [VectorService] Xenova/bge-m3: from " + second.string()}},
        {"local copy, no cache",
         {shipped},
         std::nullopt,
         {shipped, std::nullopt},
         {"INFO [VectorService] Xenova/bge-m3: from " + shipped.string()}},
        {"nothing at all", {}, std::nullopt, {std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const velk_testing::LogCapture log;
        EXPECT_EQ(model_sources(text_model, c.local, c.cache), c.sources);
        EXPECT_EQ(records(log), c.log);
        EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("hunter2")));
    }
}

TEST_F(VectorModels, TheCacheFolderIsTheConfiguredOneElseTheVariableWhenItHoldsText) {
    VectorConfig configured;
    configured.cache_dir = dir("configured");
    const struct {
        const char* name;
        const VectorConfig& config;
        std::optional<std::string> variable;
        std::optional<fs::path> cache;
    } cases[] = {
        {"configured wins", configured, "/elsewhere", dir("configured")},
        {"variable", VectorConfig{}, "/var/cache/models", fs::path("/var/cache/models")},
        {"empty variable", VectorConfig{}, "", std::nullopt},
        {"variable not text", VectorConfig{}, "/cache/\xff", std::nullopt},
        {"neither", VectorConfig{}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv variable(cache_variable, c.variable);
        EXPECT_EQ(cache_dir_for(c.config), c.cache);
    }
}

TEST_F(VectorModels, TheHubEndpointIsTheVariableWhenItHoldsTextElseThePublicHub) {
    const struct {
        std::optional<std::string> variable;
        std::string endpoint;
    } cases[] = {
        {std::nullopt, public_hub},
        {"", public_hub},
        {"http://mirror/\xff", public_hub},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
    };
    for (const auto& c : cases) {
        const ScopedEnv variable(endpoint_variable, c.variable);
        EXPECT_EQ(hub_endpoint(), c.endpoint) << c.variable.value_or("(unset)");
    }
}

// The loader a model worker would use: the model file's path from the source.
base::Result<fs::path> model_file_from(const Source& source) {
    auto repo = hub_repo(text_model.repo, source);
    if (!repo) return base::failed(repo);
    return with_context(repo->get(text_model.files.front()), text_model.repo + ": " + text_model.files.front());
}

TEST_F(VectorModels, WithoutAnyFolderTheOnlySourceFailsWithTheNoModelFolderText) {
    const ScopedEnv no_cache(cache_variable, std::nullopt);
    const VectorConfig config;
    const auto sources = model_sources(text_model, config.model_dirs, cache_dir_for(config));
    const velk_testing::LogCapture log;
    const auto loaded = load_first("vector-text", sources, model_file_from);
    ASSERT_FALSE(loaded);
    const std::string text = "Xenova/bge-m3: no model folder \u2014 set VectorConfig::cache_dir or KORVEX_MODEL_CACHE";
    EXPECT_EQ(loaded.error().message, text);
    EXPECT_THAT(records(log), ElementsAre("WARN [VectorService] vector-text: loading from no model folder failed: " +
                                          text + "; trying the next source"));
}

TEST_F(VectorModels, LoadingTriesEachSourceUntilOneWorks) {
    const fs::path damaged = dir("damaged");
    const fs::path cache = dir("cache");
    const fs::path untouched = dir("never-tried");
    write_model(damaged, text_model, Layout::files, {"onnx/model_int8.onnx"});
    write_model(cache, text_model, Layout::blob_links);
    std::vector<Source> tried;
    const auto loader = [&](const Source& source) {
        tried.push_back(source);
        return model_file_from(source);
    };
    // A plain outside hub is refused before any connection: nothing leaves this machine.
    const ScopedEnv hub(endpoint_variable, "http://example.com");
    const velk_testing::LogCapture log;
    const auto loaded = load_first("vector-text", {damaged, cache, untouched}, loader);
    EXPECT_EQ(ok(loaded), snapshot_of(cache, text_model) / "onnx/model_int8.onnx");
    EXPECT_EQ(tried, (std::vector<Source>{damaged, cache}));
    EXPECT_THAT(records(log), ElementsAre("INFO [VectorService] Xenova/bge-m3: downloading onnx/model_int8.onnx "
                                          "from example.com",
                                          "WARN [VectorService] vector-text: loading from " + damaged.string() +
                                          " failed: Xenova/bge-m3: onnx/model_int8.onnx: download onnx/model_int8.onnx: "
                                          "http://example.com is refused: only https, or plain http to this "
                                          "machine; trying the next source"));

    const auto none = load_first("vector-image", {}, loader);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "vector-image: no source to load from");
}

TEST_F(VectorModels, HubRepoRefusesPathsOutOfTheSnapshot) {
    const fs::path cache = dir("cache");
    write_model(cache, text_model);
    put(cache / cache_folder(text_model.repo) / "snapshots" / "secret", "x");
    const HubRepo repo = ok(hub_repo(text_model.repo, cache));
    for (const char* file : {"../secret", "/etc/hostname", "", "onnx/../../secret"}) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(repo.get(file));
    }
}

// ---- adoption ----

class ModelAdoption : public VectorModels {
protected:
    const fs::path shipped = dir("shipped");
    const fs::path cache = dir("cache");

    fs::path staging(const ModelSpec& spec) const { return cache / (staging_prefix + cache_folder(spec.repo)); }
};

TEST_F(ModelAdoption, CompleteShippedCopiesArriveOnceInSpecOrder) {
    for (const auto& spec : specs) write_model(shipped, spec);
    EXPECT_THAT(adopt_models(shipped, cache, specs),
                ElementsAre("Xenova/bge-m3", "sentence-transformers/clip-ViT-B-32-multilingual-v1",
                            "Qdrant/clip-ViT-B-32-vision"));
    for (const auto& spec : specs) {
        EXPECT_TRUE(missing_files(cache, spec).empty()) << spec.repo;
        EXPECT_FALSE(fs::exists(staging(spec))) << spec.repo;
    }
    EXPECT_TRUE(adopt_models(shipped, cache, specs).empty());
}

TEST_F(ModelAdoption, OnlyWholeShippedCopiesAreTakenAndTheStartUpStepSaysWhich) {
    write_model(shipped, text_model);
    write_model(shipped, clip_text, Layout::files, {"tokenizer_config.json"});
    const velk_testing::LogCapture log;
    EXPECT_THAT(adopt_shipped_models(shipped, cache), ElementsAre("Xenova/bge-m3"));
    EXPECT_THAT(records(log),
                ElementsAre("INFO embedding models kept in the data folder for updates: [\"Xenova/bge-m3\"]"));
    EXPECT_FALSE(fs::exists(cache / cache_folder(clip_text.repo)));
    EXPECT_FALSE(fs::exists(cache / cache_folder(image.repo)));

    const velk_testing::LogCapture again;
    EXPECT_TRUE(adopt_shipped_models(shipped, cache).empty());
    EXPECT_TRUE(records(again).empty());
}

TEST_F(ModelAdoption, LinksIntoBlobsArriveAsPlainFilesThatOutliveTheShippedFolder) {
    write_model(shipped, image, Layout::blob_links);
    EXPECT_THAT(adopt_models(shipped, cache, {image}), ElementsAre(image.repo));
    fs::remove_all(shipped);
    for (const auto& file : image.files) {
        const fs::path entry = snapshot_of(cache, image) / file;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry))) << file;
        EXPECT_EQ(read(entry), content_of(image, file));
    }
}

TEST_F(ModelAdoption, AnIncompleteCacheCopyAndAStagingLeftoverAreReplaced) {
    const fs::path old_copy = write_model(cache, text_model, Layout::files, {"onnx/model_int8.onnx"});
    put(old_copy / "old-marker", "from an older release");
    put(staging(text_model) / "half-copied", "interrupted");
    write_model(shipped, text_model);
    ::chmod((snapshot_of(shipped, text_model) / "config.json").c_str(), 0640);

    EXPECT_THAT(adopt_models(shipped, cache, specs), ElementsAre(text_model.repo));
    EXPECT_FALSE(fs::exists(old_copy / "old-marker"));
    EXPECT_FALSE(fs::exists(staging(text_model)));
    EXPECT_TRUE(missing_files(cache, text_model).empty());
    const auto copied = fs::status(snapshot_of(cache, text_model) / "config.json").permissions();
    EXPECT_EQ(copied & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(ModelAdoption, ACompleteCacheCopyIsLeftAlone) {
    const fs::path kept = write_model(cache, text_model);
    put(kept / "marker", "mine");
    write_model(shipped, text_model, Layout::blob_links);
    EXPECT_TRUE(adopt_models(shipped, cache, specs).empty());
    EXPECT_EQ(read(kept / "marker"), "mine");
}

TEST_F(ModelAdoption, ACacheThatCannotHoldTheStagingFolderWarnsForEachModelAndGoesOn) {
    for (const auto& spec : specs) write_model(shipped, spec);
    put(cache, "a file where the cache folder should be");
    const velk_testing::LogCapture log;
    EXPECT_TRUE(adopt_models(shipped, cache, specs).empty());
    const auto lines = records(log);
    ASSERT_EQ(lines.size(), specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        EXPECT_THAT(lines[i], HasSubstr("WARN [VectorService] " + specs[i].repo + ": could not copy into " +
                                        cache.string() + ": create folder " + staging(specs[i]).string()));
    }
    EXPECT_EQ(read(cache), "a file where the cache folder should be");
    EXPECT_TRUE(missing_files(shipped, text_model).empty());
}

// A shipped folder is outside input: nothing from outside it may reach the
// cache, and nothing that is not a file or folder is copied.
TEST_F(ModelAdoption, HostileShippedEntriesStopThatModelsCopyOnly) {
    const fs::path outside = dir("outside");
    put(outside / "secret", "private key material");
    const struct {
        const char* name;
        std::function<void(const fs::path& repo, const fs::path& snapshot)> plant;
        const char* reason;
    } cases[] = {
        {"model file linked by absolute path out of the folder",
         [&](auto&, auto& snapshot) {
             fs::remove(snapshot / "config.json");
             fs::create_symlink(outside / "secret", snapshot / "config.json");
         },
         "a link out of the folder being copied"},
        {"relative link climbing out",
         [&](auto&, auto& snapshot) {
             fs::create_symlink(fs::relative(outside / "secret", snapshot), snapshot / "notes.txt");
         },
         "a link out of the folder being copied"},
        {"link to an outside folder", [&](auto& repo, auto&) { fs::create_symlink(outside, repo / "extra"); },
         "a link out of the folder being copied"},
        {"link that leads nowhere", [](auto& repo, auto&) { fs::create_symlink("missing", repo / "dangling"); },
         "a link that leads nowhere"},
        {"link loop", [](auto&, auto& snapshot) { fs::create_symlink("../..", snapshot / "loop"); },
         "folder reached twice (a link loop)"},
        {"named pipe", [](auto& repo, auto&) { ::mkfifo((repo / "pipe").c_str(), 0600); },
         "not a regular file or folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path from = dir(std::string("shipped ") + c.name);
        const fs::path into = dir(std::string("cache ") + c.name);
        const fs::path repo = write_model(from, text_model);
        c.plant(repo, snapshot_of(from, text_model));
        write_model(from, image);

        const velk_testing::LogCapture log;
        EXPECT_THAT(adopt_models(from, into, specs), ElementsAre(image.repo));
        EXPECT_THAT(log.text(), HasSubstr("[VectorService] Xenova/bge-m3: could not copy into " + into.string()));
        EXPECT_THAT(log.text(), HasSubstr(c.reason));
        EXPECT_FALSE(fs::exists(into / cache_folder(text_model.repo)));
        EXPECT_FALSE(fs::exists(into / (staging_prefix + cache_folder(text_model.repo))));
    }
}

TEST_F(ModelAdoption, CopyTreeRefusesAMissingSource) {
    const auto copied = copy_tree(dir("absent"), dir("to"));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, base::ErrorKind::not_found);
    EXPECT_FALSE(fs::exists(dir("to")));
}

}  // namespace
