/*
 * Decides where a recording goes and builds the recorder for it. getSaveRoot() yields an absolute
 * root, getRecordPath() adds the customized path, app and stream and refuses a path that would
 * leave the root, and createRecorder() hands both to an MP4 or HLS recorder with its settings
 * filled in. An empty string marks a refusal at each stage and ends up as a null recorder, so
 * callers have to test for it.
 */
#include "mediakit/Record/Recorder.h"

#include "mediakit/Core/config.h"
#include "mediakit/Record/HlsRecorder.h"
#include "mediakit/Record/MP4Recorder.h"
#include "mediakit/Record/RecordConfig.h"
#include "mediakit/Record/RecordFiles.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

namespace mediakit {

uint64_t RecorderOptions::nowMs() const {
    // An empty std::function would throw when called, hence the test.
    return clock ? clock() : toolkit::getCurrentMillisecond(true);
}

const char *const Recorder::kHlsPlaylistName = "hls.m3u8";

namespace {

std::string withSlash(std::string path) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

} // namespace

std::string Recorder::getSaveRoot(type type, const std::string &save_root) {
    std::string root = save_root;
    if (root.empty()) {
        GET_CONFIG(std::string, mp4_root, Protocol::kMP4SavePath);
        GET_CONFIG(std::string, hls_root, Protocol::kHlsSavePath);
        switch (type) {
        case type_mp4:
            root = mp4_root;
            break;
        case type_hls:
            root = hls_root;
            break;
        default:
            return "";
        }
    } else if (type != type_mp4 && type != type_hls) {
        return "";
    }
    // A relative root is taken from the program's folder; ".." is resolved so prefixes compare.
    return withSlash(toolkit::File::absolutePath(root, "", true));
}

std::string Recorder::getRecordPath(type type, const MediaTuple &tuple, const std::string &customized_path) {
    return getRecordPath(type, tuple, customized_path, "");
}

std::string Recorder::getRecordPath(type type, const MediaTuple &tuple, const std::string &customized_path,
                                    const std::string &save_root) {
    std::string root = getSaveRoot(type, save_root);
    if (root.empty()) {
        WarnL << "unknown recorder type " << static_cast<int>(type);
        return "";
    }
    // Both become folder names below the root, so they are checked before any path is built from
    // them.
    if (!record_files::isSafeRelativePath(tuple.app) || !record_files::isSafeRelativePath(tuple.stream)) {
        WarnL << "refused to record " << tuple.shortUrl() << ": app or stream is not a safe folder name";
        return "";
    }
    std::string base = root;
    if (!customized_path.empty()) {
        std::string candidate = customized_path[0] == '/' ? customized_path : root + customized_path;
        base = withSlash(toolkit::File::absolutePath(candidate, "/", true));
        // Compared after ".." is resolved: with root "/rec/", "../rec2" becomes "/rec2/" and is
        // refused. The closing slash on both sides keeps "/rec2/" from passing as a path inside
        // "/rec".
        if (base.compare(0, root.size(), root) != 0) {
            WarnL << "refused record path " << customized_path << ": it is not inside " << root;
            return "";
        }
    }
    if (type == type_mp4) {
        GET_CONFIG(std::string, app_name, Record::kAppName);
        // An empty or unsuitable appName adds no folder; repairConfiguredRootInBackground() relies
        // on the same rule to find the files.
        if (record_files::isSafeRelativePath(app_name)) {
            base += app_name + "/";
        }
    }
    return base + tuple.app + "/" + tuple.stream + "/";
}

std::shared_ptr<MediaSinkInterface> Recorder::createRecorder(type type, const MediaTuple &tuple,
                                                             const ProtocolOption &option,
                                                             const std::string &customized_path) {
    GET_CONFIG(size_t, queue_bytes, Record::kWriteQueueBytes);
    switch (type) {
    case type_mp4: {
        MP4Recorder::Options opt;
        opt.folder = getRecordPath(type, tuple, customized_path, option.mp4_save_path);
        if (opt.folder.empty()) {
            return nullptr;
        }
        GET_CONFIG(uint32_t, max_second, Protocol::kMP4MaxSecond);
        GET_CONFIG(bool, fast_start, Record::kFastStart);
        // Must use the same save path as the folder above, so that root is a prefix of folder and
        // URLs come out relative.
        opt.root = getSaveRoot(type, option.mp4_save_path);
        // The stream's own value wins, then the configured one; if both are 0, a file is limited
        // to 3600 seconds.
        opt.max_second = option.mp4_max_second ? option.mp4_max_second : (max_second ? max_second : 3600);
        opt.as_player = option.mp4_as_player;
        opt.fast_start = fast_start;
        opt.max_queue_bytes = queue_bytes;
        return std::make_shared<MP4Recorder>(tuple, std::move(opt));
    }
    case type_hls: {
        HlsRecorder::Options opt;
        opt.folder = getRecordPath(type, tuple, customized_path, option.hls_save_path);
        if (opt.folder.empty()) {
            return nullptr;
        }
        GET_CONFIG(float, seg_dur, Hls::kSegmentDuration);
        GET_CONFIG(uint32_t, seg_num, Hls::kSegmentNum);
        GET_CONFIG(uint32_t, seg_retain, Hls::kSegmentRetain);
        GET_CONFIG(bool, seg_keep, Hls::kSegmentKeep);
        opt.root = getSaveRoot(type, option.hls_save_path);
        // A zero or negative duration falls back to 2 seconds, and a segment count of 0 on the
        // next line to 3.
        opt.segment_duration = seg_dur > 0 ? seg_dur : 2.0f;
        opt.playlist_size = seg_num ? seg_num : 3;
        opt.delete_delay = seg_retain;
        opt.keep_all = seg_keep;
        opt.max_queue_bytes = queue_bytes;
        return std::make_shared<HlsRecorder>(tuple, std::move(opt));
    }
    // Reached for integers outside the enum, which callers may pass.
    default:
        WarnL << "unknown recorder type " << static_cast<int>(type) << " for " << tuple.shortUrl();
        return nullptr;
    }
}

} // namespace mediakit
