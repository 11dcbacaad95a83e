#pragma once
// Messages between the module and its host. Every message is a class derived from
// t_zlmk_msg_base and always travels as std::shared_ptr<t_zlmk_msg_base>: the module hands
// requests to the host's callback, the host hands answers and progress reports back through
// the facade. The host builds its answers with these same classes, so the order and width of
// every field below is part of the contract with the host.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qx/zlmk/qx_frame.h"
#include "qx/zlmk/qx_zlmk_export.h"

namespace qx {
namespace zlmk {

// Message identifiers; each class sets its own in its constructor. 0 and 11 belong to no class.
enum e_ZLMK_MSG_ID : uint32_t {
    E_ZLMK_MSG_ID_NONE = 0,
    E_ZLMK_MSG_GET_VIDEO_NUM = 1,              // t_zlmk_msg_get_video_num: module asks, host answers
    E_ZLMK_MSG_REAL_VIDEO_CTRL = 2,            // t_zlmk_real_video_ctrl: module -> host
    E_ZLMK_MSG_GET_HISTORY_VIDEO_LIST = 3,     // t_zlmk_get_history_video_list: module -> host
    E_ZLMK_MSG_GET_HISTORY_VIDEO_LIST_ACK = 4, // t_zlmk_get_history_video_list_ack: host -> module
    E_ZLMK_MSG_HISTORY_VIDEO_CTRL = 5,         // t_zlmk_history_video_ctrl: module -> host
    E_ZLMK_MSG_YUV_SNAP = 6,                   // t_zlmk_yuv_snap: module asks, host answers
    E_ZLMK_MSG_EXPORT_HISTORY_VIDEO = 7,       // t_zlmk_export_history_video: host -> module
    E_ZLMK_MSG_EXPORT_HISTORY_VIDEO_ACK = 8,   // t_zlmk_export_history_video_ack: host -> module
    E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA = 9,        // t_zlmk_download_media_data: module -> host
    E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA_ACK = 10,   // t_zlmk_download_media_data_ack: host -> module
    E_ZLMK_MSG_ID_END = 11,
};
static_assert(sizeof(e_ZLMK_MSG_ID) == 4, "message identifiers are 32-bit");

// Control value of the two video-control messages.
enum e_ZLMK_VIDEO_CTRL_ID : uint32_t {
    E_ZLMK_VIDEO_CTRL_START = 0,          // start pushing the described stream to the module's RTMP server
    E_ZLMK_VIDEO_CTRL_STOP = 1,           // stop pushing it
    E_ZLMK_VIDEO_CTRL_PLAYBACK_TYPE1 = 2, // playback control, XML command "playback_ctrl" with "ctrl_type" 1
    E_ZLMK_VIDEO_CTRL_PLAYBACK_TYPE0 = 3, // playback control, "playback_ctrl" with "ctrl_type" 0
};
static_assert(sizeof(e_ZLMK_VIDEO_CTRL_ID) == 4, "control identifiers are 32-bit");

// ---- payload records (plain structures; the module makes them shared and attaches them) ----

// Live push of one channel.
struct tagZlmkRealVideoInfo {
    uint32_t channel = 0;    // device channel, 1 to 15
    std::string url;         // push target "rtmp://<ip>:<port>/live/<channel>" for a start; empty for a stop
    uint32_t port = 0;       // the module's RTMP port for a start; 0 for a stop
    uint32_t streamType = 0; // stream type the client asked for (start only)
};

// Playback of recorded video.
struct tagZlmkHistoryVideoInfo {
    uint32_t channel = 0;
    std::string url;         // push target "rtmp://<ip>:<port>/live/history" for a start
    uint32_t port = 0;       // RTMP port for a start
    std::string startTime;   // 14 digits, "%04d%02d%02d%02d%02d%02d", as the client gave it
    std::string endTime;     // same form
    uint32_t streamType = 0; // start only
};

// Query of the recorded spans of a channel.
struct tagZlmkHistoryListInfo {
    uint32_t channel = 0;
    std::string startTime; // as the client gave it
    std::string endTime;
};

// One recorded span of the host's answer.
struct tagZlmkHistoryListItem {
    uint32_t reserved1 = 0;
    uint32_t startTime = 0;   // seconds on the platform's time scale (x_mktime)
    uint32_t endTime = 0;     // same scale
    uint16_t channelMask = 0; // bit n (0 to 14): channel n + 1 has recordings in this span
    uint32_t reserved2 = 0;
};

// Media-data export the host is asked to write.
struct tagDownloadMediaInfo {
    uint32_t channel = 0;
    uint8_t mediaType = 0; // 1 = log files (the only kind the module sends)
    std::string startTime;
    std::string endTime;
    std::string filePath; // "<http root>/log/log_<start>_<end>.txt"
};

// Picture of a snapshot answer, built by the host.
struct tagZlmkYuvImage {
    std::shared_ptr<qx::asio::qx_frame> frame; // raw YUV (NV12) bytes of width x height pixels
    uint32_t width = 0;
    uint32_t height = 0;
};

// Description of a recorded-video export the host runs on its own. The module neither builds
// nor reads it; it exists so that host and module share one declaration.
struct tagZlmkExportVideoInfo {
    uint32_t channel = 0;
    std::string startTime;
    std::string endTime;
    std::string fileName;
};

// Not a message: one recorded span as the bridge returns it to the HTTP API.
struct tag_historyquery_item {
    uint32_t startTime = 0;   // seconds on the platform's time scale; the sort key
    char startText[24] = {0}; // NUL-terminated
    char endText[24] = {0};   // NUL-terminated
    uint32_t channel = 0;     // 1 to 15
};

// ---- messages ----

class QX_ZLMK_API t_zlmk_msg_base {
public:
    explicit t_zlmk_msg_base(e_ZLMK_MSG_ID id);
    virtual ~t_zlmk_msg_base();

    e_ZLMK_MSG_ID GetMsgId() const { return msgId; }

    e_ZLMK_MSG_ID msgId;
    int32_t result; // 0 on construction; in answers 0 = success, anything else = failure
};

// The host's callback: runs synchronously on the thread that built the request.
using t_zlmk_msg_callback = void (*)(std::shared_ptr<t_zlmk_msg_base>);

// id 1. Answer: bit n (0 to 14) of channelMask set means channel n + 1 exists.
class QX_ZLMK_API t_zlmk_msg_get_video_num : public t_zlmk_msg_base {
public:
    t_zlmk_msg_get_video_num();
    ~t_zlmk_msg_get_video_num() override;

    uint32_t channelMask;
};

// id 2.
class QX_ZLMK_API t_zlmk_real_video_ctrl : public t_zlmk_msg_base {
public:
    explicit t_zlmk_real_video_ctrl(e_ZLMK_VIDEO_CTRL_ID ctrl);
    ~t_zlmk_real_video_ctrl() override;

    std::shared_ptr<tagZlmkRealVideoInfo> info;
    e_ZLMK_VIDEO_CTRL_ID ctrlId;
};

// id 3. Answered by id 4.
class QX_ZLMK_API t_zlmk_get_history_video_list : public t_zlmk_msg_base {
public:
    t_zlmk_get_history_video_list();
    ~t_zlmk_get_history_video_list() override;

    std::shared_ptr<tagZlmkHistoryListInfo> info;
};

// id 4.
class QX_ZLMK_API t_zlmk_get_history_video_list_ack : public t_zlmk_msg_base {
public:
    t_zlmk_get_history_video_list_ack();
    ~t_zlmk_get_history_video_list_ack() override;

    std::vector<tagZlmkHistoryListItem> items;
};

// id 5.
class QX_ZLMK_API t_zlmk_history_video_ctrl : public t_zlmk_msg_base {
public:
    explicit t_zlmk_history_video_ctrl(e_ZLMK_VIDEO_CTRL_ID ctrl);
    ~t_zlmk_history_video_ctrl() override;

    std::shared_ptr<tagZlmkHistoryVideoInfo> info;
    e_ZLMK_VIDEO_CTRL_ID ctrlId;
};

// id 6. The request carries the channel; the answer (same class) carries the picture.
class QX_ZLMK_API t_zlmk_yuv_snap : public t_zlmk_msg_base {
public:
    t_zlmk_yuv_snap();
    ~t_zlmk_yuv_snap() override;

    std::shared_ptr<tagZlmkYuvImage> image;
    uint32_t channel;
};

// id 7. A non-zero result marks the host's recorded-video export as failed.
class QX_ZLMK_API t_zlmk_export_history_video : public t_zlmk_msg_base {
public:
    t_zlmk_export_history_video();
    ~t_zlmk_export_history_video() override;

    std::shared_ptr<tagZlmkExportVideoInfo> info;
};

// id 8. Percent of a recorded-video export done; below 1 means failure.
class QX_ZLMK_API t_zlmk_export_history_video_ack : public t_zlmk_msg_base {
public:
    t_zlmk_export_history_video_ack();
    ~t_zlmk_export_history_video_ack() override;

    int32_t progress;
};

// id 9.
class QX_ZLMK_API t_zlmk_download_media_data : public t_zlmk_msg_base {
public:
    t_zlmk_download_media_data();
    ~t_zlmk_download_media_data() override;

    std::shared_ptr<tagDownloadMediaInfo> info;
};

// id 10. Percent of a media-data export done; below 1 means failure.
class QX_ZLMK_API t_zlmk_download_media_data_ack : public t_zlmk_msg_base {
public:
    t_zlmk_download_media_data_ack();
    ~t_zlmk_download_media_data_ack() override;

    int32_t progress;
};

} // namespace zlmk
} // namespace qx
