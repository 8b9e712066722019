/*
 * Tests the minisign readers parse_public_key and parse_signature, and verify_update_signature,
 * checking each failure by its exact error text. Keys and signatures travel as base64 of the whole
 * file, as the settings hold them. Each test therefore encodes the file text, and line_of and
 * with_line pick or replace a single line to forge edits. The MinisignVerify cases run once per
 * registered SignedSet source: the built set here, and the set the tool makes at run time.
 */
#include "updater/minisign.hpp"

#include "config/app_context.hpp"
#include "updater/signed_set.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvel::testing {

// Kept outside the unnamed namespace so other files in korvel::testing can call it.
std::string base64(std::string_view bytes) {
  // sodium_base64_encoded_len counts a terminating NUL, so the buffer is one byte longer than the
  // text.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

namespace {

// A view over the string's own storage, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lines count from 0 and start moves past one line feed per step. For example, line_of("a\nb\n",
// 1) is "b". A last line without a line feed runs to the end of the text.
std::string line_of(const std::string& text, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Replaces only the line's content and keeps its line feed, so the rest of the file is untouched.
std::string with_line(const std::string& text, int index, const std::string& line) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  std::string out = text;
  out.replace(start, text.find('\n', start) - start, line);
  return out;
}

// Walks the stored bytes from the last one, so the little-endian id prints most significant first,
// as 16 upper-case digits with leading zeros. For example, the bytes 23 01 EF CD AB 00 00 00 give
// "000000ABCDEF0123".
std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

Result<std::monostate, std::string> verify(const std::string& package, const std::string& signature_file,
                                           const std::string& key_file) {
  // All three inputs are passed as verify_update_signature takes them, with the signature and key
  // as base64 of their file texts.
  return verify_update_signature(bytes_of(package), base64(signature_file), base64(key_file));
}

const std::string kMismatch = "the update signature does not match the package";
const std::string kDecode =
    "the update signature could not be decoded as base64; it must be the contents of the signature file (.sig) made "
    "by the packaging tool";

// ---- Against what the tool made ----------------------------------------------------------------

TEST_P(MinisignVerify, BothKindsVerify) {
  const auto& s = set();
  auto prehashed = parse_signature(base64(s.signature_prehashed));
  auto legacy = parse_signature(base64(s.signature_legacy));
  ASSERT_TRUE(prehashed.ok()) << prehashed.error();
  ASSERT_TRUE(legacy.ok()) << legacy.error();
  // The algorithm tag tells the two kinds apart: "ED" for prehashed and "Ed" for legacy.
  EXPECT_EQ(std::string(prehashed->algorithm.begin(), prehashed->algorithm.end()), "ED");
  EXPECT_EQ(std::string(legacy->algorithm.begin(), legacy->algorithm.end()), "Ed");
  // trusted_comment holds the third line without its "trusted comment: " prefix.
  EXPECT_EQ("trusted comment: " + prehashed->trusted_comment, line_of(s.signature_prehashed, 2));

  auto ok = verify(s.package, s.signature_prehashed, s.public_key_file);
  EXPECT_TRUE(ok.ok()) << ok.error();
  ok = verify(s.package, s.signature_legacy, s.public_key_file);
  EXPECT_TRUE(ok.ok()) << ok.error();
  // The other-key signature is valid under its own key, so the later failures with it come only
  // from the key mismatch.
  ok = verify(s.package, s.signature_other_key, s.other_public_key_file);
  EXPECT_TRUE(ok.ok()) << ok.error();
}

TEST_P(MinisignVerify, KeyWithThePackagingToolsCommentLineVerifies) {
  // The same key with the 56-character comment line: "...public key: " and the id in 16 digits.
  const auto& s = set();
  auto b = parse_public_key(base64(s.public_key_file));
  ASSERT_TRUE(b.ok()) << b.error();
  // The comment is 40 characters plus 16 id digits, which is 56. With two line feeds and the
  // 56-character key line, the text is 114 bytes.
  const std::string key =
      "untrusted comment: minisign public key: " + key_id_hex(b->key_id) + "\n" + line_of(s.public_key_file, 1) + "\n";
  ASSERT_EQ(key.size(), 114u);
  auto a = parse_public_key(base64(key));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->key_id, b->key_id);
  EXPECT_EQ(a->key, b->key);
  EXPECT_TRUE(verify(s.package, s.signature_prehashed, key).ok());
}

TEST_P(MinisignVerify, CommentNamesTheKeyIdAsTheToolPrintsIt) {
  // The tool prints the id without leading zeros, so its key files are 113 bytes or shorter.
  const auto& s = set();
  auto key = parse_public_key(base64(s.public_key_file));
  ASSERT_TRUE(key.ok()) << key.error();
  std::string id = key_id_hex(key->key_id);
  // Strips leading zeros but keeps at least one digit, so an all-zero id still prints as "0".
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_EQ(line_of(s.public_key_file, 0), "untrusted comment: minisign public key " + id);
}

TEST_P(MinisignVerify, AnotherKeyFailsOnTheKeyId) {
  const auto& s = set();
  auto ours = parse_public_key(base64(s.public_key_file));
  auto other = parse_public_key(base64(s.other_public_key_file));
  ASSERT_TRUE(ours.ok() && other.ok());
  ASSERT_NE(ours->key_id, other->key_id);
  auto result = verify(s.package, s.signature_other_key, s.public_key_file);
  ASSERT_FALSE(result.ok());
  // The message names the signature's key id first and then the configured key's id.
  EXPECT_EQ(result.error(), fmt::format("the update was signed with another key: the signature names key {}, the "
                                        "update public key is {}",
                                        key_id_hex(other->key_id), key_id_hex(ours->key_id)));
  // The set's own signatures checked against the other key also fail on the id.
  for (const std::string* signature : {&s.signature_prehashed, &s.signature_legacy}) {
    result = verify(s.package, *signature, s.other_public_key_file);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("the update was signed with another key")) << result.error();
  }
}

TEST_P(MinisignVerify, AnotherKeyUnderTheSameIdFailsTheSignature) {
  // A forged key file that claims the signer's id but holds the other key's public key.
  const auto& s = set();
  auto ours = parse_public_key(base64(s.public_key_file));
  auto other = parse_public_key(base64(s.other_public_key_file));
  ASSERT_TRUE(ours.ok() && other.ok());
  // 42 bytes: the "Ed" tag, our 8-byte id and the other key's 32 bytes. The id matches, so only
  // the cryptographic check can reject it.
  std::string raw = "Ed";
  raw.append(ours->key_id.begin(), ours->key_id.end());
  raw.append(other->key.begin(), other->key.end());
  const std::string forged = with_line(s.public_key_file, 1, base64(raw));
  for (const std::string* signature : {&s.signature_prehashed, &s.signature_legacy}) {
    auto result = verify(s.package, *signature, forged);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kMismatch);
  }
}

TEST_P(MinisignVerify, AChangedPackageFails) {
  const auto& s = set();
  std::vector<std::string> changed;
  // Flips the low bit and the high bit of the first, middle and last byte. With one byte added,
  // one dropped and an empty package, that makes nine variants, each tried with both signatures.
  for (std::size_t at : {std::size_t{0}, s.package.size() / 2, s.package.size() - 1}) {
    for (unsigned char bit : {0x01, 0x80}) {
      std::string p = s.package;
      p[at] = static_cast<char>(static_cast<unsigned char>(p[at]) ^ bit);
      changed.push_back(p);
    }
  }
  changed.push_back(s.package + '\0');
  changed.push_back(s.package.substr(0, s.package.size() - 1));
  changed.push_back("");
  for (const std::string& p : changed) {
    for (const std::string* signature : {&s.signature_prehashed, &s.signature_legacy}) {
      auto result = verify(p, *signature, s.public_key_file);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), kMismatch);
    }
  }
}

TEST_P(MinisignVerify, AnEditedTrustedCommentFails) {
  const auto& s = set();
  for (const std::string* signature : {&s.signature_prehashed, &s.signature_legacy}) {
    const std::string comment = line_of(*signature, 2);
    // A trailing blank, an added character, a dropped last character and a wholly new comment must
    // all fail.
    for (const std::string& edited : {comment + " ", comment + "x", comment.substr(0, comment.size() - 1),
                                      std::string("trusted comment: korvel test package 9.9.9")}) {
      auto result = verify(s.package, with_line(*signature, 2, edited), s.public_key_file);
      ASSERT_FALSE(result.ok()) << edited;
      EXPECT_EQ(result.error(), "the trusted comment of the update signature does not match its signature");
    }
  }
}

TEST_P(MinisignVerify, AnEditedSignatureFails) {
  const auto& s = set();
  // The signature bytes and the global signature, one bit each, re-encoded so they still decode.
  for (int line : {1, 3}) {
    const std::string original = line_of(s.signature_prehashed, line);
    // The decoded form is shorter than its base64 text, so a buffer the size of the text is
    // enough.
    std::vector<unsigned char> raw(original.size());
    std::size_t length = 0;
    ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), original.data(), original.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    // Flips the last decoded byte, and the line is encoded again so it still decodes.
    raw[length - 1] ^= 0x01;
    const std::string edited = with_line(s.signature_prehashed, line,
                                         base64(std::string_view(reinterpret_cast<char*>(raw.data()), length)));
    auto result = verify(s.package, edited, s.public_key_file);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), line == 1 ? kMismatch
                                        : "the trusted comment of the update signature does not match its signature");
  }
}

TEST_P(MinisignVerify, SignatureTextThatIsNotBase64GivesTheDecodeText) {
  const auto& s = set();
  // The most likely mistake: the signature file itself in the manifest instead of its base64.
  for (const std::string& text : {s.signature_prehashed, std::string("not base64!"), base64(s.signature_prehashed) + "A",
                                  base64(s.signature_prehashed).substr(1), std::string("====")}) {
    auto result = verify_update_signature(bytes_of(s.package), text, base64(s.public_key_file));
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error(), kDecode);
  }
}

TEST_P(MinisignVerify, WrappedBase64Reads) {
  // A base64 tool's 76-column lines, with either line ending.
  const auto& s = set();
  const std::string flat = base64(s.signature_prehashed);
  for (const char* eol : {"\n", "\r\n"}) {
    std::string wrapped;
    // Splits the flat base64 into 76-column lines, each ended with the chosen line ending. The
    // verifier must read past either ending.
    for (std::size_t i = 0; i < flat.size(); i += 76) wrapped += flat.substr(i, 76) + eol;
    auto result = verify_update_signature(bytes_of(s.package), wrapped, base64(s.public_key_file));
    EXPECT_TRUE(result.ok()) << result.error();
  }
}

// The same MinisignVerify cases also run over built_signed_set.
INSTANTIATE_TEST_SUITE_P(Built, MinisignVerify, ::testing::Values(&built_signed_set));

// ---- The readers' rejections -------------------------------------------------------------------

TEST(MinisignKey, TheBuiltInKeyReads) {
  // The key returned by update_public_key must parse, and its id is pinned.
  auto key = parse_public_key(update_public_key());
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key_id_hex(key->key_id), "39C10F6B2274E77F");
}

struct KeyCase {
  std::string name;
  std::string setting;
  // An empty error means the setting must read without error.
  std::string error;  // empty: reads
};

std::vector<KeyCase> key_cases() {
  const std::string file = built_signed_set().public_key_file;
  const std::string comment = line_of(file, 0);
  const std::string key_line = line_of(file, 1);
  // The key line decodes to 42 bytes: a 2-byte algorithm tag, an 8-byte id and the key.
  std::string raw(42, '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), key_line.data(), key_line.size(),
                    nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  // Writes the comment line and the base64 key line each with a line feed, then encodes the whole
  // text, as a setting holds it.
  auto key_text = [](const std::string& comment_line, const std::string& raw_key) {
    return base64(comment_line + "\n" + base64(raw_key) + "\n");
  };
  // A key whose id has leading zero digits: 0x000000ABCDEF0123, little-endian in the key line.
  std::string short_id = raw;
  const unsigned char id_bytes[8] = {0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x00, 0x00, 0x00};
  std::copy(std::begin(id_bytes), std::end(id_bytes), short_id.begin() + 2);
  const std::string tool = "untrusted comment: minisign public key ";
  std::string ed_upper = raw;
  // "ED" is valid for signatures but must be rejected for a key.
  ed_upper[1] = 'D';
  std::array<std::uint8_t, 8> id_of_raw{};
  std::copy_n(raw.begin() + 2, 8, id_of_raw.begin());
  const std::string id = key_id_hex(id_of_raw);
  std::string lower_id = id;
  for (char& c : lower_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string wrong_id = id;
  // Changing the last digit gives an id that differs from the key's real id.
  wrong_id.back() = wrong_id.back() == '0' ? '1' : '0';
  const std::string bad = "invalid update public key: ";
  const std::string not_two_lines =
      bad + "the key text is not a comment line and a key line of 56 characters, each ended by a line feed";
  // Accepted forms: the tool's own, the packaging tool's with a colon, a padded id, a lower-case
  // id, and a short id with or without padding. CRLF line endings reach 115 bytes: the comment is
  // 39 characters plus 16 id digits plus two, and the key line is 56 plus two. That is over the
  // 114 limit, as is a comment with an extra blank. An id with 17 digits, glued to the colon or
  // naming another key is rejected.
  return {
      {"ToolForm", base64(file), ""},
      {"PackagingToolForm", key_text("untrusted comment: minisign public key: " + id, raw), ""},
      {"PaddedId", key_text(tool + id, raw), ""},
      {"LowerCaseId", key_text(tool + lower_id, raw), ""},
      {"UnpaddedShortId", key_text(tool + "ABCDEF0123", short_id), ""},
      {"PaddedShortId", key_text("untrusted comment: minisign public key: 000000ABCDEF0123", short_id), ""},
      {"NotBase64", "not base64", bad + "the setting is not valid base64"},
      {"Empty", "", not_two_lines},
      {"KeyLineAlone", base64(key_line + "\n"), not_two_lines},
      {"NoFinalLineFeed", base64(comment + "\n" + key_line), not_two_lines},
      {"CrLf", base64(tool + id + "\r\n" + key_line + "\r\n"), bad + "the key text is 115 bytes long, expected at most 114"},
      {"LongComment", key_text("untrusted comment: minisign public key:  " + id, raw),
       bad + "the key text is 115 bytes long, expected at most 114"},
      {"LinesSwapped", base64(key_line + "\n" + comment + "\n"), not_two_lines},
      {"BlankForLineFeed", base64(comment + " " + key_line + "\n"), not_two_lines},
      {"ThirdLine", base64(comment + "\n" + key_line + "\n\n"), not_two_lines},
      {"OtherCommentPrefix", key_text("untrusted_comment: minisign public key " + id, raw),
       bad + "the first line does not begin with \"untrusted comment: \""},
      {"CommentWithoutId", key_text("untrusted comment: minisign public key", raw),
       bad + "the comment line does not end with the key id in hexadecimal"},
      {"CommentIdNotHex", key_text(tool + id.substr(0, 15) + "G", raw),
       bad + "the comment line does not end with the key id in hexadecimal"},
      {"CommentIdTooLong", key_text(tool + "0" + id, raw),
       bad + "the comment line does not end with the key id in hexadecimal"},
      {"CommentIdGlued", key_text("untrusted comment: minisign public key:" + id, raw),
       bad + "the comment line does not end with the key id in hexadecimal"},
      {"CommentIdOtherKey", key_text(tool + wrong_id, raw),
       bad + "the comment names key " + wrong_id + " but the key line holds key " + id},
      {"CommentIdShortOtherKey", key_text(tool + "ABCDEF0123", raw),
       bad + "the comment names key ABCDEF0123 but the key line holds key " + id},
      {"KeyLineNotBase64", base64(comment + "\n" + key_line.substr(0, 55) + "*\n"),
       bad + "the key line is not base64 of 42 bytes"},
      {"PrehashedAlgorithm", key_text(tool + id, ed_upper), bad + "the key is not an Ed25519 key (algorithm \"Ed\")"},
  };
}

TEST(MinisignKey, ReadsTheKeyFileFormsAndRejectsTheRest) {
  for (const auto& c : key_cases()) {
    auto key = parse_public_key(c.setting);
    if (c.error.empty()) {
      EXPECT_TRUE(key.ok()) << c.name << ": " << key.error();
    } else {
      // An ASSERT ends the test at the first case that reads when it should not.
      ASSERT_FALSE(key.ok()) << c.name;
      EXPECT_EQ(key.error(), c.error) << c.name;
    }
  }
}

TEST(MinisignSignatureReader, RejectsMalformedFiles) {
  const std::string file = built_signed_set().signature_prehashed;
  // A signature file has four lines: free text, the base64 signature, the trusted comment and the
  // base64 global signature.
  const std::string l0 = line_of(file, 0), l1 = line_of(file, 1), l2 = line_of(file, 2), l3 = line_of(file, 3);
  const std::string bad = "invalid update signature: ";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // 74 bytes, like the second line's content, but with "Ex" as its tag.
  std::string algorithm_x(74, 'x');
  algorithm_x[0] = 'E';
  // A missing final line feed and CRLF endings are both accepted. A line feed after the last line
  // starts a fifth, empty line, so "found 5" is reported. The prefix "trusted comment: " is
  // matched case-sensitively, and the fourth line must decode to exactly 64 bytes.
  const std::vector<Case> cases = {
      {file, ""},
      {l0 + "\n" + l1 + "\n" + l2 + "\n" + l3, ""},  // no final line feed
      {l0 + "\r\n" + l1 + "\r\n" + l2 + "\r\n" + l3 + "\r\n", ""},
      {"free text\n" + l1 + "\n" + l2 + "\n" + l3 + "\n", ""},  // the first line is free
      {l0 + "\n" + l1 + "\n" + l2 + "\n", bad + "expected four lines, found 3"},
      {file + "extra\n", bad + "expected four lines, found 5"},
      {file + "\n", bad + "expected four lines, found 5"},
      {"", bad + "expected four lines, found 0"},
      {l0 + "\n" + l1.substr(4) + "\n" + l2 + "\n" + l3 + "\n", bad + "the second line is not base64 of 74 bytes"},
      {l0 + "\n" + base64(algorithm_x) + "\n" + l2 + "\n" + l3 + "\n",
       bad + "the signature algorithm is neither \"Ed\" nor \"ED\""},
      {l0 + "\n" + l1 + "\n" + "Trusted comment: x\n" + l3 + "\n",
       bad + "the third line does not begin with \"trusted comment: \""},
      {l0 + "\n" + l1 + "\n" + l2 + "\n" + l3.substr(0, 86) + "\n", bad + "the fourth line is not base64 of 64 bytes"},
      {l0 + "\n" + l1 + "\n" + l2 + "\n" + l3 + "=\n", bad + "the fourth line is not base64 of 64 bytes"},
  };
  for (const auto& c : cases) {
    auto signature = parse_signature(base64(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(signature.ok()) << c.text << ": " << signature.error();
    } else {
      ASSERT_FALSE(signature.ok()) << c.text;
      EXPECT_EQ(signature.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace korvel::testing
