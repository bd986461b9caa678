#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quillora::test {

// A certificate and its private key, both PEM text.
struct TestCredential {
    std::string certificatePem;
    std::string privateKeyPem;
};

// A certificate authority made when the test runs; nothing but the tests trusts it.
class TestCertificateAuthority {
  public:
    explicit TestCertificateAuthority(const std::string& name = "Quillora Test CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    const std::string& certificatePem() const;
    // A server certificate for these DNS names, signed by this authority.
    TestCredential issue(const std::vector<std::string>& hostNames) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A server certificate for these names that signs itself.
TestCredential selfSignedCredential(const std::vector<std::string>& hostNames);

}  // namespace quillora::test
