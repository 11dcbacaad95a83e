// Constructors and destructors of the host messages. They are defined here, out of line, so
// that the virtual tables and type information of every message live in the module library and
// the host binds to them: a message the host builds is recognised by the module's casts.
#include "qx/zlmk/qx_zlmk_msg.h"

namespace qx {
namespace zlmk {

t_zlmk_msg_base::t_zlmk_msg_base(e_ZLMK_MSG_ID id) : msgId(id), result(0) {}
t_zlmk_msg_base::~t_zlmk_msg_base() = default;

t_zlmk_msg_get_video_num::t_zlmk_msg_get_video_num() : t_zlmk_msg_base(E_ZLMK_MSG_GET_VIDEO_NUM), channelMask(0) {}
t_zlmk_msg_get_video_num::~t_zlmk_msg_get_video_num() = default;

t_zlmk_real_video_ctrl::t_zlmk_real_video_ctrl(e_ZLMK_VIDEO_CTRL_ID ctrl)
    : t_zlmk_msg_base(E_ZLMK_MSG_REAL_VIDEO_CTRL), ctrlId(ctrl) {}
t_zlmk_real_video_ctrl::~t_zlmk_real_video_ctrl() = default;

t_zlmk_get_history_video_list::t_zlmk_get_history_video_list() : t_zlmk_msg_base(E_ZLMK_MSG_GET_HISTORY_VIDEO_LIST) {}
t_zlmk_get_history_video_list::~t_zlmk_get_history_video_list() = default;

t_zlmk_get_history_video_list_ack::t_zlmk_get_history_video_list_ack()
    : t_zlmk_msg_base(E_ZLMK_MSG_GET_HISTORY_VIDEO_LIST_ACK) {}
t_zlmk_get_history_video_list_ack::~t_zlmk_get_history_video_list_ack() = default;

t_zlmk_history_video_ctrl::t_zlmk_history_video_ctrl(e_ZLMK_VIDEO_CTRL_ID ctrl)
    : t_zlmk_msg_base(E_ZLMK_MSG_HISTORY_VIDEO_CTRL), ctrlId(ctrl) {}
t_zlmk_history_video_ctrl::~t_zlmk_history_video_ctrl() = default;

t_zlmk_yuv_snap::t_zlmk_yuv_snap() : t_zlmk_msg_base(E_ZLMK_MSG_YUV_SNAP), channel(0) {}
t_zlmk_yuv_snap::~t_zlmk_yuv_snap() = default;

t_zlmk_export_history_video::t_zlmk_export_history_video() : t_zlmk_msg_base(E_ZLMK_MSG_EXPORT_HISTORY_VIDEO) {}
t_zlmk_export_history_video::~t_zlmk_export_history_video() = default;

t_zlmk_export_history_video_ack::t_zlmk_export_history_video_ack()
    : t_zlmk_msg_base(E_ZLMK_MSG_EXPORT_HISTORY_VIDEO_ACK), progress(0) {}
t_zlmk_export_history_video_ack::~t_zlmk_export_history_video_ack() = default;

t_zlmk_download_media_data::t_zlmk_download_media_data() : t_zlmk_msg_base(E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA) {}
t_zlmk_download_media_data::~t_zlmk_download_media_data() = default;

t_zlmk_download_media_data_ack::t_zlmk_download_media_data_ack()
    : t_zlmk_msg_base(E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA_ACK), progress(0) {}
t_zlmk_download_media_data_ack::~t_zlmk_download_media_data_ack() = default;

} // namespace zlmk
} // namespace qx
