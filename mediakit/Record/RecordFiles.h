#pragma once
// File helpers shared by the recorders (writer-thread code).
#include <string>

namespace mediakit {
namespace record_files {

// Renames `from` to `to` unless `to` exists. 0 on success, else the errno (EEXIST when taken).
int renameNoReplace(const std::string &from, const std::string &to);

// Writes `data` to a hidden temporary file beside `path`, then renames it over `path`, so a reader
// sees the old content or the new one, never a part. False (nothing replaced) on failure.
bool replaceFile(const std::string &path, const std::string &data);

// `path` relative to `root` (which ends with "/"), or `path` itself when it is not below it.
std::string relativeUrl(const std::string &root, const std::string &path);

// A relative path of "/"-separated parts, none empty, "." or "..", without backslash or control
// characters: it stays below whatever folder it is joined to.
bool isSafeRelativePath(const std::string &path);

} // namespace record_files
} // namespace mediakit
