#pragma once
// TLS of the stand-in's listeners: a server context with a certificate and key from
// files, or one with a throwaway certificate authority, made at start, that issues a
// certificate for each name a client asks for.

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace standin {

class TlsServer {
 public:
  // A PEM certificate (its chain may follow it in the file) and its key.
  static ferrox::Result<TlsServer> fromFiles(const std::string& certFile,
                                             const std::string& keyFile);
  // A throwaway authority and key. It issues certificates for localhost, 127.0.0.1 and ::1
  // (also to clients that name no server) and for each SLUG.localhost a client names: no
  // single certificate can serve those, since clients accept no wildcard directly under a
  // top-level name. Its own certificate is written to a new temporary directory, which
  // goes when the last user of the context does.
  static ferrox::Result<TlsServer> generate();

  // Shared with the connections, so it lasts as long as the last of them.
  const std::shared_ptr<boost::asio::ssl::context>& context() const { return context_; }
  // The file that clients should trust; empty for a certificate from files.
  const std::filesystem::path& trustFile() const { return trustFile_; }

 private:
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::filesystem::path trustFile_;
};

}  // namespace standin
