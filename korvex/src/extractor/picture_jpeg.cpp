// JPEG through libjpeg-turbo. libjpeg reports a fatal error by calling back,
// and the callback must not return, so it longjmps to decode_into(); that
// function holds nothing a jump could leak: the pixels live in its caller.
// Orientation tags are not applied, as Pillow's open does not apply them.

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <vector>

#include <jpeglib.h>
// jerror.h after jpeglib.h: it names the message codes jpeglib's types carry.
#include <jerror.h>

#include "extractor/picture_codecs.hpp"

namespace korvex::extractor::picture {
namespace {

// A progressive file may hold any number of scans, each a full pass over the
// picture; real ones have about ten. Past this, a small file is a CPU bomb.
constexpr int most_scans = 500;

struct Trap {
    jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void leave(j_common_ptr info, const char* text) {
    auto* trap = reinterpret_cast<Trap*>(info->err);
    std::snprintf(trap->message, sizeof trap->message, "%s", text);
    std::longjmp(trap->jump, 1);
}

[[noreturn]] void on_error(j_common_ptr info) {
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    leave(info, text);
}

// Warnings are let through but one: data that ends early, which libjpeg
// would pad with grey and call a picture.
void on_message(j_common_ptr info, int level) {
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) leave(info, "truncated");
}

void on_progress(j_common_ptr info) {
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > most_scans) leave(info, "too many scans");
}

struct Session {
    jpeg_decompress_struct info{};
    Trap trap{};
    jpeg_progress_mgr progress{};
    bool created = false;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

// Pillow's conversion: Adobe's writers store CMYK inverted, others plain.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t width, bool inverted) {
    for (std::size_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned ink = inverted ? cmyk[c] : 255u - cmyk[c];
            rgb[c] = static_cast<std::uint8_t>((ink * k + 127) / 255);
        }
    }
}

// The smallest of libjpeg's n/8 scales that keeps both sides at min_side.
void choose_scale(jpeg_decompress_struct& info, std::uint32_t min_side) {
    info.scale_denom = 8;
    for (unsigned eighths = 1; eighths <= 8; ++eighths) {
        info.scale_num = eighths;
        jpeg_calc_output_dimensions(&info);
        if (info.output_width >= min_side && info.output_height >= min_side) return;
    }
}

// False with the reason in `refusal` or in the trap's message.
bool decode_into(Session& session, std::span<const std::uint8_t> bytes, const Limits& limits, std::uint32_t min_side,
                 image::Rgb8& picture, std::vector<std::uint8_t>& cmyk_row, std::string& refusal, Stored& stored) {
    jpeg_decompress_struct& info = session.info;
    info.err = jpeg_std_error(&session.trap.manager);
    session.trap.manager.error_exit = on_error;
    session.trap.manager.emit_message = on_message;
    if (setjmp(session.trap.jump)) return false;
    jpeg_create_decompress(&info);
    session.created = true;
    session.progress.progress_monitor = on_progress;
    info.progress = &session.progress;
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    if (auto refused = size_refusal(Format::jpeg, info.image_width, info.image_height, limits)) {
        refusal = std::move(*refused);
        return false;
    }
    stored = {info.image_width, info.image_height};
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    if (min_side > 0) choose_scale(info, min_side);
    jpeg_start_decompress(&info);
    picture.width = info.output_width;
    picture.height = info.output_height;
    picture.pixels.resize(picture.byte_count());
    const std::size_t stride = std::size_t{picture.width} * 3;
    if (cmyk) cmyk_row.resize(std::size_t{picture.width} * 4);
    while (info.output_scanline < info.output_height) {
        std::uint8_t* row = &picture.pixels[info.output_scanline * stride];
        JSAMPROW into = cmyk ? cmyk_row.data() : row;
        jpeg_read_scanlines(&info, &into, 1);
        if (cmyk) cmyk_to_rgb(cmyk_row.data(), row, picture.width, info.saw_Adobe_marker);
    }
    // Not jpeg_finish_decompress: the pixels are whole by now, and a file
    // that lacks only its end marker should not fail as truncated.
    return true;
}

}  // namespace

Decoding decode_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits, std::uint32_t min_side,
                     Stored* stored) {
    Session session;
    image::Rgb8 picture;
    std::vector<std::uint8_t> cmyk_row;
    std::string refusal;
    Stored size;
    if (!decode_into(session, bytes, limits, min_side, picture, cmyk_row, refusal, size)) {
        return refusal.empty() ? failure(Format::jpeg, session.trap.message) : refusal;
    }
    if (stored) *stored = size;
    return picture;
}

}  // namespace korvex::extractor::picture
