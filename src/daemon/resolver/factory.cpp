#include "daemon/resolver/factory.hpp"

namespace quarn_daemon {

namespace {

// Stands in until engine binary resolution is built: both operations fail, so the binary
// routes answer 500 and an install logs its failure.
class UnavailableBinaryResolver final : public BinaryResolver {
 public:
  static constexpr std::string_view kMessage = "engine binary resolution is not available in this build";

  boost::asio::awaitable<std::expected<BinaryStatus, std::string>> status(EngineFamily) override {
    co_return std::unexpected(std::string(kMessage));
  }
  boost::asio::awaitable<VoidResult> install(EngineFamily, std::optional<std::string>,
                                             std::optional<quarn_status::Role>) override {
    co_return std::unexpected(std::string(kMessage));
  }
};

}  // namespace

std::shared_ptr<BinaryResolver> make_binary_resolver(std::filesystem::path,
                                                     std::shared_ptr<quarn_status::StatusStore>) {
  return std::make_shared<UnavailableBinaryResolver>();
}

}  // namespace quarn_daemon
