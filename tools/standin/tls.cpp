/*
 * Builds the server's TLS context, from a certificate and key on disk or from an authority made at
 * start. generate() makes a root, one leaf key and a localhost certificate, and writes only the
 * root's certificate to a temporary directory, for clients to trust. During a handshake
 * chooseCertificate() asks the Authority for a leaf that fits the requested name, signed on demand
 * and cached. A Holder keeps the context and the Authority together for as long as a copy of the
 * context pointer exists.
 */
#include "tls.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unordered_map>

#include <boost/asio/ssl/context.hpp>

#include "base/quote.hpp"
#include "web_text.hpp"

namespace standin {

namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;
using ferrox::Error;
using ferrox::Result;

namespace {

// The free function is a template argument, so the deleter has no state and the pointer stays as
// small as a raw one.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;

// Certificates last long enough for any run of the stand-in, and start an hour back for
// a client whose clock is a little behind.
constexpr long kValidDays = 90;
// Leaves issued for names are kept for the next handshake, up to this many.
constexpr std::size_t kMaxIssued = 1024;

// OpenSSL's reason for a failure (the first in its queue, the cause of the rest), and
// the queue emptied.
std::string opensslReason() {
  unsigned long code = ERR_peek_error();
  std::string reason;
  // A system error carries an errno, for which OpenSSL has no text of its own: a missing
  // certificate file reads "No such file or directory" this way.
  if (ERR_SYSTEM_ERROR(code))
    reason = std::generic_category().message(ERR_GET_REASON(code));
  else if (const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr)
    reason = text;
  // An entry left behind would be reported as the cause of the next failure.
  ERR_clear_error();
  return reason.empty() ? "unknown error" : reason;
}

Result<Key> newKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Error("cannot make a key: " + opensslReason());
  return key;
}

bool addExtension(X509* cert, X509V3_CTX& ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext() stores a copy, so `ext` is freed whether or not it was added; freeing null does
  // nothing. The -1 appends it at the end.
  bool added = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A certificate for `key`, signed by `issuer` and its key, or by `key` itself for the
// authority (no issuer). A leaf names the server by `altNames` ("DNS:...,IP:...").
Result<Cert> makeCertificate(EVP_PKEY* key, const std::string& commonName,
                             const std::string& altNames, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>> serial(BN_new());
  // The chain stops at the first failure, which leaves its cause in OpenSSL's queue for the
  // message below. The serial is random because the authority has the same name in every run: a
  // counter would repeat pairs of issuer and serial, which clients may refuse. 127 bits keep it
  // positive within 16 bytes.
  bool ok = cert && serial && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1;
  X509_NAME* subject = ok ? X509_get_subject_name(cert.get()) : nullptr;
  ok = ok &&
       X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                  -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) == 1;
  X509V3_CTX ctx;
  if (ok) {
    X509V3_set_ctx_nodb(&ctx);
    // The extensions below take their data from these two certificates: "hash" from the subject's
    // public key, "keyid" from the issuer's key identifier. So the key must be set by now, and the
    // root needs its own identifier before it issues leaves.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  }
  if (ok && !issuer) {
    // With pathlen:0 the root can sign leaves but no further authorities.
    ok = addExtension(cert.get(), ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         addExtension(cert.get(), ctx, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(cert.get(), ctx, NID_subject_key_identifier, "hash");
  } else if (ok) {
    // Signing is all the leaf key does in a handshake with ephemeral key exchange. Clients match
    // the server's name against the alternative names, not the common name.
    ok = addExtension(cert.get(), ctx, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), ctx, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), ctx, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), ctx, NID_subject_alt_name, altNames.c_str()) &&
         addExtension(cert.get(), ctx, NID_subject_key_identifier, "hash") &&
         addExtension(cert.get(), ctx, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers everything set above. X509_sign() returns the
  // signature's size, hence the test for more than 0 rather than for 1.
  ok = ok && X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0;
  if (!ok) return Error("cannot make a certificate for " + commonName + ": " + opensslReason());
  return cert;
}

// The throwaway authority, its one leaf key, and the leaves it has issued.
struct Authority {
  ~Authority() {
    // `dir` is empty when generate() failed before making the directory. The overload with an
    // error code keeps the destructor from throwing.
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }

  // The leaf for the name a client asked for, issued on first use; nullptr keeps the
  // context's certificate (localhost and the addresses).
  X509* leafFor(const char* serverName) {
    if (serverName == nullptr) return nullptr;
    auto slug = slugFromHost(serverName);
    // Only a slug that passes goes into the alternative names, where a comma would begin another
    // entry. The slug "demo" gives "DNS:demo.localhost".
    if (!validSlug(slug)) return nullptr;
    auto name = slug + ".localhost";
    if (auto it = issued.find(name); it != issued.end()) return it->second.get();
    auto cert = makeCertificate(leafKey.get(), name, "DNS:" + name, root.get(), rootKey.get());
    if (!cert) return nullptr;
    // At 1024 leaves the whole cache goes, and the new one starts it again; a dropped leaf is
    // issued anew when next asked for. Connections that were given one keep it, since
    // SSL_use_certificate() takes its own reference.
    if (issued.size() >= kMaxIssued) issued.clear();
    return issued.emplace(name, std::move(*cert)).first->second.get();
  }

  Key rootKey;
  Cert root;
  // Shared by all leaves, so a new name costs one signature and no key generation.
  Key leafKey;
  std::unordered_map<std::string, Cert> issued;
  fs::path dir;  // holds the authority's certificate
};

// Called in each handshake before the server's certificate is chosen.
int chooseCertificate(SSL* ssl, void* arg) {
  auto& authority = *static_cast<Authority*>(arg);
  X509* leaf = authority.leafFor(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name));
  // Returning 1 lets the handshake go on, here with the context's certificate; 0 ends it with an
  // alert.
  if (leaf == nullptr) return 1;
  return SSL_use_certificate(ssl, leaf) == 1 &&
                 SSL_use_PrivateKey(ssl, authority.leafKey.get()) == 1
             ? 1
             : 0;
}

// The context and what its callback uses, in one piece.
struct Holder {
  Holder() : context(ssl::context::tls_server) {
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  }
  ssl::context context;
  std::unique_ptr<Authority> authority;
};

Result<fs::path> makeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() replaces the X's in place, so `pattern` then holds
  // the real path.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ferrox-standin-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return Error("cannot make a temporary directory in " +
                 fs::path(pattern).parent_path().string() + ": " +
                 std::generic_category().message(errno));
  return fs::path(pattern);
}

}  // namespace

Result<TlsServer> TlsServer::fromFiles(const std::string& certFile, const std::string& keyFile) {
  auto holder = std::make_shared<Holder>();
  SSL_CTX* ctx = holder->context.native_handle();
  // The file may hold a chain: the server's certificate first, then the intermediates to send with
  // it.
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return Error("cannot use the certificate " + ferrox::quoted(certFile) + ": " + opensslReason());
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return Error("cannot use the key " + ferrox::quoted(keyFile) + ": " + opensslReason());
  if (SSL_CTX_check_private_key(ctx) != 1)
    return Error("the key " + ferrox::quoted(keyFile) + " does not belong to the certificate " +
                 ferrox::quoted(certFile));
  TlsServer server;
  // This pointer leads to the context but owns the whole Holder, so the two cannot be freed apart.
  server.context_ = std::shared_ptr<ssl::context>(holder, &holder->context);
  return server;
}

Result<TlsServer> TlsServer::generate() {
  auto holder = std::make_shared<Holder>();
  holder->authority = std::make_unique<Authority>();
  auto& authority = *holder->authority;
  auto rootKey = newKey();
  if (!rootKey) return rootKey.error();
  authority.rootKey = std::move(*rootKey);
  auto root = makeCertificate(authority.rootKey.get(), "ferrox-standin throwaway authority", "",
                              nullptr, nullptr);
  if (!root) return root.error();
  authority.root = std::move(*root);
  auto leafKey = newKey();
  if (!leafKey) return leafKey.error();
  authority.leafKey = std::move(*leafKey);
  // Clients send no server name when they connect to an IP address, so the default certificate has
  // to list the loopback addresses itself.
  auto localhost =
      makeCertificate(authority.leafKey.get(), "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1",
                      authority.root.get(), authority.rootKey.get());
  if (!localhost) return localhost.error();

  SSL_CTX* ctx = holder->context.native_handle();
  if (SSL_CTX_use_certificate(ctx, localhost->get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, authority.leafKey.get()) != 1)
    return Error("cannot use the certificate made for localhost: " + opensslReason());
  // The callback keeps a raw pointer. It stays good because the Authority is on the heap, owned by
  // the same Holder as the context.
  SSL_CTX_set_cert_cb(ctx, chooseCertificate, &authority);

  auto dir = makeTempDir();
  if (!dir) return dir.error();
  // Set before the file is written, so that a failure below still removes the directory.
  authority.dir = *dir;
  auto file = *dir / "authority.pem";
  std::FILE* out = std::fopen(file.c_str(), "wx");
  bool written = out != nullptr && PEM_write_X509(out, authority.root.get()) == 1;
  // Buffered data may reach the disk only at the close, so a full disk can show up here first.
  if (out != nullptr && std::fclose(out) != 0) written = false;
  if (!written) return Error("cannot write " + file.string());

  TlsServer server;
  server.context_ = std::shared_ptr<ssl::context>(holder, &holder->context);
  // Set only for a generated authority; service.cpp prints the "certificate" line when it is not
  // empty. The file goes with the last copy of the context pointer.
  server.trustFile_ = file;
  return server;
}

}  // namespace standin
