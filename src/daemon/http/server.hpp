#pragma once
// Serving one accepted stream connection with HTTP/1.1 or HTTP/2 (prior knowledge, chosen by
// the client's first bytes), and the set of open connections that shutdown drains.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/http/message.hpp"

namespace quarn_daemon::http {

// What one connection may make the service hold in memory.
struct ServerLimits {
  size_t max_body = 1024 * 1024;      // a larger request body is answered 413
  size_t max_header = 16 * 1024;      // request line and headers together; larger: 431
  size_t max_h2_streams = 100;        // concurrent HTTP/2 streams a client may open
};

namespace detail {
// The part of a live connection that the set can reach from any thread.
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;
  // Finish the exchange in progress, end event streams, then close (GOAWAY on HTTP/2).
  virtual void stop_gracefully() = 0;
  // Close the transport now.
  virtual void close_now() = 0;
};
}  // namespace detail

// Every connection served with one set is registered in it for its whole life, so the owner
// can drain or drop them all at shutdown. Thread-safe.
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
 public:
  static std::shared_ptr<ConnectionSet> create(boost::asio::any_io_executor executor);

  // Ends every open event stream, lets each connection finish its current exchange and then
  // close (idle ones close at once), and completes once none is left or `grace` has passed,
  // whichever comes first; what remains then is closed. True when every connection finished
  // within the grace. Connections served after this call are closed at once.
  boost::asio::awaitable<bool> shutdown(std::chrono::steady_clock::duration grace);
  // Closes every open connection now, without waiting; later ones are closed at once too.
  void close_all();

  size_t size() const;
  bool stopping() const;

  // Used by the connections themselves.
  uint64_t add(std::weak_ptr<detail::ConnectionControl> connection);
  void remove(uint64_t id);

  explicit ConnectionSet(boost::asio::any_io_executor executor);

 private:
  enum class Mode { Open, Draining, Closed };
  void wake_waiter();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::Open;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::weak_ptr<detail::ConnectionControl>> connections_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;  // touched only on strand_
};

// Serves the connection until the client leaves, the connection fails or the set closes it.
// Each request goes through `handler`. Gives the error that ended the connection, or no error
// when it ended in an orderly way (the client closed between requests, or shutdown). An
// HTTP/1.1 request that cannot be parsed is answered 400, and then ends the connection with its
// parse error.
boost::asio::awaitable<boost::system::error_code> serve_connection(boost::asio::ip::tcp::socket socket,
                                                                   Handler handler,
                                                                   std::shared_ptr<ConnectionSet> connections,
                                                                   ServerLimits limits = {});
boost::asio::awaitable<boost::system::error_code> serve_connection(
    boost::asio::local::stream_protocol::socket socket, Handler handler,
    std::shared_ptr<ConnectionSet> connections, ServerLimits limits = {});

}  // namespace quarn_daemon::http
