#pragma once
// A temporary directory laid out the way an install lays out extraction: the archive, an
// empty staging directory and, beside it, a sentinel directory that must never change.
// Header-only, so it can call the extractor without a link-order dependency.

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <optional>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "binaries/extract.hpp"

namespace quarn_test_support {

class ExtractSandbox {
 public:
  ExtractSandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-extract-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    std::filesystem::create_directory(staging());
    std::filesystem::create_directory(root_ / "sentinel");
    put(root_ / "sentinel" / "keep", kSentinel);
  }
  ~ExtractSandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ExtractSandbox(const ExtractSandbox&) = delete;
  ExtractSandbox& operator=(const ExtractSandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path archive() const { return root_ / "archive"; }
  std::filesystem::path staging() const { return root_ / "staging"; }

  static void put(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string get(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::expected<quarn_binaries::Extracted, quarn_binaries::ExtractError> extract(
      bool is_zip, std::string_view bytes, std::string_view binary = "llama-server",
      std::optional<quarn_binaries::Limits> limits = std::nullopt, const quarn_binaries::Probe& probe = {},
      const quarn_binaries::CancelFlag& cancel = quarn_binaries::CancelFlag()) {
    put(archive(), bytes);
    auto l = limits ? *limits : quarn_binaries::Limits::for_compressed_len(bytes.size());
    return quarn_binaries::extract_archive_probed(is_zip, archive(), staging(), binary, l, cancel, probe);
  }

  // Everything in the sandbox that extraction had no business creating or changing:
  // anything but plain files directly in staging, and any change to the sentinel.
  std::vector<std::string> stray() const {
    std::vector<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root_); it != std::filesystem::end(it); ++it) {
      auto rel = std::filesystem::relative(it->path(), root_).string();
      auto st = it->symlink_status();
      if (rel == "archive" || rel == "staging" || rel == "sentinel") continue;
      if (rel == "sentinel/keep" && std::filesystem::is_regular_file(st) && get(it->path()) == kSentinel) continue;
      if (rel.starts_with("staging/") && rel.find('/', 8) == std::string::npos &&
          std::filesystem::is_regular_file(st)) {
        continue;
      }
      out.push_back(rel);
    }
    if (!std::filesystem::exists(root_ / "sentinel" / "keep")) out.push_back("sentinel/keep missing");
    return out;
  }

  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(staging())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static constexpr std::string_view kSentinel = "untouched";
  std::filesystem::path root_;
};

}  // namespace quarn_test_support
