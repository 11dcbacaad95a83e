// Recording and recorded-file routes.
#include "src/WebApi/RecordApi.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <iostream>

#include "mediakit/Record/Recorder.h"
#include "mediakit/Source/MediaSource.h"
#include "qx/zlmk/qx_zlmk_web.h"
#include "src/WebApi/WebApi.h"
#include "src/zlmkLog.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/util.h"

using namespace toolkit;
using namespace mediakit;

namespace {

// Live-stream routes check their arguments, look the source up and copy what they need out of the
// request. A small lambda then runs on the source's owner poller, and the reply is sent from
// there. The recorded-file routes instead fill `val` inside the handler and take their path from
// recordFolder, which checks each part before anything is deleted or listed. Refusals, such as a
// missing argument or an unknown stream, are thrown as exceptions instead of being written into
// the reply.
constexpr const char *kSource = "src/WebApi";

MediaSource::Ptr findStream(const HttpAllArgs<ArgsMap> &allArgs) {
    auto src = MediaSource::find(allArgs["vhost"], allArgs["app"], allArgs["stream"], false);
    if (!src) {
        throw ApiRetException("can not find the stream", API::NotFound);
    }
    return src;
}

// Unlike findStream, the lookup includes the schema, so it picks one protocol's form of the
// stream; the speed and seek routes act on that form.
MediaSource::Ptr findForm(const HttpAllArgs<ArgsMap> &allArgs) {
    auto src = MediaSource::find(allArgs["schema"], allArgs["vhost"], allArgs["app"], allArgs["stream"], false);
    if (!src) {
        throw ApiRetException("can not find the stream", API::NotFound);
    }
    return src;
}

// Runs `work` on the source's owner poller and answers its reply object from there.
void answerOnOwnerPoller(const MediaSource::Ptr &src, const StrCaseMap &headerOut,
                         const HttpResponseInvokerImp &invoker, std::function<void(Json::Value &val)> work) {
    // The captures are copies, because the request's header map may be gone when the task runs,
    // and `src` keeps the source alive until then.
    src->getOwnerPoller()->async(
        [src, headerOut, invoker, work]() {
            // Starts empty, so the reply holds only the fields that `work` sets.
            Json::Value val;
            work(val);
            invoker(200, headerOut, val.toStyledString());
        },
        true);
}

// Each of these names one folder level: nothing that could climb out of it or into another.
void confineLevel(const char *name, const std::string &value) {
    // Only a whole value of "." or ".." is refused, so a name like "cam..1" passes. An empty value
    // passes too, which lets an optional period be left out. A NUL is refused because system calls
    // would end the path there.
    if (value.find('/') != std::string::npos || value.find('\\') != std::string::npos || value == "." ||
        value == ".." || value.find('\0') != std::string::npos) {
        throw InvalidArgsException(std::string("invalid ") + name + ": " + value);
    }
}

// Resolves links and relative parts. An empty result means the path could not be resolved, for
// instance because it does not exist; recordFolder relies on this to climb to a parent.
std::string realPath(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The MP4 folder of the stream the arguments name, refused (the error reply) when any part would
// leave its level or the folder lies outside the recording root once links are resolved.
std::string recordFolder(const HttpAllArgs<ArgsMap> &allArgs) {
    MediaTuple tuple;
    tuple.vhost = allArgs["vhost"];
    tuple.app = allArgs["app"];
    tuple.stream = allArgs["stream"];
    confineLevel("vhost", tuple.vhost);
    confineLevel("app", tuple.app);
    confineLevel("stream", tuple.stream);
    // The period is not part of the folder returned here. It is checked now because both callers
    // append it afterwards, so call this before using the period in a path.
    confineLevel("period", allArgs["period"]);
    const std::string customized = allArgs["customized_path"];
    std::string folder = Recorder::getRecordPath(Recorder::type_mp4, tuple, customized);
    if (folder.empty()) {
        throw InvalidArgsException("invalid record path: " + customized);
    }
    // A folder that exists must really be inside the root (no link leads out of it).
    const std::string real_root = realPath(Recorder::getSaveRoot(Recorder::type_mp4));
    // Walks upward until something exists. If "/data/record/live/cam1/" is missing, its slash is
    // dropped and "/data/record/live" is tried next.
    std::string probe = folder;
    while (!probe.empty() && !real_root.empty()) {
        const std::string real = realPath(probe);
        if (!real.empty()) {
            // The comparison includes the slash after the root. With root "/data/record" (12
            // characters), the first 13 of "/data/record2/x" are "/data/record2", not
            // "/data/record/", so it is refused. The root itself has no trailing slash and needs
            // the separate equality test.
            if (real != real_root && real.compare(0, real_root.size() + 1, real_root + "/") != 0) {
                throw InvalidArgsException("record path outside the recording root");
            }
            break;
        }
        // Not there (yet): its nearest existing parent decides.
        probe = File::parentDir(probe.back() == '/' ? probe.substr(0, probe.size() - 1) : probe);
    }
    return folder;
}

// Returns the part after the last slash. A path without a slash, or ending in one, gives an empty
// name, which the listing skips.
std::string fileName(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

} // namespace

// Tests by opening for reading, so a file this process may not read counts as absent.
bool fileExists(const std::string &path) {
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) {
        return false;
    }
    fclose(fp);
    return true;
}

// False covers both an absent file and a failed removal; only the absent case is printed.
bool deleteFile(const std::string &path) {
    if (!fileExists(path)) {
        std::cout << "File does not exist: " << path << std::endl;
        return false;
    }
    if (remove(path.c_str()) != 0) {
        return false;
    }
    std::cout << "File deleted: " << path << std::endl;
    return true;
}

void installRecordApi() {
    api_regist("/index/api/downloadBin", [](API_ARGS_MAP_ASYNC) {
        invoker.responseFile(allArgs.getParser().getHeader(), StrCaseMap(), exePath(true), true, true);
    });

    api_regist("/index/api/startRecord", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "type", "vhost", "app", "stream")) {
            throw InvalidArgsException("miss param:\"type\",\"vhost\",\"app\",\"stream\"");
        }
        auto src = findStream(allArgs);
        const int type = allArgs["type"].as<int>();
        // max_second and customized_path are not among the checked arguments, so a request may
        // omit them. They are read here, before the hand-over, so that the task does not depend on
        // the request.
        const size_t max_second = allArgs["max_second"].as<size_t>();
        const std::string customized_path = allArgs["customized_path"];
        answerOnOwnerPoller(src, headerOut, invoker, [src, type, max_second, customized_path](Json::Value &val) {
            const bool ok = src->setupRecord(type, true, customized_path, max_second);
            // Start and stop answer `result` as a boolean, while speed and seek answer 0 or -1;
            // clients have to tell them apart.
            val["result"] = ok;
            val["code"] = ok ? API::Success : API::OtherFailed;
            val["msg"] = ok ? "success" : "start record failed";
        });
    });

    api_regist("/index/api/setRecordSpeed", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "schema", "vhost", "app", "stream", "speed")) {
            throw InvalidArgsException("miss param:\"schema\", \"vhost\", \"app\", \"stream\", \"speed\"");
        }
        auto src = findForm(allArgs);
        const float speed = allArgs["speed"].as<float>();
        answerOnOwnerPoller(src, headerOut, invoker, [src, speed](Json::Value &val) {
            const bool ok = src->speed(speed);
            val["result"] = ok ? 0 : -1;
            val["code"] = ok ? API::Success : API::OtherFailed;
            val["msg"] = ok ? "success" : "set failed";
        });
    });

    api_regist("/index/api/seekRecordStamp", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "schema", "vhost", "app", "stream", "stamp")) {
            throw InvalidArgsException("miss param:\"schema\", \"vhost\", \"app\", \"stream\", \"stamp\"");
        }
        auto src = findForm(allArgs);
        const uint32_t stamp = allArgs["stamp"].as<uint32_t>();
        answerOnOwnerPoller(src, headerOut, invoker, [src, stamp](Json::Value &val) {
            const bool ok = src->seekTo(stamp);
            val["result"] = ok ? 0 : -1;
            val["code"] = ok ? API::Success : API::OtherFailed;
            val["msg"] = ok ? "success" : "seek failed";
        });
    });

    api_regist("/index/api/stopRecord", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "type", "vhost", "app", "stream")) {
            throw InvalidArgsException("miss param:\"type\",\"vhost\",\"app\",\"stream\"");
        }
        auto src = findStream(allArgs);
        const int type = allArgs["type"].as<int>();
        answerOnOwnerPoller(src, headerOut, invoker, [src, type](Json::Value &val) {
            // The same call as in startRecord, with the flag false to stop.
            const bool ok = src->setupRecord(type, false, "", 0);
            val["result"] = ok;
            val["code"] = ok ? API::Success : API::OtherFailed;
            val["msg"] = ok ? "success" : "stop record failed";
        });
    });

    api_regist("/index/api/isRecording", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "type", "vhost", "app", "stream")) {
            throw InvalidArgsException("miss param:\"type\",\"vhost\",\"app\",\"stream\"");
        }
        auto src = findStream(allArgs);
        const int type = allArgs["type"].as<int>();
        // The state is read on the owner poller, the thread where startRecord and stopRecord
        // change it, so the query is ordered with those changes.
        answerOnOwnerPoller(src, headerOut, invoker,
                            [src, type](Json::Value &val) { val["status"] = src->isRecording(type); });
    });
}

void installRecordFileApi() {
    api_regist("/index/api/deleteRecordDirectory", [](API_ARGS_MAP) {
        if (!checkArgs(allArgs, "vhost", "app", "stream")) {
            throw InvalidArgsException("miss param:\"vhost\", \"app\", \"stream\"");
        }
        const std::string period = allArgs["period"];
        // Without a period the stream's whole folder goes (no doubled "/" in the answer).
        const std::string folder = recordFolder(allArgs) + (period.empty() ? "" : period + "/");
        const int result = File::delete_file(folder);
        if (result == 0) {
            ZLMK_SOURCE_LOG(LInfo, kSource, "deleteRecordDirectory") << "deleted record folder " << folder;
        }
        // On failure `path` carries a fixed text instead of a folder, and `code` passes on the raw
        // result of the deletion, 0 meaning success.
        val["path"] = result == 0 ? folder : std::string("delete error");
        val["code"] = result;
    });

    api_regist("/index/api/getMp4RecordFile", [](API_ARGS_MAP) {
        if (!checkArgs(allArgs, "vhost", "app", "stream")) {
            throw InvalidArgsException("miss param:\"vhost\", \"app\", \"stream\"");
        }
        std::string folder = recordFolder(allArgs);
        const std::string period = allArgs["period"];
        // Only the length decides. "2024-05-01" has 10 characters and lists the files of that
        // day's folder; "2024-05" has 7 and lists the folders whose names start with it.
        const bool files = period.size() == 10;
        if (files) {
            folder += period + "/";
        }
        // Created as an array so that a folder without matches answers [] and not null.
        Json::Value paths(Json::arrayValue);
        File::scanDir(
            folder,
            [&](const std::string &path, bool is_dir) {
                const std::string name = fileName(path);
                if (name.empty()) {
                    // Returning true keeps the scan going; an entry that is skipped must not end
                    // it.
                    return true;
                }
                // In folder mode an empty period compares zero characters and so matches each
                // folder. With "2024-05", "2024-05-01" is kept and "2024-06-01" is dropped; plain
                // files are dropped as well.
                if (files ? !is_dir : (is_dir && name.compare(0, period.size(), period) == 0)) {
                    paths.append(name);
                }
                return true;
            },
            false);
        // The folder actually scanned, including the day when one was given; `paths` holds bare
        // names to be joined to it.
        val["data"]["rootPath"] = folder;
        val["data"]["paths"] = paths;
    });
}
