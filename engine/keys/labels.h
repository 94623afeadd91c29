// Fixed protocol labels of node keys and operation signatures.
//
// Every node of every library must use these exact bytes: a signed operation carries the payload
// tag, and wrapped table keys and key ids are derived with the two labels. Changing any of them
// splits the network (old signatures stop verifying, old wrapped keys stop opening), so they live
// here once and known-answer tests pin them.
#pragma once

#include <string_view>

namespace vexil::keys {

// First line of every signed operation payload (8 ASCII bytes).
inline constexpr std::string_view kOpPayloadTag = "vexilop1";
// Prefix hashed with a master key to derive the key-encryption key of wrapped data keys (10 bytes).
inline constexpr std::string_view kUnwrapKeyLabel = "vexil-kek1";
// Prefix hashed with a master key to name it (9 bytes).
inline constexpr std::string_view kKeyIDLabel = "vexil-kid";

static_assert(kOpPayloadTag.size() == 8);
static_assert(kUnwrapKeyLabel.size() == 10);
static_assert(kKeyIDLabel.size() == 9);

}  // namespace vexil::keys
