#pragma once
// Engine processes for the supervisor: started with piped output that is turned into
// lines, waited for through a process descriptor, signalled only while not yet reaped,
// and guarded against outliving the service.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "supervise/interfaces.hpp"

namespace quarn_supervise::process {

class AsyncProcessSpawner final : public interfaces::ProcessSpawner {
 public:
  explicit AsyncProcessSpawner(boost::asio::any_io_executor executor);
  boost::asio::awaitable<std::expected<interfaces::SpawnedChild, std::error_code>> spawn(
      const types::SpawnSpec& spec) override;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace quarn_supervise::process
