/*
 * Decides from a client hello which kind of certificate to present, and forms the cache entry
 * names that keep the kinds apart. ChooseKeyType picks ECDSA only when its three tests all pass
 * and otherwise falls back to RSA.
 */
#include "autocert/KeyType.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vorn::autocert {
namespace {

constexpr std::array<std::uint16_t, 4> ecdsaSignatures = {0x0203, 0x0403, 0x0503, 0x0603};
constexpr std::uint16_t secp256r1 = 23;
constexpr std::array<std::uint16_t, 7> ecdheEcdsaSuites = {0xC007, 0xC009, 0xC00A, 0xC023,
                                                           0xC02B, 0xC02C, 0xCCA9};

// False when either list is empty, so a client that sends an empty list of algorithms fails the
// test.
template <typename List, typename Wanted>
bool holdsAny(const List& list, const Wanted& wanted) {
  return std::any_of(list.begin(), list.end(), [&wanted](std::uint16_t value) {
    return std::find(wanted.begin(), wanted.end(), value) != wanted.end();
  });
}

}  // namespace

KeyType ChooseKeyType(const http::ClientHelloInfo& hello) {
  bool signatureOk =
      !hello.hasSignatureAlgorithms || holdsAny(hello.signatureAlgorithms, ecdsaSignatures);
  // A missing list is no restriction, but a list without 23 is: groups {29} give RSA even when the
  // other tests pass.
  bool groupOk = !hello.hasSupportedGroups ||
                 std::find(hello.supportedGroups.begin(), hello.supportedGroups.end(), secp256r1) !=
                     hello.supportedGroups.end();
  bool suiteOk = holdsAny(hello.cipherSuites, ecdheEcdsaSuites);
  return signatureOk && groupOk && suiteOk ? KeyType::Ecdsa : KeyType::Rsa;
}

std::string EntryName(std::string_view host, KeyType type) {
  std::string name(host);
  // "a.example" stays "a.example" for ECDSA and becomes "a.example+rsa" for RSA.
  if (type == KeyType::Rsa) name += "+rsa";
  return name;
}

std::string ChallengeEntryName(std::string_view host) {
  return std::string(host) + "+token";
}

}  // namespace vorn::autocert
