#pragma once
// Why a download failed, with the texts callers show.

#include <cstdint>
#include <string>

#include "base/fs.hpp"

namespace quarn_download {

struct DownloadError {
  enum class Kind { Network, HashMismatch, Cancelled, RetriesExhausted, Io };
  Kind kind = Kind::Network;
  std::string network;   // Network: the message; RetriesExhausted: the last network message
  std::string expected;  // HashMismatch
  std::string actual;    // HashMismatch
  std::uint32_t attempts = 0;  // RetriesExhausted
  quarn_base::IoError io;      // Io

  static DownloadError make_network(std::string message) { return {Kind::Network, std::move(message), {}, {}, 0, {}}; }
  static DownloadError hash_mismatch(std::string expected, std::string actual) {
    return {Kind::HashMismatch, {}, std::move(expected), std::move(actual), 0, {}};
  }
  static DownloadError cancelled() { return {Kind::Cancelled, {}, {}, {}, 0, {}}; }
  static DownloadError retries_exhausted(std::uint32_t attempts, std::string last) {
    return {Kind::RetriesExhausted, std::move(last), {}, {}, attempts, {}};
  }
  static DownloadError make_io(quarn_base::IoError error) { return {Kind::Io, {}, {}, {}, 0, std::move(error)}; }

  // "network error: {}", "SHA-256 mismatch: expected {}, got {}", "download cancelled",
  // "retries exhausted after {} attempt(s): {}", "I/O error: {}".
  std::string message() const;
};

}  // namespace quarn_download
