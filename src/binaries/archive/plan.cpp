// The extraction plan: which entry is the engine executable, which of its siblings are kept,
// and what every kept link resolves to. Built from the first pass before anything is written.
#include "binaries/archive/plan.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/try.hpp"
#include "binaries/archive/path.hpp"

namespace quarn_binaries::archive {

namespace {

using quarn_base::debug_quote;

// A child has exactly one more component than `dir` and starts with all of dir's, so grandchildren
// do not count.
bool is_child_of(const Entry& e, const std::vector<std::string>& dir) {
  return e.components.size() == dir.size() + 1 && std::equal(dir.begin(), dir.end(), e.components.begin());
}

// Pairs an entry index with its last path component, the name it is kept under in the payload
// folder.
struct Kept {
  size_t entry;
  std::string name;
};

// Follows kept links by name within the payload folder. It only holds references to build_plan's
// data, so it must not outlive that call.
class LinkResolver {
 public:
  LinkResolver(const std::vector<Entry>& entries, const std::vector<Kept>& kept,
               const std::vector<std::string>& payload, const std::set<std::vector<std::string>>& dirs,
               const Limits& limits, const TargetReader& read_target)
      : entries_(entries), payload_(payload), dirs_(dirs), limits_(limits), read_target_(read_target) {
    // Only kept entries are in the map; build_plan refuses case-insensitive duplicates before
    // building the resolver, so each name maps to one entry.
    for (const auto& k : kept) by_name_.emplace(k.name, k.entry);
  }

  // Follows the link at `start` to the kept regular file it ends at.
  std::expected<size_t, ExtractError> resolve(const Kept& start) {
    const std::string who = debug_quote(start.name);
    auto reject = [&](std::string rest) {
      return std::unexpected(ExtractError::rejected(fmt::format("R3 link {}: {}", who, rest)));
    };
    // The start link's own name is seeded, so a link that targets itself is reported as a cycle.
    std::vector<std::string> visited{start.name};
    size_t current = start.entry;
    uint64_t hops = 0;
    for (;;) {
      // Each pass reads one link, so with a limit of 3 a chain of three links ending at a file
      // succeeds and a fourth link is refused.
      if (++hops > limits_.max_link_hops) return reject(fmt::format("chain longer than {} hops", limits_.max_link_hops));
      const Entry& link = entries_[current];
      std::string raw;
      if (link.kind == EntryKind::ZipSymLink) {
        // Zip symlink targets are fetched through read_target_ by zip index, and a read failure is
        // returned unchanged.
        auto t = QUARN_TRY(read_target_(link.zip_index));
        raw = std::move(t);
      } else {
        raw = link.target;
      }
      auto norm = path::normalize(raw, limits_);
      if (!norm) return reject(fmt::format("target {}: {}", path::quoted(raw), norm.error()));
      // A target such as "./" normalizes to no components, and "lib/" keeps its slash only in the
      // raw text, so both checks are needed.
      if (norm->components.empty() || (!raw.empty() && raw.back() == '/')) {
        return reject(fmt::format("target {} names a directory", path::quoted(raw)));
      }
      const auto& comps = norm->components;
      // Hard-link targets are compared as whole archive paths and must be direct children of the
      // payload folder; symlink targets must be one bare name.
      if (link.kind == EntryKind::HardLink) {
        bool inside = comps.size() == payload_.size() + 1 && std::equal(payload_.begin(), payload_.end(), comps.begin());
        if (!inside) {
          return reject(fmt::format("hardlink target {} is outside the payload directory",
                                    debug_quote(path::joined(comps))));
        }
      } else if (comps.size() != 1) {
        return reject(fmt::format("symlink target {} is not a single name in the payload directory",
                                  debug_quote(path::joined(comps))));
      }
      const std::string& name = comps.back();
      auto found = by_name_.find(name);
      if (found == by_name_.end()) {
        std::vector<std::string> full = payload_;
        full.push_back(name);
        // The message tells a directory apart from a missing or unkept file.
        const char* why = dirs_.contains(full) ? "is a directory" : "is not a kept file of the payload directory";
        return reject(fmt::format("target {} {}", debug_quote(name), why));
      }
      const Entry& next = entries_[found->second];
      // A regular file ends the walk, and its index is what the link will copy.
      if (next.kind == EntryKind::File) return found->second;
      if (std::find(visited.begin(), visited.end(), name) != visited.end()) {
        return reject(fmt::format("cycle through {}", debug_quote(name)));
      }
      visited.push_back(name);
      current = found->second;
    }
  }

 private:
  const std::vector<Entry>& entries_;
  const std::vector<std::string>& payload_;
  const std::set<std::vector<std::string>>& dirs_;
  const Limits& limits_;
  const TargetReader& read_target_;
  std::map<std::string, size_t> by_name_;
};

}  // namespace

std::expected<Plan, ExtractError> build_plan(const std::vector<Entry>& entries, std::string_view binary_name,
                                             const Limits& limits, uint64_t stream_bytes,
                                             const TargetReader& read_target) {
  // The engine executable: the shallowest regular file with that exact name.
  std::optional<size_t> binary;
  size_t at_best_depth = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.kind != EntryKind::File || e.components.empty() || e.components.back() != binary_name) continue;
    // Matches deeper than max_binary_depth are ignored entirely, so they can neither win nor cause
    // ambiguity.
    if (e.components.size() > limits.max_binary_depth) continue;
    // A shallower match restarts the count and a tie increments it: "eng" beside "a/eng" picks the
    // top one, while "a/eng" beside "b/eng" is refused as ambiguous.
    if (!binary || e.components.size() < entries[*binary].components.size()) {
      binary = i;
      at_best_depth = 1;
    } else if (e.components.size() == entries[*binary].components.size()) {
      ++at_best_depth;
    }
  }
  if (!binary) {
    return std::unexpected(ExtractError::no_usable_binary(fmt::format(
        "no regular file named {} within {} path components", debug_quote(binary_name), limits.max_binary_depth)));
  }
  if (at_best_depth > 1) {
    return std::unexpected(ExtractError::rejected(fmt::format("R9 ambiguous: several entries named {} at depth {}",
                                                              debug_quote(binary_name),
                                                              entries[*binary].components.size())));
  }

  Plan plan;
  // The payload folder is the binary's parent: pkg/bin for "pkg/bin/eng", or empty when the binary
  // sits at the root.
  plan.payload_dir.assign(entries[*binary].components.begin(), entries[*binary].components.end() - 1);

  std::vector<Kept> kept;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!is_child_of(e, plan.payload_dir) || e.kind == EntryKind::Directory) continue;
    const std::string& name = e.components.back();
    // Among the payload folder's non-directory children, only the binary and library-like siblings
    // are kept; every other file or link is left out.
    if (i == *binary || path::is_sibling_name(name)) kept.push_back({i, name});
  }

  std::set<std::string> lower_names;
  for (const auto& k : kept) {
    if (auto ok = path::check_kept_name(k.name, limits); !ok) {
      return std::unexpected(
          ExtractError::rejected(fmt::format("R7 name {}: {}", debug_quote(k.name), ok.error())));
    }
    // Comparing lowercased names refuses "Foo.dylib" next to "foo.dylib".
    if (!lower_names.insert(quarn_base::ascii_lower(k.name)).second) {
      return std::unexpected(ExtractError::rejected(
          fmt::format("R7 duplicate name {} (compared ASCII case-insensitively)", debug_quote(k.name))));
    }
  }

  std::set<std::vector<std::string>> dirs;
  for (const auto& e : entries) {
    if (e.kind == EntryKind::Directory) dirs.insert(e.components);
  }
  for (const auto& k : kept) {
    if (dirs.contains(entries[k.entry].components)) {
      return std::unexpected(ExtractError::rejected(fmt::format(
          "R7 name {} is also a directory entry", debug_quote(path::joined(entries[k.entry].components)))));
    }
  }

  // The resolver is built only after names pass the checks, so its map holds one entry per name.
  LinkResolver resolver(entries, kept, plan.payload_dir, dirs, limits, read_target);
  uint64_t copy_bytes = 0;
  for (const auto& k : kept) {
    const Entry& e = entries[k.entry];
    // Plain entries become items with their own size; a link becomes a copy of its target, whose
    // size counts again in copy_bytes.
    if (!e.is_link()) {
      plan.items.push_back({k.name, k.entry, e.size});
      continue;
    }
    auto file = QUARN_TRY(resolver.resolve(k));
    const Entry& target = entries[file];
    // The builtin returns true when the sum wraps, so a total past 2^64 − 1 is refused instead of
    // wrapping to a small number.
    if (__builtin_add_overflow(copy_bytes, target.size, &copy_bytes)) {
      return std::unexpected(ExtractError::rejected("R3 link copies overflow the byte total"));
    }
    plan.link_copies.push_back({k.name, target.components.back(), target.size});
  }

  uint64_t total = 0;
  // The stream bytes plus the link copies must fit within max_total: a stream of 900 bytes with
  // 200 bytes of copies against a max_total of 1000 gives 1100 and is refused.
  if (__builtin_add_overflow(stream_bytes, copy_bytes, &total) || total > limits.max_total) {
    return std::unexpected(
        ExtractError::rejected(fmt::format("R8 max_total {}: stream of {} bytes plus {} bytes of link copies",
                                           limits.max_total, stream_bytes, copy_bytes)));
  }
  return plan;
}

}  // namespace quarn_binaries::archive
