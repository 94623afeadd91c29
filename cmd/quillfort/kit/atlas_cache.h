// The baked font atlas kept between starts: baking every face at every size takes most of a second,
// reading it back a few milliseconds. One file in a directory private to the user, keyed by
// everything the bake depends on (the faces' bytes, sizes, glyph ranges, options, the scale and the
// toolkit's version), with a digest over the whole file; a file that is missing, foreign, readable
// by others, damaged or made for other inputs is ignored and baked afresh. Kit sources only (it
// includes the toolkit's header).
#pragma once

#include <imgui.h>

#include <string>

#include "base/status.h"

namespace quillfort::kit {

// The key of an atlas whose fonts have been added (not necessarily built), for the given scale.
std::string atlasKey(const ImFontAtlas& atlas, double scale);
// The cache file in dir.
std::string atlasCachePath(const std::string& dir);
// Fills an atlas whose fonts have been added but not built from the cache in dir: true when the
// file is there, private to this user and intact, and was written for this key; the atlas is then
// as Build() would leave it. Otherwise false and the atlas is untouched.
bool loadAtlas(ImFontAtlas& atlas, const std::string& dir, const std::string& key);
// Writes a built atlas to dir (made 0700 when missing; a directory that others can enter or
// another user owns is not written to), the file 0600 and written whole or not at all.
base::Status saveAtlas(const ImFontAtlas& atlas, const std::string& dir, const std::string& key);

}  // namespace quillfort::kit
