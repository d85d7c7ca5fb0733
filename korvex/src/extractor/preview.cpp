/*
 * Makes a JPEG preview that fits a byte budget. The picture is decoded once, then resized to each
 * edge in turn and encoded at each quality, and the first encoding small enough is returned. When
 * none fits, the result is still a success, with the stored size filled in and the JPEG left
 * empty.
 */
#include "korvex/extractor/preview.hpp"

#include <algorithm>

#include "extractor/picture_codecs.hpp"
#include "korvex/extractor/thumbnail.hpp"

namespace korvex::extractor::preview {

// Scales the longer side to the edge and rounds the other to nearest: 4000 by 3000 with edge 1000
// gives 1000 by 750. A very thin side is held at 1, as for 5000 by 1 with edge 100.
Size fit_into(std::uint32_t width, std::uint32_t height, std::uint32_t edge) {
    if (width == 0 || height == 0 || edge == 0) return {1, 1};
    const std::uint64_t longer = std::max(width, height);
    const auto scaled = [&](std::uint32_t length) {
        return static_cast<std::uint32_t>(
            std::max<std::uint64_t>(1, (std::uint64_t{length} * edge + longer / 2) / longer));
    };
    return {scaled(width), scaled(height)};
}

base::Result<Preview> make(std::span<const std::uint8_t> bytes, const picture::Limits& limits, std::size_t most_bytes) {
    picture::Limits over_white = limits;
    over_white.alpha = picture::Alpha::over_white;
    // The minimum keeps first() within inputs shorter than 32 bytes.
    const auto format = picture::sniff(bytes.first(std::min<std::size_t>(bytes.size(), 32)));
    // A JPEG is scaled down in its decoder first, keeping both sides at
    // least the largest edge, so a large photo's full-size pixels never exist.
    picture::Stored stored;
    auto decoded = format == picture::Format::jpeg ? picture::decode_jpeg(bytes, over_white, edges[0], &stored)
                                                   : picture::decode(bytes, over_white);
    if (!decoded) return base::fail(base::ErrorKind::invalid_input, decoded.error());
    const image::Rgb8& full = decoded.value();
    // Only the JPEG decoder reports a stored size apart from the decoded one.
    if (format != picture::Format::jpeg) stored = {full.width, full.height};
    Preview preview{.jpeg = {}, .width = stored.width, .height = stored.height};
    for (const std::uint32_t edge : edges) {
        // Fitted from the stored size, so a decoder's own scaling never bends the aspect.
        const Size size = fit_into(stored.width, stored.height, edge);
        const image::Rgb8 fitted = size.width == full.width && size.height == full.height
                                       ? full
                                       : image::resize_triangle(full, size.width, size.height);
        for (const int quality : qualities) {
            std::string jpeg = thumbnail::encode_jpeg(fitted, quality);
            // An empty string counts as a failed encoding, and the next quality is tried.
            if (!jpeg.empty() && jpeg.size() <= most_bytes) {
                preview.jpeg = std::move(jpeg);
                return preview;
            }
        }
    }
    return preview;
}

}  // namespace korvex::extractor::preview
