// Downloads: the HTTP root folder, media-data exports (the host writes the device's log files
// into a file under "log/" of the root) and the progress of recorded-video exports the host
// runs on its own. Polls answer at once with an estimate from the host's progress reports.
#include <filesystem>

#include "qx/osal/qx_time.h"
#include "src/qxZlmkVa.h"
#include "src/qxZlmkVaUtil.h"
#include "src/zlmkLog.h"

namespace fs = std::filesystem;

namespace qx {
namespace zlmk {

using qx::osal::get_tickcount32;

namespace {

constexpr int kHandled = 0;
constexpr int kNoCallback = 1;
constexpr int kNotHandled = 6;
// The media file name is formatted into a 40-byte buffer (at most 39 characters).
constexpr size_t kMediaNameBufferSize = 40;

bool missing(const fs::path &p) {
    const auto type = fs::status(p).type();
    return type == fs::file_type::not_found || type == fs::file_type::none;
}

// The percent handed out before the host reported completion never reaches 100.
int capBelowDone(uint32_t estimate) {
    return (int32_t)estimate >= 99 ? 99 : (int32_t)estimate;
}

} // namespace

void qxZlmkVa::CreateHttpDirectory(const char *path) {
    const std::string root = path ? path : "";
    if (!root.empty()) {
        try {
            if (missing(root)) {
                fs::create_directory(root);
            }
        } catch (const fs::filesystem_error &ex) {
            // Snapshots and exports report their own failures later; the service still starts.
            ZLMK_LOG_ERROR("ZLMK: Filesystem error: %s", ex.what());
        }
    }
    std::lock_guard<std::mutex> lk(_mtx);
    httpRoot = root;
}

int qxZlmkVa::DownloadMediaData(unsigned char ctrl, unsigned char mediaType, unsigned int channel,
                                std::string startTime, std::string endTime, int &percent, std::string &url) {
    std::string root;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        root = httpRoot;
    }
    const std::string mediaDir = formatLimited(kUrlBufferSize, "%s/log", root.c_str());

    if (ctrl == 2) {
        if (mediaType == 0) {
            return kNotHandled;
        }
        if (mediaType != 1) {
            return kHandled;
        }
        try {
            if (!root.empty() && !missing(mediaDir)) {
                fs::remove_all(mediaDir);
            }
        } catch (const fs::filesystem_error &ex) {
            percent = -1;
            ZLMK_LOG_ERROR("ZLMK: Filesystem error: %s", ex.what());
        }
        // A running export is left alone.
        return kHandled;
    }
    if (ctrl != 0) {
        return kNotHandled;
    }

    bool running;
    int shown = 0;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        running = mediaTick != 0;
        if (running) {
            // Poll of the running export, whatever kind it names.
            const uint32_t now = get_tickcount32(10);
            const uint32_t estimate = (uint32_t)mediaPercent + mediaRate * (now - mediaTick) / 1000u;
            if (estimate > mediaPeakPercent) {
                mediaPeakPercent = estimate;
            }
            // Never lower than what this export showed before, and below 100 until the host
            // reported completion.
            percent = capBelowDone(mediaPeakPercent);
            if (mediaPercent > 99) {
                url = formatLimited(kUrlBufferSize, "http://%s:%u/log/%s", localIp.c_str(), httpPort,
                                    mediaFileName.c_str());
                percent = 100;
                mediaTick = 0;
            } else if (mediaPercent < 0) {
                mediaTick = 0;
                percent = -1;
            }
            shown = percent;
        }
    }
    if (running) {
        ZLMK_LOG_INFO("ZLMK: PERCENT %d", shown);
        return kHandled;
    }

    const std::string ip = ensureLocalIp();
    ZLMK_LOG_INFO("ZLMK: ...Download media data, mediaType=%u, <%s>", (unsigned int)mediaType, ip.c_str());
    if (mediaType == 0) {
        ZLMK_LOG_WARN("ZLMK: do not process!!!");
        return kNotHandled;
    }
    if (mediaType != 1) {
        ZLMK_LOG_WARN("ZLMK: do not support mediaType=%u", (unsigned int)mediaType);
        return kNotHandled;
    }
    // The two texts become a file name: no path may come out of them.
    if (startTime.find('/') != std::string::npos || endTime.find('/') != std::string::npos) {
        ZLMK_LOG_WARN("ZLMK: media data span <%s> <%s> refused", startTime.c_str(), endTime.c_str());
        return kNotHandled;
    }
    if (root.empty()) {
        // Without a root the folder would be made at the top of the file system.
        ZLMK_LOG_ERROR("ZLMK: media data export refused: no HTTP root directory");
        return kNotHandled;
    }
    try {
        if (missing(root)) {
            fs::create_directory(root);
        }
        fs::remove_all(mediaDir);
        fs::create_directory(mediaDir);
    } catch (const fs::filesystem_error &ex) {
        percent = -1;
        ZLMK_LOG_ERROR("ZLMK: Filesystem error: %s", ex.what());
    }

    const std::string name = formatLimited(kMediaNameBufferSize, "log_%s_%s.txt", startTime.c_str(), endTime.c_str());
    auto request = std::make_shared<t_zlmk_download_media_data>();
    auto info = std::make_shared<tagDownloadMediaInfo>();
    info->channel = channel;
    info->mediaType = 1;
    info->startTime = startTime;
    info->endTime = endTime;
    info->filePath = formatLimited(kUrlBufferSize, "%s/log/%s", root.c_str(), name.c_str());
    request->info = info;
    {
        // Set before the host is asked: its first progress report may come at once.
        std::lock_guard<std::mutex> lk(_mtx);
        mediaTick = get_tickcount32(10);
        mediaFileName = name;
        mediaPercent = 0;
        mediaRate = 0;
        mediaPeakPercent = 0;
    }
    if (SendToHost(request)) {
        percent = 0;
        return kHandled;
    }
    std::lock_guard<std::mutex> lk(_mtx);
    mediaTick = 0;
    return kNoCallback;
}

int qxZlmkVa::DownloadHistoryVideo(unsigned int, std::string, std::string, int &percent, std::string &url) {
    bool known;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        known = exportTick != 0;
    }
    if (!known) {
        // The host starts such an export on its own; it becomes known with its first report.
        const std::string ip = ensureLocalIp();
        {
            std::lock_guard<std::mutex> lk(_mtx);
            exportPercent = 0;
        }
        ZLMK_LOG_INFO("ZLMK: ...Download History video <%s>", ip.c_str());
        return kNotHandled;
    }
    int shown;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        const uint32_t now = get_tickcount32(10);
        percent = capBelowDone((uint32_t)exportPercent + exportRate * (now - exportTick) / 1000u);
        if (exportPercent > 99) {
            url = formatLimited(kUrlBufferSize, "http://%s:%u/hisVideo/%s", localIp.c_str(), httpPort,
                                exportFileName.c_str());
            percent = 100;
            exportTick = 0;
        } else if (exportPercent < 0) {
            exportTick = 0;
            percent = -1;
        }
        shown = percent;
    }
    ZLMK_LOG_INFO("ZLMK: PERCENT %d", shown);
    return kHandled;
}

} // namespace zlmk
} // namespace qx
