/*
 * Deploys the shipped executable and its library siblings by copying them into a hidden staging
 * directory next to the destination, then renaming that directory onto root/version/variant in one
 * step, so nobody sees a half-filled variant. An existing install is kept, except one whose Mach-O
 * run paths cannot reach its libraries while the shipped build is self-contained. In that case
 * refresh_in_place stages the files in a ".refresh-" directory and renames each one over the
 * installed copy. Staging directories register in a process-wide set while in use, so the sweeps
 * of stale leftovers never delete them. Pinned digests are checked before anything is published.
 */
#include "binaries/embedded_deploy.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8_lossy.hpp"
#include "binaries/fsutil.hpp"
#include "binaries/macho.hpp"
#include "binaries/root.hpp"
#include "base/sha256.hpp"
#include "binaries/variant.hpp"

namespace quarn_binaries {

namespace fs = std::filesystem;

namespace {

// Combined with the pid, gives each staging directory of this process a distinct name; relaxed
// order suffices because only uniqueness of the returned values matters.
std::atomic<std::uint64_t> g_staging_seq{0};

// Staging directories of deploys (and refreshes) running in this process, which the sweep
// must leave alone whatever their age.
std::mutex& live_mu() {
  static std::mutex mu;
  return mu;
}
std::set<fs::path>& live_set() {
  static std::set<fs::path> set;
  return set;
}

// Registration lives exactly as long as the object; callers construct it before creating the
// directory, so a sweep on another thread never sees the path unregistered while it is being
// filled.
class LiveDeployStaging {
 public:
  explicit LiveDeployStaging(fs::path path) : path_(std::move(path)) {
    std::lock_guard lock(live_mu());
    live_set().insert(path_);
  }
  ~LiveDeployStaging() {
    std::lock_guard lock(live_mu());
    live_set().erase(path_);
  }
  LiveDeployStaging(const LiveDeployStaging&) = delete;
  LiveDeployStaging& operator=(const LiveDeployStaging&) = delete;

 private:
  fs::path path_;
};

bool is_live(const fs::path& path) {
  std::lock_guard lock(live_mu());
  return live_set().contains(path);
}

// A path in a message: its text, invalid UTF-8 replaced.
std::string shown(const fs::path& path) { return quarn_base::utf8_lossy(path.native()); }

std::uint64_t next_seq() { return g_staging_seq.fetch_add(1, std::memory_order_relaxed); }

// Rejects trailing bytes, values that overflow int, and zero or negative pids, so "0" or
// "99999999999" give nothing.
std::optional<int> parse_pid(std::string_view digits) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || value < 1) return std::nullopt;
  return value;
}

// Names of the directory's entries (raw bytes), or nothing when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Removes a leftover temporary directory once nobody can still be writing to it: a week
// without change, or an hour once the process that made it is gone.
void remove_if_stale(const fs::path& path, int owner, std::chrono::system_clock::time_point now) {
  // A directory of a deploy still running here is skipped before any age or owner check.
  if (is_live(path)) return;
  if (abandoned(path, owner, now)) remove_any(path);
}

// The owner pid of ".{variant}.deploying.{pid}.{seq}".
std::optional<int> staging_owner(std::string_view name) {
  // Example: ".cpu.deploying.123.4" leaves rest "cpu.deploying.123.4"; rfind finds the marker at
  // 3, tail is "123.4", and the owner is 123. rfind makes a variant name containing the marker
  // still parse from its last occurrence.
  if (!name.starts_with(".")) return std::nullopt;
  std::string_view rest = name.substr(1);
  auto at = rest.rfind(".deploying.");
  if (at == std::string_view::npos) return std::nullopt;
  // 11 is the length of ".deploying.".
  std::string_view tail = rest.substr(at + 11);
  auto dot = tail.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view pid = tail.substr(0, dot), seq = tail.substr(dot + 1);
  // Both parts must be plain ASCII digits, so names with signs, spaces or empty parts are not
  // treated as staging directories.
  if (!quarn_base::is_ascii_decimal(pid) || !quarn_base::is_ascii_decimal(seq)) return std::nullopt;
  return parse_pid(pid);
}

// The owner pid of ".refresh-{pid}-{seq}".
std::optional<int> refresh_owner(std::string_view name) {
  // Example: ".refresh-42-7" gives tail "42-7", pid "42", seq "7", owner 42; 9 is the length of
  // ".refresh-".
  if (!name.starts_with(".refresh-")) return std::nullopt;
  std::string_view tail = name.substr(9);
  auto dash = tail.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view pid = tail.substr(0, dash), seq = tail.substr(dash + 1);
  if (!quarn_base::is_ascii_decimal(pid) || !quarn_base::is_ascii_decimal(seq)) return std::nullopt;
  return parse_pid(pid);
}

void sweep_refresh_dirs(const fs::path& variant_dir, std::chrono::system_clock::time_point now) {
  auto names = list_names(variant_dir);
  if (!names) return;
  for (const auto& name : *names) {
    // Names that are not valid UTF-8 cannot have been produced by the formats above, so they are
    // left alone.
    if (!quarn_base::is_valid_utf8(name)) continue;
    if (auto owner = refresh_owner(name)) remove_if_stale(variant_dir / name, *owner, now);
  }
}

// Copies a regular file, keeping its permission bits, into a fresh staging directory.
std::expected<void, quarn_base::IoError> copy_file_keep_mode(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(quarn_base::io_error_from_errno());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(quarn_base::io_error_from_errno());
  // Created 0600 and without following a link at the destination; the source's bits are applied
  // only after all bytes are written, so a partial copy is never left executable or readable by
  // others.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(quarn_base::io_error_from_errno());
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = quarn_base::read_some(in.get(), buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto ok = quarn_base::write_all(out.get(), buf.data(), *n); !ok) return std::unexpected(ok.error());
  }
  // The mask keeps permission, setuid, setgid and sticky bits and drops the file type bits of
  // st_mode.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(quarn_base::io_error_from_errno());
  // The close result is returned so a failure reported at close is not lost.
  return out.close();
}

std::expected<void, quarn_base::IoError> set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(quarn_base::io_error_from_errno());
  return {};
}

std::expected<void, quarn_base::IoError> stat_follow(const fs::path& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(quarn_base::io_error_from_errno());
  return {};
}

// Example: "/" has no filename and "server" has no parent path, so both are rejected; "dir/server"
// passes.
bool has_parent(const fs::path& p) { return p.has_parent_path() && p.has_filename(); }

constexpr std::string_view kNoParent = "embedded binary path has no parent directory";

// The refresh of an installed llama-server from a self-contained embedded build; the text
// of the first failure otherwise.
std::expected<void, std::string> refresh_in_place(const EmbeddedDeployTarget& t, std::string_view binary_name,
                                                  const fs::path& embedded, const ResolveContext& ctx) {
  if (!has_parent(embedded)) return std::unexpected(std::string(kNoParent));
  const fs::path variant_dir = t.target.parent_path();
  sweep_refresh_dirs(variant_dir, std::chrono::system_clock::now());
  // The refresh directory sits inside the variant directory, so the later per-file renames stay
  // within one filesystem.
  fs::path r = variant_dir / fmt::format(".refresh-{}-{}", ::getpid(), next_seq());
  // Registered before the leftover removal and mkdir so this process's own sweeps cannot delete it
  // mid-refresh.
  LiveDeployStaging live(r);
  // Clears any directory of the same name left by an earlier process that had this pid.
  remove_any(r);
  // Runs on every return, success included; after the renames it removes only what was not moved.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { remove_any(p); }
  } cleanup{r};
  if (::mkdir(r.c_str(), 0777) != 0) return std::unexpected(quarn_base::io_error_from_errno().message());

  auto names = list_names(embedded.parent_path());
  if (!names) return std::unexpected(quarn_base::io_error_from_errno().message());
  std::vector<std::string> copied;
  for (const auto& raw : *names) {
    std::string name = quarn_base::utf8_lossy(raw);
    // Only non-Mlx families reach this code (existing_target returns early for Mlx), so .metallib
    // files are never copied here; the executable is skipped because it is copied separately
    // below.
    if (name == binary_name || !is_embedded_deploy_sibling(false, name)) continue;
    struct stat st {};
    fs::path src = embedded.parent_path() / raw;
    if (auto ok = stat_follow(src, st); !ok) return std::unexpected(ok.error().message());
    // stat follows links, so a symlink to a regular file is copied as a file, while directories
    // and other entries are skipped.
    if (!S_ISREG(st.st_mode)) continue;
    if (auto ok = copy_file_keep_mode(src, r / name); !ok) return std::unexpected(ok.error().message());
    copied.push_back(name);
  }
  fs::path staged = r / std::string(binary_name);
  if (auto ok = copy_file_keep_mode(embedded, staged); !ok) return std::unexpected(ok.error().message());
  if (auto ok = set_mode(staged, 0755); !ok) return std::unexpected(ok.error().message());
  // Verification runs before any rename, so a mismatch returns with the installed files unchanged.
  if (ctx.file_pins) {
    if (auto ok = verify_staged_checksums(r, *ctx.file_pins, ctx.content_pins); !ok) return std::unexpected(ok.error());
  }
  // Libraries go first and the executable last, so the new executable replaces the old one only
  // after its libraries are in place.
  for (const auto& name : copied) {
    if (auto ok = quarn_base::rename_path(r / name, variant_dir / name); !ok) {
      return std::unexpected(ok.error().message());
    }
  }
  if (auto ok = quarn_base::rename_path(staged, t.target); !ok) return std::unexpected(ok.error().message());
  return {};
}

std::optional<ResolvedBinary> existing_target(EngineFamily family, const EmbeddedDeployTarget& t,
                                              std::string_view binary_name, const fs::path& embedded,
                                              const ResolveContext& ctx) {
  ResolvedBinary found{t.target, t.version, t.variant_id, BinarySource::Embedded};
  // Mlx installs are returned as found without inspecting their Mach-O data.
  if (family == EngineFamily::Mlx) return found;
  auto info = read_macho_info(t.target);
  // An unreadable Mach-O header, or an install that already loads on its own, is accepted
  // unchanged.
  if (!info || info->is_self_contained()) return found;

  // An install whose run paths cannot reach its own libraries would fail at every start;
  // replace it when the shipped build can stand on its own.
  auto again = read_macho_info(t.target);
  auto shipped = read_macho_info(embedded);
  // Replacement needs both a broken install and a self-contained shipped build; otherwise the
  // install is left as is.
  if (again && !again->is_self_contained() && shipped && shipped->is_self_contained()) {
    auto refreshed = refresh_in_place(t, binary_name, embedded, ctx);
    if (refreshed) {
      quarn_base::log::stderr_line(fmt::format(
          "quarn-binaries: replaced the existing {} (its LC_RPATH cannot reach its own libraries) with the embedded "
          "build (issue 675)",
          shown(t.target)));
      return found;
    }
    quarn_base::log::stderr_line(fmt::format(
        "quarn-binaries: existing {} cannot load its libraries and replacing it from the embedded build failed ({}); "
        "leaving it untouched and not resolving it (issue 675)",
        shown(t.target), refreshed.error()));
    // Returning nothing lets resolution go on to the next tier instead of launching a binary known
    // not to load.
    return std::nullopt;
  }
  quarn_base::log::stderr_line(fmt::format(
      "quarn-binaries: existing {} cannot load its libraries and the embedded build is not a self-contained "
      "replacement; not resolving it (issue 675)",
      shown(t.target)));
  return std::nullopt;
}

// Staging directories of fresh deploys that crashed, in every version directory of the root.
void sweep_stale_deploy_staging(const fs::path& root, std::chrono::system_clock::time_point now) {
  auto versions = list_names(root);
  if (!versions) return;
  for (const auto& version : *versions) {
    // Only directories named like versions are scanned, so unrelated entries under the root are
    // never opened.
    if (!is_version_dir_name(version)) continue;
    auto entries = list_names(root / version);
    if (!entries) continue;
    for (const auto& name : *entries) {
      if (!quarn_base::is_valid_utf8(name)) continue;
      if (auto owner = staging_owner(name)) remove_if_stale(root / version / name, *owner, now);
    }
  }
}

}  // namespace

bool is_embedded_deploy_sibling(bool allow_metallib, std::string_view name) {
  // Checked before the marker loop because ".metal" is a substring of ".metallib", which would
  // otherwise match.
  if (!allow_metallib && name.ends_with(".metallib")) return false;
  // Markers match anywhere in the name, so versioned libraries such as "libfoo.so.1" or
  // "libbar.1.dylib" count.
  for (std::string_view marker : {".dll", ".dylib", ".so", ".metal", ".metallib"}) {
    if (name.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::expected<void, std::string> verify_staged_checksums(const fs::path& dir, const DigestPins& files,
                                                         const std::optional<DigestPins>& content) {
  // Pins for files absent from the directory are skipped, so a pin list may cover more files than
  // any one build ships.
  for (const auto& [name, pin] : files) {
    // A pin names one file of the staging directory; anything else could point outside it.
    if (!is_plain_component(name)) continue;
    fs::path path = dir / name;
    if (!is_file_following_links(path)) continue;
    auto digest = quarn_base::sha256_file_hex(path);
    if (!digest) return std::unexpected(fmt::format("failed to hash {}: {}", shown(path), digest.error().message()));
    // Hex digests compare case-insensitively.
    if (quarn_base::ascii_lower(*digest) == quarn_base::ascii_lower(pin)) continue;
    const std::string* content_pin = nullptr;
    // The content pin is a fallback only: a file with no content pin and a raw mismatch fails
    // right away.
    if (content && !content->empty()) {
      if (auto it = content->find(name); it != content->end()) content_pin = &it->second;
    }
    if (content_pin == nullptr) {
      return std::unexpected(fmt::format("SHA-256 mismatch for {} \u2014 expected {}, got {}", shown(path), pin, *digest));
    }
    auto content_digest = macho_content_sha256_hex(path);
    if (!content_digest) {
      return std::unexpected(fmt::format("SHA-256 mismatch for {} \u2014 raw expected {}, got {}; content hash unavailable ({})",
                                         shown(path), pin, *digest, content_digest.error()));
    }
    if (quarn_base::ascii_lower(*content_digest) != quarn_base::ascii_lower(*content_pin)) {
      return std::unexpected(fmt::format(
          "SHA-256 mismatch for {} \u2014 raw expected {}, got {}; Mach-O content expected {}, got {}", shown(path),
          pin, *digest, *content_pin, *content_digest));
    }
  }
  return {};
}

EmbeddedDeployTarget embedded_deploy_target(const fs::path& root, std::string_view binary_name,
                                            const std::optional<std::string>& floor, const ResolveContext& ctx) {
  // Both names become directories: a shipped manifest must not steer the copy elsewhere.
  std::string version = floor_as_directory(floor).value_or("b0");
  std::optional<std::string> variant;
  if (ctx.manifest) variant = variant_as_directory(select_variant(*ctx.manifest, ctx.detect_hardware()));
  // Example: floor absent and no manifest gives root/b0/embedded/<binary name>.
  fs::path target = root / version / variant.value_or("embedded") / binary_name;
  return EmbeddedDeployTarget{std::move(version), std::move(variant), std::move(target)};
}

std::expected<std::optional<ResolvedBinary>, ResolveError> deploy_embedded(EngineFamily family, const fs::path& root,
                                                                           std::string_view binary_name,
                                                                           const std::optional<std::string>& floor,
                                                                           const fs::path& embedded,
                                                                           const ResolveContext& ctx) {
  const EmbeddedDeployTarget t = embedded_deploy_target(root, binary_name, floor, ctx);
  const fs::path variant_dir = t.target.parent_path();
  const fs::path version_dir = variant_dir.parent_path();
  // An existing executable is never overwritten by this path; existing_target decides whether to
  // use it, refresh it or skip it.
  if (is_file_following_links(t.target)) return existing_target(family, t, binary_name, embedded, ctx);

  // The version directory must exist because the staging directory is created inside it, next to
  // the variant directory.
  if (auto ok = create_dir_all(version_dir); !ok) return std::unexpected(ResolveError::io(version_dir, ok.error()));
  sweep_stale_deploy_staging(root, std::chrono::system_clock::now());
  if (!has_parent(embedded)) {
    return std::unexpected(ResolveError::io_custom(embedded, "InvalidInput", std::string(kNoParent)));
  }
  const std::string variant_name = variant_dir.filename().native();
  // Named ".{variant}.deploying.{pid}.{seq}" so staging_owner can recover the pid if this process
  // dies; being a sibling of the variant directory keeps the final rename on one filesystem.
  fs::path s = version_dir / fmt::format(".{}.deploying.{}.{}", variant_name, ::getpid(), next_seq());
  LiveDeployStaging live(s);
  // Removes a directory of the same name left by an earlier process that had this pid.
  remove_any(s);
  if (auto ok = create_dir_all(s); !ok) return std::unexpected(ResolveError::io(s, ok.error()));

  auto staged = [&]() -> std::expected<void, ResolveError> {
    const fs::path dir = embedded.parent_path();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(ResolveError::io(dir, quarn_base::io_error_from_errno()));
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    // Metal library files are deployed only for the Mlx family.
    const bool allow_metallib = family == EngineFamily::Mlx;
    for (;;) {
      // readdir signals both end of directory and failure with nullptr; errno is cleared first so
      // the two can be told apart.
      errno = 0;
      struct dirent* entry = ::readdir(d);
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(ResolveError::io(dir, quarn_base::io_error_from_errno()));
        break;
      }
      std::string_view raw(entry->d_name);
      if (raw == "." || raw == "..") continue;
      std::string name = quarn_base::utf8_lossy(raw);
      // Copies the executable itself plus any library-like sibling; other files in the resource
      // directory are ignored.
      if (name != binary_name && !is_embedded_deploy_sibling(allow_metallib, name)) continue;
      fs::path src = dir / raw;
      struct stat st {};
      if (auto ok = stat_follow(src, st); !ok) return std::unexpected(ResolveError::io(src, ok.error()));
      if (!S_ISREG(st.st_mode)) continue;
      if (auto ok = copy_file_keep_mode(src, s / name); !ok) return std::unexpected(ResolveError::io(s / name, ok.error()));
    }
    fs::path bin = s / std::string(binary_name);
    // Catches an executable that was missing or not a regular file in the resource directory,
    // because the loop skips such entries silently.
    if (!is_file_following_links(bin)) {
      return std::unexpected(
          ResolveError::io_custom(bin, "NotFound", "embedded binary not found after staging its directory"));
    }
    if (auto ok = set_mode(bin, 0755); !ok) return std::unexpected(ResolveError::io(bin, ok.error()));
    return {};
  }();
  if (!staged) {
    remove_any(s);
    return std::unexpected(staged.error());
  }

  // A pin failure returns an empty result instead of an error, so resolution falls back to another
  // tier while nothing has been published under this version's name.
  if (ctx.file_pins) {
    if (auto ok = verify_staged_checksums(s, *ctx.file_pins, ctx.content_pins); !ok) {
      quarn_base::log::stderr_line(fmt::format(
          "quarn-binaries: WZ-208 embedded deploy of version {} at {} failed pinned-hash verification ({}) \u2014 "
          "refusing to publish it under the pinned-version directory name; falling through so the caller can "
          "self-heal via the download tier instead of launching a stale/wrong binary",
          t.version, shown(s), ok.error()));
      remove_any(s);
      return std::optional<ResolvedBinary>{};
    }
  }

  ResolvedBinary found{t.target, t.version, t.variant_id, BinarySource::Embedded};
  // The whole staged directory becomes the variant directory in a single rename. This fails when a
  // non-empty variant directory already exists, for instance when a concurrent deploy published
  // first.
  if (::rename(s.c_str(), variant_dir.c_str()) == 0) return found;
  auto err = quarn_base::io_error_from_errno();
  remove_any(s);
  // Another deploy published the same build first: use it.
  if (is_file_following_links(t.target)) return found;
  return std::unexpected(ResolveError::io(variant_dir, err));
}

}  // namespace quarn_binaries
