#pragma once
// The bridge from an install's CancelFlag (polled by blocking work) to the cancellation
// token the download waits on: a task checks the flag every 10 ms and cancels the token
// once it is set. Destroying an armed bridge (its install abandoned) cancels both.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/cancel_token.hpp"
#include "binaries/cancel.hpp"

namespace quarn_binaries_install {

class CancelOnDrop {
 public:
  CancelOnDrop(const boost::asio::any_io_executor& executor, quarn_binaries::CancelFlag cancel);
  ~CancelOnDrop();
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;

  quarn_base::CancelToken token() const { return token_; }
  // Ends the bridge without cancelling anything.
  void disarm();

 private:
  quarn_binaries::CancelFlag cancel_;
  quarn_base::CancelToken token_;
  quarn_base::CancelToken stop_;  // ends the polling task
  bool armed_ = true;
};

}  // namespace quarn_binaries_install
