/*
 * Downloads a URL to a destination through a ".partial" file beside it, resuming from that file's
 * length, checking its SHA-256 and renaming it into place. download builds one client and runs
 * rounds of download_with_network_retries, starting a new round only after a hash mismatch. Each
 * round retries only network errors, waiting a backoff that cancellation can cut short.
 * attempt_once runs the transfer, the hash and the rename as blocking jobs through run_blocking.
 * Cancellation deletes the partial file, and a mismatch also deletes it, so the next round starts
 * from byte zero. fetch_to_memory uses the same transfer to fill a string instead of a file.
 */
#include "download/download.hpp"

#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/on_strand.hpp"
#include "download/hash.hpp"
#include "download/transfer.hpp"

namespace quarn_download {

namespace asio = boost::asio;
namespace log = quarn_base::log;
using asio::awaitable;

namespace {

constexpr std::string_view kTarget = "quarn_download::download";

// Linear backoff: after attempt 1 it waits 5 s, after attempt 2 it waits 10 s.
std::chrono::nanoseconds production_backoff(std::uint32_t attempt) { return std::chrono::seconds(5) * attempt; }

using Result = std::expected<std::filesystem::path, DownloadError>;

// Length of the partial file, never through a link; anything else counts as nothing yet.
std::uint64_t partial_length(const std::filesystem::path& partial) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link or a directory at the partial path gives
  // offset 0 and the transfer starts from the beginning.
  if (::lstat(partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  // Errors are ignored, since the file is being thrown away anyway.
  std::filesystem::remove(path, ec);
}

// Moves the verified file into place with one rename, so a failure leaves what was at
// `dest` untouched.
std::expected<void, quarn_base::IoError> move_into_place(const std::filesystem::path& partial,
                                                         const std::filesystem::path& dest) {
  std::error_code ec;
  auto parent = dest.parent_path();
  if (!parent.empty()) {
    // Parents are created first because the rename does not create them.
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(quarn_base::IoError{ec.value(), {}});
  }
  if (auto renamed = quarn_base::rename_path(partial, dest); !renamed) return renamed;
  // Syncing the directory asks for the rename to reach the disk; its result is ignored because the
  // file is already in place.
  if (!parent.empty()) (void)quarn_base::sync_directory(parent);
  return {};
}

// Waits for the backoff, or less when the token is cancelled first. True when cancelled.
awaitable<bool> race_backoff(std::chrono::nanoseconds d, std::optional<quarn_base::CancelToken> token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  if (!token) {
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
    co_return false;
  }
  using namespace asio::experimental::awaitable_operators;
  auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto cancelled = token->cancelled();
  auto race = std::move(timed) || std::move(cancelled);
  auto outcome = co_await std::move(race);
  // Index 1 means the cancellation finished first; the || operator cancels the losing timer wait.
  co_return outcome.index() == 1;
}

awaitable<bool> wait_or_cancel(std::chrono::nanoseconds d, std::optional<quarn_base::CancelToken> token) {
  auto racing = quarn_base::on_own_strand(race_backoff(d, std::move(token)));
  co_return co_await std::move(racing);
}

awaitable<void> cleanup_async(std::filesystem::path partial) {
  auto cleaning = quarn_base::run_blocking([partial] { cleanup_on_cancel(partial); });
  co_await std::move(cleaning);
}

awaitable<Result> attempt_once(std::shared_ptr<Client> client, const DownloadTarget& target,
                               const std::filesystem::path& partial, const DownloadOptions& options) {
  // The offset is the partial file's length, so a resumed attempt asks only for the bytes after
  // it.
  auto read_offset = quarn_base::run_blocking([partial] { return partial_length(partial); });
  auto offset = co_await std::move(read_offset);
  detail::TransferRequest request{target.url, offset, partial, options.stall, options.cancel};
  if (options.on_transfer_start) options.on_transfer_start();
  auto transfer = quarn_base::run_blocking([client, request, end = options.on_transfer_end] {
    // Ended calls on_transfer_end from its destructor, so the callback runs even when run_transfer
    // throws; it refers to the lambda's own captured copy, which lives as long as the job.
    struct Ended {
      const std::function<void()>& end;
      ~Ended() {
        if (end) end();
      }
    } ended{end};
    return detail::run_transfer(*client, request);
  });
  auto transferred = co_await std::move(transfer);
  if (!transferred) {
    // Only a cancelled transfer deletes the partial file; after a network error it stays, so the
    // next attempt resumes.
    if (transferred.error().kind == DownloadError::Kind::Cancelled) {
      auto cleaning = cleanup_async(partial);
      co_await std::move(cleaning);
    }
    co_return std::unexpected(transferred.error());
  }
  auto hashing = quarn_base::run_blocking([partial] { return hash::sha256_file(partial); });
  auto actual = co_await std::move(hashing);
  // A failure to read the file for hashing becomes an I/O error, which the retry loops do not
  // retry.
  if (!actual) co_return std::unexpected(DownloadError::make_io(actual.error()));
  if (!hash::digest_matches(target.sha256, *actual)) {
    // A mismatch deletes the partial file, so the next round downloads everything again instead of
    // resuming on top of bad bytes.
    auto removing = quarn_base::run_blocking([partial] { remove_quietly(partial); });
    co_await std::move(removing);
    co_return std::unexpected(DownloadError::hash_mismatch(target.sha256, *actual));
  }
  auto placing = quarn_base::run_blocking([partial, dest = target.dest] { return move_into_place(partial, dest); });
  auto placed = co_await std::move(placing);
  if (!placed) co_return std::unexpected(DownloadError::make_io(placed.error()));
  co_return target.dest;
}

awaitable<Result> download_with_network_retries(std::shared_ptr<Client> client, const DownloadTarget& target,
                                                const std::filesystem::path& partial,
                                                const DownloadOptions& options) {
  // A max_retries of 0 still allows one attempt; with 3, attempts 1 to 3 run and then
  // retries_exhausted(3, last error) is returned.
  const std::uint32_t attempts = std::max<std::uint32_t>(options.max_retries, 1);
  std::string last;
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (is_cancelled(options)) {
      auto cleaning = cleanup_async(partial);
      co_await std::move(cleaning);
      co_return std::unexpected(DownloadError::cancelled());
    }
    auto attempting = attempt_once(client, target, partial, options);
    auto result = co_await std::move(attempting);
    // Only network errors are retried; success and every other error kind are returned as they
    // are.
    if (result || result.error().kind != DownloadError::Kind::Network) co_return result;
    last = result.error().network;
    if (attempt >= attempts) co_return std::unexpected(DownloadError::retries_exhausted(attempts, last));
    // With no backoff function the next attempt starts at once.
    auto backoff = options.backoff ? options.backoff(attempt) : std::chrono::nanoseconds(0);
    log::warn(kTarget, "transient download failure — retrying",
              {log::number("attempt", attempt), log::number("max_retries", options.max_retries),
               log::number("backoff_ms", std::chrono::floor<std::chrono::milliseconds>(backoff).count()),
               log::display("error", last)});
    auto waiting = wait_or_cancel(backoff, options.cancel);
    // A cancellation during the wait deletes the partial file and ends the download as cancelled.
    if (co_await std::move(waiting)) {
      auto cleaning = cleanup_async(partial);
      co_await std::move(cleaning);
      co_return std::unexpected(DownloadError::cancelled());
    }
  }
}

}  // namespace

// Allows three network attempts with 5 s and 10 s waits between them, a 30 s stall limit, and one
// extra full round after a hash mismatch.
DownloadOptions DownloadOptions::production() {
  DownloadOptions options;
  options.stall = std::chrono::seconds(30);
  options.backoff = &production_backoff;
  options.max_retries = 3;
  options.hash_mismatch_retries = 1;
  return options;
}

// The suffix is appended to the whole name, so "a/b.tar" becomes "a/b.tar.partial" rather than
// replacing the extension.
std::filesystem::path partial_path_for(const std::filesystem::path& dest) {
  auto text = dest.native();
  text += ".partial";
  return std::filesystem::path(std::move(text));
}

// For example, the text "send failed" with causes "timeout" and "dns" becomes "send failed:
// timeout: dns".
std::string describe_send_error(const ClientError& error) {
  std::string out = error.text;
  for (const auto& cause : error.causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

// Negative durations count as 0 ns. The largest unit with a whole part of at least 1 is chosen and
// trailing zeros of the fraction are dropped: 1'500'000'000 ns becomes "1.5s" and 2'000'000 ns
// becomes "2ms".
std::string compact_duration(std::chrono::nanoseconds d) {
  auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  auto render = [](std::uint64_t whole, std::uint64_t frac, int frac_digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      // Padding to the unit's width keeps leading zeros: 1'050'000 ns gives a fraction of 50000,
      // padded to "050000" and trimmed to "05", so the result is "1.05ms".
      auto digits = fmt::format("{:0{}}", frac, frac_digits);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    out += unit;
    return out;
  };
  if (ns >= 1'000'000'000) return render(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return render(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return render(ns / 1'000, ns % 1'000, 3, "µs");
  return render(ns, 0, 0, "ns");
}

bool is_cancelled(const DownloadOptions& options) { return options.cancel && options.cancel->is_cancelled(); }

void cleanup_on_cancel(const std::filesystem::path& partial) {
  std::error_code ec;
  // remove returns false both when nothing was there (ec empty) and on error, so only a real error
  // other than not-found is logged.
  if (!std::filesystem::remove(partial, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kTarget, "failed to clean up partial file on cancel",
              {log::display("error", quarn_base::IoError{ec.value(), {}}.message()),
               log::text("path", partial.native())});
  }
}

std::expected<std::shared_ptr<Client>, DownloadError> build_client(const DownloadOptions& options) {
  // As a function-local static, the global curl initialisation runs once per process and its
  // result is kept, so a failed init fails every later call too.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) {
    return std::unexpected(
        DownloadError::make_network(fmt::format("failed to build HTTP client: {}", curl_easy_strerror(global))));
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    return std::unexpected(DownloadError::make_network("failed to build HTTP client: cannot create a transfer set"));
  }
  return std::make_shared<Client>(multi, options.stall, options.trusted_ca_pem);
}

awaitable<std::expected<std::string, DownloadError>> fetch_to_memory(std::string url, DownloadOptions options,
                                                                    std::uint64_t max_bytes) {
  auto client = build_client(options);
  if (!client) co_return std::unexpected(client.error());
  // Cancellation is checked once before the transfer starts; during the transfer the token in the
  // request carries it.
  if (is_cancelled(options)) co_return std::unexpected(DownloadError::cancelled());
  auto body = std::make_shared<std::string>();
  // The empty partial path and the body pointer make the transfer write into the string, with
  // max_bytes as its limit; the lambda's shared_ptr keeps the string alive while the job runs.
  detail::TransferRequest request{std::move(url), 0, {}, options.stall, options.cancel, body.get(), max_bytes};
  auto transfer = quarn_base::run_blocking([client = *client, request, body] { return detail::run_transfer(*client, request); });
  auto transferred = co_await std::move(transfer);
  if (!transferred) co_return std::unexpected(transferred.error());
  co_return std::move(*body);
}

awaitable<Result> download(DownloadTarget target, DownloadOptions options) {
  const auto partial = partial_path_for(target.dest);
  // left counts the extra full rounds allowed after a mismatch; with the production value of 1, at
  // most two rounds run.
  std::uint8_t left = options.hash_mismatch_retries;
  auto client = build_client(options);
  if (!client) co_return std::unexpected(client.error());
  for (;;) {
    auto attempts = download_with_network_retries(*client, target, partial, options);
    auto result = co_await std::move(attempts);
    // A new round starts only after a hash mismatch with rounds left; anything else, including a
    // second mismatch when left is 0, is returned.
    if (result || result.error().kind != DownloadError::Kind::HashMismatch || left == 0) co_return result;
    --left;
    log::warn(kTarget,
              "SHA-256 mismatch — retrying once from a clean full re-download (may be transient corruption in "
              "transit rather than a bad source)",
              {log::display("expected", result.error().expected), log::display("actual", result.error().actual)});
  }
}

}  // namespace quarn_download
