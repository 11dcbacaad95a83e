// The "/api/" command protocol: common arguments, the application key, and every command.
#include "src/WebApi/CmdApi.h"

#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include "mediakit/Core/config.h"
#include "src/WebApi/DeviceApi.h"
#include "src/WebApi/WebApi.h"
#include "src/qxZlmkVa.h"
#include "src/zlmkLog.h"
#include "toolkit/Util/util.h"

using namespace toolkit;
using namespace mediakit;

namespace API {
// Serves the "/api/" route: it checks the common arguments, then the application key, then looks
// the command up in a fixed table and hands it the arguments, the invoker and the reply object.
// Commands read their arguments on the calling thread, so a missing one, or a malformed one that
// is read strictly, throws before the bridge is asked for anything. Starts, searches and snapshots
// then go to the host-wait pool with a copy of the reply; the other commands finish and answer on
// the calling thread.
const std::string kAppKeys = "api.appKeys";
} // namespace API

namespace {

constexpr const char *kSource = "src/WebApi";

// "Result" of a command.
constexpr int kDone = 0;
constexpr int kNotStarted = 1; // live view or playback did not come up
constexpr int kUnknown = 6;    // not a command

// A live view or playback start is tried this many times before the command reports failure.
constexpr int kStartAttempts = 5;
// URL forms asked for when the client names none: FLV, fMP4 and HLS.
constexpr unsigned kAllUrlTypes = 255;

// Runs during static initialisation and uses kAppKeys as its index, so it must stay below that
// definition: within one source file, objects are constructed in the order they are written.
onceToken s_registerKeys([]() {
    // The one key device clients are shipped with.
    mINI::Instance()[API::kAppKeys] = "RT83096";
});

// Splits at ";" and trims each piece, so "a; b;;" gives {a, b}. Blank pieces are dropped,
// duplicates collapse in the set, and an empty setting gives an empty set, with which no key is
// accepted.
std::set<std::string> parseAppKeys(const std::string &text) {
    std::set<std::string> keys;
    for (auto &piece : split(text, ";")) {
        trim(piece);
        if (!piece.empty()) {
            keys.insert(piece);
        }
    }
    return keys;
}

qx::zlmk::qxZlmkVa &bridge() {
    return *qx::zlmk::qxZlmkVa::getInstance();
}

std::string arg(const HttpAllArgs<ArgsMap> &allArgs, const char *name) {
    return allArgs[name];
}

// An optional argument read strictly, `fallback` when it is absent or empty.
int optionalStrict(const HttpAllArgs<ArgsMap> &allArgs, const char *name, int fallback) {
    // "urltype=" counts as absent and gives the fallback, "urltype=1" gives 1, and "urltype=x"
    // throws out of the handler instead of falling back.
    const std::string text = arg(allArgs, name);
    return text.empty() ? fallback : strictInt(text);
}

void addUrls(Json::Value &val, const std::map<std::string, std::string> &urls) {
    for (const auto &url : urls) {
        val[url.first] = url.second;
    }
}

// Position 1 gives "File001" and 12 gives "File012". Json::Value keeps members sorted by name, so
// the zero padding keeps recordings in list order up to 999. The longest name, with a 20-digit
// position, needs 25 bytes of the 32.
std::string fileMemberName(size_t position) {
    char name[32];
    // Never cut short: a cut name would collide with an earlier item's and replace it.
    snprintf(name, sizeof(name), "File%03zu", position);
    return name;
}

using Command =
    std::function<void(const HttpAllArgs<ArgsMap> &allArgs, const HttpResponseInvokerImp &invoker, Json::Value &val)>;

// For commands that finish on the calling thread. Pool commands set "Result" themselves, because
// answerAfterHostWait sends their reply.
void answerResult(const HttpResponseInvokerImp &invoker, Json::Value &val, int result) {
    val["Result"] = result;
    answerXml(invoker, val);
}

void realPlay(const HttpAllArgs<ArgsMap> &allArgs, const HttpResponseInvokerImp &invoker, Json::Value &val) {
    requireArgs(allArgs, {"streamtype", "mediatype", "ch"});
    const unsigned urlType = (unsigned)optionalStrict(allArgs, "urltype", (int)kAllUrlTypes);
    (void)strictInt(arg(allArgs, "mediatype"));
    // The strict reading throws for a "ch" that is no number, so the lenient reading of the same
    // text below cannot turn such text into channel 0.
    val["Ch"] = strictInt(arg(allArgs, "ch"));
    const unsigned channel = (unsigned)lenientInt(arg(allArgs, "ch"));
    const unsigned streamType = (unsigned)lenientInt(arg(allArgs, "streamtype"));
    answerAfterHostWait(invoker, val, [channel, streamType, urlType](Json::Value &val) {
        std::map<std::string, std::string> urls;
        int result = kNotStarted;
        // The stop check comes before each attempt, the first included. Once the pool is closing,
        // a job therefore makes no further bridge call, and the join in close() waits for one call
        // at most instead of five.
        for (int attempt = 0; attempt < kStartAttempts && !hostWaitsStopping(); ++attempt) {
            // A failed attempt has stopped its push, so the next one asks the host anew.
            if (bridge().PlayRealVideo(channel, streamType, urlType, urls) == 0) {
                result = kDone;
                break;
            }
        }
        // URL names become direct members of the reply, beside "Cmd" and "Ch". "Result" is written
        // after them, so a URL of that name could not replace it.
        addUrls(val, urls);
        val["Result"] = result;
    });
}

void realPlayCtrl(const HttpAllArgs<ArgsMap> &allArgs, const HttpResponseInvokerImp &invoker, Json::Value &val) {
    requireArgs(allArgs, {"ctrl_type", "ch"});
    const int ctrlType = lenientInt(arg(allArgs, "ctrl_type"));
    const unsigned channel = (unsigned)lenientInt(arg(allArgs, "ch"));
    // Control type 0 ends every live view the module started.
    bridge().StopRealVideo(ctrlType != 0 ? channel : 0);
    answerResult(invoker, val, kDone);
}

void recordSearch(const HttpAllArgs<ArgsMap> &allArgs, const HttpResponseInvokerImp &invoker, Json::Value &val) {
    requireArgs(allArgs, {"starttime", "endtime", "alarm_type", "record_type", "chmask"});
    const unsigned mask = (unsigned)lenientInt(arg(allArgs, "chmask"));
    const std::string start = arg(allArgs, "starttime");
    const std::string end = arg(allArgs, "endtime");
    const unsigned recordType = (unsigned)lenientInt(arg(allArgs, "record_type"));
    const unsigned alarmType = (unsigned)lenientInt(arg(allArgs, "alarm_type"));
    // The lambda runs after this handler has returned, so it captures converted copies and not
    // allArgs, which is only a reference. `val` is copied too: "Cmd" reaches the answer, but a
    // change made to the outer `val` after this call would not.
    answerAfterHostWait(invoker, val, [mask, start, end, recordType, alarmType](Json::Value &val) {
        std::vector<qx::zlmk::tag_historyquery_item> items;
        // The mask goes to the host in the channel field.
        bridge().GetHistoryVideo(mask, start, end, items);
        // With no recordings a single "File" member holding the text "[]" takes the place of the
        // numbered ones.
        if (items.empty()) {
            val["File"] = "[]";
        }
        // The same for each recording, so it is built once. The ampersands are already written as
        // XML entities, and the reply spells "recordtype" without the underscore that the request
        // argument has.
        const std::string types = "&amp;alarm_type=" + std::to_string(alarmType) +
                                  "&amp;recordtype=" + std::to_string(recordType) + "&amp;ch=";
        for (size_t i = 0; i < items.size(); ++i) {
            const auto &item = items[i];
            val[fileMemberName(i + 1)] = "start_time=" + std::string(item.startText) +
                                         "&amp;end_time=" + std::string(item.endText) + types +
                                         std::to_string(item.channel);
        }
        val["Result"] = kDone;
    });
}

void playback(const HttpAllArgs<ArgsMap> &allArgs, const HttpResponseInvokerImp &invoker, Json::Value &val) {
    requireArgs(allArgs, {"starttime", "endtime", "streamtype", "mediatype", "ch"});
    const std::string start = arg(allArgs, "starttime");
    const std::string end = arg(allArgs, "endtime");
    const unsigned streamType = (unsigned)lenientInt(arg(allArgs, "streamtype"));
    const unsigned channel = (unsigned)lenientInt(arg(allArgs, "ch"));
    const unsigned urlType = (unsigned)optionalStrict(allArgs, "urltype", (int)kAllUrlTypes);
    answerAfterHostWait(invoker, val, [start, end, streamType, channel, urlType](Json::Value &val) {
        std::map<std::string, std::string> urls;
        int result = kNotStarted;
        // Same rule as in realPlay: up to five attempts, ended by the first 0 from the bridge or
        // by the pool closing, which leaves the result at 1.
        for (int attempt = 0; attempt < kStartAttempts && !hostWaitsStopping(); ++attempt) {
            if (bridge().PlayHistoryVideo(channel, start, end, streamType, urlType, urls) == 0) {
                result = kDone;
                break;
            }
        }
        addUrls(val, urls);
        val["Result"] = result;
    });
}

void playbackCtrl(const HttpAllArgs<ArgsMap> &allArgs, const HttpResponseInvokerImp &invoker, Json::Value &val) {
    requireArgs(allArgs, {"ctrl_type", "ch"});
    const int ctrlType = lenientInt(arg(allArgs, "ctrl_type"));
    const unsigned channel = (unsigned)lenientInt(arg(allArgs, "ch"));
    // 0 and 1 are passed to the host; anything else ends the playback.
    const unsigned kind = ctrlType == 0 ? 0u : ctrlType == 1 ? 1u : 2u;
    bridge().HistoryVideoCtrl(kind, channel);
    answerResult(invoker, val, kDone);
}

void capture(const HttpAllArgs<ArgsMap> &allArgs, const HttpResponseInvokerImp &invoker, Json::Value &val) {
    requireArgs(allArgs, {"channel", "width", "height", "quality"});
    // All four are read strictly and before the pool is involved, so a bad number costs no pool
    // thread and no host call.
    const unsigned channel = (unsigned)strictInt(arg(allArgs, "channel"));
    const unsigned width = (unsigned)strictInt(arg(allArgs, "width"));
    const unsigned height = (unsigned)strictInt(arg(allArgs, "height"));
    const unsigned quality = (unsigned)strictInt(arg(allArgs, "quality"));
    answerAfterHostWait(invoker, val, [channel, width, height, quality](Json::Value &val) {
        const std::string url = bridge().SanpPicture(channel, width, height, quality);
        // Device clients expect the element to hold something.
        val["data"] = url.empty() ? std::string(" ") : url;
        val["Result"] = kDone;
    });
}

void heart(const HttpAllArgs<ArgsMap> &, const HttpResponseInvokerImp &invoker, Json::Value &val) {
    val["time"] = deviceTimeText();
    answerResult(invoker, val, kDone);
}

void download(const HttpAllArgs<ArgsMap> &allArgs, const HttpResponseInvokerImp &invoker, Json::Value &val) {
    requireArgs(allArgs, {"starttime", "endtime"});
    const std::string start = arg(allArgs, "starttime");
    const std::string end = arg(allArgs, "endtime");
    // "channel" wins over "ch": "channel=2&ch=5" asks for 2. With neither, the channel is 0.
    std::string channelText = arg(allArgs, "channel");
    if (channelText.empty()) {
        channelText = arg(allArgs, "ch");
    }
    const unsigned channel = channelText.empty() ? 0u : (unsigned)strictInt(channelText);
    const int mediaType = optionalStrict(allArgs, "mediatype", 0);
    const int ctrl = optionalStrict(allArgs, "downloadctrl", 0);

    int percent = 0;
    std::string url;
    int result;
    // Unlike the starts and searches, both bridge calls run on the calling thread, so they hold up
    // the request's thread for as long as they take. "downloadctrl" matters only when "mediatype"
    // is not 0.
    if (mediaType != 0) {
        result = bridge().DownloadMediaData((unsigned char)ctrl, (unsigned char)mediaType, channel, start, end, percent,
                                            url);
    } else {
        result = bridge().DownloadHistoryVideo(channel, start, end, percent, url);
    }
    // A result other than 0 goes to the client unchanged as "Result", without "percent" or "data".
    // On success the URL is added only once the download is complete: 99 gives "percent" alone,
    // 100 gives both.
    if (result == kDone) {
        val["percent"] = percent;
        if (percent > 99) {
            val["data"] = url.empty() ? std::string(" ") : url;
        }
    }
    answerResult(invoker, val, result);
}

const std::map<std::string, Command> &commands() {
    // Built on first use and only read afterwards, so requests on several threads can share it
    // without a lock. Names match exactly: "Heart" is not a command.
    static const std::map<std::string, Command> table = {
        {"real_play", realPlay}, {"real_play_ctrl", realPlayCtrl}, {"record_search", recordSearch},
        {"playback", playback},  {"playback_ctrl", playbackCtrl},  {"capture", capture},
        {"heart", heart},        {"download", download},
    };
    return table;
}

} // namespace

std::set<std::string> validAppKeys() {
    GET_CONFIG(std::string, keys, API::kAppKeys);
    return parseAppKeys(keys);
}

void installCmdApi() {
    api_regist("/api/", [](API_ARGS_MAP_ASYNC) {
        requireArgs(allArgs, {"ver", "appkey", "cmd"});
        // Checked before the command is looked at, so a caller with a wrong key does not learn
        // whether the command exists. This answer carries "error" but neither "Cmd" nor "Result".
        if (!validAppKeys().count(arg(allArgs, "appkey"))) {
            ZLMK_SOURCE_LOG(LWarn, kSource, "/api/") << "refused a command from " << sender.get_peer_ip() << ":"
                                                     << sender.get_peer_port() << ": invalid appkey";
            val["error"] = "Invalid appkey";
            answerXml(invoker, val);
            return;
        }
        const std::string cmd = arg(allArgs, "cmd");
        // Set before the lookup, so the answer to an unknown command also repeats its name, with
        // "Result" 6.
        val["Cmd"] = cmd;
        auto it = commands().find(cmd);
        if (it == commands().end()) {
            ZLMK_SOURCE_LOG(LInfo, kSource, "/api/") << "not a command: \"" << cmd << "\"";
            answerResult(invoker, val, kUnknown);
            return;
        }
        // From here the command owns the answer and must give exactly one: through answerXml,
        // through answerAfterHostWait, or by throwing before it has called either.
        it->second(allArgs, invoker, val);
    });
}
