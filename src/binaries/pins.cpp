/*
 * Loads the table of archive digests and finds the pinned archive of a build variant.
 * from_json_str walks three nested object levels (repo, tag, file) through each_member and keeps
 * only well-formed digests. pin_for fills the version into an asset's URL template and splits the
 * URL into owner, repo, tag and file with parse_release_url. It then looks that triple up in the
 * table.
 */
#include "binaries/pins.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "binaries/fsutil.hpp"

namespace quarn_binaries {

namespace json = quarn_base::json;

namespace {

bool is_pin_digest(const json::Value& v) {
  // Exactly 64 characters, lowercase only; a digest containing 'A' is dropped.
  if (v.kind != json::Value::Kind::String || v.text.size() != 64) return false;
  for (char c : v.text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The members of an object as a map reads them: of a key given twice, the last counts.
template <typename F>
void each_member(const json::Value& object, F&& f) {
  for (const auto& m : object.members) {
    // Comparing addresses skips every member except the one a lookup would return, so a duplicated
    // key is visited only once.
    if (object.find(m.key) == &m.value) f(m.key, m.value);
  }
}

struct ReleaseUrl {
  std::string owner;
  std::string repo;
  std::string tag;
  std::string file;
};

// The host is never examined; only the scheme and the path's shape decide.
std::optional<ReleaseUrl> parse_release_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = rest.substr(slash);
  // The query and fragment are cut off before splitting, so "?x=1" never becomes part of the file
  // name.
  if (size_t end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  std::vector<std::string_view> segments;
  path.remove_prefix(1);  // the empty segment before the leading "/"
  for (;;) {
    size_t next = path.find('/');
    segments.push_back(path.substr(0, next));
    if (next == std::string_view::npos) break;
    path.remove_prefix(next + 1);
  }
  // A trailing slash adds an empty seventh segment, so such a URL is refused.
  if (segments.size() != 6 || segments[2] != "releases" || segments[3] != "download") return std::nullopt;
  if (segments[0].empty() || segments[1].empty() || segments[4].empty()) return std::nullopt;
  if (!validate_plain_component("archive file name", segments[5])) return std::nullopt;
  return ReleaseUrl{std::string(segments[0]), std::string(segments[1]), std::string(segments[4]),
                    std::string(segments[5])};
}

// Scans from left to right and never rescans inserted text: "a{version}b{version}" with "1" gives
// "a1b1".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::expected<ArchivePins, std::string> ArchivePins::from_json_str(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(fmt::format("not valid JSON: {}", doc.error().message()));
  if (!doc->is_object()) return std::unexpected(std::string("top level is not a JSON object"));
  ArchivePins pins;
  const json::Value* assets = doc->find("github_release_assets");
  // A document without "github_release_assets" is not an error; it yields an empty table in which
  // every lookup fails.
  if (assets == nullptr) return pins;
  if (!assets->is_object()) return std::unexpected(std::string("github_release_assets is not a JSON object"));
  each_member(*assets, [&](const std::string& repo, const json::Value& tags) {
    // Non-object levels are skipped silently, and before their map entry is created.
    if (!tags.is_object()) return;
    Tags& kept_tags = pins.repos_[repo];
    each_member(tags, [&](const std::string& tag, const json::Value& files) {
      if (!files.is_object()) return;
      Files& kept_files = kept_tags[tag];
      each_member(files, [&](const std::string& file, const json::Value& digest) {
        if (is_pin_digest(digest)) kept_files[file] = digest.text;
      });
    });
  });
  return pins;
}

// Each level must match exactly; a repo or tag that exists but kept no digests still answers
// nullopt.
std::optional<std::string> ArchivePins::lookup(std::string_view owner_repo, std::string_view tag,
                                               std::string_view file) const {
  auto repo = repos_.find(owner_repo);
  if (repo == repos_.end()) return std::nullopt;
  auto tag_it = repo->second.find(tag);
  if (tag_it == repo->second.end()) return std::nullopt;
  auto file_it = tag_it->second.find(file);
  if (file_it == tag_it->second.end()) return std::nullopt;
  return file_it->second;
}

std::expected<Pinned, std::string> pin_for(const ReleaseAsset& asset, std::string_view version,
                                           const ArchivePins& pins) {
  if (!asset.url_template) return std::unexpected(std::string("it has no url_template"));
  // The version is inserted as given; whether the result is a valid release URL is only checked
  // after the substitution.
  std::string url = replace_all(*asset.url_template, "{version}", version);
  auto parts = parse_release_url(url);
  if (!parts) {
    return std::unexpected(fmt::format("its url {} is not an http(s) /owner/repo/releases/download/tag/file release URL",
                                       quarn_base::debug_quote(url)));
  }
  // Joined as "owner/repo" to match the top-level keys of the pin table.
  std::string repo = parts->owner + "/" + parts->repo;
  auto digest = pins.lookup(repo, parts->tag, parts->file);
  if (!digest) return std::unexpected(fmt::format("there is no sha256 pin for {} {} {}", repo, parts->tag, parts->file));
  // The URL keeps its query and fragment, while archive_name is the bare file segment.
  return Pinned{std::move(url), std::move(parts->file), std::move(*digest)};
}

}  // namespace quarn_binaries
