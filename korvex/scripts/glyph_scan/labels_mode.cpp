#include "labels_mode.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "korvex/extractor/picture.hpp"
#include "korvex/labels/dictionary.hpp"
#include "korvex/ort_env.hpp"
#include "korvex/vector/config.hpp"
#include "korvex/vector/models.hpp"

namespace glyph_scan {

namespace {

namespace service = korvex::vector::service;
using korvex::vector::ort_image::OrtImage;
using Vector = std::vector<float>;

// As the engine's picture readers: decoders take the whole file, and no
// photo comes near this.
constexpr std::size_t max_file_bytes = std::size_t{512} << 20;
// The names go through the text model in batches of this many, so the
// activations of all of them never exist at once.
constexpr std::size_t names_per_batch = 256;
// One picture at a time in a background child: a few threads keep it quick
// without filling the address space its parent allows it.
constexpr unsigned most_inference_threads = 4;
// Where a download would go if a model file vanished between the check and
// the load; nothing listens there, so the helper never fetches a model.
constexpr const char* no_hub = "http://127.0.0.1:9";

struct Label {
    std::string_view identifier;
    float confidence = 0;
};

void to_unit(Vector& vector) {
    double squares = 0;
    for (const float value : vector) squares += double{value} * value;
    if (squares <= 0) return;
    const auto scale = static_cast<float>(1.0 / std::sqrt(squares));
    for (float& value : vector) value *= scale;
}

float dot(std::span<const float> a, std::span<const float> b) {
    return std::inner_product(a.begin(), a.end(), b.begin(), 0.0f);
}

// "id:0.52,id:0.31": the ranked labels strictly above the floor, at most ten.
std::string format_labels(std::span<const Label> ranked) {
    std::string out;
    std::size_t listed = 0;
    for (const Label& label : ranked) {
        if (listed == labels_per_image || !(label.confidence > label_confidence_floor)) break;
        char confidence[32];
        std::snprintf(confidence, sizeof confidence, "%.2f", static_cast<double>(label.confidence));
        if (listed++ > 0) out += ',';
        out += label.identifier;
        out += ':';
        out += confidence;
    }
    return out;
}

// The picture models, loaded from the model cache and kept for the run. The
// text model is dropped once the names are embedded.
class Classifier {
public:
    static base::Result<Classifier> load() {
        const auto cache = service::cache_dir_for(service::VectorConfig{});
        if (!cache) return base::fail(base::ErrorKind::unavailable, "no model cache is set (KORVEX_MODEL_CACHE)");
        const auto text_files = service::TextFiles::clip_multilingual_int8();
        const auto image_files = service::ImageFiles::clip_vit_b32();
        for (const auto& model : {text_files.spec(), image_files.spec()}) {
            if (const auto missing = service::missing_files(*cache, model); !missing.empty()) {
                return base::fail(base::ErrorKind::unavailable,
                                  fmt::format("{} is not complete in {} (missing {})", model.repo, cache->string(),
                                              fmt::join(missing, ", ")));
            }
        }
        ::setenv(service::endpoint_variable, no_hub, 1);
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, most_inference_threads);
        if (auto pools = korvex::ort_env::commit_global_thread_pools(static_cast<int>(threads), 1); !pools) {
            return base::failed(pools);
        }

        Classifier classifier;
        auto names = classifier.index_names();
        if (names.empty()) {
            return base::fail(base::ErrorKind::internal, "the label dictionary names no label in English");
        }
        auto vectors = embed_names(text_files, *cache, names);
        if (!vectors) return base::failed(vectors);
        classifier.name_vectors_ = std::move(*vectors);
        auto image = service::load_image_files(image_files, *cache);
        if (!image) return base::failed(image);
        classifier.image_.emplace(std::move(*image));
        return classifier;
    }

    std::uint32_t side() const { return image_->prepare().resize; }

    // Every label, most confident first; equal ones keep the dictionary's order.
    base::Result<std::vector<Label>> rank(korvex::image::Rgb8 picture) const {
        std::vector<korvex::image::Rgb8> one;
        one.push_back(std::move(picture));
        auto embedded = image_->embed(std::move(one));
        if (!embedded) return base::failed(embedded);
        if (embedded->size() != 1) return base::fail(base::ErrorKind::internal, "the image model gave no vector");
        const Vector& seen = embedded->front();
        if (seen.size() != name_vectors_.front().size()) {
            return base::fail(base::ErrorKind::internal,
                              fmt::format("the image model gives {} values, the text model {}", seen.size(),
                                          name_vectors_.front().size()));
        }
        std::vector<double> scores;
        scores.reserve(identifiers_.size());
        for (const auto& names : names_of_) {
            float best = -1.0f;
            for (const std::size_t name : names) best = std::max(best, dot(seen, name_vectors_[name]));
            if (!std::isfinite(best)) return base::fail(base::ErrorKind::internal, "a cosine is not a number");
            scores.push_back(logit_scale * best);
        }
        // Softmax, shifted by the largest score so no exponential overflows.
        const double top = *std::max_element(scores.begin(), scores.end());
        double sum = 0;
        for (double& score : scores) sum += (score = std::exp(score - top));
        std::vector<Label> ranked;
        ranked.reserve(scores.size());
        for (std::size_t i = 0; i < scores.size(); ++i) {
            ranked.push_back({identifiers_[i], static_cast<float>(scores[i] / sum)});
        }
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const Label& a, const Label& b) { return a.confidence > b.confidence; });
        return ranked;
    }

private:
    Classifier() = default;

    // Unit vectors of `names`, in order. The text model lives only while it
    // runs, so it never shares the address space with the image model.
    static base::Result<std::vector<Vector>> embed_names(const service::TextFiles& files,
                                                         const std::filesystem::path& cache,
                                                         const std::vector<std::string>& names) {
        auto text = service::load_text_files(files, cache);
        if (!text) return base::failed(text);
        std::vector<Vector> embedded;
        embedded.reserve(names.size());
        for (std::size_t first = 0; first < names.size(); first += names_per_batch) {
            const auto last = std::min(names.size(), first + names_per_batch);
            auto vectors = text->embed({names.begin() + first, names.begin() + last});
            if (!vectors) return base::failed(vectors);
            for (auto& vector : *vectors) {
                // The projection into the image space leaves a vector of any length.
                to_unit(vector);
                embedded.push_back(std::move(vector));
            }
        }
        return embedded;
    }

    // Fills identifiers_ and names_of_ from the dictionary; answers each
    // distinct English name once, as the text model is to embed them. A label
    // without an English name cannot be scored and is left out.
    std::vector<std::string> index_names() {
        std::map<std::string_view, std::size_t> index;
        std::vector<std::string> names;
        for (const auto& [identifier, words] : korvex::labels::DICTIONARY().labels) {
            if (words.en.empty()) continue;
            std::vector<std::size_t> of_label;
            for (const std::string& name : words.en) {
                const auto [at, added] = index.try_emplace(name, names.size());
                if (added) names.push_back(name);
                of_label.push_back(at->second);
            }
            identifiers_.push_back(identifier);
            names_of_.push_back(std::move(of_label));
        }
        return names;
    }

    std::optional<OrtImage> image_;
    std::vector<std::string_view> identifiers_;       // into the dictionary, which lives as long as the process
    std::vector<std::vector<std::size_t>> names_of_;  // per label, its names' rows in name_vectors_
    std::vector<Vector> name_vectors_;                // unit vectors
};

// The classifier, loaded at the first path that names something and kept,
// or the reason it cannot be, said once on standard error.
class LazyClassifier {
public:
    const Classifier* get() {
        if (!tried_) {
            tried_ = true;
            auto loaded = Classifier::load();
            if (loaded) {
                classifier_.emplace(std::move(*loaded));
            } else {
                std::fprintf(stderr, "image labels are not available, every picture is answered with !: %s\n",
                             loaded.error().message.c_str());
            }
        }
        return classifier_ ? &*classifier_ : nullptr;
    }

private:
    bool tried_ = false;
    std::optional<Classifier> classifier_;
};

std::string answer_for(const std::string& path, LazyClassifier& classifier) {
    constexpr const char* no_answer = "!";
    // An empty line names no file, and a NUL would cut the name short of the one asked for.
    if (path.empty() || path.find('\0') != std::string::npos) return no_answer;
    try {
        const Classifier* labeller = classifier.get();
        if (!labeller) return no_answer;
        const auto bytes = base::read_file(path, max_file_bytes);
        if (!bytes) return no_answer;
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
        // Decoded straight to the model's square, as the engine's image worker has it,
        // so a large photo's full-size pixels need never exist.
        auto picture = korvex::extractor::picture::decode_square(std::span(data, bytes->size()), labeller->side());
        if (!picture) return no_answer;
        const auto ranked = labeller->rank(std::move(picture).value());
        if (!ranked) return no_answer;
        return format_labels(*ranked);
    } catch (const std::exception&) {
        // An allocation refused under the parent's address-space limit fails this picture, not the batch.
        return no_answer;
    }
}

// The pictures come from the person's folders: a decoder led astray by a
// hostile file fails its picture at this limit instead of taking the
// machine's memory. A lower limit the helper was started with stays.
void limit_address_space() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, labels_address_space);
    ::setrlimit(RLIMIT_AS, &limit);
}

}  // namespace

int run_labels_mode(std::istream& paths) {
    // A caller that stops reading ends the batch quietly rather than by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    limit_address_space();
    // glibc reserves 64 MiB of address space for each thread's own heap, and
    // the address-space limit counts reservations: the inference threads
    // share the main heap instead.
    ::mallopt(M_ARENA_MAX, 1);
    LazyClassifier classifier;
    std::string path;
    // Only the line feed ends a line: a file name may end in a carriage return.
    while (std::getline(paths, path)) {
        std::string line = path;
        line += '\t';
        line += answer_for(path, classifier);
        line += '\n';
        if (!base::write_all(STDOUT_FILENO, line)) break;
    }
    return 0;
}

}  // namespace glyph_scan
