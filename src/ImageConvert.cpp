// Snapshot picture conversions through libyuv (pixel formats, scaling) and libjpeg-turbo.
#include "src/ImageConvert.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <turbojpeg.h>

namespace qx {
namespace zlmk {
namespace image {

namespace {

// The upper bound also keeps the later int casts and plane sizes in range: 8192 x 8192 is 67108864
// luma bytes.
bool validSize(unsigned int width, unsigned int height) {
    return width >= 1 && height >= 1 && width <= kMaxDimension && height <= kMaxDimension;
}

// Rounds up so that an odd last column or row keeps its chroma sample: 5 gives 3, 4 gives 2.
// Callers check the size first, so n + 1 cannot wrap.
unsigned int half(unsigned int n) {
    return (n + 1) / 2;
}

} // namespace

size_t yuv420Size(unsigned int width, unsigned int height) {
    if (!validSize(width, height)) {
        return 0;
    }
    // For 5 x 3 this is 15 luma bytes plus two chroma planes of 3 x 2, 27 in all.
    return (size_t)width * height + 2 * (size_t)half(width) * half(height);
}

bool nv12ToI420(const uint8_t *nv12, uint8_t *i420, unsigned int width, unsigned int height) {
    if (!nv12 || !i420 || !validSize(width, height)) {
        return false;
    }
    const int w = (int)width;
    const int h = (int)height;
    const int cw = (int)half(width);
    const int ch = (int)half(height);
    uint8_t *y = i420;
    uint8_t *u = y + (size_t)w * h;
    uint8_t *v = u + (size_t)cw * ch;
    // An NV12 chroma row interleaves U and V, so its stride is cw * 2: 6 bytes for width 5, one
    // more than the luma row.
    return libyuv::NV12ToI420(nv12, w, nv12 + (size_t)w * h, cw * 2, y, w, u, cw, v, cw, w, h) == 0;
}

bool scaleI420(const uint8_t *src, unsigned int srcWidth, unsigned int srcHeight, uint8_t *dst, unsigned int dstWidth,
               unsigned int dstHeight) {
    if (!src || !dst || !validSize(srcWidth, srcHeight) || !validSize(dstWidth, dstHeight)) {
        return false;
    }
    const int sw = (int)srcWidth, sh = (int)srcHeight, scw = (int)half(srcWidth), sch = (int)half(srcHeight);
    const int dw = (int)dstWidth, dh = (int)dstHeight, dcw = (int)half(dstWidth), dch = (int)half(dstHeight);
    const uint8_t *sy = src;
    const uint8_t *su = sy + (size_t)sw * sh;
    const uint8_t *sv = su + (size_t)scw * sch;
    uint8_t *dy = dst;
    uint8_t *du = dy + (size_t)dw * dh;
    uint8_t *dv = du + (size_t)dcw * dch;
    // Each plane is stretched to the destination size, so the aspect ratio is the caller's choice.
    return libyuv::I420Scale(sy, sw, su, scw, sv, scw, sw, sh, dy, dw, du, dcw, dv, dcw, dw, dh, libyuv::kFilterBox) ==
           0;
}

bool encodeJpeg(const uint8_t *i420, unsigned int width, unsigned int height, unsigned int strideY,
                unsigned int strideUV, unsigned int quality, uint8_t **out, size_t *outLength) {
    if (!i420 || !out || !outLength || !validSize(width, height) || quality < 1 || quality > 100) {
        return false;
    }
    const unsigned int ys = strideY ? strideY : width;
    const unsigned int cs = strideUV ? strideUV : half(width);
    // A stride below the plane width would make rows overlap; width 5 needs a chroma stride of at
    // least 3.
    if (ys < width || cs < half(width)) {
        return false;
    }
    const uint8_t *y = i420;
    // Offsets count row padding: with strideY 64 and height 4, U starts at byte 256.
    const uint8_t *u = y + (size_t)ys * height;
    const uint8_t *v = u + (size_t)cs * half(height);
    const unsigned char *planes[3] = {y, u, v};
    const int strides[3] = {(int)ys, (int)cs, (int)cs};

    tjhandle tj = tjInitCompress();
    if (!tj) {
        return false;
    }
    // A null buffer makes turbojpeg allocate the output itself, which is why it must be released
    // with tjFree.
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    const int rc = tjCompressFromYUVPlanes(tj, planes, (int)width, strides, (int)height, TJSAMP_420, &jpeg, &size,
                                           (int)quality, 0);
    tjDestroy(tj);
    if (rc != 0 || !jpeg || size == 0) {
        // A failed compression may still leave a buffer, and the caller, whose outputs stay
        // untouched, could not release it.
        if (jpeg) {
            tjFree(jpeg);
        }
        return false;
    }
    *out = jpeg;
    *outLength = size;
    return true;
}

void freeJpeg(uint8_t *jpeg) {
    if (jpeg) {
        tjFree(jpeg);
    }
}

} // namespace image
} // namespace zlmk
} // namespace qx
