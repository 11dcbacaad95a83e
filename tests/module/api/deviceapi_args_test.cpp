// Bad input on the device endpoints: missing, empty and non-numeric arguments answer the exact
// error texts and never reach the host; lenient numbers read their leading digits.
#include "device_fixture.h"

using namespace devtest;

namespace {

using DeviceArgs = DeviceTest;

} // namespace

// The rows show the order in which arguments are checked: channel before streamtype, then width,
// height and quality for a capture, and start_time, end_time, video_channel and streamtype for
// history. The first absent one names the error, and an empty value counts as absent.
TEST_F(DeviceArgs, MissingEmptyAndNonNumericArguments) {
    // A valid time range, so that rows built on it get past both time checks and fail at a later
    // argument.
    const std::string span = "start_time=20240102000000&end_time=20240102235959";
    // Expected text "stoi" covers two failures: a value with no leading digits, such as "w", and
    // one too large for an int. The height 99999999999 is all digits but lies above 2147483647.
    struct Case {
        std::string target;
        std::string msg;
    } cases[] = {
        {"/index/start_stream", "miss param:\"channel\""},
        {"/index/start_stream?channel=&streamtype=1", "miss param:\"channel\""},
        {"/index/start_stream?streamtype=1", "miss param:\"channel\""},
        {"/index/start_stream?channel=3", "miss param:\"streamtype\""},
        {"/index/start_stream?channel=3&streamtype=", "miss param:\"streamtype\""},
        {"/index/stop_stream", "miss param:\"channel\""},
        {"/index/stop_stream?channel=", "miss param:\"channel\""},
        {"/index/capture", "miss param:\"channel\""},
        {"/index/capture?channel=1", "miss param:\"width\""},
        {"/index/capture?channel=1&width=320", "miss param:\"height\""},
        {"/index/capture?channel=1&width=320&height=240", "miss param:\"quality\""},
        {"/index/capture?channel=1&width=320&height=240&quality=", "miss param:\"quality\""},
        // Numbers are read only once all four are present.
        {"/index/capture?channel=1&width=w&height=240", "miss param:\"quality\""},
        {"/index/capture?channel=1&width=w&height=240&quality=1", "stoi"},
        {"/index/capture?channel=x&width=320&height=240&quality=1", "stoi"},
        {"/index/capture?channel=1&width=320&height=99999999999&quality=1", "stoi"},
        {"/index/capture?channel=1&width=320&height=240&quality=q", "stoi"},
        {"/index/get_history_video", "miss param:\"start_time\""},
        {"/index/get_history_video?end_time=20240102235959&video_channel=1", "miss param:\"start_time\""},
        {"/index/get_history_video?start_time=20240102000000&video_channel=1", "miss param:\"end_time\""},
        {"/index/get_history_video?" + span, "miss param:\"video_channel\""},
        {"/index/get_history_video?" + span + "&video_channel=", "miss param:\"video_channel\""},
        {"/index/play_history_video?end_time=20240102235959", "miss param:\"start_time\""},
        {"/index/play_history_video?start_time=20240102000000", "miss param:\"end_time\""},
        {"/index/play_history_video?" + span, "miss param:\"video_channel\""},
        {"/index/play_history_video?" + span + "&video_channel=1", "miss param:\"streamtype\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        // Errors still answer with status 200 and the XML content type, so a client can tell a
        // failure only from the body.
        auto reply = dev.get(c.target);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "application/xml; charset=UTF-8");
        EXPECT_EQ(reply.body, errorXml(c.msg));
    }
    // Nothing but the channel discovery the bridge runs on its own at start.
    for (const auto &m : dev.host.received()) {
        // Checked once after the loop, over the messages of all rows together, so a failure here
        // does not tell which row reached the host.
        EXPECT_EQ(m->GetMsgId(), qx::zlmk::E_ZLMK_MSG_GET_VIDEO_NUM);
    }
}

// The stream endpoints accept text that the capture endpoint refuses with "stoi". The stop at the
// end relies on the start before it, which leaves channel 2 live.
TEST_F(DeviceArgs, ArgumentsFromAFormBodyAndLenientNumbers) {
    // Form body arguments count like query ones; "2abc" is channel 2.
    auto reply =
        httpRequest(dev.config.httpPort, "POST", "/index/start_stream",
                    {{"Content-Type", "application/x-www-form-urlencoded"}}, "channel=2abc&streamtype=0x", 30s);
    // The URL is built from the parsed number 2 and not from the raw text "2abc".
    EXPECT_EQ(reply.body, "<response>\n  <count>1</count>\n  <data>\n<data>\n  <FlvUrl>" + dev.flvUrl("2") +
                              "</FlvUrl>\n</data>\n  </data>\n</response>\n");
    auto ctrls = dev.host.ctrls();
    ASSERT_EQ(ctrls.size(), 1u);
    EXPECT_EQ(ctrls[0].channel, 2u);
    // "0x" is read up to the x, which leaves 0.
    EXPECT_EQ(ctrls[0].streamType, 0u);

    // A channel that is no number is 0, which stops every live view.
    EXPECT_EQ(dev.get("/index/stop_stream?channel=none").body, "<response>\n</response>\n");
    // The record was not cleared, so the start is still at index 0 and the stop follows at index
    // 1.
    ctrls = dev.host.ctrls();
    ASSERT_EQ(ctrls.size(), 2u);
    EXPECT_EQ(ctrls[1].ctrlId, 1u);
    // The request resolved to channel 0, but the host is told the channel that was live, 2.
    EXPECT_EQ(ctrls[1].channel, 2u);
}
