// The module as a host sees it: built against include/ and the platform headers only, linked
// against the shared library only. What the library exports is the message classes and the
// declared functions, nothing of the media library, the toolkit or the standard library inside.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "qx/zlmk/qx_frame.h"
#include "qx/zlmk/qx_zlmk_msg.h"
#include "qx/zlmk/qx_zlmk_xml.h"

using namespace qx::zlmk;

namespace {

// The module library as this process mapped it.
std::string libraryPath() {
    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps) {
        return std::string();
    }
    std::string found;
    char line[4096];
    while (found.empty() && fgets(line, sizeof(line), maps)) {
        const char *slash = strchr(line, '/');
        if (slash && strstr(slash, "/libqx_zlmk.so")) {
            found = slash;
            while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) {
                found.pop_back();
            }
        }
    }
    fclose(maps);
    return found;
}

std::vector<std::string> exportedSymbols(const std::string &path) {
    std::vector<std::string> out;
    std::string cmd = "nm -D --defined-only -C '" + path + "'";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        return out;
    }
    char line[4096];
    while (fgets(line, sizeof(line), f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
            s.pop_back();
        }
        // "<address> <type> <name>"
        size_t first = s.find(' ');
        size_t second = first == std::string::npos ? first : s.find(' ', first + 1);
        if (second != std::string::npos) {
            out.push_back(s.substr(second + 1));
        }
    }
    pclose(f);
    return out;
}

bool startsWith(const std::string &s, const char *prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// to_string, getContentType or getVhost of a JSON hook body or of form arguments (the names carry the
// standard library's ABI tag of their std::string result).
bool hookHelper(const std::string &name) {
    for (auto fn : {"to_string", "getContentType", "getVhost"}) {
        for (auto tag : {"(", "[abi:cxx11]("}) {
            for (auto arg : {"Json::Value const&)", "mediakit::HttpArgs const&)"}) {
                if (name == std::string(fn) + tag + arg) {
                    return true;
                }
            }
        }
    }
    return false;
}

} // namespace

TEST(ModuleExports, OnlyTheModuleInterfaceIsVisible) {
    std::string path = libraryPath();
    ASSERT_NE(path.find("libqx_zlmk"), std::string::npos) << path;
    auto symbols = exportedSymbols(path);
    ASSERT_FALSE(symbols.empty());
    bool sawMessage = false;
    bool sawXml = false;
    int hookExports = 0;
    for (const auto &name : symbols) {
        bool ok = startsWith(name, "qx::zlmk::") || startsWith(name, "typeinfo for qx::zlmk::") ||
                  startsWith(name, "typeinfo name for qx::zlmk::") || startsWith(name, "vtable for qx::zlmk::") ||
                  startsWith(name, "jsonToXml(") || startsWith(name, "installWebApi(") ||
                  startsWith(name, "unInstallWebApi(") || startsWith(name, "installWebHook(") ||
                  startsWith(name, "unInstallWebHook(") || startsWith(name, "onProcessExited(") ||
                  startsWith(name, "setRtmpPort(") || startsWith(name, "fileExists(") ||
                  startsWith(name, "deleteFile(") || startsWith(name, "g_ini_file") ||
                  startsWith(name, "API::kSecret") || startsWith(name, "mediakit::Rtmp::kPort[") ||
                  startsWith(name, "mediakit::Rtsp::kPort[") || startsWith(name, "do_http_hook(") || hookHelper(name) ||
                  startsWith(name, "Hook::kTimeoutSec[") || startsWith(name, "System::") ||
                  startsWith(name, "typeinfo for System") || startsWith(name, "typeinfo name for System") ||
                  startsWith(name, "FFmpeg::kBin[") || startsWith(name, "FFmpeg::kSnap[");
        EXPECT_TRUE(ok) << "leaked: " << name;
        sawMessage |= name == "qx::zlmk::t_zlmk_yuv_snap::t_zlmk_yuv_snap()";
        sawXml |= startsWith(name, "jsonToXml(");
        hookExports += startsWith(name, "do_http_hook(") || hookHelper(name) || startsWith(name, "Hook::kTimeoutSec[");
    }
    EXPECT_TRUE(sawMessage);
    EXPECT_TRUE(sawXml);
    // Both forms of the hook poster, the three helpers for JSON and for form arguments, the key name.
    EXPECT_EQ(hookExports, 9);
}

// A host builds answers with the module's classes; the module must recognise them by class.
TEST(ModuleExports, HostBuiltMessagesAreTheModulesClasses) {
    std::shared_ptr<t_zlmk_msg_base> answer;
    {
        auto snap = std::make_shared<t_zlmk_yuv_snap>();
        snap->channel = 2;
        snap->image = std::make_shared<tagZlmkYuvImage>();
        snap->image->frame = std::make_shared<qx::asio::qx_frame>();
        snap->image->frame->Resize(6);
        snap->image->width = 2;
        snap->image->height = 2;
        answer = snap;
    }
    EXPECT_EQ(answer->GetMsgId(), E_ZLMK_MSG_YUV_SNAP);
    EXPECT_EQ(answer->result, 0);
    auto back = std::dynamic_pointer_cast<t_zlmk_yuv_snap>(answer);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->image->frame->length, 6u);

    std::shared_ptr<t_zlmk_msg_base> list = std::make_shared<t_zlmk_get_history_video_list_ack>();
    EXPECT_EQ(list->GetMsgId(), E_ZLMK_MSG_GET_HISTORY_VIDEO_LIST_ACK);
    EXPECT_FALSE(std::dynamic_pointer_cast<t_zlmk_yuv_snap>(list));

    EXPECT_EQ(std::make_shared<t_zlmk_msg_get_video_num>()->GetMsgId(), E_ZLMK_MSG_GET_VIDEO_NUM);
    EXPECT_EQ(std::make_shared<t_zlmk_real_video_ctrl>(E_ZLMK_VIDEO_CTRL_START)->GetMsgId(),
              E_ZLMK_MSG_REAL_VIDEO_CTRL);
    EXPECT_EQ(std::make_shared<t_zlmk_export_history_video>()->GetMsgId(), E_ZLMK_MSG_EXPORT_HISTORY_VIDEO);
    EXPECT_EQ(std::make_shared<t_zlmk_export_history_video_ack>()->GetMsgId(), E_ZLMK_MSG_EXPORT_HISTORY_VIDEO_ACK);
    EXPECT_EQ(std::make_shared<t_zlmk_download_media_data_ack>()->GetMsgId(), E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA_ACK);
}

TEST(ModuleExports, XmlReplyThroughTheLibrary) {
    Json::Value v;
    v["Result"] = 0;
    v["msg"] = "x";
    EXPECT_EQ(jsonToXml(v, "response"), "<response>\n  <Result>0</Result>\n  <msg>x</msg>\n</response>\n");
}
