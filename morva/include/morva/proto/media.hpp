#pragma once
// Whether a file travels as a picture (a Media body, with its size on screen
// and a thumbnail) or as a plain file (a File body). Every sender asks here, so
// the two kinds never drift apart between the chat client and the device chat.

#include <string_view>

namespace morva::proto::media {

// True exactly for "image/jpeg", "image/png", "image/heic", "image/heif",
// "image/webp" and "image/gif", byte for byte: nothing is trimmed, folded to
// lower case or cut at a parameter ("image/png; q=1" is a file). Allocates nothing.
bool is_picture(std::string_view media_type);

}  // namespace morva::proto::media
