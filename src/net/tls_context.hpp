#pragma once
// The TLS set-up of every outgoing TLS connection: the system's trusted roots (or those
// that SSL_CERT_FILE and SSL_CERT_DIR name) and a check of the server's name.
//
// Without SSL_CERT_FILE and SSL_CERT_DIR the roots are looked for in the places where
// Linux distributions keep them, not only where the OpenSSL that built ferrox keeps them:
// the self-contained executable runs on distributions other than the one it was built on.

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

// Where the system's trusted roots are: a directory of certificates under hashed names
// (c_rehash, openssl rehash), which loads only the roots a handshake needs, or a PEM file
// that holds them all.
struct TrustedRoots {
  std::string dir;
  std::string file;
};

// The system's trusted roots below `root` (the file system's own root unless a test names
// a folder): the first of the hashed directories that holds a hashed name, else the first
// of the bundle files that exists. Fails naming every place it tried.
Result<TrustedRoots> findTrustedRoots(const std::string& root = "");

// A client context that verifies the peer's certificate chain against the trusted roots,
// or as `trust` says. Fails when the CA file cannot be used or no trusted roots are found.
Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsClientContext(const TlsTrust& trust = {});

// Why a TLS handshake on `ssl` failed with `ec`, after `what`: for a certificate that did
// not verify, OpenSSL's reason ("tls handshake: certificate verify failed: self-signed
// certificate").
std::string tlsHandshakeFailure(std::string_view what, ssl_st* ssl,
                                const boost::system::error_code& ec);

// Names `host` (without brackets) in the handshake (SNI, for names only) and makes the
// handshake fail unless the certificate is issued for it, name or IP address.
Result<void> setTlsServerName(ssl_st* ssl, const std::string& host);

}  // namespace ferrox
