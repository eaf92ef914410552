#pragma once
// File-system primitives shared by everything that works inside an engine root: the
// plain-name rule, directory flushes and removal that never follows a symbolic link.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/fs.hpp"

namespace quarn_binaries {

// A non-empty name that is not "." or ".." and holds none of "/", "\", ":" or NUL, so it
// names exactly one entry inside the directory it is joined to.
bool is_plain_component(std::string_view name);

// `is_plain_component` as a check with its message: "{label} {value quoted} is not a plain
// path component (empty, ".", "..", or contains / \ : NUL)".
std::expected<void, std::string> validate_plain_component(std::string_view label, std::string_view value);

// Creates `dir` and every missing parent (mode 0777 before the umask); an existing directory,
// or a link to one, is fine. A failure is the system's own error of the mkdir that failed
// (an existing file gives "File exists", not a substitute text).
std::expected<void, quarn_base::IoError> create_dir_all(const std::filesystem::path& dir);

// Flushes a directory's entries to storage. File systems that cannot flush a directory
// (EINVAL, ENOTSUP) count as success.
std::expected<void, quarn_base::IoError> sync_dir(const std::filesystem::path& dir);

// Removes whatever is at `path`: a directory with its whole tree, anything else (a file, a
// symbolic link) by unlinking it. A link is never followed. Every error is ignored.
void remove_any(const std::filesystem::path& path);

using quarn_base::UniqueFd;

// The error of an open that found something other than a regular file (a FIFO, a socket, a
// device, a directory) where a file was expected.
quarn_base::IoError not_regular_file();

// Opens a regular file read-only without blocking on a FIFO; the type is checked before the
// open and again on the descriptor. Anything else is `not_regular_file()`. A link at `path`
// itself is refused unless `follow_links` (files handed to us by path, such as an executable
// found on the search path, may well be links).
std::expected<UniqueFd, quarn_base::IoError> open_regular(const std::filesystem::path& path, bool follow_links = false);

}  // namespace quarn_binaries
