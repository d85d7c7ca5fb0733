/*
 * Turns one audio file into one JSON line on standard output, with FFmpeg doing the decoding and
 * pocketsphinx the listening. The file is first checked for music tags, then decoded whole into 16
 * kHz mono samples, and its length decides whether it is heard at all. The locale choice from the
 * header then drives the transcriber here, which may be called twice for one locale and so keeps
 * its decoders between calls. The clock starts before the file is opened, so decoding and model
 * loading use up the same time budget as hearing. Failures become answer lines too, not exit
 * codes.
 */
#include "speech_mode.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
}

namespace glyph_scan::speech {

namespace {

namespace fs = std::filesystem;

// When music is set the other two fields keep their defaults, so music has to be tested before the
// length. The length counts every decoded frame, even those past the bound that were not kept as
// samples.
struct Recording {
    bool music = false;
    double seconds = 0;
    std::vector<std::int16_t> samples;  // 16 kHz mono, up to the longest bound
};

std::string av_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// A tag counts when anything but spaces and tabs is left of it.
bool names_someone(const AVDictionary* tags) {
    for (const char* key : {"artist", "album"}) {
        // av_dict_get compares keys without regard to case by default.
        const AVDictionaryEntry* entry = nullptr;
        // Passing the previous entry back in continues the search after it, so a blank first
        // "artist" does not hide a filled second one. With flags 0 the whole key must match:
        // "album_artist" is not "album".
        while ((entry = av_dict_get(tags, key, entry, 0)) != nullptr) {
            if (std::string_view(entry->value).find_first_not_of(" \t") != std::string_view::npos) return true;
        }
    }
    return false;
}

// FFmpeg's free functions take the address of a pointer and null it. In this deleter and the four
// below that is the parameter's own copy, which is enough because unique_ptr does not use the
// pointer again.
struct FormatCloser {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecFreer {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct SwrFreer {
    void operator()(SwrContext* swr) const { swr_free(&swr); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

std::expected<Recording, std::string> read_recording(const char* path) {
    const std::string shown = path;
    // Only the file itself: a path must never turn into a network address or
    // a playlist of other inputs.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* opened = nullptr;
    // The "file:" prefix keeps a name with a colon in it from being read as a protocol. On failure
    // FFmpeg frees the context itself, so ownership is taken only after the check. The options are
    // freed either way, since the call leaves unused entries in them.
    const int open = avformat_open_input(&opened, ("file:" + shown).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (open < 0) return std::unexpected("cannot open " + shown + " as audio: " + av_text(open));
    std::unique_ptr<AVFormatContext, FormatCloser> format(opened);
    if (const int found = avformat_find_stream_info(format.get(), nullptr); found < 0) {
        return std::unexpected("cannot read " + shown + " as audio: " + av_text(found));
    }
    Recording recording;
    // Music is told by its tags alone, before any sound is looked at.
    recording.music = names_someone(format->metadata);
    // Only sound streams count here, so tags on an embedded cover picture do not make a recording
    // music. The loop ends at the first match and is skipped when the container's own tags already
    // matched.
    for (unsigned i = 0; i < format->nb_streams && !recording.music; ++i) {
        const AVStream* each = format->streams[i];
        recording.music = each->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && names_someone(each->metadata);
    }
    if (recording.music) return recording;

    const AVCodec* decoder = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    // A sound stream that no decoder can handle gets the same answer as a file without sound.
    if (index < 0 || decoder == nullptr) return std::unexpected("no sound in " + shown);
    AVStream* stream = format->streams[index];
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
    }

    std::unique_ptr<AVCodecContext, CodecFreer> codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0 ||
        avcodec_open2(codec.get(), decoder, nullptr) < 0 || codec->sample_rate <= 0) {
        return std::unexpected("cannot decode the sound of " + shown);
    }
    // Some streams give only a channel count, or not even that. The usual layout for the count
    // stands in, with at least one channel, so that the resampler knows how to mix down to mono.
    if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || codec->ch_layout.nb_channels == 0) {
        av_channel_layout_uninit(&codec->ch_layout);
        av_channel_layout_default(&codec->ch_layout, std::max(1, stream->codecpar->ch_layout.nb_channels));
    }
    SwrContext* made = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&made, &mono, AV_SAMPLE_FMT_S16, sample_rate, &codec->ch_layout, codec->sample_fmt,
                            codec->sample_rate, 0, nullptr) < 0 ||
        swr_init(made) < 0) {
        swr_free(&made);
        return std::unexpected("cannot convert the sound of " + shown);
    }
    std::unique_ptr<SwrContext, SwrFreer> swr(made);
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());

    // Past the longest bound only the length matters: the recording is refused.
    const auto most_frames = static_cast<std::int64_t>(longest_seconds * codec->sample_rate) + 1;
    std::int64_t frames = 0;
    bool damaged = false;
    const auto convert = [&](const std::uint8_t** input, int count) {
        // This is an upper bound that includes what the resampler still holds. The vector grows by
        // it and is then cut back to what was written, or to its old size when the conversion
        // fails.
        const int room = swr_get_out_samples(swr.get(), count);
        if (room <= 0) return;
        const auto at = recording.samples.size();
        recording.samples.resize(at + static_cast<std::size_t>(room));
        // The address is taken after the resize, which may have moved the samples.
        auto* out = reinterpret_cast<std::uint8_t*>(recording.samples.data() + at);
        const int got = swr_convert(swr.get(), &out, room, input, count);
        recording.samples.resize(at + static_cast<std::size_t>(std::max(got, 0)));
    };
    const auto drain = [&] {
        // One packet may give no frame or several, so this reads until the decoder has nothing
        // more to give. Frames past the bound are still counted, as the answer reports the full
        // length.
        while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
            if (frames <= most_frames) {
                convert(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
            }
            frames += frame->nb_samples;
            av_frame_unref(frame.get());
        }
    };
    // Draining after each packet makes room in the decoder for the next one. A read error ends the
    // loop just as the end of the file does, and what was decoded until then is kept.
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(codec.get(), packet.get()) < 0) damaged = true;
        av_packet_unref(packet.get());
        drain();
    }
    // An empty packet tells the decoder that the input is over, which releases the frames it was
    // holding back. Only after those can the resampler's own tail be flushed, by converting null
    // input.
    avcodec_send_packet(codec.get(), nullptr);
    drain();
    if (frames <= most_frames) convert(nullptr, 0);
    // Damage matters only if nothing at all was decoded. Without damage, zero frames give a length
    // of 0, which is later answered as too short.
    if (frames == 0 && damaged) return std::unexpected("no sound could be decoded from " + shown);
    recording.seconds = static_cast<double>(frames) / codec->sample_rate;
    return recording;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "hello(2)" is the dictionary's second pronunciation of "hello".
std::string_view plain_word(std::string_view word) {
    if (word.size() > 2 && word.back() == ')') {
        // For "hello(2)" the bracket is at 5, leaving "hello". A word that starts with its only
        // bracket is kept whole, so the result is not emptied. The view points into the caller's
        // text.
        const auto open = word.rfind('(');
        if (open != std::string_view::npos && open > 0) return word.substr(0, open);
    }
    return word;
}

bool is_filler(std::string_view word) {
    // Sentence marks and silence such as "<s>" and "<sil>", and noises in square brackets, are not
    // speech. The empty test must come first, as front() needs at least one character.
    return word.empty() || word.front() == '<' || word.front() == '[' || word == "(NULL)";
}

std::size_t characters(std::string_view utf8) {
    std::size_t count = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a Chinese character of
    // three bytes counts once.
    for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

struct DecoderFreer {
    void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};

using Instant = std::chrono::steady_clock::time_point;

double seconds_since(Instant start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// pocketsphinx with Debian's models: each locale's decoder is loaded the
// first time it is asked for and kept for the run, whose start the budget
// counts from.
class Pocketsphinx final : public Transcriber {
public:
    explicit Pocketsphinx(Instant started) : started_(started) {}

    Heard transcribe(std::string_view locale, std::span<const std::int16_t> samples) override {
        auto decoder = decoder_for(locale);
        if (!decoder) return std::unexpected(Stop{std::move(decoder.error())});
        // A null decoder means the locale has no model, which is passed on as an empty value so
        // that the locale is skipped. An error would end the whole run.
        if (*decoder == nullptr) return std::optional<Transcript>{};
        return run(*decoder, samples);
    }

private:
    // Gives a decoder still owned by the map, null when the locale has no complete model, or an
    // error when a model is there but will not load. The first two are remembered under the
    // lower-case name.
    std::expected<ps_decoder_t*, std::string> decoder_for(std::string_view locale) {
        const std::string name = lower(locale);
        if (const auto known = decoders_.find(name); known != decoders_.end()) return known->second.get();
        const fs::path folder = fs::path(model_root) / name;
        std::error_code error;
        fs::path dictionary;
        // A missing folder sets the error code and gives an empty loop, so the dictionary stays
        // empty. Directory order is not fixed, so the smallest path is taken to get the same
        // dictionary on each run.
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (entry.path().extension() == ".dict" && (dictionary.empty() || entry.path() < dictionary)) {
                dictionary = entry.path();
            }
        }
        const fs::path acoustic = folder / name;
        const fs::path language = folder / (name + ".lm.bin");
        if (dictionary.empty() || !fs::is_directory(acoustic, error) || !fs::is_regular_file(language, error)) {
            decoders_.emplace(name, nullptr);
            return nullptr;
        }
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic.c_str(), "-lm", language.c_str(),
                                       "-dict", dictionary.c_str(), "-logfn", "/dev/null", nullptr);
        if (config == nullptr) return std::unexpected("the speech model for " + std::string(locale) + " is unusable");
        std::unique_ptr<ps_decoder_t, DecoderFreer> decoder(ps_init(config));
        cmd_ln_free_r(config);  // the decoder holds its own reference
        if (!decoder) return std::unexpected("the speech model for " + std::string(locale) + " cannot be loaded");
        return decoders_.emplace(name, std::move(decoder)).first->second.get();
    }

    // Utterances end where the voice detector hears silence, so a long
    // recording never builds one huge lattice.
    Heard run(ps_decoder_t* decoder, std::span<const std::int16_t> samples) const {
        // 4,096 samples are 0.256 s of sound, which is how often the budget is checked and silence
        // is looked for.
        constexpr std::size_t chunk = 4096;
        const Instant pass_started = std::chrono::steady_clock::now();
        Words words;
        if (ps_start_utt(decoder) < 0) return std::unexpected(Stop{"the speech decoder cannot start"});
        bool in_utterance = false;
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            const auto part = samples.subspan(at, std::min(chunk, samples.size() - at));
            const Progress progress{seconds_since(started_), seconds_since(pass_started),
                                    static_cast<double>(at) / sample_rate,
                                    static_cast<double>(samples.size() - at) / sample_rate};
            // For example, 60 s heard in 12 s, with 30 s elapsed and 14,340 s left, predicts 30 +
            // 14,340 x 0.2 = 2,898 s. That is over 1,740 s, so the pass stops and its words so far
            // are dropped.
            if (outruns(progress)) {
                ps_end_utt(decoder);
                return std::unexpected(Stop{std::string(out_of_time), true});
            }
            if (ps_process_raw(decoder, part.data(), part.size(), FALSE, FALSE) < 0) {
                ps_end_utt(decoder);
                return std::unexpected(Stop{"the speech decoder failed"});
            }
            const bool speaking = ps_get_in_speech(decoder) != 0;
            if (speaking) in_utterance = true;
            // Silence ends an utterance only after speech was heard in it, so leading silence does
            // not cause restarts. The words must be collected between the end and the next start,
            // which discards the finished result.
            if (!speaking && in_utterance) {
                ps_end_utt(decoder);
                collect(decoder, words);
                if (ps_start_utt(decoder) < 0) return std::unexpected(Stop{"the speech decoder cannot start"});
                in_utterance = false;
            }
        }
        ps_end_utt(decoder);
        collect(decoder, words);
        Transcript transcript;
        // With no words the confidence is 0, which avoids dividing by zero. Such a transcript
        // still counts as heard and can win if no other locale scores higher.
        transcript.confidence = words.count == 0 ? 0 : words.weighted / static_cast<double>(words.count);
        transcript.said = std::move(words.text);
        return transcript;
    }

    // Running totals over all utterances of one pass. Each word weighs as much as it has
    // characters: "hello" at 0.9 and "a" at 0.3 give (4.5 + 0.3) / 6 = 0.8.
    struct Words {
        std::string text;
        double weighted = 0;
        std::size_t count = 0;
    };

    static void collect(ps_decoder_t* decoder, Words& words) {
        std::int32_t score = 0;
        if (ps_get_hyp(decoder, &score) == nullptr) return;
        logmath_t* logmath = ps_get_logmath(decoder);
        // The iterator frees itself when it runs past the last segment, so leaving this loop early
        // would need an explicit free.
        for (ps_seg_t* seg = ps_seg_iter(decoder); seg != nullptr; seg = ps_seg_next(seg)) {
            const char* raw = ps_seg_word(seg);
            if (raw == nullptr || is_filler(raw)) continue;
            const std::string_view word = plain_word(raw);
            std::int32_t acoustic = 0, language = 0, backoff = 0;
            // The segment's probability is a logarithm in the decoder's own base, so it is turned
            // back into a plain 0 to 1 value with that decoder's log table.
            const double posterior = logmath_exp(logmath, ps_seg_prob(seg, &acoustic, &language, &backoff));
            const std::size_t length = characters(word);
            words.weighted += std::clamp(posterior, 0.0, 1.0) * static_cast<double>(length);
            words.count += length;
            if (!words.text.empty()) words.text += ' ';
            words.text += word;
        }
    }

    Instant started_;
    // Keyed by lower-case locale. A null value records that the model is missing, so the disk is
    // not searched again.
    std::map<std::string, std::unique_ptr<ps_decoder_t, DecoderFreer>> decoders_;
};

std::string answer(const char* path) {
    const Instant started = std::chrono::steady_clock::now();
    auto recording = read_recording(path);
    if (!recording) return failure_answer(recording.error());
    if (recording->music) return music_answer();
    // Both bounds are themselves accepted: exactly 14,400 s or 0.5 s is heard. Refused recordings
    // return before any model is loaded.
    if (recording->seconds > longest_seconds) return too_long_answer(recording->seconds);
    if (recording->seconds < shortest_seconds) return too_short_answer(recording->seconds);
    Pocketsphinx transcriber(started);
    // Above 45 s each locale hears only the first 480,000 samples, and the winner's decoder then
    // hears everything from the start.
    const auto chosen = choose_and_transcribe(transcriber, recording->samples, recording->seconds);
    if (!chosen) return stopped_answer(chosen.error(), recording->seconds);
    return transcript_answer(*chosen, recording->seconds);
}

}  // namespace

int run_speech_mode(const char* path) {
    // Nothing but the answer line leaves this mode.
    av_log_set_level(AV_LOG_QUIET);
    err_set_logfp(nullptr);
    std::string line;
    try {
        line = answer(path);
    } catch (const std::exception& error) {
        line = failure_answer(error.what());
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace glyph_scan::speech
