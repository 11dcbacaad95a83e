// Snapshots: a picture of a channel asked of the host, turned into a JPEG of the wanted size
// and stored under "snap/<channel>/" of the HTTP root, where the HTTP server serves it.
#include <ctime>
#include <filesystem>
#include <memory>

#include "qx/osal/qx_time.h"
#include "src/ImageConvert.h"
#include "src/qxZlmkVa.h"
#include "src/qxZlmkVaUtil.h"
#include "src/zlmkLog.h"

namespace fs = std::filesystem;

namespace qx {
namespace zlmk {

using qx::osal::get_tickcount32;

namespace {

bool missing(const fs::path &p) {
    const auto type = fs::status(p).type();
    return type == fs::file_type::not_found || type == fs::file_type::none;
}

std::string timeOfDay() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return formatLimited(16, "%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

// Each channel's folder holds only its newest picture; one writer at a time, so that two
// snapshots of a channel never remove the folder under each other's file.
std::mutex s_snapFilesMtx;

} // namespace

unsigned int qxZlmkVa::JpegQuality(unsigned int v) {
    const unsigned int q = 95u - 10u * v;
    return q >= 1 && q <= 99 ? q : 75u;
}

void qxZlmkVa::NV12ToYuv420P(unsigned char *src, unsigned char *dst, unsigned int width, unsigned int height) {
    image::nv12ToI420(src, dst, width, height);
}

void qxZlmkVa::ScaleI420(unsigned char *src, unsigned int srcWidth, unsigned int srcHeight, unsigned char *dst,
                         unsigned int dstWidth, unsigned int dstHeight) {
    image::scaleI420(src, srcWidth, srcHeight, dst, dstWidth, dstHeight);
}

int qxZlmkVa::JpegEncode(unsigned char *i420, unsigned int width, unsigned int height, unsigned int strideY,
                         unsigned int strideUV, unsigned char **out, unsigned int *outLength, unsigned int q) {
    uint8_t *jpeg = nullptr;
    size_t size = 0;
    if (!out || !outLength || !image::encodeJpeg(i420, width, height, strideY, strideUV, q, &jpeg, &size)) {
        return 0;
    }
    if (size > UINT32_MAX) {
        image::freeJpeg(jpeg);
        return 0;
    }
    *out = jpeg;
    *outLength = (unsigned int)size;
    return 1;
}

void qxZlmkVa::FreeJpeg(unsigned char *jpeg) {
    image::freeJpeg(jpeg);
}

int qxZlmkVa::YuvToJpeg(unsigned char *src, unsigned int w, unsigned int h, unsigned char **out,
                        unsigned int *outLength, unsigned int W, unsigned int H, unsigned int q) {
    const size_t srcSize = image::yuv420Size(w, h);
    const size_t dstSize = image::yuv420Size(W, H);
    if (!src || srcSize == 0 || dstSize == 0) {
        return 0;
    }
    // Working buffers live only for this call.
    qx::asio::qx_frame i420;
    i420.Resize((unsigned int)srcSize);
    NV12ToYuv420P(src, i420.data.get(), w, h);
    unsigned char *picture = i420.data.get();
    qx::asio::qx_frame scaled;
    if (W != w || H != h) {
        scaled.Resize((unsigned int)dstSize);
        ScaleI420(i420.data.get(), w, h, scaled.data.get(), W, H);
        picture = scaled.data.get();
    }
    return JpegEncode(picture, W, H, 0, 0, out, outLength, q);
}

std::string qxZlmkVa::SanpPicture(unsigned int channel, unsigned int width, unsigned int height, unsigned int quality) {
    std::string result;
    const std::string ip = ensureLocalIp();
    ZLMK_LOG_INFO("ZLMK: ...SanpPicture <%s> <%u>", ip.c_str(), channel);
    if (width > image::kMaxDimension || height > image::kMaxDimension) {
        ZLMK_LOG_WARN("ZLMK: snapshot size <%u x %u> refused", width, height);
        return result;
    }

    auto request = std::make_shared<t_zlmk_yuv_snap>();
    request->channel = channel;
    if (!SendToHost(request)) {
        return result;
    }

    // An answer for another channel is a late answer to an earlier request: it is dropped and
    // the wait goes on, so that no client ever gets another channel's picture.
    std::shared_ptr<t_zlmk_yuv_snap> snap;
    const uint32_t start = get_tickcount32(1);
    for (;;) {
        const uint32_t elapsed = get_tickcount32(1) - start;
        if (elapsed >= kWaitMs) {
            break;
        }
        auto picture = WaitVAAckOf<t_zlmk_yuv_snap>(kWaitMs - elapsed);
        if (!picture) {
            break;
        }
        if (picture->channel != channel) {
            ZLMK_LOG_WARN("ZLMK: snapshot answer of channel <%u> dropped, waiting for channel <%u>", picture->channel,
                          channel);
            continue;
        }
        snap = picture;
        break;
    }
    if (!snap || snap->result != 0 || !snap->image || !snap->image->frame) {
        return result;
    }
    const auto image = snap->image;
    ZLMK_LOG_INFO("ZLMK: WH <%u --- %u>", image->width, image->height);

    const size_t need = image::yuv420Size(image->width, image->height);
    if (need == 0 || !image->frame->data || image->frame->length < need) {
        ZLMK_LOG_WARN("ZLMK: snapshot picture of <%u x %u> has %u bytes, needs %zu", image->width, image->height,
                      image->frame->length, need);
        return result;
    }
    const unsigned int W = width ? width : image->width;
    const unsigned int H = height ? height : image->height;
    unsigned char *jpeg = nullptr;
    unsigned int jpegLength = 0;
    if (!YuvToJpeg(image->frame->data.get(), image->width, image->height, &jpeg, &jpegLength, W, H,
                   JpegQuality(quality))) {
        return result;
    }
    std::unique_ptr<unsigned char, void (*)(unsigned char *)> jpegHolder(jpeg, &qxZlmkVa::FreeJpeg);

    std::string root;
    uint32_t port;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        root = httpRoot;
        port = httpPort;
    }
    if (root.empty()) {
        // Without a root the folders would be made at the top of the file system.
        ZLMK_LOG_ERROR("ZLMK: snapshot not stored: no HTTP root directory");
        return result;
    }
    const std::string T = timeOfDay();
    const std::string snapDir = formatLimited(kUrlBufferSize, "%s/snap", root.c_str());
    const std::string channelDir = formatLimited(kUrlBufferSize, "%s/snap/%u", root.c_str(), channel);
    const std::string file = formatLimited(kUrlBufferSize, "%s/snap/%u/jpeg_%s.jpeg", root.c_str(), channel, T.c_str());

    std::lock_guard<std::mutex> files(s_snapFilesMtx);
    // File system errors leave here and are answered as the request's error.
    if (missing(root)) {
        fs::create_directory(root);
    }
    if (missing(snapDir)) {
        fs::create_directory(snapDir);
    }
    fs::remove_all(channelDir);
    fs::create_directory(channelDir);
    FILE *fp = fopen(file.c_str(), "wb+");
    if (!fp) {
        ZLMK_LOG_ERROR("ZLMK: cannot write snapshot %s", file.c_str());
        return result;
    }
    const bool written = fwrite(jpeg, 1, jpegLength, fp) == jpegLength;
    const bool closed = fclose(fp) == 0;
    if (!written || !closed) {
        ZLMK_LOG_ERROR("ZLMK: cannot write snapshot %s", file.c_str());
        return result;
    }
    result = formatLimited(kUrlBufferSize, "http://%s:%u/snap/%u/jpeg_%s.jpeg", ip.c_str(), port, channel, T.c_str());
    return result;
}

} // namespace zlmk
} // namespace qx
