#pragma once
// File system helpers. Paths are plain POSIX paths; directories returned by these
// helpers end with '/'.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace toolkit {

class File {
public:
    // Creates every directory of `file` up to its last '/' (so "a/b/c.txt" creates a/b/,
    // "a/b/" creates a/b/). True when they all exist afterwards.
    static bool create_path(const std::string &file, unsigned int mod);
    // fopen() after creating the parent directories (0755). nullptr on failure.
    static FILE *create_file(const std::string &file, const std::string &mode);
    static bool is_dir(const std::string &path);
    // True when `path` exists and is not a directory.
    static bool fileExist(const std::string &path);
    // Deletes a file, or a directory with everything below it (symbolic links are removed,
    // never followed). del_empty_dir: then removes the parent directory if it became empty,
    // and with backtrace keeps going upwards while parents are empty. 0 on success, -1 if
    // `path` could not be removed.
    static int delete_file(const std::string &path, bool del_empty_dir = false, bool backtrace = true);
    // Whole file content; "" when it cannot be read.
    static std::string loadFile(const std::string &path);
    // Writes (truncating) after creating the parent directories.
    static bool saveFile(const std::string &data, const std::string &path);
    // "a/b/c" and "a/b/c/" give "a/b/"; a path without '/' gives "".
    static std::string parentDir(const std::string &path);

    // Joins `path` onto `current_path` (exeDir() when empty) and resolves ".", ".." and
    // repeated '/' lexically. Without can_access_parent the result never leaves
    // current_path: a leading '/' in `path` means current_path's root, and ".." stops at
    // it. With can_access_parent an absolute `path` is taken as it is and ".." may climb
    // above current_path. A trailing '/' of `path` is kept. Symbolic links are not resolved.
    static std::string absolutePath(const std::string &path, const std::string &current_path,
                                    bool can_access_parent = false);

    // Calls cb(full path, is_dir) for the entries of `path` (no "." and ".."); cb false
    // stops the whole scan. Linked directories are reported but not entered.
    static void scanDir(const std::string &path, const std::function<bool(const std::string &path, bool is_dir)> &cb,
                        bool enter_subdirectory = false, bool show_hidden_file = false);

    // Total size, or with remain_size the bytes from the current position to the end.
    static uint64_t fileSize(FILE *fp, bool remain_size = false);
    // 0 when the file does not exist.
    static uint64_t fileSize(const std::string &path);
};

} // namespace toolkit
