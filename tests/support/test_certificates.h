#pragma once
// Certificates made by the tests themselves, with the library: a CA, and certificates it signs
// for a server (named 127.0.0.1 and localhost) or a client, valid now or expired. Each is
// written as NAME.crt and NAME.key (0600) in a directory.

#include <string>

namespace kord::testing {

enum class CertificateUse { ca, server, client };

struct CertificateRequest {
  std::string name;          // the files' name and the common name
  CertificateUse use = CertificateUse::server;
  std::string issuer;        // the CA's name (its files in the same directory); empty: self-signed
  bool expired = false;      // valid yesterday, not today
};

// Writes dir/NAME.crt and dir/NAME.key; false when the library refused a step.
bool make_certificate(const std::string& dir, const CertificateRequest& request);

// The paths of a certificate made in dir.
inline std::string certificate_file(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".crt";
}
inline std::string key_file(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".key";
}

// A CA "ca" and what it signs: "server", "client", "expired" (a client), and a stranger CA
// "other-ca" with its client "stranger". False when any could not be made.
bool make_test_certificates(const std::string& dir);

}  // namespace kord::testing
