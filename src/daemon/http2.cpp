/*
 * Closes the connection at once and reports an orderly end, so no HTTP/2 request is served.
 */
#include "daemon/http_conn.hpp"

namespace quarn_daemon::http::detail {

boost::asio::awaitable<boost::system::error_code> serve_http2(std::shared_ptr<Connection> conn, std::string) {
  conn->close();
  co_return boost::system::error_code{};
}

}  // namespace quarn_daemon::http::detail
