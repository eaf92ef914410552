/*
 * Implements the error text, context helpers and name rules that resolution shares. errno values
 * become fixed kind names for ResolveError's debug form. The context fills its disable flags from
 * the environment and picks a hardware probe. Small predicates decide which floors and variant ids
 * may serve as directory names.
 */
#include "binaries/resolve_types.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <sys/stat.h>

#include "base/env.hpp"
#include "base/text.hpp"
#include "binaries/fsutil.hpp"
#include "binaries/variant.hpp"

namespace quarn_binaries {

// Unlisted codes fall back to "Uncategorized"; EACCES and EPERM share one name, as do ENOSYS and
// ENOTSUP.
std::string_view io_kind_name(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case ENOSPC: return "StorageFull";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case EINVAL: return "InvalidInput";
    case EINTR: return "Interrupted";
    case EAGAIN: return "WouldBlock";
    case ENOMEM: return "OutOfMemory";
    case ESPIPE: return "NotSeekable";
    case ENOSYS:
    case ENOTSUP: return "Unsupported";
    default: return "Uncategorized";
  }
}

ResolveError ResolveError::io(std::filesystem::path path, quarn_base::IoError source) {
  // custom_kind stays "Other" here; debug ignores it whenever the errno is nonzero.
  return ResolveError{Kind::Io, std::move(path), std::move(source), "Other"};
}

ResolveError ResolveError::io_custom(std::filesystem::path path, std::string_view kind, std::string text) {
  return ResolveError{Kind::Io, std::move(path), quarn_base::IoError{0, std::move(text)}, std::string(kind)};
}

std::string ResolveError::debug() const {
  // Doubled braces are literal braces in fmt. A nonzero code prints the Os form with its kind from
  // io_kind_name (ENOENT gives kind NotFound); code 0 prints the Custom form with custom_kind and
  // the detail text.
  std::string source_debug =
      source.code != 0
          ? fmt::format("Os {{ code: {}, kind: {}, message: {} }}", source.code, io_kind_name(source.code),
                        quarn_base::debug_quote(quarn_base::errno_message(source.code)))
          : fmt::format("Custom {{ kind: {}, error: {} }}", custom_kind, quarn_base::debug_quote(source.detail));
  return fmt::format("{} {{ path: {}, source: {} }}", kind == Kind::Io ? "Io" : "Parse",
                     quarn_base::debug_quote(path.native()), source_debug);
}

std::string ResolveError::message() const { return fmt::format("{}: {}", path.native(), source.message()); }

HardwareInfo ResolveContext::detect_hardware() const {
  // Without a probe, a fresh RealHardwareProbe does the detection on each call.
  return probe ? probe->detect() : RealHardwareProbe().detect();
}

void ResolveContext::apply_disable_variables() {
  // Both flags are overwritten on each call, so an unset variable, or any value other than "1",
  // turns a tier back on.
  auto is_one = [](const char* name) { return quarn_base::env_text(name) == "1"; };
  disable_embedded = is_one("QUARN_DISABLE_EMBEDDED_BINARY");
  disable_system = is_one("QUARN_DISABLE_SYSTEM_BINARY");
}

bool is_version_dir_name(std::string_view name) {
  // "b" alone is too short; "b4000" qualifies, while "B4000" and "b40a0" do not.
  if (name.size() < 2 || name.front() != 'b') return false;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> floor_as_directory(const std::optional<std::string>& floor) {
  if (floor && is_version_dir_name(*floor)) return floor;
  return std::nullopt;
}

std::optional<std::string> variant_as_directory(const ReleaseAsset* chosen) {
  if (chosen != nullptr && is_plain_component(chosen->id)) return chosen->id;
  return std::nullopt;
}

bool is_file_following_links(const std::filesystem::path& path) {
  struct stat st {};
  // A dangling link, or any stat failure, gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace quarn_binaries
