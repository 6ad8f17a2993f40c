/*
 * Sets up TLS clients: chooses which certificates to trust, ties a connection to its host and
 * words handshake failures. makeTlsClientContext uses one source of trust, in order: the given CA
 * file, the environment variables, then the places findTrustedRoots searches. The context checks
 * only the certificate chain, so setTlsServerName must also be called on each connection before
 * its handshake. After a failure, tlsHandshakeFailure reads the verify result from that same SSL
 * object, which must still exist.
 */
#include "net/tls_context.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include "base/quote.hpp"

namespace ferrox {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace fs = std::filesystem;

namespace {

// Debian, Ubuntu, Alpine and Arch, then Fedora and RHEL, openSUSE, the Fedora family's
// extracted bundle, and the BSD-style file that several others link.
constexpr const char* kRootFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr const char* kRootDir = "/etc/ssl/certs";

// Whether `name` is one of a hashed directory's certificate names: eight hex digits, a
// dot and a sequence number ("3513523f.0").
bool isHashedName(std::string_view name) {
  auto dot = name.find('.');
  // A length of 9 means nothing follows the dot. "README" has no dot, so its position is npos and
  // fails too.
  if (dot != 8 || name.size() == 9) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // Positions 0 to 7 must be lower-case hex and those after the dot decimal, so "3513523f.pem"
    // fails at the "p", and a revocation list's "3513523f.r0" at the "r".
    if (i < 8 ? !hex : (i > 8 && !(c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A directory that is missing or cannot be read sets `ec` and counts as holding none, with no
// exception thrown.
bool holdsHashedNames(const std::string& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (isHashedName(it->path().filename().native())) return true;
  return false;
}

// A variable set to an empty string counts as unset, so the search for roots still runs.
bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

Result<TrustedRoots> findTrustedRoots(const std::string& root) {
  // OpenSSL's own places last: those of the OpenSSL that built ferrox, which the other
  // places usually repeat.
  std::vector<std::string> dirs{kRootDir, X509_get_default_cert_dir()};
  std::vector<std::string> files(std::begin(kRootFiles), std::end(kRootFiles));
  files.push_back(X509_get_default_cert_file());
  std::string tried;
  std::vector<std::string> seen;
  // Skips a place already tried, as when OpenSSL's own directory is also kRootDir, and records the
  // others for the error text without the `root` prefix.
  auto firstTime = [&](const std::string& place) {
    if (std::find(seen.begin(), seen.end(), place) != seen.end()) return false;
    seen.push_back(place);
    tried += (tried.empty() ? "" : ", ") + place;
    return true;
  };
  // firstTime must stay on the left of the &&: it records the place even when the directory turns
  // out to hold nothing.
  for (const auto& dir : dirs)
    if (firstTime(dir) && holdsHashedNames(root + dir)) return TrustedRoots{.dir = root + dir};
  // Reached only when no directory qualified, so a hashed directory late in its list still wins
  // over the first bundle.
  for (const auto& file : files) {
    std::error_code ec;
    // Only the file's type is checked, through symbolic links; a bundle with unusable contents is
    // found here and fails when it is loaded.
    if (firstTime(file) && fs::is_regular_file(root + file, ec))
      return TrustedRoots{.file = root + file};
  }
  return Error("no trusted root certificates in " + tried +
               "; SSL_CERT_FILE or SSL_CERT_DIR can name them");
}

Result<std::shared_ptr<ssl::context>> makeTlsClientContext(const TlsTrust& trust) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // Returns before any roots are looked up, so `caFile` is ignored and a system without roots
  // still gets a context.
  if (!trust.verify) {
    tls->set_verify_mode(ssl::verify_none, ec);
    return tls;
  }
  // A CA file replaces the system's roots rather than adding to them, and the environment is then
  // not consulted.
  if (!trust.caFile.empty()) {
    tls->load_verify_file(trust.caFile, ec);
    if (ec)
      return Error("cannot use the CA file " + ferrox::quoted(trust.caFile) + ": " + ec.message());
  } else if (isSet("SSL_CERT_FILE") || isSet("SSL_CERT_DIR")) {
    // OpenSSL's default paths honour them.
    tls->set_default_verify_paths(ec);
  } else {
    auto roots = findTrustedRoots();
    if (!roots) return Error("tls: " + roots.error().text());
    // findTrustedRoots fills exactly one of `dir` and `file`, so an empty `dir` means a bundle was
    // found.
    if (!roots->dir.empty()) {
      tls->add_verify_path(roots->dir, ec);
      if (ec)
        return Error("tls: cannot use the certificate directory " + ferrox::quoted(roots->dir) +
                     ": " + ec.message());
    } else {
      tls->load_verify_file(roots->file, ec);
      if (ec)
        return Error("tls: cannot use the certificate file " + ferrox::quoted(roots->file) + ": " +
                     ec.message());
    }
  }
  tls->set_verify_mode(ssl::verify_peer, ec);
  return tls;
}

std::string tlsHandshakeFailure(std::string_view what, SSL* ssl,
                                const boost::system::error_code& ec) {
  std::string text(what);
  // Looked at before `ec`, which for a rejected certificate gives only a general failure and not
  // the reason.
  const long verified = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verified != X509_V_OK)
    return text + ": certificate verify failed: " + X509_verify_cert_error_string(verified);
  // A peer that hangs up may show as a plain end of the socket or as TLS cut short without its
  // closing message; both read "EOF".
  if (ec == net::error::eof || ec == ssl::error::stream_truncated) return text + ": EOF";
  return text + ": " + ec.message();
}

Result<void> setTlsServerName(SSL* ssl, const std::string& host) {
  boost::system::error_code notAddress;
  net::ip::make_address(host, notAddress);
  // No error means `host` parsed as an IP address: it is matched against the certificate's IP
  // entries, and no SNI is sent.
  if (!notAddress) {
    if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()))
      return Error("tls: cannot check the server address " + ferrox::quoted(host));
    return {};
  }
  if (!SSL_set_tlsext_host_name(ssl, host.c_str()))
    return Error("tls: cannot set the server name " + ferrox::quoted(host));
  // A wildcard must fill its whole label: "*.example.com" can match, "f*.example.com" cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // SNI only tells the server which name is wanted; this call makes a certificate for another name
  // fail verification.
  if (!SSL_set1_host(ssl, host.c_str()))
    return Error("tls: cannot check the server name " + ferrox::quoted(host));
  return {};
}

}  // namespace ferrox
