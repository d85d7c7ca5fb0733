#include "velk_terminal/recording/m4a.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

namespace velk_terminal::recording {
namespace {

namespace fs = std::filesystem;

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
        const int made = swr_convert(resampler_.get(), &out, room,
                                     const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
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
}  // namespace

void velk_wav_to_m4a(M4aJob* job) {
    // FFmpeg's own chatter goes to standard error; its errors come back as values.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    Conversion conversion;
    if (auto opened = conversion.open(job->wav, job->m4a); !opened) {
        job->done = std::move(opened);
        return;
    }
    job->done = conversion.run();
}

}  // namespace velk_terminal::recording
