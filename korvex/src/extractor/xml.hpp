#pragma once
// What the document readers share when they walk XML parts with pugixml:
// names without their namespace prefix, and a walk in document order that
// keeps no stack, so hostile nesting cannot exhaust the thread's stack.

#include <pugixml.hpp>

#include <string_view>

namespace korvex::extractor::xml {

// Producers bind the Office, OpenDocument and EPUB namespaces to prefixes of
// their own choosing, so names are compared after the last colon.
std::string_view local_name(std::string_view qualified);

// An element with this local name.
bool is(const pugi::xml_node& node, std::string_view local);

// The first attribute with this local name; empty when there is none.
pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view local);

// Every node below `root` in document order, until `visit` returns false.
template <class Visit>
void for_each_descendant(const pugi::xml_node& root, Visit&& visit) {
    for (pugi::xml_node node = root.first_child(); node;) {
        if (!visit(node)) return;
        if (pugi::xml_node child = node.first_child()) {
            node = child;
            continue;
        }
        while (node != root && !node.next_sibling()) node = node.parent();
        if (node == root) return;
        node = node.next_sibling();
    }
}

}  // namespace korvex::extractor::xml
