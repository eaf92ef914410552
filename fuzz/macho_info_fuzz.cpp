// Run paths and library paths of arbitrary bytes: never a crash, and a result that agrees
// with the self-containment outcome.
#include <cstdint>
#include <cstdlib>

#include "binaries/macho.hpp"
#include "macho_input_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& path = quarn_fuzz::input_file(data, size);
  auto info = quarn_binaries::read_macho_info(path);
  auto outcome = quarn_binaries::is_self_contained(path);
  if (!info) {
    if (outcome != quarn_binaries::SelfContained::CannotTell) std::abort();
  } else if ((outcome == quarn_binaries::SelfContained::Yes) != info->is_self_contained()) {
    std::abort();
  }
  return 0;
}
