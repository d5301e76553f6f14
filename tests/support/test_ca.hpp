#pragma once
// A certificate authority made at test time (no key is ever committed): P-256 keys, a self-signed
// CA certificate and leaf certificates for chosen host names and IP addresses.
//
//   const auto& ca = zintra_test_support::test_ca();
//   auto leaf = ca.issue({"localhost"}, {"127.0.0.1"});   // PEM certificate + key
//   client_options.tls.ca_pem = ca.ca_pem();
#include <memory>
#include <string>
#include <vector>

namespace zintra_test_support {

struct CertificateAndKey {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCa {
 public:
  explicit TestCa(std::string common_name = "zintra test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_pem() const;
  CertificateAndKey issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide test CA (made once).
const TestCa& test_ca();

// A 2048-bit RSA private key in PEM, made once per process: the key of the service accounts the
// Google tests sign their token requests with.
const std::string& rsa_private_key_pem();

}  // namespace zintra_test_support
