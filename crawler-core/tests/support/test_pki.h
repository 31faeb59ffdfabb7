// Certificates for loopback HTTPS servers, made when a test runs (OpenSSL's
// API, P-256 keys, SHA-256 signatures), written as PEM files into a folder:
// - ca.pem: a test certificate authority, the one file clients trust;
// - server.pem / server.key: signed by that CA for 127.0.0.1 and localhost;
// - wrong_name.pem / wrong_name.key: signed by that CA for another host only;
// - stranger.pem / stranger.key: for 127.0.0.1, signed by another CA that
//   no client trusts.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace mlk::testing {

// Issues a small set of certificates in memory and hands out the paths of their PEM files. All the
// work happens in the constructor: it makes two authorities, signs the server certificates with
// them and writes the files, throwing std::runtime_error when a checked step fails. The accessors
// afterwards only join paths. Nothing here deletes the files, so the folder's lifetime is the
// caller's concern.
struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class TestPki {
 public:
  explicit TestPki(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    Issued ca = issue("Marrowlark Test CA", nullptr, "", true);
    // This authority's certificate is not written out. Both authorities' keys stay in memory and
    // are gone when the constructor returns.
    Issued other_ca = issue("Another Test CA", nullptr, "", true);
    write_cert(ca, "ca.pem");
    write_pair(issue("127.0.0.1", &ca, "IP:127.0.0.1,DNS:localhost", false), "server");
    write_pair(issue("elsewhere.test", &ca, "DNS:elsewhere.test", false), "wrong_name");
    // Same names as the server pair, so only the issuer can make a client refuse it.
    write_pair(issue("127.0.0.1", &other_ca, "IP:127.0.0.1,DNS:localhost", false), "stranger");
  }

  std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }
  TlsFiles server() const { return pair("server"); }
  TlsFiles wrong_name() const { return pair("wrong_name"); }
  TlsFiles stranger() const { return pair("stranger"); }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
  };
  // Key and certificate stay together because signing another certificate takes the issuer's name
  // from one and its private key from the other.
  struct Issued {
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    std::unique_ptr<X509, CertFree> cert;
  };

  static void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
  }

  // The context lets values such as "hash" and "keyid" be computed from the subject's and issuer's
  // certificates.
  static void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy (-1 appends it), so `ext` is still freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  // A certificate for `common_name`, signed by `issuer` (self-signed when
  // null), valid from an hour ago for a day.
  Issued issue(const std::string& common_name, const Issued* issuer, const std::string& alt_names, bool ca) {
    Issued out;
    out.key.reset(EVP_EC_gen("P-256"));
    check(out.key != nullptr, "key");
    out.cert.reset(X509_new());
    X509* cert = out.cert.get();
    check(cert != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    // Serials run across both authorities: 1 and 2 for the authorities, then 3, 4 and 5.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    // Must precede the extensions, since "hash" is computed from this key.
    X509_set_pubkey(cert, out.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509* issuer_cert = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
    if (ca) {
      add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
      add_ext(cert, issuer_cert, NID_subject_key_identifier, "hash");
    } else {
      add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
      add_ext(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
      add_ext(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
      add_ext(cert, issuer_cert, NID_subject_alt_name, alt_names);
      // Copies the issuer's subject key identifier, which the authority branch above has added.
      add_ext(cert, issuer_cert, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers every field and extension set before it.
    EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
    check(X509_sign(cert, signer, EVP_sha256()) > 0, "signature");
    return out;
  }

  void write_cert(const Issued& issued, const std::string& file) const {
    std::FILE* f = std::fopen((folder_ / file).c_str(), "w");
    check(f != nullptr, "writing a certificate");
    const bool ok = PEM_write_X509(f, issued.cert.get()) == 1;
    // Closed before the check, so a throw does not leak the file.
    std::fclose(f);
    check(ok, "writing a certificate");
  }

  void write_pair(const Issued& issued, const std::string& stem) const {
    write_cert(issued, stem + ".pem");
    std::FILE* f = std::fopen((folder_ / (stem + ".key")).c_str(), "w");
    check(f != nullptr, "writing a key");
    // No cipher or passphrase is given, so the key is written unencrypted.
    const bool ok = PEM_write_PrivateKey(f, issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "writing a key");
  }

  // The suffixes must match those in write_pair; existence is not checked.
  TlsFiles pair(const std::string& stem) const { return {folder_ / (stem + ".pem"), folder_ / (stem + ".key")}; }

  std::filesystem::path folder_;
  long serial_ = 0;
};

}  // namespace mlk::testing
