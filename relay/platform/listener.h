#pragma once
// Socket options of the relay's listening socket, set before it binds: a
// restarted relay takes its port again at once, and no other program can
// take the port while the relay holds it.
#include <boost/asio/ip/tcp.hpp>

namespace omb::relay {

void prepareListener(boost::asio::ip::tcp::acceptor& a);

}  // namespace omb::relay
