/*
 * Makes X.509 certificates with P-256 keys through OpenSSL and stores each as a pair of PEM files.
 * make_certificate creates a key, reads the issuer's pair back from the same directory unless the
 * certificate signs itself, fills in the fields, signs, and writes both files. An issuer must
 * therefore be made before what it signs. The owning pointers free the OpenSSL objects on early
 * returns as well.
 */
#include "tests/support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "common/sys_io.h"

namespace kord::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// In seconds, the unit X509_gmtime_adj takes.
constexpr long kDay = 24 * 60 * 60;

// Runs write on a memory BIO and returns the text it produced, or an empty string when write did
// not report 1, OpenSSL's success.
std::string pem_of(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the bytes are copied before bio is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

// Null when the file cannot be read and also when its PEM does not parse; make_certificate treats
// both as a missing issuer.
Key read_key(const std::string& path) {
  auto pem = read_file(path);
  if (!pem) return Key(nullptr, EVP_PKEY_free);
  // The BIO reads pem's bytes in place, so pem has to outlive it.
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

Certificate read_certificate(const std::string& path) {
  auto pem = read_file(path);
  if (!pem) return Certificate(nullptr, X509_free);
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension code gets both certificates; for a self-signed one, issuer and cert are the same
  // object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed here whether or not it was added.
  X509_EXTENSION_free(ext);
  return added;
}

// Stops at the first extension that OpenSSL refuses. The CA's constraints are critical, so a
// verifier that does not understand them must reject the certificate.
bool add_extensions(X509* cert, X509* issuer, CertificateUse use) {
  switch (use) {
    case CertificateUse::ca:
      return add_extension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE") &&
             add_extension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    case CertificateUse::server:
      // The alternative names cover both ways of reaching a loopback server, by address and by
      // name.
      return add_extension(cert, issuer, NID_basic_constraints, "CA:FALSE") &&
             add_extension(cert, issuer, NID_ext_key_usage, "serverAuth") &&
             add_extension(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    case CertificateUse::client:
      return add_extension(cert, issuer, NID_basic_constraints, "CA:FALSE") &&
             add_extension(cert, issuer, NID_ext_key_usage, "clientAuth");
  }
  return false;
}

}  // namespace

bool make_certificate(const std::string& dir, const CertificateRequest& request) {
  // Shared by all calls in the process and raised before use, so the first certificate gets 2 and
  // two from one issuer do not share a number.
  static long serial = 1;
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Certificate cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  const bool self_signed = request.issuer.empty();
  Key issuer_key = self_signed ? Key(nullptr, EVP_PKEY_free)
                               : read_key(key_file(dir, request.issuer));
  Certificate issuer = self_signed ? Certificate(nullptr, X509_free)
                                   : read_certificate(certificate_file(dir, request.issuer));
  if (!self_signed && (!issuer_key || !issuer)) return false;

  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // Offsets from now. A valid certificate runs from a minute ago, which absorbs small clock
  // differences, to 30 days ahead; an expired one ran from two days ago to one day ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), request.expired ? -2 * kDay : -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.expired ? -kDay : 30 * kDay);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(request.name.c_str()), -1, -1,
                             0);
  // A self-signed certificate is its own signer, so its subject name must be set before it is
  // copied as the issuer name here.
  X509* signer = self_signed ? cert.get() : issuer.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!add_extensions(cert.get(), signer, request.use)) return false;
  // Signing comes after every field and extension, because the signature covers them all.
  // X509_sign returns the signature's length, so success is any positive value.
  if (X509_sign(cert.get(), self_signed ? key.get() : issuer_key.get(), EVP_sha256()) <= 0)
    return false;

  const std::string cert_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  const std::string key_pem = pem_of([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  // Both texts must exist before either file is written.
  return !cert_pem.empty() && !key_pem.empty() &&
         replace_file_atomically(certificate_file(dir, request.name), cert_pem, 0644) &&
         replace_file_atomically(key_file(dir, request.name), key_pem, 0600);
}

bool make_test_certificates(const std::string& dir) {
  // Name, use, issuer, expired. Each CA stands before its clients. "stranger" is valid in its
  // dates and use, but its chain ends at "other-ca", so it does not verify against "ca".
  const CertificateRequest all[] = {
      {"ca", CertificateUse::ca, "", false},
      {"server", CertificateUse::server, "ca", false},
      {"client", CertificateUse::client, "ca", false},
      {"expired", CertificateUse::client, "ca", true},
      {"other-ca", CertificateUse::ca, "", false},
      {"stranger", CertificateUse::client, "other-ca", false},
  };
  for (const CertificateRequest& request : all)
    if (!make_certificate(dir, request)) return false;
  return true;
}

}  // namespace kord::testing
