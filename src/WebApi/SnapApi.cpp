// Snapshots of stream URLs.
//
// Store: one folder per URL under "api.snapRoot" (the MD5 of the URL), holding pictures named by
// their creation time ("<unix seconds>.jpeg"). A picture younger than expire_sec is answered as it
// is. An expired one is moved to the new name at once, so that requests arriving while ffmpeg runs
// get the old picture, and replaced when ffmpeg succeeds. An empty file under a picture name marks
// a first snapshot in progress: requests meanwhile get the default picture.
#include "src/WebApi/SnapApi.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "mediakit/Core/config.h"
#include "mediakit/Session/Http/HttpFileManager.h"
#include "src/FFmpeg/FFmpegSource.h"
#include "src/WebApi/WebApi.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/MD5.h"
#include "toolkit/Util/util.h"

using namespace toolkit;
using namespace mediakit;

namespace {

std::atomic<bool> snapSucceededOnce{false};

std::string absolute(const std::string &path) {
    return File::absolutePath(path, "", !path.empty() && path[0] == '/');
}

void answerSnapshotFile(const std::string &path, const StrCaseMap &requestHeader, const HttpResponseInvokerImp &invoker,
                        const std::string &err) {
    GET_CONFIG(std::string, defaultSnap, API::kDefaultSnap);
    StrCaseMap headerOut;
    if (File::fileSize(path) != 0) {
        snapSucceededOnce = true;
        headerOut["Content-Type"] = HttpFileManager::getContentType(".jpeg");
        invoker.responseFile(requestHeader, headerOut, path);
        return;
    }
    if (err.empty() || (snapSucceededOnce && !defaultSnap.empty())) {
        std::string picture = absolute(defaultSnap);
        headerOut["Content-Type"] = HttpFileManager::getContentType(picture.c_str());
        invoker.responseFile(requestHeader, headerOut, picture);
        return;
    }
    headerOut["Content-Type"] = HttpFileManager::getContentType(".txt");
    invoker.responseFile(requestHeader, headerOut, err, false, false);
}

} // namespace

void installSnapApi() {
    api_regist("/index/api/getSnap", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "url", "timeout_sec", "expire_sec")) {
            throw InvalidArgsException(missParamText({"url", "timeout_sec", "expire_sec"}, ", "));
        }
        GET_CONFIG(std::string, snapRoot, API::kSnapRoot);
        const std::string url = allArgs["url"];
        const int64_t expire_sec = allArgs["expire_sec"].as<int>();
        const float timeout_sec = allArgs["timeout_sec"].as<float>();
        const StrCaseMap requestHeader = allArgs.getParser().getHeader();

        const std::string dir = File::absolutePath(MD5(url).hexdigest(), snapRoot) + "/";
        const int64_t now = (int64_t)::time(nullptr);
        const std::string new_snap = dir + std::to_string(now) + ".jpeg";

        // The entries are listed first: a picture renamed below must not be met again.
        std::vector<std::string> pictures;
        File::scanDir(dir, [&](const std::string &path, bool is_dir) {
            if (!is_dir && end_with(path, ".jpeg")) {
                pictures.push_back(path);
            }
            return true;
        });
        bool kept_old = false;
        for (const auto &path : pictures) {
            std::string name = path.substr(path.rfind('/') + 1);
            int64_t t = std::atoll(name.c_str());
            if (t + expire_sec < now) {
                ::rename(path.c_str(), new_snap.c_str());
                kept_old = true;
                continue;
            }
            answerSnapshotFile(path, requestHeader, invoker, "");
            return;
        }
        if (!kept_old) {
            if (FILE *fp = File::create_file(new_snap, "wb")) {
                fclose(fp);
            }
        }
        const std::string tmp = new_snap + ".tmp";
        FFmpegSnap::makeSnap(url, tmp, timeout_sec,
                             [new_snap, tmp, requestHeader, invoker](bool success, const std::string &err) {
                                 if (success) {
                                     ::remove(new_snap.c_str());
                                     ::rename(tmp.c_str(), new_snap.c_str());
                                 } else {
                                     ::remove(tmp.c_str());
                                 }
                                 answerSnapshotFile(new_snap, requestHeader, invoker, err);
                             });
    });
}
