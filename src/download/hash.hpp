#pragma once
// SHA-256 of a file, as the lowercase hexadecimal text pins are written in.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace quarn_download::hash {

// Reads the file in 64 KiB blocks; open and read errors are returned as they are.
std::expected<std::string, quarn_base::IoError> sha256_file(const std::filesystem::path& path);

// Same length and equal ignoring ASCII letter case.
bool digest_matches(std::string_view expected, std::string_view actual);

}  // namespace quarn_download::hash
