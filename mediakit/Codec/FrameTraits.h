#pragma once
// Codec-specific answers to keyFrame()/configFrame()/dropAble() for a frame given as bytes, shared by every
// frame class so they can never disagree.
#include <cstddef>

#include "mediakit/Codec/Frame.h"

namespace mediakit {
namespace traits {

bool isKeyFrame(CodecId codec, const char *data, size_t size, size_t prefix);
bool isConfigFrame(CodecId codec, const char *data, size_t size, size_t prefix);
bool isDropAble(CodecId codec, const char *data, size_t size, size_t prefix);

} // namespace traits
} // namespace mediakit
