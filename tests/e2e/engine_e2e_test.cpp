// The daemon driving a real engine process: the mock engine named by a selection's
// "customBinaryPath", so no engine executable needs resolving.

#include <csignal>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace {

using e2e::Endpoint;
using e2e::request;
using e2e::RequestSpec;

const char* const kMockEngine = e2e::mock_engine();

class EngineE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kMockEngine == nullptr) GTEST_SKIP() << "the mock engine is not part of this build";
    engine_port_ = e2e::free_port();
    std::filesystem::create_directories(home_.path() / "config");
    nlohmann::json config = {
        {"llm",
         {{"type", "local-engine"},
          {"engineId", "llama-cpp"},
          {"modelId", "mock-model"},
          {"port", engine_port_},
          {"parameters", {{"customBinaryPath", kMockEngine}}}}},
        {"vlm", {{"type", "local-engine"}, {"engineId", "llama-cpp"}}}};
    std::ofstream(home_.path() / "config" / "active-inference.json") << config.dump(2);
    daemon_ = std::make_unique<e2e::Daemon>(
        e2e::LaunchOptions{{"--home", home_.path().string(), "--port", "0"}, {}, std::nullopt});
    auto json = daemon_->out().wait_for("{\"listening\":true");
    ASSERT_TRUE(json) << daemon_->err().all();
    at_.port = static_cast<uint16_t>(nlohmann::json::parse(*json)["port"].get<int>());
  }

  e2e::TempDir home_;
  uint16_t engine_port_ = 0;
  std::unique_ptr<e2e::Daemon> daemon_;
  Endpoint at_;
};

TEST_F(EngineE2e, EventStreamFollowsAStartAndAStop) {
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2" : "h1");
    e2e::EventStream events(at_, http2);
    ASSERT_TRUE(events.wait_open());
    EXPECT_EQ(request(at_, RequestSpec{"POST", "/engine/llm/start?origin=user", {}, {}, http2}).status, 202);
    ASSERT_TRUE(events.wait_for("\"kind\":\"ready\"")) << events.body() << daemon_->out().all();
    auto status = nlohmann::json::parse(request(at_, RequestSpec{"GET", "/status/llm", {}, {}, http2}).body);
    EXPECT_EQ(status["state"]["kind"], "ready");
    EXPECT_EQ(status["port"], engine_port_);

    EXPECT_EQ(request(at_, RequestSpec{"POST", "/engine/llm/stop", {}, {}, http2}).status, 202);
    ASSERT_TRUE(events.wait_for("\"idle\":true")) << events.body();
    EXPECT_FALSE(e2e::accepts_connections(engine_port_));

    // Every frame is one data line of a JSON object with sorted keys, then an empty line.
    std::string body = events.body();
    size_t at = 0;
    while (at < body.size()) {
      size_t end = body.find("\n\n", at);
      ASSERT_NE(end, std::string::npos) << body;
      std::string frame = body.substr(at, end - at);
      ASSERT_TRUE(frame.starts_with("data: ")) << frame;
      EXPECT_EQ(frame.find('\n'), std::string::npos) << frame;
      auto ordered = nlohmann::ordered_json::parse(frame.substr(6));
      EXPECT_EQ(ordered.dump(), nlohmann::json::parse(frame.substr(6)).dump()) << frame;
      at = end + 2;
    }
  }
  EXPECT_EQ(request(at_, RequestSpec{"GET", "/_ping", {}, {}, false}).status, 200);
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(), 0);
}

TEST_F(EngineE2e, SigtermStopsTheEngineWithAStreamOpen) {
  e2e::EventStream events(at_, false);
  ASSERT_TRUE(events.wait_open());
  EXPECT_EQ(request(at_, RequestSpec{"POST", "/engine/llm/start", {}, {}, false}).status, 202);
  ASSERT_TRUE(events.wait_for("\"kind\":\"ready\"")) << events.body() << daemon_->out().all();
  ASSERT_TRUE(e2e::accepts_connections(engine_port_));
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->err().all();
  EXPECT_TRUE(events.wait_ended());
  EXPECT_FALSE(e2e::accepts_connections(engine_port_));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "daemon.json"));
}

}  // namespace
