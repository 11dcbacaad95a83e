// Server and configuration routes.
#include "src/WebApi/ServerApi.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Muxer/MultiMediaSourceMuxer.h"
#include "mediakit/Core/ConfigCheck.h"
#include "mediakit/Core/config.h"
#include "mediakit/Codec/Frame.h"
#include "mediakit/Wire/Rtmp/RtmpPacket.h"
#include "qx/zlmk/qx_zlmk_xml.h"
#include "mediakit/Wire/Rtsp/RtpPacketizer.h"
#include "src/WebApi/WebApi.h"
#include "src/FFmpeg/FFmpegSource.h"
#include "src/zlmkLog.h"
#include "toolkit/Network/Buffer.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Network/UdpServer.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Thread/WorkThreadPool.h"
#include "toolkit/Util/ObjectStatistic.h"
#include "toolkit/Util/mINI.h"
#include "toolkit/Util/util.h"

using namespace toolkit;
using namespace mediakit;

namespace {

constexpr const char *kSource = "src/WebApi";

// The program the FFmpeg sources run. Changing it would let an API client run any program, so
// the API never sets it.
const std::string kFFmpegBinKey = "ffmpeg.bin";

// Registered here only when its owner has not done so, so that the refusal above has a key to
// refuse; the FFmpeg source's own default takes precedence.
onceToken s_registerKeys([]() { mINI::Instance().emplace(kFFmpegBinKey, "ffmpeg"); });

// The XML answer of getServerConfig for one state of the configuration store. The store changes
// a handful of times in a server's life and is read far more often (monitoring polls it), so the
// text is made once per state: a request looks the store over (a hash of its keys and values,
// no copies) and sends the same immutable buffer while nothing changed.
struct ServerConfigAnswer {
    uint64_t hash = 0;
    Buffer::Ptr xml;
};

uint64_t storeHash(const mINI &ini) {
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const std::string &text) {
        for (unsigned char c : text) {
            h = (h ^ c) * 1099511628211ULL;
        }
        h = (h ^ 0xFF) * 1099511628211ULL;
    };
    for (const auto &kv : ini) {
        mix(kv.first);
        mix(kv.second);
    }
    return h;
}

Buffer::Ptr serverConfigXml() {
    static std::mutex s_mtx;
    static ServerConfigAnswer s_answer;
    std::shared_lock<std::shared_mutex> lck(mediakit::configMutex());
    const auto &ini = mINI::Instance();
    const uint64_t hash = storeHash(ini);
    {
        std::lock_guard<std::mutex> guard(s_mtx);
        if (s_answer.xml && s_answer.hash == hash) {
            return s_answer.xml;
        }
    }
    // {"data": [ {every key: its value text} ]}, written as the map-argument form writes replies.
    Json::Value obj(Json::objectValue);
    for (const auto &kv : ini) {
        obj[kv.first] = kv.second;
    }
    lck.unlock();
    Json::Value val;
    val["data"].append(std::move(obj));
    auto xml = std::make_shared<BufferString>(jsonToXml(val, "response"));
    std::lock_guard<std::mutex> guard(s_mtx);
    s_answer.hash = hash;
    s_answer.xml = xml;
    return xml;
}

template <typename Pool>
void answerLoads(Pool &pool, const StrCaseMap &headerOut, const HttpResponseInvokerImp &invoker) {
    pool.getExecutorDelay([&pool, headerOut, invoker](const std::vector<int> &delays) {
        Json::Value val;
        auto loads = pool.getExecutorLoad();
        for (size_t i = 0; i < loads.size(); ++i) {
            Json::Value item;
            item["load"] = loads[i];
            item["delay"] = i < delays.size() ? delays[i] : 0;
            val["data"].append(std::move(item));
        }
        val["code"] = API::Success;
        invoker(200, headerOut, val.toStyledString());
    });
}

template <typename T> Json::UInt64 liveCount() {
    return (Json::UInt64)ObjectStatistic<T>::count();
}

} // namespace

void getStatisticJson(const std::function<void(Json::Value &val)> &cb) {
    Json::Value val(Json::objectValue);
    val["MediaSource"] = liveCount<MediaSource>();
    val["MultiMediaSourceMuxer"] = liveCount<MultiMediaSourceMuxer>();
    val["TcpServer"] = liveCount<TcpServer>();
    val["TcpSession"] = liveCount<TcpSession>();
    val["UdpServer"] = liveCount<UdpServer>();
    val["UdpSession"] = liveCount<UdpSession>();
    val["TcpClient"] = liveCount<TcpClient>();
    val["Socket"] = liveCount<Socket>();
    val["FrameImp"] = liveCount<FrameImp>();
    val["Frame"] = liveCount<Frame>();
    val["Buffer"] = liveCount<Buffer>();
    val["BufferRaw"] = liveCount<BufferRaw>();
    val["BufferLikeString"] = liveCount<BufferLikeString>();
    val["BufferList"] = liveCount<BufferList>();
    val["RtpPacket"] = liveCount<RtpPacket>();
    val["RtmpPacket"] = liveCount<RtmpPacket>();
    cb(val);
}

void installServerApi() {
    api_regist("/index/api/getThreadsLoad",
               [](API_ARGS_MAP_ASYNC) { answerLoads(EventPollerPool::Instance(), headerOut, invoker); });

    api_regist("/index/api/getWorkThreadsLoad",
               [](API_ARGS_MAP_ASYNC) { answerLoads(WorkThreadPool::Instance(), headerOut, invoker); });

    // Answered like a map-argument route (XML, status 200), from the text of the store's state.
    api_regist("/index/api/getServerConfig", [](API_ARGS_MAP_ASYNC) {
        headerOut["Content-Type"] = "application/xml; charset=UTF-8";
        invoker(200, headerOut, serverConfigXml());
    });

    api_regist("/index/api/setServerConfig", [](API_ARGS_MAP) {
        auto &ini = mINI::Instance();
        int changed = 0;
        {
            std::unique_lock<std::shared_mutex> lck(mediakit::configMutex());
            for (const auto &arg : allArgs.getArgs()) {
                auto it = ini.find(arg.first);
                if (it == ini.end()) {
                    // A setting cannot create a key.
                    continue;
                }
                if (arg.first == kFFmpegBinKey) {
                    ZLMK_SOURCE_LOG(LWarn, kSource, "setServerConfig")
                        << "Configuration named " << arg.first << " is not allowed to be set by setServerConfig api.";
                    continue;
                }
                if ((arg.first == FFmpeg::kCmd || arg.first == FFmpeg::kSnap) && !FFmpeg::validTemplate(arg.second)) {
                    // A template must run the configured program: "%s" first, three "%s" in all.
                    ZLMK_SOURCE_LOG(LWarn, kSource, "setServerConfig")
                        << "ffmpeg command template " << arg.first << " refused: " << arg.second;
                    continue;
                }
                if (it->second == arg.second) {
                    continue;
                }
                std::string why;
                if (!checkSetting(arg.first, arg.second, why)) {
                    // The same ranges as the file's: a bad value never reaches the running server.
                    ZLMK_SOURCE_LOG(LWarn, kSource, "setServerConfig")
                        << "setting " << arg.first << "=\"" << printableValue(arg.second) << "\" refused (" << why
                        << "); it keeps " << it->second;
                    continue;
                }
                it->second = arg.second;
                ++changed;
            }
        }
        if (changed > 0) {
            // Every per-use cache picks the new values up now, on this thread.
            NOTICE_EMIT(BroadcastReloadConfigArgs, Broadcast::kBroadcastReloadConfig);
            // One writer of the file at a time.
            std::unique_lock<std::shared_mutex> lck(mediakit::configMutex());
            if (!ini.dumpFile(g_ini_file)) {
                ZLMK_SOURCE_LOG(LWarn, kSource, "setServerConfig")
                    << "configuration file " << g_ini_file << " could not be written; the change holds until restart";
            }
        }
        val["changed"] = changed;
    });

    auto listRoutes = [](API_ARGS_MAP) {
        for (const auto &path : apiRoutePaths()) {
            val["data"].append(path);
        }
    };
    api_regist("/index/api/getApiList", ApiMapHandler(listRoutes));
    api_regist("/index/", ApiMapHandler(listRoutes));

    api_regist("/index/api/restartServer", [](API_ARGS_MAP) {
        // The answer needs about a second to reach the client; then the host gets an interrupt, and
        // a host that does not end on it is ended three seconds later.
        EventPollerPool::Instance().getPoller(true)->doDelayTask(1000, []() -> uint64_t {
            kill(getpid(), SIGINT);
            EventPollerPool::Instance().getPoller(true)->doDelayTask(3000, []() -> uint64_t {
                exit(0);
                return 0;
            });
            return 0;
        });
        val["msg"] = "服务器将在一秒后自动重启";
    });
}

void installStatisticApi() {
    api_regist("/index/api/getStatistic", [](API_ARGS_MAP_ASYNC) {
        getStatisticJson([&](Json::Value &data) {
            val["data"] = data;
            invoker(200, headerOut, val.toStyledString());
        });
    });
}
