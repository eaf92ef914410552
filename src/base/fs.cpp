/*
 * Wraps POSIX open, fstat, read, write, rename and storage flushes, each failure becoming an
 * IoError that carries errno or a text of its own. write_atomically chains write_file, rename_path
 * and, with flush, sync_directory in that order, and reports which step failed and on which path.
 */
#include "base/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/try.hpp"

namespace quarn_base {

// A zero code marks an error of our own, so its detail text is used instead of the system message.
std::string IoError::message() const { return code != 0 ? errno_message(code) : detail; }

IoError io_error_from_errno() { return IoError{errno, {}}; }

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, bool require_utf8) {
  // Non-blocking, so a FIFO put where a file belongs is refused instead of waiting forever
  // for a writer; the flag changes nothing for a regular file.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!f) return std::unexpected(io_error_from_errno());
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(io_error_from_errno());
  // A directory is reported as EISDIR; any other non-regular file fails with a text of its own
  // before any byte is read.
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError{EISDIR, {}});
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError{0, "not a regular file"});
  std::string out = QUARN_TRY(read_all(f.get()));
  if (require_utf8 && !is_valid_utf8(out)) {
    return std::unexpected(IoError{0, "stream did not contain valid UTF-8"});
  }
  return out;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view content, bool flush) {
  UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!f) return std::unexpected(io_error_from_errno());
  QUARN_TRY(write_all(f.get(), content));
  // The flush comes before close so the data is on storage first; close's own result then becomes
  // the call's result, reporting a late write error.
  if (flush && full_sync(f.get()) != 0) return std::unexpected(io_error_from_errno());
  return f.close();
}

std::expected<void, IoError> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error_from_errno());
  return {};
}

std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) {
  // A target with no directory part has an empty parent_path, which means the current directory.
  UniqueFd f(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f) return std::unexpected(io_error_from_errno());
  if (full_sync(f.get()) != 0) return std::unexpected(io_error_from_errno());
  return {};
}

std::expected<void, AtomicWriteError> write_atomically(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp, std::string_view content,
                                                       bool flush) {
  if (auto r = write_file(temp, content, flush); !r) {
    return std::unexpected(AtomicWriteError{AtomicStep::WriteTemp, temp, r.error()});
  }
  // The rename runs only after the temporary file is written whole (and flushed when asked), so
  // target never holds partial content.
  if (auto r = rename_path(temp, target); !r) {
    return std::unexpected(AtomicWriteError{AtomicStep::Rename, target, r.error()});
  }
  if (flush) {
    // Flushing the directory makes the rename itself durable, not only the file's data.
    if (auto r = sync_directory(target.parent_path()); !r) {
      return std::unexpected(AtomicWriteError{AtomicStep::SyncDir, target.parent_path(), r.error()});
    }
  }
  return {};
}

}  // namespace quarn_base
