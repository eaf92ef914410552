/*
 * Turns errors from each install stage into an InstallFailure, a kind callers act on plus a
 * message. failure builds that pair. The other functions map a publish, lock or download error, or
 * a payload thrown by a worker, to a kind and a fixed wording. text prefixes the message with the
 * kind's label.
 */
#include "binaries_install/failure.hpp"

#include <fmt/format.h>

namespace quarn_binaries_install {

using quarn_binaries::PublishError;
using quarn_binaries::PublishErrorKind;
using quarn_download::DownloadError;

std::string_view failure_label(FailureKind kind) {
  switch (kind) {
    case FailureKind::Network: return "network";
    case FailureKind::RetriesExhausted: return "retries_exhausted";
    case FailureKind::HashMismatch: return "hash_mismatch";
    case FailureKind::Cancelled: return "cancelled";
    case FailureKind::NoVariant: return "no_variant";
    case FailureKind::Io: return "io";
  }
  // Reached only for a value outside the enumerators, which falls back to "io".
  return "io";
}

std::string InstallFailure::text() const { return fmt::format("{}: {}", failure_label(kind), message); }

// Brace order follows the struct's fields: message first, then kind.
InstallFailure failure(FailureKind kind, std::string message) { return {std::move(message), kind}; }

InstallFailure io_failure(std::string_view context, const quarn_base::IoError& error) {
  return failure(FailureKind::Io, fmt::format("{}: {}", context, error.message()));
}

InstallFailure join_failure_panicked(std::string_view what) {
  return failure(FailureKind::Io, fmt::format("install worker panicked: {}", what));
}

// The error is rethrown inside try only to inspect its payload type. It must hold an exception,
// since rethrowing a null pointer is undefined. std::exception is matched first, then a thrown
// std::string or C string, and anything else gets the fixed text.
InstallFailure join_failure_thrown(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return join_failure_panicked(e.what());
  } catch (const std::string& text) {
    return join_failure_panicked(text);
  } catch (const char* text) {
    return join_failure_panicked(text);
  } catch (...) {
    return join_failure_panicked("non-string panic payload");
  }
}

InstallFailure join_failure_cancelled() {
  // Reported with kind Io, not Cancelled.
  return failure(FailureKind::Io, "install worker was cancelled before it finished (runtime shutting down)");
}

InstallFailure publish_failure(const PublishError& error) {
  // NoSpace folds into Io, and only Invalid gets a prefix. For example, Invalid with text "x"
  // gives "staged install failed verification: x", whose text() is "io: staged install failed
  // verification: x".
  switch (error.kind) {
    case PublishErrorKind::Cancelled: return failure(FailureKind::Cancelled, error.message());
    case PublishErrorKind::Invalid:
      return failure(FailureKind::Io, fmt::format("staged install failed verification: {}", error.message()));
    case PublishErrorKind::NoSpace:
    case PublishErrorKind::Io: return failure(FailureKind::Io, error.message());
  }
  return failure(FailureKind::Io, error.message());
}

InstallFailure lock_failure(const PublishError& error) {
  // Only a cancellation gets lock-specific wording. Every other kind is worded as a publish
  // failure.
  if (error.kind == PublishErrorKind::Cancelled) {
    return failure(FailureKind::Cancelled, "install cancelled while waiting for the engine install lock");
  }
  return publish_failure(error);
}

InstallFailure download_failure(const DownloadError& error) {
  // Each download kind maps to the FailureKind of the same name, and the message quotes the fields
  // that kind fills in. The final return handles only values outside the enumerators.
  switch (error.kind) {
    case DownloadError::Kind::Network:
      return failure(FailureKind::Network, fmt::format("download failed: network error: {}", error.network));
    case DownloadError::Kind::HashMismatch:
      return failure(FailureKind::HashMismatch, fmt::format("download failed: SHA-256 mismatch: expected {}, got {}",
                                                            error.expected, error.actual));
    case DownloadError::Kind::Cancelled: return failure(FailureKind::Cancelled, "download failed: cancelled");
    case DownloadError::Kind::RetriesExhausted:
      return failure(FailureKind::RetriesExhausted, fmt::format("download failed: retries exhausted after {} attempt(s): {}",
                                                                error.attempts, error.network));
    case DownloadError::Kind::Io:
      return failure(FailureKind::Io, fmt::format("download failed: I/O error: {}", error.io.message()));
  }
  return failure(FailureKind::Io, error.message());
}

}  // namespace quarn_binaries_install
