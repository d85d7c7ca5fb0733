#pragma once
// The revision store under a OneNote section file: its object spaces, each
// holding the objects of its content as last saved and naming its root
// object. The page model on top is read by korvex/extractor_onenote.hpp.

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace korvex::extractor::onenote::store {

using Guid = std::array<std::uint8_t, 16>;

// The identity of an object or an object space.
struct ExtendedGuid {
    Guid guid{};
    std::uint32_t n = 0;
    auto operator<=>(const ExtendedGuid&) const = default;
};

struct PropertyValue {
    std::span<const std::uint8_t> data;  // within the file's bytes
    std::vector<ExtendedGuid> ids;       // the objects or object spaces it names
};

struct Object {
    std::uint32_t jcid = 0;                             // the object's type
    std::map<std::uint32_t, PropertyValue> properties;  // by property id, its Boolean bit cleared
};

struct ObjectSpace {
    std::map<ExtendedGuid, Object> objects;
    std::optional<ExtendedGuid> root;  // the default content root
};

struct Contents {
    std::map<ExtendedGuid, ObjectSpace> spaces;
    ExtendedGuid root;  // the object space holding the section
};

// Reads a section file's object spaces as last committed, in the default
// context; property data points into `file`, which must outlive the result.
// The error says what is wrong with the bytes.
base::Result<Contents> read_store(std::span<const std::uint8_t> file);

}  // namespace korvex::extractor::onenote::store
