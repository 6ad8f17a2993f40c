#pragma once
// The TLS set-up of every outgoing TLS connection: the system's trusted roots (or those
// that SSL_CERT_FILE and SSL_CERT_DIR name) and a check of the server's name.

#include <memory>
#include <string>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace ferrox {

// A client context that verifies the peer's certificate chain against the trusted roots.
std::shared_ptr<boost::asio::ssl::context> makeTlsClientContext();

// Names `host` (without brackets) in the handshake (SNI, for names only) and makes the
// handshake fail unless the certificate is issued for it, name or IP address.
Result<void> setTlsServerName(ssl_st* ssl, const std::string& host);

}  // namespace ferrox
