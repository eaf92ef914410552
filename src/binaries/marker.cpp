/*
 * Writes and reads the install marker that records where an extracted tree came from. to_json
 * builds the document with a fixed key order. write creates the file exclusively, then flushes the
 * file and its directory. read_marker checks the entry without following links, opens it as a
 * regular file and reads at most one byte past the size limit. It then hands the text to
 * parse_marker, which requires every field and rejects the whole marker on any bad file entry.
 */
#include "binaries/marker.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/platform.hpp"
#include "binaries/fsutil.hpp"
#include "binaries/root.hpp"

namespace quarn_binaries {

namespace json = quarn_base::json;
using quarn_base::IoError;

std::expected<std::string, IoError> Marker::to_json() const {
  // An ordered_json keeps insertion order, so the output always lists archive_sha256, version,
  // variant, files.
  nlohmann::ordered_json doc;
  doc["archive_sha256"] = archive_sha256;
  doc["version"] = version;
  doc["variant"] = variant;
  doc["files"] = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json file;
    file["name"] = f.name;
    file["size"] = f.size;
    doc["files"].push_back(std::move(file));
  }
  try {
    // dump throws on text that is not valid UTF-8; no errno applies, hence the error code 0.
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // Only a text that is not UTF-8 gets here.
    return std::unexpected(IoError{0, e.what()});
  }
}

std::expected<void, IoError> Marker::write(const std::filesystem::path& dir) const {
  auto text = to_json();
  if (!text) return std::unexpected(text.error());
  std::filesystem::path path = dir / kMarkerFileName;
  // O_EXCL makes this fail if a marker already exists instead of overwriting it; the mode 0666 is
  // narrowed by the umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(quarn_base::io_error_from_errno());
  if (auto written = quarn_base::write_all(fd.get(), *text); !written) return written;
  // The file's contents are flushed before its directory entry, so a synced entry never names a
  // file whose contents were lost.
  if (quarn_base::full_sync(fd.get()) != 0) return std::unexpected(quarn_base::io_error_from_errno());
  return sync_dir(dir);
}

namespace {

std::optional<std::string> required_string(const json::ObjectReader& reader, std::string_view key) {
  auto value = reader.optional_string(key);
  // Both a reader error (such as a non-string value) and an absent key give nullopt, so either
  // makes the field count as missing.
  if (!value || !*value) return std::nullopt;
  return **value;
}

}  // namespace

std::optional<Marker> parse_marker(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  auto reader = json::ObjectReader::open(*doc, "struct Marker", {"archive_sha256", "version", "variant", "files"});
  if (!reader) return std::nullopt;
  Marker marker;
  auto sha = required_string(*reader, "archive_sha256");
  auto version = required_string(*reader, "version");
  auto variant = required_string(*reader, "variant");
  const json::Value* files = reader->get("files");
  if (!sha || !version || !variant || files == nullptr || files->kind != json::Value::Kind::Array) {
    return std::nullopt;
  }
  marker.archive_sha256 = std::move(*sha);
  marker.version = std::move(*version);
  marker.variant = std::move(*variant);
  marker.files.reserve(files->items.size());
  for (const auto& item : files->items) {
    auto file = json::ObjectReader::open(item, "struct MarkerFile", {"name", "size"});
    if (!file) return std::nullopt;
    auto name = required_string(*file, "name");
    auto size = file->optional_u64("size");
    // One entry with a missing name or size rejects the whole marker, not just that entry.
    if (!name || !size || !*size) return std::nullopt;
    marker.files.push_back(MarkerFile{std::move(*name), **size});
  }
  return marker;
}

MarkerRead read_marker(const std::filesystem::path& dir) {
  std::filesystem::path path = dir / kMarkerFileName;
  struct stat st {};
  // lstat does not follow a link at the marker's place; any failure other than ENOENT is reported
  // as Invalid, not Absent.
  if (::lstat(path.c_str(), &st) != 0) {
    return {errno == ENOENT ? MarkerState::Absent : MarkerState::Invalid, std::nullopt};
  }
  auto fd = open_regular(path);
  if (!fd) return {MarkerState::Invalid, std::nullopt};
  // Reading one byte past the limit tells a file of exactly 1,048,576 bytes, which is accepted,
  // from one of 1,048,577, which is Invalid.
  auto bytes = quarn_base::read_all(fd->get(), kMarkerMaxBytes + 1);
  if (!bytes || bytes->size() > kMarkerMaxBytes) return {MarkerState::Invalid, std::nullopt};
  auto marker = parse_marker(*bytes);
  if (!marker) return {MarkerState::Invalid, std::nullopt};
  return {MarkerState::Present, std::move(marker)};
}

}  // namespace quarn_binaries
