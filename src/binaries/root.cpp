/*
 * Supplies the file system groundwork for publishing into an engine root: errors mapped to publish
 * error kinds, a check of an image's leading bytes, hard-to-collide hidden names, an exclusive
 * lock file, removal of abandoned work directories, and free-space checks. temp_name produces
 * ".{prefix}-{pid}-{hash}" names, StagingGuard uses them for ".stage-" directories, and
 * sweep_stale later reads the pid back out of such names to judge whether their owner is gone.
 * lock_root polls a non-blocking flock until it wins or the cancel flag is set. Download
 * directories are keyed by a digest prefix, so the same digest reuses one directory.
 */
#include "binaries/root.hpp"

#include <atomic>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/try.hpp"
#include "binaries/fsutil.hpp"

namespace quarn_binaries {

namespace fs = std::filesystem;
using quarn_base::IoError;

std::string PublishError::message() const {
  // A cancelled error always reads "publish cancelled", whatever its text holds.
  return kind == PublishErrorKind::Cancelled ? std::string("publish cancelled") : text;
}

PublishError io_error(std::string_view context, const IoError& error) {
  // Disk-full and quota errors become NoSpace so they can be told apart from other I/O failures.
  bool full = error.code == ENOSPC || error.code == EDQUOT;
  return {full ? PublishErrorKind::NoSpace : PublishErrorKind::Io, fmt::format("{}: {}", context, error.message())};
}

std::string_view image_kind_label(ImageKind kind) {
  switch (kind) {
    case ImageKind::MachO: return "Mach-O";
    case ImageKind::Elf: return "ELF";
    case ImageKind::Pe: return "PE";
  }
  // Reached only for a value outside the enumerators.
  return "Mach-O";
}

bool matches_image_magic(std::string_view head, ImageKind kind) {
  // substr clips to the head's length, so a head shorter than the magic never matches.
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  switch (kind) {
    case ImageKind::MachO: {
      if (starts("\xCA\xFE\xBA\xBE") || starts("\xCA\xFE\xBA\xBF")) {
        // A fat header must also carry a plausible slice count; the same magic opens Java
        // class files, whose next word is a version far above 8.
        if (head.size() < 8) return false;
        std::uint32_t count = 0;
        // Bytes 4 to 7 are read as a big-endian count: 00 00 00 02 gives 2 and passes, while 0 or
        // anything above 8 is refused.
        for (size_t i = 4; i < 8; ++i) count = (count << 8) | static_cast<unsigned char>(head[i]);
        return count >= 1 && count <= 8;
      }
      return starts("\xCE\xFA\xED\xFE") || starts("\xCF\xFA\xED\xFE") || starts("\xFE\xED\xFA\xCE") ||
             starts("\xFE\xED\xFA\xCF");
    }
    case ImageKind::Elf: return starts("\x7F" "ELF");
    case ImageKind::Pe: return starts("MZ");
  }
  return false;
}

// ---- unique names ------------------------------------------------------------------------

namespace {

// Shared by all threads, so every temp_name call takes a distinct value from it.
std::atomic<std::uint64_t> g_counter{0};

// SipHash-1-3 over a short message.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const unsigned char* data, size_t len) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  // Message words are read little-endian, 8 bytes at a time.
  size_t full = len / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | data[i + static_cast<size_t>(b)];
    absorb(m);
  }
  // The final word carries the length in its top byte and any leftover bytes below it; temp_name's
  // 24-byte message has no leftovers, so this word is 24 << 56.
  std::uint64_t last = static_cast<std::uint64_t>(len) << 56;
  for (size_t i = full; i < len; ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - full));
  absorb(last);
  // Finalization: three more rounds after the end is marked in v2.
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

struct HashKeys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  HashKeys() {
    std::uint64_t keys[2] = {0, 0};
    unsigned char* p = reinterpret_cast<unsigned char*>(keys);
    size_t got = 0;
    while (got < sizeof keys) {
      // Short reads are accumulated until both keys are filled, and EINTR retries.
      ssize_t n = ::getrandom(p + got, sizeof keys - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // No random source: the counter, the clock and the pid still keep names apart.
        break;
      }
      got += static_cast<size_t>(n);
    }
    k0 = keys[0];
    k1 = keys[1];
  }
};

}  // namespace

std::string temp_name(std::string_view prefix) {
  // One key pair per thread, filled once from getrandom.
  thread_local HashKeys keys;
  // k0 advances after each use, so consecutive names on one thread are hashed under different
  // keys.
  std::uint64_t k0 = keys.k0++;
  unsigned char message[24];
  // The message is 8 bytes of counter followed by 16 bytes of nanoseconds; a clock before the
  // epoch contributes zero.
  std::uint64_t count = g_counter.fetch_add(1);
  std::memcpy(message, &count, 8);
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  unsigned __int128 nanos = 0;
  if (since_epoch.count() > 0) {
    nanos = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  }
  std::memcpy(message + 8, &nanos, 16);
  std::uint64_t hash = siphash13(k0, keys.k1, message, sizeof message);
  // The pid sits between the prefix and the hash so sweep_stale can recover the owner; prefix
  // "stage" gives ".stage-{pid}-" followed by 16 hex digits.
  return fmt::format(".{}-{}-{:016x}", prefix, ::getpid(), hash);
}

// ---- root lock ---------------------------------------------------------------------------

std::expected<RootLock, PublishError> lock_root(const fs::path& root, const CancelFlag& cancel, const LockWait& wait) {
  // Checked before anything is created, so a cancelled call leaves no root behind.
  if (cancel.is_cancelled()) return std::unexpected(PublishError::cancelled());
  if (auto made = create_dir_all(root); !made) {
    return std::unexpected(io_error(fmt::format("cannot create {}", root.string()), made.error()));
  }
  fs::path lock_path = root / kLockFileName;
  auto open_failure = [&](const IoError& error) {
    return std::unexpected(io_error(fmt::format("cannot open lock file {}", lock_path.string()), error));
  };
  // O_CLOEXEC matters beyond hygiene: a child holding a copy of the descriptor would keep
  // the lock after we drop it. O_NONBLOCK keeps a FIFO at the name from holding the open
  // (and with it the cancellation this wait promises) until some writer appears.
  UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    // A FIFO without a reader, or a socket, refuses a non-blocking write open this way.
    if (errno == ENXIO) return open_failure(not_regular_file());
    return open_failure(quarn_base::io_error_from_errno());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return open_failure(quarn_base::io_error_from_errno());
  // Anything but a regular file is refused, even when the open succeeded.
  if (!S_ISREG(st.st_mode)) return open_failure(not_regular_file());
  for (;;) {
    // Cancellation is checked before every attempt, so a waiting caller stops within one poll
    // interval.
    if (cancel.is_cancelled()) return std::unexpected(PublishError::cancelled());
    // The lock lasts as long as the descriptor, which RootLock now owns.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      return RootLock(std::move(fd));
    }
    int err = errno;
    // An interrupted flock retries at once, without sleeping or calling on_busy.
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return std::unexpected(io_error("cannot lock the engine root", IoError{err, {}}));
    // on_busy runs on every failed poll, not only the first.
    if (wait.on_busy) wait.on_busy();
    std::this_thread::sleep_for(wait.poll);
  }
}

// ---- sweep -------------------------------------------------------------------------------

namespace {

// Nanoseconds since the epoch, wide enough for any time a file system stores: 64-bit
// nanoseconds end in 2262, and a file's time may lie beyond.
using WideNanos = __int128;

WideNanos mtime_of(const struct stat& st) {
  // For example, 2 seconds and 5 nanoseconds give 2000000005.
  return static_cast<WideNanos>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The owner pid in "{pid}-..." or "{pid}", as a signed 32-bit number with an optional sign;
// none for a number that names no process (below 1).
std::optional<std::int32_t> parse_owner(std::string_view rest) {
  // Only the text before the first "-" is parsed: "4242-1a2b" gives 4242, and so does "4242"
  // alone.
  std::string_view text = rest.substr(0, rest.find('-'));
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars accepts a leading "-" but not "+", so one "+" is stripped by hand and "+-" is
    // refused.
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, trailing characters, 32-bit overflow, zero and negatives all give no owner.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

}  // namespace

bool idle_for(const fs::path& path, std::chrono::system_clock::time_point now, std::chrono::nanoseconds min_age) {
  struct stat st {};
  // A path that cannot be lstat-ed is never idle, so it is never swept.
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto newest = mtime_of(st);
  // A directory counts as recent as its newest direct child; deeper levels and link targets are
  // not examined.
  if (S_ISDIR(st.st_mode)) {
    UniqueFd dirfd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* dir = dirfd ? ::fdopendir(dirfd.get()) : nullptr;
    if (dir != nullptr) {
      int fd = dirfd.release();
      while (struct dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat child {};
        // Children that vanish or cannot be stat-ed are skipped.
        if (::fstatat(fd, entry->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
        newest = std::max(newest, mtime_of(child));
      }
      ::closedir(dir);
    }
  }
  const WideNanos now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A newest time in the future means not idle, however large the gap.
  if (now_ns < newest) return false;
  return now_ns - newest >= min_age.count();
}

// EPERM means the process exists but belongs to someone else, so it counts as alive.
bool pid_alive(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool abandoned(const fs::path& path, std::optional<int> owner, std::chrono::system_clock::time_point now) {
  if (idle_for(path, now, kStaleAfter)) return true;
  // Past kStaleAfter, anything is abandoned; past kOrphanedAfter, only when no owner pid was
  // parsed or that process no longer runs.
  return idle_for(path, now, kOrphanedAfter) && (!owner || !pid_alive(*owner));
}

void sweep_stale(const fs::path& root, std::chrono::system_clock::time_point now) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!quarn_base::is_valid_utf8(name)) continue;
    fs::path path = root / name;
    // ".stage-" and ".trash-" are both 7 characters, so the owner text starts at index 7; a name
    // of exactly 7 characters yields empty text and no owner.
    if (name.size() > 6 && (name.starts_with(".stage-") || name.starts_with(".trash-"))) {
      if (abandoned(path, parse_owner(name.substr(7)), now)) remove_any(path);
    } else if (name.starts_with(".dl-")) {
      // Download directories carry no pid and are removed on age alone.
      if (idle_for(path, now, kStaleAfter)) remove_any(path);
    }
  }
  ::closedir(dir);
}

// ---- staging and download directories ---------------------------------------------------

std::expected<StagingGuard, IoError> StagingGuard::create(const fs::path& root) {
  QUARN_TRY(create_dir_all(root));
  // Up to 16 fresh names are tried, and only EEXIST moves on to the next one.
  for (int i = 0; i < 16; ++i) {
    fs::path path = root / temp_name("stage");
    if (::mkdir(path.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(quarn_base::io_error_from_errno());
    }
    // The explicit chmod gives 0755 whatever umask mkdir applied.
    if (::chmod(path.c_str(), 0755) != 0) {
      // The error is captured before remove_any can change errno.
      IoError error = quarn_base::io_error_from_errno();
      remove_any(path);
      return std::unexpected(error);
    }
    return StagingGuard(std::move(path));
  }
  return std::unexpected(IoError{0, "could not pick an unused staging directory name"});
}

StagingGuard::~StagingGuard() {
  // An empty path means the guard no longer owns a directory.
  if (!path_.empty()) remove_any(path_);
}

fs::path download_dir_for(const fs::path& root, std::string_view sha256) {
  std::string name = ".dl-";
  for (char c : sha256) {
    // At most 16 hex digits are kept, lowercased, with other characters skipped: "AB-cd12..."
    // gives ".dl-abcd12...", and the same digest always maps to the same directory.
    if (name.size() == 4 + 16) break;
    if (std::isxdigit(static_cast<unsigned char>(c))) name.push_back(static_cast<char>(std::tolower(c)));
  }
  return root / name;
}

std::expected<fs::path, IoError> ensure_download_dir(const fs::path& root, std::string_view sha256) {
  QUARN_TRY(create_dir_all(root));
  fs::path dir = download_dir_for(root, sha256);
  // A fresh directory is created owner-only.
  if (::mkdir(dir.c_str(), 0700) == 0) return dir;
  if (errno != EEXIST) return std::unexpected(quarn_base::io_error_from_errno());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(quarn_base::io_error_from_errno());
  // lstat does not follow links, so a link or a file at the name is refused.
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError{0, fmt::format("{} exists and is not a real directory", dir.string())});
  }
  // An existing directory is tightened to 0700 again.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(quarn_base::io_error_from_errno());
  return dir;
}

// ---- free space --------------------------------------------------------------------------

std::expected<void, PublishError> check_free_space(const fs::path& path, std::uint64_t needed,
                                                   std::uint64_t available) {
  if (needed <= available) return {};
  constexpr std::uint64_t kMiB = 1'048'576;
  // Needed and shortfall round up to whole MiB, while free space rounds down: needing 3145729
  // bytes with 1048576 free gives need 4, 1 free, short by 3.
  auto up = [](std::uint64_t n) { return n / kMiB + (n % kMiB != 0 ? 1 : 0); };
  return std::unexpected(PublishError{
      PublishErrorKind::NoSpace,
      fmt::format("not enough free disk space under {}: need {} MiB, {} MiB free, short by {} MiB", path.string(),
                  up(needed), available / kMiB, up(needed - available))});
}

std::expected<void, PublishError> preflight_free_space(const fs::path& path, std::uint64_t needed) {
  // A path with an embedded NUL cannot be passed to stat, so the check is skipped rather than
  // failed.
  if (path.native().find('\0') != std::string::npos) return {};
  fs::path probe = path;
  struct stat st {};
  // Walks up to the nearest existing ancestor, since the target itself may not exist yet.
  while (probe.empty() || ::stat(probe.c_str(), &st) != 0) {
    fs::path parent = probe.parent_path();
    // When no existing ancestor is found, the check passes.
    if (probe.empty() || parent == probe) return {};
    probe = std::move(parent);
  }
  struct statvfs vfs {};
  // A statvfs failure, or a file system reporting zero blocks, gives no usable figure, so the
  // check passes.
  if (::statvfs(probe.c_str(), &vfs) != 0 || vfs.f_blocks == 0) return {};
  std::uint64_t available = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail), static_cast<std::uint64_t>(vfs.f_frsize),
                             &available)) {
    // An overflowing product saturates to the largest value, which covers any need.
    available = std::numeric_limits<std::uint64_t>::max();
  }
  return check_free_space(path, needed, available);
}

}  // namespace quarn_binaries
