// Host messages: identifiers, field order and widths, the frame buffer.
#include "qx/zlmk/qx_zlmk_msg.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

using namespace qx::zlmk;

namespace {

// Compares raw byte addresses, so the two members may have different types. The result says
// something only about members of one object, and it shows order alone: padding or an extra field
// between the two goes unnoticed. It serves the types whose strings, pointers or virtual table
// rule out the exact offset checks used for plain records.
template <typename A, typename B> bool before(const A &a, const B &b) {
    return reinterpret_cast<const char *>(&a) < reinterpret_cast<const char *>(&b);
}

// One row of the identifier table. The factory returns a pointer to the base class, so the loop
// sees each message the way a receiver holding only the base would. The name appears only in the
// failure trace.
struct MsgCase {
    const char *name;
    std::function<std::shared_ptr<t_zlmk_msg_base>()> make;
    e_ZLMK_MSG_ID id;
};

} // namespace

TEST(Messages, EveryClassCarriesItsFixedIdentifierAndResultZero) {
    // Each lambda makes a pointer to the concrete class, which std::function converts to the base
    // pointer on return. The two control messages need a constructor argument, and its value must
    // not affect the identifier.
    const std::vector<MsgCase> cases = {
        {"get_video_num", [] { return std::make_shared<t_zlmk_msg_get_video_num>(); }, E_ZLMK_MSG_GET_VIDEO_NUM},
        {"real_video_ctrl", [] { return std::make_shared<t_zlmk_real_video_ctrl>(E_ZLMK_VIDEO_CTRL_STOP); },
         E_ZLMK_MSG_REAL_VIDEO_CTRL},
        {"get_history_video_list", [] { return std::make_shared<t_zlmk_get_history_video_list>(); },
         E_ZLMK_MSG_GET_HISTORY_VIDEO_LIST},
        {"get_history_video_list_ack", [] { return std::make_shared<t_zlmk_get_history_video_list_ack>(); },
         E_ZLMK_MSG_GET_HISTORY_VIDEO_LIST_ACK},
        {"history_video_ctrl",
         [] { return std::make_shared<t_zlmk_history_video_ctrl>(E_ZLMK_VIDEO_CTRL_PLAYBACK_TYPE0); },
         E_ZLMK_MSG_HISTORY_VIDEO_CTRL},
        {"yuv_snap", [] { return std::make_shared<t_zlmk_yuv_snap>(); }, E_ZLMK_MSG_YUV_SNAP},
        {"export_history_video", [] { return std::make_shared<t_zlmk_export_history_video>(); },
         E_ZLMK_MSG_EXPORT_HISTORY_VIDEO},
        {"export_history_video_ack", [] { return std::make_shared<t_zlmk_export_history_video_ack>(); },
         E_ZLMK_MSG_EXPORT_HISTORY_VIDEO_ACK},
        {"download_media_data", [] { return std::make_shared<t_zlmk_download_media_data>(); },
         E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA},
        {"download_media_data_ack", [] { return std::make_shared<t_zlmk_download_media_data_ack>(); },
         E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA_ACK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto msg = c.make();
        // The accessor and the stored field are checked separately, since a host may read either
        // one and both must give the same identifier.
        EXPECT_EQ(msg->GetMsgId(), c.id);
        EXPECT_EQ(msg->msgId, c.id);
        EXPECT_EQ(msg->result, 0);
    }
    // The loop compares enumerators with enumerators, so it would still pass if they were
    // renumbered. These literals pin the numbers themselves, at both ends of the identifier range
    // and for two control codes.
    EXPECT_EQ((int)E_ZLMK_MSG_GET_VIDEO_NUM, 1);
    EXPECT_EQ((int)E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA_ACK, 10);
    EXPECT_EQ((int)E_ZLMK_VIDEO_CTRL_START, 0);
    EXPECT_EQ((int)E_ZLMK_VIDEO_CTRL_PLAYBACK_TYPE0, 3);
}

// Hosts are built against the same declarations; order and width are the contract.
TEST(Messages, FieldOrderAndWidths) {
    // Layout rules that are constant expressions are checked at compile time, so breaking one
    // stops the build instead of failing a run.
    static_assert(sizeof(t_zlmk_msg_base::msgId) == 4 && sizeof(t_zlmk_msg_base::result) == 4, "");
    // A size check alone would accept an unsigned field of the same width, and negative results
    // would then read as large positive numbers.
    static_assert(std::is_signed<decltype(t_zlmk_msg_base::result)>::value, "");
    // Needed because messages are held and destroyed through base pointers; without it, deleting a
    // derived message through a plain base pointer would be undefined.
    static_assert(std::has_virtual_destructor<t_zlmk_msg_base>::value, "");
    // Only the destructor is virtual: one table pointer, then the two 32-bit fields.
    static_assert(sizeof(t_zlmk_msg_base) == sizeof(void *) + 8, "");
    static_assert(std::is_base_of<t_zlmk_msg_base, t_zlmk_yuv_snap>::value, "");
    static_assert(sizeof(t_zlmk_msg_get_video_num::channelMask) == 4, "");
    static_assert(sizeof(t_zlmk_real_video_ctrl::ctrlId) == 4, "");
    static_assert(sizeof(t_zlmk_yuv_snap::channel) == 4, "");
    // Comparing the exact type fixes width and signedness together, where sizeof fixes only the
    // width.
    static_assert(std::is_same<decltype(t_zlmk_export_history_video_ack::progress), int32_t>::value, "");
    static_assert(std::is_same<decltype(t_zlmk_download_media_data_ack::progress), int32_t>::value, "");
    static_assert(std::is_same<decltype(tagDownloadMediaInfo::mediaType), uint8_t>::value, "");
    static_assert(std::is_same<decltype(tagZlmkHistoryListItem::channelMask), uint16_t>::value, "");

    // Plain records of fixed layout.
    static_assert(std::is_standard_layout<tagZlmkHistoryListItem>::value, "");
    // offsetof is fully defined only for standard-layout types, hence the assertion just before
    // it.
    EXPECT_EQ(offsetof(tagZlmkHistoryListItem, reserved1), 0u);
    EXPECT_EQ(offsetof(tagZlmkHistoryListItem, startTime), 4u);
    EXPECT_EQ(offsetof(tagZlmkHistoryListItem, endTime), 8u);
    EXPECT_EQ(offsetof(tagZlmkHistoryListItem, channelMask), 12u);
    // channelMask is two bytes wide and starts at 12, so it ends at 14. The next member still
    // starts at 16, and that two-byte gap is part of the layout.
    EXPECT_EQ(offsetof(tagZlmkHistoryListItem, reserved2), 16u);
    static_assert(std::is_standard_layout<tag_historyquery_item>::value, "");
    EXPECT_EQ(offsetof(tag_historyquery_item, startTime), 0u);
    EXPECT_EQ(offsetof(tag_historyquery_item, startText), 4u);
    // The offsets also fix the text sizes: startText spans 4 to 28 and endText 28 to 52, which is
    // 24 bytes each, terminator included if there is one.
    EXPECT_EQ(offsetof(tag_historyquery_item, endText), 28u);
    EXPECT_EQ(offsetof(tag_historyquery_item, channel), 52u);
    // The total size catches anything added after channel, which the offsets would miss: 52 plus 4
    // is 56.
    EXPECT_EQ(sizeof(tag_historyquery_item), 56u);

    // Classes and records holding strings and pointers: order of the members.
    t_zlmk_real_video_ctrl live(E_ZLMK_VIDEO_CTRL_START);
    EXPECT_TRUE(before(live.msgId, live.result));
    EXPECT_TRUE(before(live.result, live.info));
    EXPECT_TRUE(before(live.info, live.ctrlId));
    t_zlmk_yuv_snap snap;
    // result belongs to the base class and image to the derived one, so this also checks that the
    // base part comes first.
    EXPECT_TRUE(before(snap.result, snap.image));
    EXPECT_TRUE(before(snap.image, snap.channel));
    t_zlmk_history_video_ctrl hv(E_ZLMK_VIDEO_CTRL_START);
    EXPECT_TRUE(before(hv.info, hv.ctrlId));
    tagZlmkRealVideoInfo r;
    EXPECT_TRUE(before(r.channel, r.url) && before(r.url, r.port) && before(r.port, r.streamType));
    tagZlmkHistoryVideoInfo h;
    EXPECT_TRUE(before(h.channel, h.url) && before(h.url, h.port) && before(h.port, h.startTime) &&
                before(h.startTime, h.endTime) && before(h.endTime, h.streamType));
    tagZlmkHistoryListInfo l;
    EXPECT_TRUE(before(l.channel, l.startTime) && before(l.startTime, l.endTime));
    tagDownloadMediaInfo d;
    EXPECT_TRUE(before(d.channel, d.mediaType) && before(d.mediaType, d.startTime) && before(d.startTime, d.endTime) &&
                before(d.endTime, d.filePath));
    tagZlmkYuvImage y;
    EXPECT_TRUE(before(y.frame, y.width) && before(y.width, y.height));
    qx::asio::qx_frame f;
    EXPECT_TRUE(before(f.data, f.capacity) && before(f.capacity, f.length));
}

TEST(Messages, FrameResize) {
    qx::asio::qx_frame frame;
    frame.Resize(64);
    ASSERT_TRUE(frame.data);
    EXPECT_EQ(frame.capacity, 64u);
    EXPECT_EQ(frame.length, 64u);
    // Copies the owning pointer, which keeps the first buffer alive across the next Resize.
    auto old = frame.data;
    old.get()[63] = 0x5a;
    frame.Resize(16);
    // Because the first buffer is still held, its address cannot be handed out again, so a
    // different pointer proves a new allocation. Even shrinking from 64 to 16 replaces the buffer
    // and lowers the capacity.
    EXPECT_NE(frame.data.get(), old.get());
    EXPECT_EQ(old.get()[63], 0x5a); // still held here, so still valid
    EXPECT_EQ(frame.capacity, 16u);
    // Zero releases the buffer and leaves a null pointer, not an empty allocation.
    frame.Resize(0);
    EXPECT_FALSE(frame.data);
    EXPECT_EQ(frame.capacity, 0u);
    EXPECT_EQ(frame.length, 0u);
}
