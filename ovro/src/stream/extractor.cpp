#include "ovro/stream/extractor.hpp"

#include "ovro/stream/extractors/bilibili.hpp"
#include "ovro/stream/extractors/fixed.hpp"
#include "ovro/stream/extractors/youtube.hpp"
#include "ovro/stream/extractors/ytdlp.hpp"

namespace ovro::stream {

Extractors registry(const Reach& reach) {
    Extractors list;
    list.push_back(std::make_unique<extractors::youtube::YoutubeExtractor>(reach));
    list.push_back(std::make_unique<extractors::bilibili::BilibiliExtractor>(reach));
    list.push_back(std::make_unique<extractors::AudioExtractor>());
    list.push_back(std::make_unique<extractors::GalleryExtractor>());
    list.push_back(std::make_unique<extractors::BookExtractor>());
    list.push_back(std::make_unique<extractors::LiveEventExtractor>());
    list.push_back(std::make_unique<extractors::ytdlp::YtDlpExtractor>(reach));
    return list;
}

}  // namespace ovro::stream
