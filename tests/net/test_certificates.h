#pragma once
// Test TLS material made at test time into a folder: a self-signed CA, a
// server certificate it signed (CN "localhost", SAN 127.0.0.1), and the
// server's key encrypted with a pass phrase. "quarnel.pem" holds the server
// certificate, the CA certificate (the chain) and the encrypted key, as the
// daemon reads it; "ca.pem" holds the CA certificate alone for clients that
// verify. EC P-256 keys: fast enough to make per test.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "ignore_sigpipe.h"

namespace qn_test {

struct TestCertificates {
  std::filesystem::path pem;  // chain + encrypted key
  std::filesystem::path ca;   // CA certificate
  std::string pass_phrase;
};

namespace detail {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

inline void Check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificate: ") + what);
  }
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline X509Ptr MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                               bool isCa) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (isCa) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  Check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

inline void WritePem(const std::filesystem::path& path, X509* first, X509* second, EVP_PKEY* key,
                     const std::string& passPhrase) {
  FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "fopen");
  bool ok = PEM_write_X509(file, first) == 1;
  if (second != nullptr) {
    ok = ok && PEM_write_X509(file, second) == 1;
  }
  if (key != nullptr) {
    ok = ok && PEM_write_PKCS8PrivateKey(file, key, EVP_aes_256_cbc(), passPhrase.data(),
                                         static_cast<int>(passPhrase.size()), nullptr, nullptr) == 1;
  }
  std::fclose(file);
  Check(ok, "PEM write");
}

}  // namespace detail

// Throws on failure (tests only).
inline TestCertificates MakeTestCertificates(const std::filesystem::path& folder,
                                             const std::string& passPhrase = "t3st#pw") {
  using namespace detail;
  PkeyPtr caKey(EVP_EC_gen("P-256"));
  PkeyPtr serverKey(EVP_EC_gen("P-256"));
  Check(caKey && serverKey, "EVP_EC_gen");
  X509Ptr ca = MakeCertificate(caKey.get(), "Quarnel Test CA", nullptr, nullptr, 1, true);
  X509Ptr server = MakeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), 2, false);
  TestCertificates out{folder / "quarnel.pem", folder / "ca.pem", passPhrase};
  WritePem(out.pem, server.get(), ca.get(), serverKey.get(), passPhrase);
  WritePem(out.ca, ca.get(), nullptr, nullptr, passPhrase);
  return out;
}

}  // namespace qn_test
