// Feeds any bytes to the picture decoders, as korvex-reader feeds them the
// person's files, and checks what must hold for every input: an answer (a
// picture or a sentence), never a crash, hang or leak; a picture within the
// cap whose pixels fill it; and a square that agrees with the full decoding
// (the same error, or the full picture resized, for all but JPEG, whose
// decoder may scale first).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "korvex/extractor/picture.hpp"
#include "korvex/image.hpp"

namespace {

namespace picture = korvex::extractor::picture;

// Small, so that each input stays quick and within the sanitizers' memory.
constexpr std::uint64_t pixel_cap = 4'000'000;
constexpr std::uint32_t side = 32;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

void check_picture(const korvex::image::Rgb8& decoded, const char* what) {
    const std::uint64_t pixels = std::uint64_t{decoded.width} * decoded.height;
    if (pixels == 0 || pixels > pixel_cap) fail(what, "size outside the cap");
    if (decoded.pixels.size() != decoded.byte_count()) fail(what, "pixels do not fill the picture");
}

}  // namespace

// libheif 1.15's glue to dav1d leaks dav1d's copy of the coded data when a
// broken AV1 frame is refused (80 bytes a file, in libheif's own frames);
// only that is let through, so any leak of ours still stops the run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdav1d.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const picture::Limits limits{.pixel_cap = pixel_cap};
    const auto full = picture::decode(bytes, limits);
    const auto square = picture::decode_square(bytes, side, limits);
    if (full) check_picture(full.value(), "decode");
    if (!full && full.error().empty()) fail("decode", "an error without a reason");
    if (square && (square.value().width != side || square.value().height != side)) fail("decode_square", "not square");
    if (!square && square.error().empty()) fail("decode_square", "an error without a reason");

    if (picture::sniff(bytes.first(std::min<std::size_t>(size, 32))) == picture::Format::jpeg) return 0;
    if (bool(full) != bool(square)) fail("decode_square", "disagrees with decode on success");
    if (!full && full.error() != square.error()) fail("decode_square", "another error: " + square.error());
    if (full && !(square.value() == korvex::image::resize_catmull_rom(full.value(), side, side))) {
        fail("decode_square", "not the full picture resized");
    }
    return 0;
}
