/*
 * Renders each DownloadError kind as the text callers show, formatting only the fields that kind
 * fills.
 */
#include "download/error.hpp"

#include <fmt/format.h>

namespace quarn_download {

std::string DownloadError::message() const {
  switch (kind) {
    case Kind::Network:
      return fmt::format("network error: {}", network);
    case Kind::HashMismatch:
      return fmt::format("SHA-256 mismatch: expected {}, got {}", expected, actual);
    case Kind::Cancelled:
      return "download cancelled";
    case Kind::RetriesExhausted:
      return fmt::format("retries exhausted after {} attempt(s): {}", attempts, network);
    case Kind::Io:
      return fmt::format("I/O error: {}", io.message());
  }
  // Reached only if kind holds a value outside the enumerators, and then gives an empty message.
  return {};
}

}  // namespace quarn_download
