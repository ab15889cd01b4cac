#pragma once

// TLS 1.3 records sealed by hand as a connection's client would seal them,
// for tests that put on the wire what a real client would not send. The
// keys come from the client's traffic secret through OpenSSL's own TLS 1.3
// key derivation, and the records are sealed with its AEAD directly: nothing
// of the server's record code is used.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::test {

class ClientRecords {
 public:
  // Records under `secret` of the TLS 1.3 suite with the two-byte code
  // `suite`, from record number `sequence` on. Null for another suite.
  static std::unique_ptr<ClientRecords> FromSecret(std::uint16_t suite, std::string_view secret,
                                                   std::uint64_t sequence = 0);
  ~ClientRecords();
  ClientRecords(const ClientRecords&) = delete;
  ClientRecords& operator=(const ClientRecords&) = delete;

  // The record that seals `inner` as it stands: the content, its content
  // type and any padding of zeros.
  std::string Seal(std::string_view inner);
  // The inner plaintext of content `content` of type `type`, with `padding`
  // zeros behind.
  static std::string Inner(std::string_view content, std::uint8_t type, std::size_t padding = 0);
  // Moves to the next traffic secret and its keys, as after a key update.
  void Update();

 private:
  ClientRecords() = default;
  void setKeys();

  std::uint16_t suite_ = 0;
  std::string secret_;
  std::string key_;
  std::string iv_;
  std::uint64_t sequence_ = 0;
  EVP_CIPHER_CTX* context_ = nullptr;
};

// Keeps the client's application traffic secret of a connection whose
// client context logs its keys through ClientSecretLog::Callback: the
// connection's app data must point to the ClientSecretLog.
struct ClientSecretLog {
  std::string secret;
  static void Callback(const SSL* ssl, const char* line);
};

}  // namespace vorn::test
