/*
 * Checks each engine family's fixed texts (its lowercase name, a debug name, its executable name
 * and its binaries root directory). It also checks that parsing accepts exactly the lowercase
 * name.
 */
#include <gtest/gtest.h>

#include "status/vocabulary.hpp"

namespace {

using quarn_status::EngineFamily;

// Parsing the debug name must fail with the same message as any unknown text, so only the
// lowercase form round-trips.
TEST(EngineFamilyWords, EachFamilyHasItsTextsAndParsesBackFromItsTextOnly) {
  struct Case {
    EngineFamily family;
    std::string_view text;
    std::string_view debug;
    std::string_view executable;
    std::string_view root_dir;
  };
  const Case cases[] = {
      {EngineFamily::LlamaCpp, "llama-cpp", "LlamaCpp", "llama-server", "llama_binaries"},
      {EngineFamily::Mlx, "mlx", "Mlx", "Plovrix", "mlx_binaries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quarn_status::family_text(c.family), c.text);
    EXPECT_EQ(quarn_status::family_debug(c.family), c.debug);
    EXPECT_EQ(quarn_status::family_executable(c.family), c.executable);
    EXPECT_EQ(quarn_status::family_root_dir(c.family), c.root_dir);
    EXPECT_EQ(quarn_status::parse_engine_family(c.text), c.family);
    EXPECT_EQ(quarn_status::parse_engine_family(c.debug),
              std::unexpected("unknown engine family: " + std::string(c.debug)));
  }
  // Matching is exact: other letter case, an underscore, a leading or trailing space and the empty
  // string are all refused, and the input is echoed after the fixed message prefix.
  for (std::string_view refused : {"LLAMA-CPP", "MLX", "llama_cpp", " mlx", "mlx ", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(quarn_status::parse_engine_family(refused),
              std::unexpected("unknown engine family: " + std::string(refused)));
  }
}

}  // namespace
