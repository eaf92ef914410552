#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/config_cache.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quarn_config;
using quarn_test_support::TempDir;
using quarn_test_support::write_text;
namespace fs = std::filesystem;

std::string selection(std::string_view model) {
  return R"({"type":"local-engine","engineId":"llama-cpp","modelId":")" + std::string(model) + R"(","port":5412})";
}

// A file whose llm model is `model`; models of one length give files of one size.
std::string config_text(std::string_view model) {
  return R"({"llm":)" + selection(model) + R"(,"vlm":{"type":"cloud"}})";
}

std::optional<std::string> llm_model(const std::expected<SharedConfig, ConfigError>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? (*r)->llm.model_id : std::nullopt;
}

void set_mtime(const fs::path& p, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class ConfigCacheTest : public ::testing::Test {
 protected:
  TempDir home_;
  fs::path file_ = config_path(home_.path());
  // Keeps even a file written a moment ago, so every change below must be told by its identity.
  ConfigCache cache_{std::chrono::nanoseconds(0)};
};

TEST_F(ConfigCacheTest, UnchangedFileIsParsedOnce) {
  write_text(file_, config_text("a"));
  auto first = cache_.read(home_.path());
  auto second = cache_.read(home_.path());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);  // the same parsed object
  EXPECT_EQ((*first)->llm.model_id, "a");
}

TEST_F(ConfigCacheTest, EveryKindOfChangeIsSeenByTheNextRead) {
  write_text(file_, config_text("a"));
  set_mtime(file_, 1'000'000);
  ASSERT_EQ(llm_model(cache_.read(home_.path())), "a");

  // Rewritten in place with another size.
  write_text(file_, config_text("bb"));
  EXPECT_EQ(llm_model(cache_.read(home_.path())), "bb");

  // Rewritten in place with the same size; only the times differ.
  write_text(file_, config_text("cc"));
  set_mtime(file_, 2'000'000);
  EXPECT_EQ(llm_model(cache_.read(home_.path())), "cc");

  // Replaced by a rename: another inode, same size and modification time.
  auto temp = file_.parent_path() / "next.json";
  write_text(temp, config_text("dd"));
  set_mtime(temp, 2'000'000);
  fs::rename(temp, file_);
  EXPECT_EQ(llm_model(cache_.read(home_.path())), "dd");

  // Broken, then mended: the parse error is the one a plain read gives.
  write_text(file_, "{");
  auto broken = cache_.read(home_.path());
  ASSERT_FALSE(broken);
  auto plain = read_or_migrate(home_.path());
  ASSERT_FALSE(plain);
  EXPECT_EQ(broken.error().message(), plain.error().message());
  write_text(file_, config_text("e"));
  EXPECT_EQ(llm_model(cache_.read(home_.path())), "e");

  // Removed: the built-in default, and nothing is written.
  fs::remove(file_);
  auto removed = cache_.read(home_.path());
  ASSERT_TRUE(removed);
  EXPECT_EQ(**removed, ActiveInferenceConfig::builtin_default());
  EXPECT_FALSE(fs::exists(file_));

  // A legacy file appears: the next read migrates it and writes the file.
  write_text(home_.path() / "config" / "agent_config.json", R"({"llm":{"mode":"builtin","localModelId":"legacy"}})");
  EXPECT_EQ(llm_model(cache_.read(home_.path())), "legacy");
  EXPECT_TRUE(fs::exists(file_));
}

TEST_F(ConfigCacheTest, AnotherHomeIsNeverAnsweredFromTheFirst) {
  TempDir other;
  write_text(file_, config_text("a"));
  write_text(config_path(other.path()), config_text("b"));
  EXPECT_EQ(llm_model(cache_.read(home_.path())), "a");
  EXPECT_EQ(llm_model(cache_.read(other.path())), "b");
  EXPECT_EQ(llm_model(cache_.read(home_.path())), "a");
}

TEST_F(ConfigCacheTest, UnreadableFileIsTheSameIoErrorAsAPlainRead) {
  fs::create_directories(file_);  // a directory where the file should be
  auto cached = cache_.read(home_.path());
  auto plain = read_or_migrate(home_.path());
  ASSERT_FALSE(cached);
  ASSERT_FALSE(plain);
  EXPECT_EQ(cached.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(cached.error().message(), plain.error().message());
}

TEST(ConfigCache, FileChangedMomentsAgoIsReadAgainEachTime) {
  TempDir home;
  write_text(config_path(home.path()), config_text("a"));
  ConfigCache cache(std::chrono::hours(1));
  auto first = cache.read(home.path());
  auto second = cache.read(home.path());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(**first, **second);
}

}  // namespace
