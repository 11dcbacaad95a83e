#pragma once
// Picture conversions of the snapshots: NV12 to planar I420, I420 scaling and JPEG encoding,
// on packed buffers (each plane's rows follow each other without padding).
#include <cstddef>
#include <cstdint>

namespace qx {
namespace zlmk {
namespace image {

// Largest width or height converted; bigger values come only from bad input.
constexpr unsigned int kMaxDimension = 8192;

// Bytes of a packed NV12 or I420 picture (chroma rounded up for odd sizes; w x h x 3 / 2 for
// even ones). 0 for a size outside 1 to kMaxDimension.
size_t yuv420Size(unsigned int width, unsigned int height);

// False (nothing written) for sizes outside 1 to kMaxDimension.
bool nv12ToI420(const uint8_t *nv12, uint8_t *i420, unsigned int width, unsigned int height);
bool scaleI420(const uint8_t *src, unsigned int srcWidth, unsigned int srcHeight, uint8_t *dst, unsigned int dstWidth,
               unsigned int dstHeight);

// JPEG (4:2:0) of an I420 picture whose luma rows are strideY bytes apart and chroma rows
// strideUV (0: the plane widths). On success *out holds a buffer to release with freeJpeg.
bool encodeJpeg(const uint8_t *i420, unsigned int width, unsigned int height, unsigned int strideY,
                unsigned int strideUV, unsigned int quality, uint8_t **out, size_t *outLength);
void freeJpeg(uint8_t *jpeg);

} // namespace image
} // namespace zlmk
} // namespace qx
