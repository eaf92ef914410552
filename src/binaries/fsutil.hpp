#pragma once
// File-system primitives shared by everything that works inside an engine root: the
// plain-name rule, directory flushes and removal that never follows a symbolic link.

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/fs.hpp"

namespace quarn_binaries {

// A non-empty name that is not "." or ".." and holds none of "/", "\", ":" or NUL, so it
// names exactly one entry inside the directory it is joined to.
bool is_plain_component(std::string_view name);

// Flushes a directory's entries to storage. File systems that cannot flush a directory
// (EINVAL, ENOTSUP) count as success.
std::expected<void, quarn_base::IoError> sync_dir(const std::filesystem::path& dir);

// Removes whatever is at `path`: a directory with its whole tree, anything else (a file, a
// symbolic link) by unlinking it. A link is never followed. Every error is ignored.
void remove_any(const std::filesystem::path& path);

}  // namespace quarn_binaries
