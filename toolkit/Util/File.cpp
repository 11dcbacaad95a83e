/*
 * Wraps POSIX and stdio calls to create, read, write, delete and list files, and resolves paths
 * purely as text. Errors are reported through return values: false, null, -1, 0 or an empty
 * string. Saving goes through create_file() and create_path(), so missing parent directories are
 * made on the way. Deleting and scanning inspect entries with lstat(), so neither descends into a
 * symbolic link found in a tree.
 */
#include "toolkit/Util/File.h"

#include "toolkit/Util/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace toolkit {

// Creates just the part before the last slash: "a/b/c.txt" makes a and a/b, and "a/b/" does the
// same. A bare name or a file directly under the root needs nothing.
bool File::create_path(const std::string &file, unsigned int mod) {
    size_t end = file.rfind('/');
    if (end == std::string::npos || end == 0) {
        return true;
    }
    std::string dir = file.substr(0, end);
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips the leading slash: "/a/b" yields "/a", then "/a/b" when no
        // further slash is found.
        pos = dir.find('/', pos + 1);
        std::string part = dir.substr(0, pos);
        if (part.empty()) {
            continue;
        }
        if (mkdir(part.c_str(), (mode_t)mod) != 0 && errno != EEXIST) {
            return false;
        }
    }
    // EEXIST is also reported when a plain file has the name, so the final path is checked to be a
    // directory.
    return is_dir(dir);
}

FILE *File::create_file(const std::string &file, const std::string &mode) {
    if (file.empty()) {
        return nullptr;
    }
    if (!create_path(file, 0755)) {
        return nullptr;
    }
    return fopen(file.c_str(), mode.c_str());
}

bool File::is_dir(const std::string &path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for anything but a directory. stat() follows links, so a link with no target counts as
// absent.
bool File::fileExist(const std::string &path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

static int removeTree(const std::string &path) {
    struct stat st;
    // lstat() looks at the link itself, so a link is unlinked and its target stays untouched.
    if (lstat(path.c_str(), &st) != 0) {
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        return unlink(path.c_str()) == 0 ? 0 : -1;
    }
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        return -1;
    }
    // Names are collected and the handle closed before recursing, so deep trees don't hold one
    // descriptor per level and the directory isn't changed while being read.
    std::vector<std::string> children;
    while (struct dirent *ent = readdir(dir)) {
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) {
            continue;
        }
        children.emplace_back(path + "/" + ent->d_name);
    }
    closedir(dir);
    for (auto &child : children) {
        // The result can be ignored: a child that remains makes the rmdir() below fail, which
        // returns -1.
        removeTree(child);
    }
    return rmdir(path.c_str()) == 0 ? 0 : -1;
}

int File::delete_file(const std::string &path_in, bool del_empty_dir, bool backtrace) {
    std::string path = path_in;
    // A trailing slash would make lstat() follow a link to its directory. The size check keeps "/"
    // intact.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path.empty()) {
        return -1;
    }
    int ret = removeTree(path);
    if (ret != 0 || !del_empty_dir) {
        return ret;
    }
    std::string dir = parentDir(path);
    while (dir.size() > 1) {
        dir.pop_back(); // drop the trailing '/'
        // rmdir() refuses a directory with entries, which ends the climb. After deleting /data/a/f
        // with backtrace, /data/a is tried, then /data; without it, just /data/a. The outcome
        // doesn't affect the return value.
        if (rmdir(dir.c_str()) != 0 || !backtrace) {
            break;
        }
        dir = parentDir(dir);
    }
    return 0;
}

// An empty result can mean a missing file, a read error or an empty file.
std::string File::loadFile(const std::string &path) {
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) {
        return std::string();
    }
    std::string out;
    char buf[64 * 1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
        out.append(buf, n);
    }
    // fread() returns 0 at the end and on error alike; after an error the partial content is
    // discarded.
    bool bad = ferror(fp);
    fclose(fp);
    return bad ? std::string() : out;
}

bool File::saveFile(const std::string &data, const std::string &path) {
    FILE *fp = create_file(path, "wb");
    if (!fp) {
        return false;
    }
    bool ok = fwrite(data.data(), 1, data.size(), fp) == data.size();
    // Buffered data may be written only at fclose(), so its failure counts too. It comes first in
    // the expression so that the file is closed even after a short write.
    ok = (fclose(fp) == 0) && ok;
    return ok;
}

// The result keeps its final slash: "/a/b/" gives "/a/", "/a" gives "/", and a bare "a" gives an
// empty string.
std::string File::parentDir(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    size_t pos = p.rfind('/');
    if (pos == std::string::npos) {
        return std::string();
    }
    return p.substr(0, pos + 1);
}

// Joins path to the base and resolves "." and "..". Without can_access_parent a leading slash is
// relative to the base: "/etc" on "/www" gives "/www/etc". A relative base gives a relative
// result.
std::string File::absolutePath(const std::string &path, const std::string &current_path_in, bool can_access_parent) {
    std::string current = current_path_in.empty() ? exeDir() : current_path_in;
    // Normalise the base first so that "/www/../etc" as a base cannot widen the jail.
    std::vector<std::string> base;
    bool baseAbsolute = !current.empty() && current[0] == '/';
    for (auto &part : split(current, "/")) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            // A leading ".." of a relative base has nothing to cancel, so it is kept and not
            // popped by the next one; in an absolute base it is dropped at the root.
            if (!base.empty() && base.back() != "..") {
                base.pop_back();
            } else if (!baseAbsolute) {
                base.push_back(part);
            }
            continue;
        }
        base.push_back(part);
    }

    std::vector<std::string> parts;
    bool absolute;
    size_t floor; // components that ".." may not remove
    if (can_access_parent && !path.empty() && path[0] == '/') {
        absolute = true;
        floor = 0;
    } else {
        parts = base;
        absolute = baseAbsolute;
        // With base "/www/site" the floor is 2, so "a/../../x" removes a, ignores the second ".."
        // and ends as "/www/site/x".
        floor = can_access_parent ? 0 : base.size();
    }
    for (auto &part : split(path, "/")) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (parts.size() > floor && parts.back() != "..") {
                parts.pop_back();
            } else if (can_access_parent && !absolute) {
                parts.push_back(part);
            }
            // Otherwise: at the root, or at current_path without the right to leave it.
            continue;
        }
        parts.push_back(part);
    }

    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) {
            out += '/';
        }
        out += parts[i];
    }
    // Splitting loses the final slash, so it is restored from path, or from the base when path is
    // empty.
    bool wantSlash = path.empty() ? (!current.empty() && current.back() == '/') : path.back() == '/';
    if (wantSlash && !out.empty() && out.back() != '/') {
        out += '/';
    }
    // A relative base can cancel out completely: "a" with ".." and parent access leaves nothing,
    // which means the current directory.
    if (out.empty()) {
        out = ".";
    }
    return out;
}

// stop is shared by all recursion levels, so one false from the callback ends the whole scan. A
// directory is reported before its contents, and one that can't be opened is skipped.
static void scanDirImpl(const std::string &dirPath, const std::function<bool(const std::string &, bool)> &cb,
                        bool enter, bool hidden, bool &stop) {
    DIR *dir = opendir(dirPath.c_str());
    if (!dir) {
        return;
    }
    std::string prefix = dirPath;
    if (prefix.empty() || prefix.back() != '/') {
        prefix += '/';
    }
    while (!stop) {
        struct dirent *ent = readdir(dir);
        if (!ent) {
            break;
        }
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) {
            continue;
        }
        if (!hidden && ent->d_name[0] == '.') {
            continue;
        }
        std::string full = prefix + ent->d_name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) {
            continue;
        }
        bool isLink = S_ISLNK(st.st_mode);
        // A link to a directory is reported as a directory but not entered, so a link cycle can't
        // cause endless recursion.
        bool isDir = isLink ? File::is_dir(full) : S_ISDIR(st.st_mode);
        if (!cb(full, isDir)) {
            stop = true;
            break;
        }
        if (isDir && enter && !isLink) {
            scanDirImpl(full, cb, enter, hidden, stop);
        }
    }
    closedir(dir);
}

void File::scanDir(const std::string &path, const std::function<bool(const std::string &path, bool is_dir)> &cb,
                   bool enter_subdirectory, bool show_hidden_file) {
    if (!cb) {
        return;
    }
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    bool stop = false;
    scanDirImpl(p, cb, enter_subdirectory, show_hidden_file, stop);
}

// With remain_size, counts from the current position: size 1000 at 300 gives 700. A position at or
// past the end, or a stream that can't tell its position, gives 0.
uint64_t File::fileSize(FILE *fp, bool remain_size) {
    if (!fp) {
        return 0;
    }
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) {
        return 0;
    }
    uint64_t total = (uint64_t)st.st_size;
    if (!remain_size) {
        return total;
    }
    long pos = ftell(fp);
    if (pos < 0 || (uint64_t)pos >= total) {
        return 0;
    }
    return total - (uint64_t)pos;
}

uint64_t File::fileSize(const std::string &path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return (uint64_t)st.st_size;
}

} // namespace toolkit
