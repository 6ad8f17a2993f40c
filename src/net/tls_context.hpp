#pragma once
// The TLS set-up of every outgoing TLS connection: the system's trusted roots (or those
// that SSL_CERT_FILE and SSL_CERT_DIR name) and a check of the server's name.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace ferrox {

// Which certificates a client accepts.
struct TlsTrust {
  std::string caFile;  // only those this PEM file's authorities issued; empty: the roots
  bool verify = true;  // false: any certificate at all (a development server's own)
};

// A client context that verifies the peer's certificate chain against the trusted roots,
// or as `trust` says. Fails when the CA file cannot be used.
Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsClientContext(const TlsTrust& trust);
std::shared_ptr<boost::asio::ssl::context> makeTlsClientContext();

// Why a TLS handshake on `ssl` failed with `ec`, after `what`: for a certificate that did
// not verify, OpenSSL's reason ("tls handshake: certificate verify failed: self-signed
// certificate").
std::string tlsHandshakeFailure(std::string_view what, ssl_st* ssl,
                                const boost::system::error_code& ec);

// Names `host` (without brackets) in the handshake (SNI, for names only) and makes the
// handshake fail unless the certificate is issued for it, name or IP address.
Result<void> setTlsServerName(ssl_st* ssl, const std::string& host);

}  // namespace ferrox
