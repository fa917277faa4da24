#include "relay/platform/listener.h"

namespace omb::relay {

// SO_REUSEADDR only skips TIME_WAIT here; a port that is listening stays
// refused to others.
void prepareListener(boost::asio::ip::tcp::acceptor& a) {
  boost::system::error_code ec;
  a.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace omb::relay
