#pragma once
// One HTTP attempt on libcurl, run on a blocking-pool thread: the request (redirects
// followed by hand), the status rules, and the body streamed into the partial file, with
// the header and chunk stall timers and the cancellation token watched throughout.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "download/download.hpp"

namespace quarn_download::detail {

struct TransferRequest {
  std::string url;
  std::uint64_t offset = 0;  // a Range from here when above 0
  std::filesystem::path partial;
  std::chrono::nanoseconds stall{};
  std::optional<quarn_base::CancelToken> cancel;
  // When set, the body goes here instead of the partial file, and a body longer than
  // `max_memory_bytes` ends the transfer.
  std::string* memory = nullptr;
  std::uint64_t max_memory_bytes = 0;
};

// Ends with the body flushed to the partial file, or with Network, Io or Cancelled (the
// partial file is left for the caller to clean up after a cancellation).
std::expected<void, DownloadError> run_transfer(Client& client, const TransferRequest& request);

// The redirect policy: given the URLs visited so far in this request and the next one,
// nothing to follow it, or the reason to refuse.
std::optional<std::string> refuse_redirect(const std::vector<std::string>& visited, const std::string& next,
                                           std::size_t limit = 10);

// The lower-cased scheme of a URL ("" when it has none).
std::string scheme_of(std::string_view url);

}  // namespace quarn_download::detail

#include <curl/curl.h>

namespace quarn_download {

// One libcurl multi handle: its connection cache serves every attempt of a download call.
// Attempts run one after another, so one thread at a time drives it; `curl_multi_wakeup`
// (from the token's callback) is the only call made from elsewhere.
class Client {
 public:
  Client(CURLM* multi, std::chrono::nanoseconds stall, std::optional<std::string> ca_pem)
      : multi_(multi), stall_(stall), ca_pem_(std::move(ca_pem)) {}
  ~Client() { curl_multi_cleanup(multi_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  CURLM* multi() const { return multi_; }
  std::chrono::nanoseconds stall() const { return stall_; }
  const std::optional<std::string>& ca_pem() const { return ca_pem_; }

 private:
  CURLM* multi_;
  std::chrono::nanoseconds stall_;
  std::optional<std::string> ca_pem_;
};

}  // namespace quarn_download
