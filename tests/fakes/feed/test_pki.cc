/*
 * Builds a throw-away two-level PKI in memory with OpenSSL: two fresh P-256 keys, a self-signed
 * authority certificate, and a server certificate for one DNS name signed by the authority's key.
 * The helpers wrap OpenSSL objects in unique_ptr with one overloaded deleter, turn each failed
 * call into std::runtime_error, and render certificates and keys as PEM text. make_test_pki calls
 * make_cert, then adds the extensions for each role, and signs last, because a signature covers
 * only the extensions added before it.
 */
#include "tests/fakes/feed/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace korvanta::fakes {
namespace {

// One overload per OpenSSL type, so each unique_ptr alias frees its object with the matching
// *_free call.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both set so that "hash" can be computed from the subject's public key
  // and "keyid" copied from the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value)));
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Cert make_cert(EVP_PKEY* key, const char* common_name, long serial,
               X509* issuer) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from 3600 seconds before now until 24 * 3600 = 86400 seconds after now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate names itself as issuer and is self-signed, so signer points at
  // the certificate itself.
  X509_set_issuer_name(cert.get(),
                       issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  // This needs the public key set above. The authority key identifier is added only to issued
  // certificates; it reads the issuer's subject key identifier, which the authority got from this
  // same call.
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into the string
  // before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // With no cipher the key is written unencrypted, so it loads without a pass phrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                 nullptr) == 1,
        "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestPki make_test_pki(const std::string& dns_name) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "key generation");

  Cert ca = make_cert(ca_key.get(), "korvanta test authority", 1, nullptr);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign authority");

  Cert server = make_cert(server_key.get(), dns_name.c_str(), 2, ca.get());
  add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  const std::string san = "DNS:" + dns_name;
  add_ext(server.get(), ca.get(), NID_subject_alt_name, san.c_str());
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  TestPki pki;
  pki.ca_cert_pem = pem_of(ca.get());
  // The chain holds only the server certificate; the authority's certificate is returned
  // separately, as what a client must trust.
  pki.server.cert_chain_pem = pem_of(server.get());
  pki.server.key_pem = pem_of(server_key.get());
  return pki;
}

}  // namespace korvanta::fakes
