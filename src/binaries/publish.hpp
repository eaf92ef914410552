#pragma once
// Checking a staged or installed build and moving a staged tree into root/version/variant
// atomically, repairing an invalid tree there and tolerating a concurrent publisher.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "binaries/cancel.hpp"
#include "binaries/marker.hpp"
#include "binaries/root.hpp"

namespace quarn_binaries {

// True when the file at `path` (a regular file, not followed if a link) starts an image of `kind`.
bool has_image_magic(const std::filesystem::path& path, ImageKind kind);

// A complete install: `dir` is a real directory; every file its marker lists (when it has
// one) is a regular file of the listed size; dir/binary_name is an image of `kind`.
bool is_valid_install(const std::filesystem::path& dir, std::string_view binary_name, ImageKind kind);

// Checks a freshly filled staging directory against what the extraction recorded
// (`extracted`: each written file's name and size). Failures are of kind Invalid.
std::expected<void, PublishError> verify_staged(const std::filesystem::path& staging, std::string_view binary_name,
                                                std::span<const MarkerFile> extracted, ImageKind kind);

struct Published {
  bool already_present = false;  // a valid build was found there and the staged one dropped
  std::filesystem::path dest;    // root/version/variant
};

// Decides whether a valid tree found at the destination may stay (when unset, every valid
// tree stays); a tree it refuses is replaced like an invalid one.
using KeepExisting = std::function<bool(const std::filesystem::path& dir)>;

// Renames `staging` to root/version/variant. A valid tree already there wins; an invalid one
// is moved aside and removed once the new tree is in place, or put back if publishing fails.
// Staging and root must be on one file system: there is no copy fallback.
std::expected<Published, PublishError> publish(const std::filesystem::path& staging, const std::filesystem::path& root,
                                               std::string_view version, std::string_view variant,
                                               std::string_view binary_name, ImageKind kind, const CancelFlag& cancel,
                                               const KeepExisting& keep_existing = {});

// After a failed publish: restores the first moved-aside tree when `dest` is empty (left
// aside when that rename fails), otherwise removes it; removes every other one. Errors are
// ignored.
void settle_after_failure(const std::vector<std::filesystem::path>& moved_aside, const std::filesystem::path& dest);

}  // namespace quarn_binaries
