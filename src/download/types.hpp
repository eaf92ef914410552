#pragma once
// What a download fetches and how it behaves.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/cancel_token.hpp"

namespace quarn_download {

using Backoff = std::chrono::nanoseconds (*)(std::uint32_t attempt);

struct DownloadOptions {
  // The one stall limit: connect timeout, longest wait for response headers, longest gap
  // between two body chunks.
  std::chrono::nanoseconds stall{std::chrono::seconds(30)};
  // The wait after failed attempt n (from 1) before the next one.
  Backoff backoff = nullptr;
  std::optional<quarn_base::CancelToken> cancel;
  std::uint32_t max_retries = 3;  // number of attempts; 0 behaves as 1
  std::uint8_t hash_mismatch_retries = 1;

  // A certificate authority (PEM) trusted instead of the system's roots. Only code sets it
  // (tests); nothing reads it from the environment.
  std::optional<std::string> trusted_ca_pem;
  // Called when a transfer thread starts and when it has ended, so an owner waiting for
  // every piece of work to stop can count transfers too.
  std::function<void()> on_transfer_start;
  std::function<void()> on_transfer_end;

  // 30 s stall, 5 s times the attempt number, 3 attempts, 1 clean re-download.
  static DownloadOptions production();
};

struct DownloadTarget {
  std::string url;     // absolute http or https URL
  std::string sha256;  // expected digest, hexadecimal in either case
  std::filesystem::path dest;
};

}  // namespace quarn_download
