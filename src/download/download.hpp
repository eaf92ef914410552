#pragma once
// Downloads one file over HTTP or HTTPS into a destination path, proved against its SHA-256
// pin before it is put there. Resumes from "{dest}.partial" with a Range request, retries
// network failures with the caller's backoff, detects stalls, refuses unsafe redirects,
// honours the cancellation token at every wait and re-downloads from scratch a bounded
// number of times after a digest mismatch.
//
// The transfer itself (libcurl) runs on a thread of the blocking pool that the token wakes
// and aborts within milliseconds; the coroutine only waits for it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "download/error.hpp"
#include "download/types.hpp"

namespace quarn_download {

// The HTTP client one download call uses for all its attempts (its connection cache).
class Client;

std::expected<std::shared_ptr<Client>, DownloadError> build_client(const DownloadOptions& options);

// Gives `target.dest` once the file there has the pinned digest.
boost::asio::awaitable<std::expected<std::filesystem::path, DownloadError>> download(DownloadTarget target,
                                                                                      DownloadOptions options);

// One GET of a small document into memory, under the same rules as a download: redirects
// followed by hand (http and https only, never https to http, at most 10), `options.stall`
// as connect timeout, header wait and longest gap between chunks, and the token honoured.
// A body longer than `max_bytes` fails. One attempt; network failures come back as Network.
boost::asio::awaitable<std::expected<std::string, DownloadError>> fetch_to_memory(std::string url,
                                                                                   DownloadOptions options,
                                                                                   std::uint64_t max_bytes);

// dest + ".partial", beside it.
std::filesystem::path partial_path_for(const std::filesystem::path& dest);

// A request failure: the client's own text and its chain of causes.
struct ClientError {
  std::string text;
  std::vector<std::string> causes;
};
// The text, then ": " and each cause in turn.
std::string describe_send_error(const ClientError& error);

// A duration written compactly with its unit: 30s, 1.5s, 250ms, 12µs, 7ns.
std::string compact_duration(std::chrono::nanoseconds d);

bool is_cancelled(const DownloadOptions& options);

// Removes the partial file; a failure other than its absence is logged, never returned.
void cleanup_on_cancel(const std::filesystem::path& partial);

}  // namespace quarn_download
