// Where recordings go: the stream folders below the save roots, customized paths, and the names
// that must never lead out of the root.
#include <gtest/gtest.h>

#include "mediakit/Record/Recorder.h"
#include "tests/mediakit/Record/record_fixture.h"

using namespace mediakit;
using namespace rectest;

TEST(RecordPath, Table) {
    const std::string mp4_root = fmtest::TempDir::instance().sub("paths_mp4") + "/";
    const std::string hls_root = fmtest::TempDir::instance().sub("paths_hls") + "/";
    ScopedConfig mp4(Protocol::kMP4SavePath, mp4_root);
    // Without the trailing "/" and with a detour: the root is normalised before use.
    ScopedConfig hls(Protocol::kHlsSavePath, hls_root + "x/..");

    struct Case {
        Recorder::type type;
        std::string app, stream, custom;
        std::string expected; // "" = refused
    };
    const Case cases[] = {
        {Recorder::type_mp4, "live", "cam", "", mp4_root + "record/live/cam/"},
        {Recorder::type_hls, "live", "cam", "", hls_root + "live/cam/"},
        // Stream ids may hold "/": nested folders.
        {Recorder::type_mp4, "live", "site/cam2", "", mp4_root + "record/live/site/cam2/"},
        // Customized paths: relative ones below the root, absolute ones only inside it.
        {Recorder::type_mp4, "live", "cam", "custom/dir", mp4_root + "custom/dir/record/live/cam/"},
        {Recorder::type_mp4, "live", "cam", mp4_root + "abs", mp4_root + "abs/record/live/cam/"},
        {Recorder::type_mp4, "live", "cam", "a/../b/", mp4_root + "b/record/live/cam/"},
        {Recorder::type_hls, "live", "cam", "sub", hls_root + "sub/live/cam/"},
        {Recorder::type_mp4, "live", "cam", "/etc", ""},
        {Recorder::type_mp4, "live", "cam", "../escape", ""},
        {Recorder::type_mp4, "live", "cam", "a/../../escape", ""},
        {Recorder::type_mp4, "live", "cam", mp4_root + "../escape", ""},
        {Recorder::type_hls, "live", "cam", "../../", ""},
        // App and stream parts that would leave their folder level.
        {Recorder::type_mp4, "live", "..", "", ""},
        {Recorder::type_mp4, "live", "../../etc", "", ""},
        {Recorder::type_mp4, "live", "a/../../b", "", ""},
        {Recorder::type_mp4, "..", "cam", "", ""},
        {Recorder::type_hls, "live", "../cam", "", ""},
        {Recorder::type_mp4, "live", "/abs", "", ""},
        {Recorder::type_mp4, "live", "cam/", "", ""},
        {Recorder::type_mp4, "live", "a//b", "", ""},
        {Recorder::type_mp4, "live", ".", "", ""},
        {Recorder::type_mp4, "live", "a\\..\\b", "", ""},
        {Recorder::type_mp4, "live", std::string("ca\nm"), "", ""},
        {Recorder::type_mp4, "", "cam", "", ""},
        {Recorder::type_mp4, "live", "", "", ""},
        // Types other than HLS and MP4 have no folder.
        {static_cast<Recorder::type>(7), "live", "cam", "", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " app '" + c.app + "' stream '" + c.stream + "' custom '" +
                     c.custom + "'");
        EXPECT_EQ(Recorder::getRecordPath(c.type, tuple(c.app, c.stream), c.custom), c.expected);
    }
}

TEST(RecordPath, ExplicitRootAndRelativeRoot) {
    const std::string root = fmtest::TempDir::instance().sub("paths_explicit") + "/";
    EXPECT_EQ(Recorder::getRecordPath(Recorder::type_mp4, tuple(), "", root), root + "record/live/cam/");
    EXPECT_EQ(Recorder::getRecordPath(Recorder::type_mp4, tuple(), "../x", root), "");
    // A relative root is taken from the program's folder.
    EXPECT_EQ(Recorder::getSaveRoot(Recorder::type_hls, "www"), toolkit::exeDir() + "www/");
    // The application folder of MP4 recordings is a setting.
    ScopedConfig app_name(Record::kAppName, "rec");
    EXPECT_EQ(Recorder::getRecordPath(Recorder::type_mp4, tuple(), "", root), root + "rec/live/cam/");
}

// A refused path gives no recorder, and no folder is made anywhere.
TEST(RecordPath, RefusedPathGivesNoRecorder) {
    const std::string root = fmtest::TempDir::instance().sub("paths_refused") + "/";
    ProtocolOption opt;
    opt.mp4_save_path = root;
    opt.hls_save_path = root;
    EXPECT_FALSE(Recorder::createRecorder(Recorder::type_mp4, tuple("live", "../../x"), opt));
    EXPECT_FALSE(Recorder::createRecorder(Recorder::type_hls, tuple("..", "x"), opt));
    EXPECT_FALSE(Recorder::createRecorder(Recorder::type_mp4, tuple(), opt, "/tmp"));
    EXPECT_FALSE(Recorder::createRecorder(static_cast<Recorder::type>(2), tuple(), opt));
    EXPECT_TRUE(listDir(root, true).empty());
    EXPECT_TRUE(Recorder::createRecorder(Recorder::type_mp4, tuple(), opt, "inside"));
    EXPECT_TRUE(Recorder::createRecorder(Recorder::type_hls, tuple(), opt));
    waitWriters();
}
