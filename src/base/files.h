// File access on POSIX calls, reporting every failure with the system's words
// ("open /x/settings.json: no such file or directory"); the errno travels with the error.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::base {

// Whole-file read. A directory fails with "is a directory".
Result<std::string> readFile(const std::string& path);

// Creates or truncates the file (permission `createMode` when it is created) and writes it.
Status writeFile(const std::string& path, std::string_view content, mode_t createMode = 0600);

// Creates the file, failing with EEXIST when the path exists (a link included), and writes it;
// a write that fails removes what it created.
Status writeNewFile(const std::string& path, std::string_view content, mode_t createMode = 0600);

// Replaces the file as a whole or not at all: the text goes to a new temporary file in the
// same directory, is flushed to disk and renamed over the path. An existing file's permission
// bits are kept (`createMode` otherwise); a symbolic link keeps pointing at its replaced target.
Status replaceFileAtomically(const std::string& path, std::string_view content,
                             mode_t createMode = 0600);

// Creates the directory and every missing parent with `mode`; existing ones stay as they are.
Status makeDirectories(const std::string& path, mode_t mode = 0700);

// Opens for appending (write-only, create with `createMode`, close-on-exec); returns the fd.
Result<int> openAppend(const std::string& path, mode_t createMode = 0600);

// rename(2): "rename FROM TO: <cause>" on failure.
Status renameFile(const std::string& from, const std::string& to);

// Removes a file; a missing file is no error.
Status removeFile(const std::string& path);

// Path text helpers (no file system access).
std::string cleanPath(std::string_view path);  // collapses //, drops ".", resolves ".."
std::string joinPath(std::string_view dir, std::string_view name);  // joined and cleaned
std::string dirName(std::string_view path);    // cleaned directory part ("." when none)

// The message of a failed system call: "<op> <path>: <strerror in lower case>".
Error systemError(std::string_view op, std::string_view path, int sysErrno);

}  // namespace nimbrel::base
