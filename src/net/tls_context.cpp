#include "net/tls_context.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "base/quote.hpp"

namespace ferrox {

namespace net = boost::asio;
namespace ssl = net::ssl;

std::shared_ptr<ssl::context> makeTlsClientContext() {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ignored;
  // OpenSSL's default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
  tls->set_default_verify_paths(ignored);
  tls->set_verify_mode(ssl::verify_peer, ignored);
  return tls;
}

Result<std::shared_ptr<ssl::context>> makeTlsClientContext(const TlsTrust& trust) {
  if (trust.caFile.empty() && trust.verify) return makeTlsClientContext();
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  if (!trust.verify) {
    tls->set_verify_mode(ssl::verify_none, ec);
    return tls;
  }
  tls->load_verify_file(trust.caFile, ec);
  if (ec) return Error("cannot use the CA file " + quoted(trust.caFile) + ": " + ec.message());
  tls->set_verify_mode(ssl::verify_peer, ec);
  return tls;
}

std::string tlsHandshakeFailure(std::string_view what, SSL* ssl,
                                const boost::system::error_code& ec) {
  std::string text(what);
  const long verified = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verified != X509_V_OK)
    return text + ": certificate verify failed: " + X509_verify_cert_error_string(verified);
  if (ec == net::error::eof || ec == ssl::error::stream_truncated) return text + ": EOF";
  return text + ": " + ec.message();
}

Result<void> setTlsServerName(SSL* ssl, const std::string& host) {
  boost::system::error_code notAddress;
  net::ip::make_address(host, notAddress);
  if (!notAddress) {
    if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()))
      return Error("tls: cannot check the server address " + quoted(host));
    return {};
  }
  if (!SSL_set_tlsext_host_name(ssl, host.c_str()))
    return Error("tls: cannot set the server name " + quoted(host));
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!SSL_set1_host(ssl, host.c_str()))
    return Error("tls: cannot check the server name " + quoted(host));
  return {};
}

}  // namespace ferrox
