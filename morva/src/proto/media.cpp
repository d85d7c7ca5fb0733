#include "morva/proto/media.hpp"

namespace morva::proto::media {

bool is_picture(std::string_view media_type) {
    // The length picks the candidates, so no type costs more than four compares.
    switch (media_type.size()) {
        case 9: return media_type == "image/png" || media_type == "image/gif";
        case 10:
            return media_type == "image/jpeg" || media_type == "image/heic" || media_type == "image/heif" ||
                   media_type == "image/webp";
        default: return false;
    }
}

}  // namespace morva::proto::media
