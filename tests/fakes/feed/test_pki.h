#ifndef KORVANTA_TESTS_FAKES_FEED_TEST_PKI_H_
#define KORVANTA_TESTS_FAKES_FEED_TEST_PKI_H_

// A throw-away certificate authority for TLS tests, made in memory.

#include <string>

#include "tests/fakes/feed/feed_server.h"

namespace korvanta::fakes {

struct TestPki {
  /// The authority's certificate (what a client must trust), PEM.
  std::string ca_cert_pem;
  /// The server's certificate and key, signed by the authority.
  TlsIdentity server;
};

/// A fresh EC P-256 authority and a server certificate for the DNS name
/// `dns_name` (its only subject alternative name), valid from an hour ago for
/// a day. Throws std::runtime_error when OpenSSL fails.
TestPki make_test_pki(const std::string& dns_name);

}  // namespace korvanta::fakes

#endif  // KORVANTA_TESTS_FAKES_FEED_TEST_PKI_H_
