// Speech transcription of one recording, one process a recording, as the
// engine runs it: glyph_scan_bin --speech beside pocketsphinx's own command
// (`pocketsphinx_continuous -infile`) with the same US English model, under
// hyperfine. The real-time factor is the time taken over the recording's
// length; past 45 s the helper hears a 30 s sample before the whole pass, and
// the ratio shows what that costs. The helper is the one this build made, or
// the one KORVEX_GLYPH_SCAN_BINARY names.

#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "velk_testing/hyperfine.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path model = "/usr/share/pocketsphinx/model/en-us";
const std::string sentence = "the garden report is ready for the meeting tomorrow morning";

struct Recording {
    std::string name;
    double seconds;
    int sentences;
};

// The sentence said `sentences` times, each followed by 2 s of silence, then
// silence up to `seconds`.
bool make_recording(const fs::path& dir, const Recording& recording, const fs::path& out) {
    const fs::path voice = dir / "voice.wav";
    const fs::path gap = dir / "gap.wav";
    if (!velk_testing::run_or_say("/usr/bin/flite", {"-voice", "kal16", "-t", sentence, "-o", voice.string()}) ||
        !velk_testing::run_or_say("/usr/bin/sox",
                                  {"-n", "-r", "16000", "-c", "1", "-b", "16", gap.string(), "trim", "0", "2"})) {
        return false;
    }
    std::vector<std::string> args;
    for (int i = 0; i < recording.sentences; ++i) args.insert(args.end(), {voice.string(), gap.string()});
    args.insert(args.end(), {out.string(), "pad", "0", std::to_string(recording.seconds), "trim", "0",
                             std::to_string(recording.seconds)});
    return velk_testing::run_or_say("/usr/bin/sox", args);
}

}  // namespace

int main() {
    const auto helper = velk_testing::recognition_helper_or_say();
    if (!helper) return 1;
    auto dir = base::PrivateTempDir::create();
    if (!dir) return 1;
    const std::string peer = "/usr/bin/pocketsphinx_continuous -logfn /dev/null -hmm " + (model / "en-us").string() +
                             " -lm " + (model / "en-us.lm.bin").string() + " -dict " +
                             (model / "cmudict-en-us.dict").string() + " -infile ";

    std::printf("one process a recording, hyperfine means; real-time factor = time / length\n");
    std::printf("%-32s %12s %12s %12s %12s %8s\n", "recording", "helper s", "helper rtf", "peer s", "peer rtf",
                "ratio");
    const std::vector<Recording> recordings = {
        {"one sentence, 6 s", 6, 1},
        {"five sentences, 30 s", 30, 5},
        {"ten sentences, 60 s (sampled)", 60, 10},
    };
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        const auto& recording = recordings[i];
        const auto wav = dir->path() / ("recording" + std::to_string(i) + ".wav");
        if (!make_recording(dir->path(), recording, wav)) return 1;
        const auto means = velk_testing::hyperfine_means(
            {"-N", "--warmup", "1", "--min-runs", "5", helper->string() + " --speech " + wav.string(),
             peer + wav.string()},
            dir->path() / "hyperfine.json");
        if (means.size() != 2) {
            std::fprintf(stderr, "hyperfine gave no usable results for %s\n", recording.name.c_str());
            return 1;
        }
        std::printf("%-32s %12.2f %12.3f %12.2f %12.3f %8.2f\n", recording.name.c_str(), means[0],
                    means[0] / recording.seconds, means[1], means[1] / recording.seconds, means[0] / means[1]);
    }
    return 0;
}
