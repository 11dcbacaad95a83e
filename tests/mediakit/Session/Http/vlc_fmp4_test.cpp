// VLC plays the HTTP fMP4 form of a stream that has been running for a while: cvlc with dummy
// outputs (run as an unprivileged user, VLC refuses root) shows the pictures and also writes what
// it demuxed to a file, which must hold seconds of the clip's video and audio.
#include "tests/mediakit/Session/Http/http_forms_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace formstest;
using namespace mediakit;

namespace {

size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class VlcFmp4Test : public FormsTest {};

} // namespace

TEST_F(VlcFmp4Test, CvlcPlaysALateJoinedStream) {
    auto ffmpeg = publish("vlc");
    ASSERT_TRUE(waitRegistered("fmp4", "vlc"));
    // Well into the stream, so the shared fragments are far from time 0 and sequence 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    // A folder the unprivileged user may write (VLC keeps its settings under HOME).
    char tmpl[] = "/tmp/qx_vlc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ::chmod(dir.c_str(), 0777);
    const std::string out_file = dir + "/vlc.ts";
    const std::string as_user = geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    std::string log;
    rtmptest::runCapture(as_user + "env HOME='" + dir + "' cvlc -vv --intf dummy --vout dummy --aout dummy " +
                             "--run-time 6 --play-and-exit --sout '#duplicate{dst=display,dst=std{access=file,mux=ts," +
                             "dst=" + out_file + "}}' '" + httpUrl("/live/vlc.live.mp4") + "' 2>&1",
                         &log, 60);
    EXPECT_NE(log.find("Set Fragmented demux mode"), std::string::npos) << log.substr(0, 4000);
    // VLC counts fragments from 0 and warns about the first one; the player's own timeline starts
    // at sequence 1 (the stream's shared fragments are numbered from its start), with no later gap.
    EXPECT_LE(countOf(log, "Fragment sequence discontinuity"), 1u) << log.substr(0, 4000);
    EXPECT_EQ(countOf(log, "Fragment sequence discontinuity"), countOf(log, "discontinuity detected 1 != 0"))
        << log.substr(0, 4000);

    std::string probed;
    rtmptest::runCapture("ffprobe -v error -show_entries format=duration:stream=codec_name -of default=nw=1 '" +
                             out_file + "' 2>/dev/null",
                         &probed, 30);
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_name=aac"), std::string::npos) << probed;
    const size_t at = probed.find("duration=");
    ASSERT_NE(at, std::string::npos) << probed;
    EXPECT_GT(atof(probed.c_str() + at + 9), 3.0) << "VLC stopped early: " << probed << log.substr(0, 4000);
    rtmptest::runCapture("rm -rf '" + dir + "'");
    // VLC was a real player of the form.
    EXPECT_GE(_events.countPlayed("fmp4/vlc"), 1u);
}
