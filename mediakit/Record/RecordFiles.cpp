/*
 * Small path and file helpers that report failure through their return value. The two that write
 * go through a rename, so a finished file appears under its name in one step.
 */
#include "mediakit/Record/RecordFiles.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "toolkit/Util/File.h"

namespace mediakit {
namespace record_files {

int renameNoReplace(const std::string &from, const std::string &to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // These two errors mean the flag is not supported here, so the fallback runs; others, EEXIST
    // included, are final.
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
#endif
    // File systems without an atomic no-replace rename: check, then rename (the recorder of one
    // stream is the only writer of its folder).
    if (access(to.c_str(), F_OK) == 0) {
        return EEXIST;
    }
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool replaceFile(const std::string &path, const std::string &data) {
    auto slash = path.rfind('/');
    // "dir/a.txt" is written as "dir/.a.txt.tmp": the same folder, as rename() cannot cross file
    // systems.
    std::string tmp = slash == std::string::npos ? "." + path + ".tmp"
                                                 : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
    FILE *fp = toolkit::File::create_file(tmp, "wb");
    if (!fp) {
        return false;
    }
    bool ok = fwrite(data.data(), 1, data.size(), fp) == data.size();
    // fclose() comes first in the expression so that it runs even after a short write; it also
    // reports errors from flushing.
    ok = fclose(fp) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string relativeUrl(const std::string &root, const std::string &path) {
    // With root "/rec/", "/rec/live/a.mp4" gives "live/a.mp4"; a path equal to the root is
    // returned whole.
    if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0) {
        return path.substr(root.size());
    }
    return path;
}

bool isSafeRelativePath(const std::string &path) {
    if (path.empty()) {
        return false;
    }
    size_t start = 0;
    // The <= lets a trailing slash be seen: for "a/" start reaches 2, the size, and the empty last
    // part is refused.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        for (unsigned char c : part) {
            if (c < 0x20 || c == 0x7F || c == '\\') {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

} // namespace record_files
} // namespace mediakit
