/*
 * Runs findTrustedRoots on scratch folders laid out like various distributions, so the results do
 * not depend on the machine's own certificates. The first test checks which place wins, the second
 * what the error says when none qualifies. The files are empty, which is enough because the search
 * looks at names and file types, not contents.
 */
#include "net/tls_context.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "support/scratch_dir.hpp"

namespace ferrox {
namespace {

// The wanted paths are written without the scratch folder; an empty one means that member of the
// result must be empty.
struct RootsCase {
  const char* what;
  std::vector<std::string> present;  // files below the test's root
  std::string wantDir;
  std::string wantFile;
};

TEST(TlsContextTest, FindsTrustedRootsInTheFirstPlaceThatHasThem) {
  // Asked at run time because it depends on how OpenSSL was built; the last case holds even if it
  // is one of the fixed places.
  const std::string opensslDir = X509_get_default_cert_dir();
  const RootsCase cases[] = {
      {"Debian: the hashed directory before its bundle",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs/3513523f.0"},
       "/etc/ssl/certs",
       ""},
      {"a directory without hashed names is no store",
       {"/etc/ssl/certs/ca-bundle.crt", "/etc/ssl/certs/README", "/etc/ssl/certs/3513523f.pem",
        "/etc/pki/tls/certs/ca-bundle.crt"},
       "",
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"Fedora: only the bundles",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"},
       "",
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"openSUSE before the BSD-style file",
       {"/etc/ssl/cert.pem", "/etc/ssl/ca-bundle.pem"},
       "",
       "/etc/ssl/ca-bundle.pem"},
      {"the extracted bundle",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "",
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
      {"the BSD-style file", {"/etc/ssl/cert.pem"}, "", "/etc/ssl/cert.pem"},
      {"OpenSSL's own directory", {opensslDir + "/0a1b2c3d.1"}, opensslDir, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so files of an earlier one cannot win the search.
    testing::ScratchDir root;
    // substr drops the leading slash, making the path relative to the scratch folder.
    for (const auto& file : c.present) root.write(file.substr(1), "");
    auto found = findTrustedRoots(root.path().string());
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->dir, c.wantDir.empty() ? "" : root.path().string() + c.wantDir);
    EXPECT_EQ(found->file, c.wantFile.empty() ? "" : root.path().string() + c.wantFile);
  }
}

TEST(TlsContextTest, NamesEveryPlaceItTriedWhenNoneHoldsRoots) {
  testing::ScratchDir root;
  root.write("etc/ssl/certs/README", "");  // a directory, but no store
  auto found = findTrustedRoots(root.path().string());
  ASSERT_FALSE(found);
  const std::string& text = found.error().text();
  // The comma in "/etc/ssl/certs," matters: without it the text would also match inside the path
  // of the bundle in that directory. It relies on another place following in the list.
  for (const char* place :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/cert.pem", "/etc/ssl/certs,", "SSL_CERT_FILE or SSL_CERT_DIR"})
    EXPECT_NE(text.find(place), std::string::npos) << place << " missing from: " << text;
  // The message names places as the system knows them, without the `root` they were searched
  // under.
  EXPECT_EQ(text.find(root.path().string()), std::string::npos) << text;
}

}  // namespace
}  // namespace ferrox
