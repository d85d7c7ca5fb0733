#pragma once
// YouTube's player endpoint, asked with one client identity after another
// until one answers with formats.

#include <string>
#include <vector>

#include "ovro/stream/extractor.hpp"

namespace ovro::stream::extractors::innertube {

inline constexpr const char* log_target = "ovro::stream::extractors::innertube";

struct ClientProfile {
    std::string name;
    std::string version;
    std::string client_id;  // digits, sent as X-Youtube-Client-Name
    std::string user_agent;
    std::string api_key;
};

// IOS, ANDROID, MWEB, in the order tried.
std::vector<ClientProfile> default_profiles();

// The compact JSON body for one profile.
std::string request_body(const ClientProfile& profile, const std::string& video_id);

// One request: an answer (possibly without formats) or why not.
Result<VideoInfo> try_client(const ClientProfile& profile, const Reach& reach, const std::string& video_id);

// The first answer with formats; else the last profile's failure.
Result<VideoInfo> extract(const std::vector<ClientProfile>& profiles, const Reach& reach, const std::string& video_id);

}  // namespace ovro::stream::extractors::innertube
