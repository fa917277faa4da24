#include "relay/platform/listener.h"

#include <winsock2.h>

namespace omb::relay {

// SO_REUSEADDR would let another socket bind the port the relay listens on;
// exclusive use keeps it ours. Windows lets a listener rebind past
// TIME_WAIT without any option.
void prepareListener(boost::asio::ip::tcp::acceptor& a) {
  BOOL on = TRUE;
  ::setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace omb::relay
