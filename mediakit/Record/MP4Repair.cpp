/*
 * Turns the hidden files that recorders write into finished recordings, and does the same for
 * those an earlier run left behind. publish() is the common path: it has Mp4Finisher finish the
 * file, renames it to the first free number and raises the broadcast. repairBelow() wraps it for
 * leftovers: it scans, takes each file by claim() and a file lock, works out its tuple and start
 * time, and lets go of both afterwards. The claimed set, shared by all threads under one mutex,
 * keeps two of them off one file.
 */
#include "mediakit/Record/MP4Repair.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include "mediakit/Core/config.h"
#include "mediakit/Wire/Mp4/Mp4FragmentedFile.h"
#include "mediakit/Record/RecordFiles.h"
#include "mediakit/Record/RecordWriter.h"
#include "mediakit/Record/Recorder.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

namespace mediakit {
namespace mp4_recordings {

namespace {

// Never destroyed, like every process-wide object (see toolkit::Runtime): a recorder's writer thread
// may finish its file while the process exits.
std::mutex &claimMutex() {
    static auto *m = new std::mutex;
    return *m;
}
// Use only with claimMutex() held. Paths are compared as text, so one file spelled in two ways
// counts as two.
std::set<std::string> &claimed() {
    static auto *s = new std::set<std::string>;
    return *s;
}

std::string baseName(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the trailing slash, so folder + name is a path again: "a/b.mp4" gives "a/".
std::string dirName(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// A rename or a new file survives a power cut only once its folder is on the disk too.
void syncFolder(const std::string &folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// What the path says when the file does not: <root>[<appName>/]<app>/<stream...>/<YYYY-MM-DD>/.HH-MM-SS-<id>.mp4
void guessFromPath(const std::string &tmp, const std::string &root, MediaTuple &tuple, uint64_t &start_ms) {
    tuple.vhost = DEFAULT_VHOST;
    std::string rel = record_files::relativeUrl(root, tmp);
    std::vector<std::string> parts = toolkit::split(rel, "/");
    GET_CONFIG(std::string, app_name, Record::kAppName);
    // With appName "record", record/live/cam/1/2024-05-01/.12-30-05-7.mp4 has six parts: first is
    // 1, app is "live", and the loop joins parts 2 and 3 to "cam/1".
    size_t first = (!parts.empty() && parts[0] == app_name) ? 1 : 0;
    // Needs app, one stream part, day and name at least. With fewer, only the vhost is set and
    // start_ms keeps the caller's value.
    if (parts.size() >= first + 4) {
        tuple.app = parts[first];
        std::string stream;
        for (size_t i = first + 1; i + 2 < parts.size(); ++i) {
            stream += (stream.empty() ? "" : "/") + parts[i];
        }
        tuple.stream = stream;
        const std::string &day = parts[parts.size() - 2];
        const std::string name = parts.back();
        std::tm tm{};
        if (sscanf(day.c_str(), "%4d-%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) == 3 &&
            sscanf(name.c_str() + 1, "%2d-%2d-%2d", &tm.tm_hour, &tm.tm_min, &tm.tm_sec) == 3) {
            // struct tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
            // The path holds local time; -1 lets mktime() work out daylight saving.
            tm.tm_year -= 1900;
            tm.tm_mon -= 1;
            tm.tm_isdst = -1;
            time_t t = mktime(&tm);
            // mktime() returns -1 for a time it cannot represent; start_ms is then left alone.
            if (t > 0) start_ms = static_cast<uint64_t>(t) * 1000;
        }
    }
}

} // namespace

bool isUnfinishedName(const std::string &name) {
    // The shortest match has 15 characters: dot, eight for the time, dash, one id digit and
    // ".mp4", as in ".12-30-05-7.mp4".
    if (name.size() < 15 || name[0] != '.' || name.compare(name.size() - 4, 4, ".mp4") != 0) {
        return false;
    }
    // Indexes 1 to 8 hold HH-MM-SS with dashes at 3 and 6. Ranges are not checked, so 99-99-99
    // passes too.
    for (size_t i = 1; i < 9; ++i) {
        const char c = name[i];
        if ((i == 3 || i == 6) ? c != '-' : !isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    if (name[9] != '-') {
        return false;
    }
    for (size_t i = 10; i < name.size() - 4; ++i) {
        if (!isdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

bool claim(const std::string &path) {
    std::lock_guard<std::mutex> lock(claimMutex());
    // Test and mark are one step under the mutex, so of two threads asking at once just one gets
    // true.
    return claimed().insert(path).second;
}

// The set does not record who claimed a path, so call this only after your own claim() returned
// true.
void release(const std::string &path) {
    std::lock_guard<std::mutex> lock(claimMutex());
    claimed().erase(path);
}

bool publish(const std::string &tmp, const MediaTuple &tuple, uint64_t start_ms, const std::string &root,
             bool fast_start, PublishResult &result) {
    result = PublishResult();
    Mp4Finisher::Result fin;
    if (!Mp4Finisher::finish(tmp, fast_start, fin)) {
        result.error = fin.error;
        // no_media is set only when the unlink succeeds, so a caller does not report a removal
        // that failed.
        if (fin.error == "no complete fragment") {
            // Header only: the recording never got its first fragment to the disk.
            result.no_media = ::unlink(tmp.c_str()) == 0;
        }
        return false;
    }
    result.duration = fin.duration;
    result.dropped_bytes = fin.dropped_bytes;
    const std::string folder = dirName(tmp);
    // The id is dropped: ".12-30-05-7.mp4" gives "12-30-05", and the first name tried is
    // 12-30-05-0.mp4.
    const std::string hms = baseName(tmp).substr(1, 8);
    std::string name, path;
    for (unsigned n = 0;; ++n) {
        name = hms + "-" + std::to_string(n) + ".mp4";
        path = folder + name;
        int err = record_files::renameNoReplace(tmp, path);
        if (!err) {
            break;
        }
        // Only a taken name is worth another number. On giving up, the file stays under its hidden
        // name.
        if (err != EEXIST || n >= 10000) {
            result.error = "cannot rename it to " + path + ": " + strerror(err);
            return false;
        }
    }
    syncFolder(folder);
    result.path = path;
    result.file_size = toolkit::File::fileSize(path);

    RecordInfo info;
    static_cast<MediaTuple &>(info) = tuple;
    info.start_time = start_ms / 1000;
    info.file_size = result.file_size;
    info.time_len = fin.duration;
    info.file_path = path;
    info.file_name = name;
    info.folder = folder;
    info.url = record_files::relativeUrl(root, path);
    // The file already has its final name, so a listener's exception is logged and the result
    // stays true.
    try {
        NOTICE_EMIT(BroadcastRecordMP4Args, Broadcast::kBroadcastRecordMP4, info);
    } catch (const std::exception &ex) {
        ErrorL << "kBroadcastRecordMP4 listener failed: " << ex.what();
    }
    return true;
}

size_t repairBelow(const std::string &folder, const std::string &root, bool fast_start) {
    // Paths are gathered first because the loops below rename and delete entries in the folders
    // being scanned.
    std::vector<std::string> found;
    std::vector<std::string> copies;
    toolkit::File::scanDir(
        folder,
        [&](const std::string &path, bool is_dir) {
            if (is_dir) {
                return true;
            }
            const std::string name = baseName(path);
            struct stat st;
            // lstat() does not follow links, so a symbolic link is passed over.
            if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                return true;
            }
            if (isUnfinishedName(name)) {
                found.push_back(path);
            } else if (name.size() > 10 && name.compare(name.size() - 10, 10, ".faststart") == 0 &&
                       isUnfinishedName(name.substr(0, name.size() - 10))) {
                copies.push_back(path);
            }
            return true;
        },
        true, true);
    for (auto &copy : copies) {
        // Cuts off the ten characters of ".faststart". If the source is gone or claimed, the copy
        // is left alone.
        const std::string source = copy.substr(0, copy.size() - 10);
        // A fast-start copy cut off by a crash; its source is still there and is finished below.
        if (access(source.c_str(), F_OK) == 0 && claim(source)) {
            ::unlink(copy.c_str());
            // Given back at once, or the loop below could not claim the same path and would skip
            // it.
            release(source);
        }
    }
    size_t repaired = 0;
    for (auto &path : found) {
        if (!claim(path)) {
            continue; // being written or repaired right now
        }
        // A writer (of any process) holds a lock on its file while it records.
        int lock_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // LOCK_NB makes this a test, not a wait. open() also fails when the file was renamed or
        // removed since the scan.
        if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
            if (lock_fd >= 0) {
                ::close(lock_fd);
            }
            release(path);
            continue;
        }
        Mp4RecordingInfo stored;
        MediaTuple tuple;
        uint64_t start_ms = 0;
        // Details stored in the file are preferred to those guessed from its path; start_ms stays
        // 0 if neither gives a time.
        if (Mp4Finisher::readInfo(path, stored)) {
            tuple.vhost = stored.vhost;
            tuple.app = stored.app;
            tuple.stream = stored.stream;
            start_ms = stored.start_ms;
        } else {
            guessFromPath(path, root, tuple, start_ms);
        }
        PublishResult result;
        // The lock stays held through the rename, as flock() belongs to the open file and not to
        // its name.
        if (publish(path, tuple, start_ms, root, fast_start, result)) {
            ++repaired;
            WarnL << "repaired an unfinished recording left by an earlier run: " << result.path << " ("
                  << result.duration << " s, " << result.file_size << " bytes"
                  << (result.dropped_bytes
                          ? ", " + std::to_string(result.dropped_bytes) + " bytes of a cut-off end dropped"
                          : std::string())
                  << ")";
        } else if (result.no_media) {
            InfoL << "removed an unfinished recording without media left by an earlier run: " << path;
        } else {
            WarnL << "unfinished recording " << path << " cannot be repaired (" << result.error << "); left as it is";
        }
        ::close(lock_fd);
        release(path);
    }
    return repaired;
}

void repairConfiguredRootInBackground() {
    const std::string root = Recorder::getSaveRoot(Recorder::type_mp4);
    if (root.empty()) {
        return;
    }
    GET_CONFIG(std::string, app_name, Record::kAppName);
    GET_CONFIG(bool, fast_start, Record::kFastStart);
    // Follows Recorder::getRecordPath() without a customized path: root "/rec/" and appName
    // "record" give "/rec/record/".
    const std::string folder = record_files::isSafeRelativePath(app_name) ? root + app_name + "/" : root;
    if (access(folder.c_str(), F_OK) != 0) {
        return;
    }
    // A budget of 0 does no harm: the job is posted with 0 bytes, and post() checks the budget
    // only for jobs that carry media.
    auto writer = RecordWriter::create("mp4 repair", 0, nullptr);
    writer->post([folder, root, fast_start]() {
        size_t n = repairBelow(folder, root, fast_start);
        if (n) {
            InfoL << n << " unfinished MP4 recording(s) repaired below " << folder;
        }
    });
    writer->close();
}

} // namespace mp4_recordings
} // namespace mediakit
