#pragma once
// How a client checks a TLS server: kept apart from common/tls.h so that
// settings structs do not pull in OpenSSL and Asio.
#include <string>

namespace omb::tls {

struct ClientSettings {
  std::string caFile;  // PEM file of trusted CAs; empty: the system store
  std::string pin;     // hex SHA-256 of the server certificate; empty: none
};

}  // namespace omb::tls
