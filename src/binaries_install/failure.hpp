#pragma once
// Why an install failed: a kind callers can act on and the message shown after it.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "binaries/root.hpp"
#include "download/error.hpp"

namespace quarn_binaries_install {

enum class FailureKind { Network = 0, RetriesExhausted = 1, HashMismatch = 2, Cancelled = 3, NoVariant = 4, Io = 5 };

// "network", "retries_exhausted", "hash_mismatch", "cancelled", "no_variant", "io".
std::string_view failure_label(FailureKind kind);

struct InstallFailure {
  std::string message;
  FailureKind kind = FailureKind::Io;
  // "{kind label}: {message}".
  std::string text() const;
};

InstallFailure failure(FailureKind kind, std::string message);
// "{context}: {error}", kind io.
InstallFailure io_failure(std::string_view context, const quarn_base::IoError& error);
// A blocking section that threw ("install worker panicked: {}") or never ran to its end.
InstallFailure join_failure_panicked(std::string_view what);
// The same for what was thrown: an exception's or a thrown text's words, otherwise
// "non-string panic payload".
InstallFailure join_failure_thrown(std::exception_ptr error);
InstallFailure join_failure_cancelled();
InstallFailure publish_failure(const quarn_binaries::PublishError& error);
InstallFailure lock_failure(const quarn_binaries::PublishError& error);
InstallFailure download_failure(const quarn_download::DownloadError& error);

// The result of an install.
struct Installed {
  std::filesystem::path binary_path;  // root/version/variant/binary name
  std::string version;
  std::string variant;
  bool already_present = false;  // no new tree was published by this install
};

}  // namespace quarn_binaries_install
