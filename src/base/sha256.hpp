#pragma once
// SHA-256 as 64 lowercase hexadecimal digits, incrementally or over a whole file.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/fs.hpp"

struct evp_md_ctx_st;

namespace quarn_base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

// The digest of a file's bytes (links followed), read in pieces of 64 KiB.
std::expected<std::string, IoError> sha256_file_hex(const std::filesystem::path& path);

}  // namespace quarn_base
