#pragma once
// A package, two key pairs' public key files and signature files made by the minisign tool: one
// set made when the tests are built (every build carries it), and on Linux one made afresh when
// the tests run.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvel::testing {

struct SignedSet {
  std::string package;
  std::string public_key_file;        // the key that signed the three signatures below, but
  std::string other_public_key_file;  // not the last one, signed by this key
  std::string signature_prehashed;    // "ED", with the trusted comment given at signing
  std::string signature_legacy;       // "Ed", with the tool's own trusted comment
  std::string signature_other_key;    // "ED", by the other key
};

// Made at build time (tests/updater/minisign_fixtures.cmake).
const SignedSet& built_signed_set();

// Standard base64 with padding, as the key setting and the manifest carry the files.
std::string base64(std::string_view bytes);

using SignedSetSource = const SignedSet& (*)();

class MinisignVerify : public ::testing::TestWithParam<SignedSetSource> {
 protected:
  const SignedSet& set() const { return GetParam()(); }
};

}  // namespace korvel::testing
