#include "extractor/xml.hpp"

namespace korvex::extractor::xml {

std::string_view local_name(std::string_view qualified) {
    const std::size_t colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

bool is(const pugi::xml_node& node, std::string_view local) {
    return node.type() == pugi::node_element && local_name(node.name()) == local;
}

pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view local) {
    for (const auto& attr : node.attributes()) {
        if (local_name(attr.name()) == local) return attr;
    }
    return {};
}

}  // namespace korvex::extractor::xml
