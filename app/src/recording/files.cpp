#include "velk_terminal/recording/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "velk_terminal/paths.hpp"

namespace velk_terminal::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "velk_terminal::recording";

base::Error system_error(int err) { return base::Error{base::ErrorKind::io, std::strerror(err), err}; }

void put_u32(std::string& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint32_t capped(std::uint64_t data_bytes) {
    return static_cast<std::uint32_t>(std::min(data_bytes, max_data_bytes));
}

// Both size fields for `data_bytes`, at their offsets.
base::Result<void> write_sizes(int fd, std::uint64_t data_bytes) {
    std::string riff(4, '\0');
    std::string data(4, '\0');
    put_u32(riff, 0, capped(data_bytes) + 36);
    put_u32(data, 0, capped(data_bytes));
    if (::pwrite(fd, riff.data(), 4, 4) != 4 || ::pwrite(fd, data.data(), 4, 40) != 4) return std::unexpected(system_error(errno));
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// --- FFmpeg -----------------------------------------------------------------

std::string av_text(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return text.data();
}

std::unexpected<base::Error> av_failed(std::string_view step, int code) {
    return base::fail(base::ErrorKind::io, fmt::format("{}: {}", step, av_text(code)), code);
}

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ResamplerCloser {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoCloser {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

// One conversion: decoded PCM is resampled to the encoder's planar float,
// queued, and encoded in the encoder's frame size.
class Conversion {
public:
    base::Result<void> open(const fs::path& wav, const fs::path& m4a);
    base::Result<void> run();

private:
    base::Result<void> decode_packet(AVPacket* packet);
    base::Result<void> encode_queued(bool flush);
    base::Result<void> send_frame(AVFrame* frame);

    std::unique_ptr<AVFormatContext, InputCloser> input_;
    std::unique_ptr<AVFormatContext, OutputCloser> output_;
    std::unique_ptr<AVCodecContext, CodecCloser> decoder_;
    std::unique_ptr<AVCodecContext, CodecCloser> encoder_;
    std::unique_ptr<SwrContext, ResamplerCloser> resampler_;
    std::unique_ptr<AVAudioFifo, FifoCloser> fifo_;
    AVStream* out_stream_ = nullptr;
    int in_index_ = -1;
    std::int64_t next_pts_ = 0;
};

base::Result<void> Conversion::open(const fs::path& wav, const fs::path& m4a) {
    AVFormatContext* in = nullptr;
    if (int rc = avformat_open_input(&in, wav.c_str(), nullptr, nullptr); rc < 0) return av_failed("open", rc);
    input_.reset(in);
    if (int rc = avformat_find_stream_info(in, nullptr); rc < 0) return av_failed("read", rc);
    const AVCodec* decoder_codec = nullptr;
    in_index_ = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder_codec, 0);
    if (in_index_ < 0) return av_failed("find the sound", in_index_);
    decoder_.reset(avcodec_alloc_context3(decoder_codec));
    avcodec_parameters_to_context(decoder_.get(), in->streams[in_index_]->codecpar);
    if (int rc = avcodec_open2(decoder_.get(), decoder_codec, nullptr); rc < 0) return av_failed("decode", rc);

    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (aac == nullptr) return base::fail(base::ErrorKind::unavailable, "FFmpeg has no AAC encoder");
    encoder_.reset(avcodec_alloc_context3(aac));
    AVCodecContext* enc = encoder_.get();
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = decoder_->sample_rate;
    av_channel_layout_default(&enc->ch_layout, 1);
    enc->bit_rate = 96'000;
    enc->time_base = AVRational{1, enc->sample_rate};

    AVFormatContext* out = nullptr;
    if (int rc = avformat_alloc_output_context2(&out, nullptr, "ipod", m4a.c_str()); rc < 0)
        return av_failed("make the m4a", rc);
    output_.reset(out);
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int rc = avcodec_open2(enc, aac, nullptr); rc < 0) return av_failed("encode", rc);
    out_stream_ = avformat_new_stream(out, nullptr);
    if (out_stream_ == nullptr) return base::fail(base::ErrorKind::internal, "make the m4a: no stream");
    avcodec_parameters_from_context(out_stream_->codecpar, enc);
    out_stream_->time_base = enc->time_base;
    if (int rc = avio_open(&out->pb, m4a.c_str(), AVIO_FLAG_WRITE); rc < 0) return av_failed(m4a.native(), rc);
    if (int rc = avformat_write_header(out, nullptr); rc < 0) return av_failed("write the m4a", rc);

    SwrContext* swr = nullptr;
    if (int rc = swr_alloc_set_opts2(&swr, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &decoder_->ch_layout,
                                     decoder_->sample_fmt, decoder_->sample_rate, 0, nullptr);
        rc < 0)
        return av_failed("resample", rc);
    resampler_.reset(swr);
    if (int rc = swr_init(swr); rc < 0) return av_failed("resample", rc);
    fifo_.reset(av_audio_fifo_alloc(enc->sample_fmt, 1, enc->frame_size));
    if (!fifo_) return base::fail(base::ErrorKind::internal, "out of memory");
    return {};
}

base::Result<void> Conversion::run() {
    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    while (true) {
        const int rc = av_read_frame(input_.get(), packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) return av_failed("read", rc);
        auto decoded = packet->stream_index == in_index_ ? decode_packet(packet.get()) : base::Result<void>{};
        av_packet_unref(packet.get());
        if (!decoded) return decoded;
    }
    if (auto flushed = decode_packet(nullptr); !flushed) return flushed;
    if (auto queued = encode_queued(true); !queued) return queued;
    if (auto sent = send_frame(nullptr); !sent) return sent;
    if (int rc = av_write_trailer(output_.get()); rc < 0) return av_failed("finish the m4a", rc);
    return {};
}

base::Result<void> Conversion::decode_packet(AVPacket* packet) {
    if (int rc = avcodec_send_packet(decoder_.get(), packet); rc < 0 && rc != AVERROR_EOF)
        return av_failed("decode", rc);
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    while (true) {
        const int rc = avcodec_receive_frame(decoder_.get(), frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc < 0) return av_failed("decode", rc);
        const int room = swr_get_out_samples(resampler_.get(), frame->nb_samples);
        std::vector<float> converted(static_cast<std::size_t>(std::max(room, 0)));
        auto* out = reinterpret_cast<std::uint8_t*>(converted.data());
        const int made = swr_convert(resampler_.get(), &out, room, const_cast<const std::uint8_t**>(frame->extended_data),
                                     frame->nb_samples);
        av_frame_unref(frame.get());
        if (made < 0) return av_failed("resample", made);
        void* planes[] = {converted.data()};
        if (av_audio_fifo_write(fifo_.get(), planes, made) < made)
            return base::fail(base::ErrorKind::internal, "out of memory");
        if (auto encoded = encode_queued(false); !encoded) return encoded;
    }
}

base::Result<void> Conversion::encode_queued(bool flush) {
    const int size = encoder_->frame_size;
    while (av_audio_fifo_size(fifo_.get()) >= size || (flush && av_audio_fifo_size(fifo_.get()) > 0)) {
        std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
        frame->nb_samples = std::min(size, av_audio_fifo_size(fifo_.get()));
        frame->format = encoder_->sample_fmt;
        frame->sample_rate = encoder_->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &encoder_->ch_layout);
        if (int rc = av_frame_get_buffer(frame.get(), 0); rc < 0) return av_failed("encode", rc);
        av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), frame->nb_samples);
        frame->pts = next_pts_;
        next_pts_ += frame->nb_samples;
        if (auto sent = send_frame(frame.get()); !sent) return sent;
    }
    return {};
}

base::Result<void> Conversion::send_frame(AVFrame* frame) {
    if (int rc = avcodec_send_frame(encoder_.get(), frame); rc < 0) return av_failed("encode", rc);
    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    while (true) {
        const int rc = avcodec_receive_packet(encoder_.get(), packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc < 0) return av_failed("encode", rc);
        av_packet_rescale_ts(packet.get(), encoder_->time_base, out_stream_->time_base);
        packet->stream_index = out_stream_->index;
        if (int written = av_interleaved_write_frame(output_.get(), packet.get()); written < 0)
            return av_failed("write the m4a", written);
    }
}

// A failed conversion, or a recording the encoder would cut short, goes to
// the kept folder as the WAV it is.
base::Result<fs::path> keep_as_wav(const fs::path& wav, const fs::path& kept_dir, std::string_view name) {
    const fs::path destination = free_path(kept_dir, name, "wav");
    std::error_code error;
    fs::rename(wav, destination, error);
    if (!error) return destination;
    fs::copy_file(wav, destination, fs::copy_options::none, error);
    if (error) {
        remove_quietly(destination);
        return base::fail(base::ErrorKind::io, fmt::format("{}: {}", destination.native(), error.message()));
    }
    remove_quietly(wav);
    return destination;
}

bool beyond_header(const fs::path& wav) {
    std::error_code error;
    const auto size = fs::file_size(wav, error);
    return !error && size > header_bytes + max_data_bytes;
}

}  // namespace

Writer plain_writer() {
    return [](int fd, std::string_view bytes) { return base::write_all(fd, bytes); };
}

std::string wav_header(std::uint32_t rate, std::uint64_t data_bytes) {
    std::string header = std::string("RIFF") + std::string(4, '\0') + "WAVEfmt " + std::string(4, '\0') +
                         std::string(2, '\0') + std::string(2, '\0') + std::string(4, '\0') + std::string(4, '\0') +
                         std::string(2, '\0') + std::string(2, '\0') + "data" + std::string(4, '\0');
    put_u32(header, 4, capped(data_bytes) + 36);
    put_u32(header, 16, 16);
    header[20] = 1;  // integer PCM
    header[22] = 1;  // mono
    put_u32(header, 24, rate);
    put_u32(header, 28, rate * 2);
    header[32] = 2;
    header[34] = 16;
    put_u32(header, 40, capped(data_bytes));
    return header;
}

base::Result<Wav> Wav::create(const fs::path& path, std::uint32_t rate, Writer write) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(system_error(errno));
    if (!write(fd.get(), wav_header(rate, 0))) return std::unexpected(system_error(errno));
    return Wav(std::move(fd), std::move(write));
}

base::Result<void> Wav::append(std::span<const std::int16_t> samples) {
    std::string bytes(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<char>(value & 0xff);
        bytes[2 * i + 1] = static_cast<char>(value >> 8);
    }
    if (!write_(fd_.get(), bytes)) return std::unexpected(system_error(errno));
    samples_ += samples.size();
    return {};
}

base::Result<void> Wav::keep_header_true() {
    if (auto sized = write_sizes(fd_.get(), samples_ * 2); !sized) return sized;
    if (::fdatasync(fd_.get()) != 0) return std::unexpected(system_error(errno));
    return {};
}

base::Result<std::uint64_t> Wav::finish() {
    auto kept = keep_header_true();
    base::UniqueFd closing = std::move(fd_);
    if (!kept) return base::failed(kept);
    if (::close(closing.release()) != 0) return std::unexpected(system_error(errno));
    return samples_;
}

base::Result<void> repair(const fs::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(system_error(errno));
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0) return std::unexpected(system_error(errno));
    const auto length = static_cast<std::uint64_t>(facts.st_size);
    const std::uint64_t data = length < header_bytes + 2 ? 0 : (length - header_bytes) & ~std::uint64_t{1};
    if (length != data + header_bytes && ::ftruncate(fd.get(), static_cast<off_t>(data + header_bytes)) != 0)
        return std::unexpected(system_error(errno));
    return write_sizes(fd.get(), data);
}

base::Result<void> to_m4a(const fs::path& wav, const fs::path& m4a) {
    // FFmpeg's own chatter goes to standard error; its errors come back as values.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    Conversion conversion;
    if (auto opened = conversion.open(wav, m4a); !opened) return opened;
    if (auto ran = conversion.run(); !ran) return ran;
    std::error_code error;
    if (fs::file_size(m4a, error) == 0 || error) return base::fail(base::ErrorKind::io, "the m4a file came out empty");
    return {};
}

std::string name_at(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    std::array<char, 64> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "Recording %Y-%m-%d %H.%M", &local);
    return std::string(text.data(), length);
}

fs::path free_path(const fs::path& folder, std::string_view stem, std::string_view ext) {
    const auto taken = [](const fs::path& candidate) {
        struct stat facts {};
        return ::lstat(candidate.c_str(), &facts) == 0;
    };
    fs::path candidate = folder / fmt::format("{}.{}", stem, ext);
    for (std::uint64_t number = 2; taken(candidate); ++number)
        candidate = folder / fmt::format("{} ({}).{}", stem, number, ext);
    return candidate;
}

fs::path in_progress_dir() { return paths::data_root() / "recording"; }

base::Result<fs::path> keep(const fs::path& wav, const fs::path& kept_dir, std::string_view name,
                            const Encoder& encode) {
    std::error_code error;
    fs::create_directories(kept_dir, error);
    if (error) return base::fail(base::ErrorKind::io, fmt::format("{}: {}", kept_dir.native(), error.message()));
    if (beyond_header(wav)) {
        base::log::warn(log_target, "[recording] kept as WAV, not encoded: longer than a WAV header can name");
        return keep_as_wav(wav, kept_dir, name);
    }
    const fs::path m4a = free_path(kept_dir, name, "m4a");
    auto encoded = encode(wav, m4a);
    if (encoded) {
        remove_quietly(wav);
        return m4a;
    }
    base::log::warn(log_target, "[recording] kept as WAV, not encoded: {}", encoded.error().message);
    remove_quietly(m4a);
    return keep_as_wav(wav, kept_dir, name);
}

std::vector<fs::path> keep_unfinished(const fs::path& in_progress, const fs::path& kept_dir, const Encoder& encode,
                                      const std::optional<fs::path>& skip) {
    std::vector<fs::path> kept;
    std::error_code error;
    fs::directory_iterator entries(in_progress, error);
    if (error) return kept;
    for (const fs::directory_entry& entry : entries) {
        const fs::path& path = entry.path();
        if (path.extension() != ".wav" || (skip && path == *skip)) continue;
        const std::string stem = path.stem().empty() ? "Recording" : base::to_valid_utf8(path.stem().native());
        if (!repair(path)) continue;
        const auto size = fs::file_size(path, error);
        if (!error && size <= header_bytes) {
            remove_quietly(path);
            continue;
        }
        auto moved = keep(path, kept_dir, stem + " (unfinished)", encode);
        if (!moved) {
            base::log::warn(log_target, "[recording] an unfinished recording was not kept: {}", moved.error().message);
            continue;
        }
        kept.push_back(std::move(*moved));
    }
    return kept;
}

}  // namespace velk_terminal::recording
