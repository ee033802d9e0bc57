// Sealed texts: the exact block layout, round trips, and every way a sealed
// text can fail to open.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sealing.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kPhrase = "machine-1234Kp7wQe3rTz5%^&8iLa2sD";

// Decoding and encoding through the cipher library, independent of the code under test.
Bytes decodeSealed(const std::string& sealed) {
  // The sealed text is standard Base64 plus one extra "=".
  std::string b64 = sealed.substr(0, sealed.size() - 1);
  Bytes out(b64.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) throw std::runtime_error("bad base64 in test");
  std::size_t pad = 0;
  while (pad < 2 && !b64.empty() && b64[b64.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string encodeSealed(const Bytes& block) {
  std::string out(block.size() / 3 * 4 + 8, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), block.data(),
                          static_cast<int>(block.size()));
  out.resize(static_cast<std::size_t>(n));
  return out + "=";
}

std::array<unsigned char, 32> deriveKey(const std::string& phrase, const unsigned char* salt) {
  std::array<unsigned char, 32> key{};
  EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(phrase.data(), static_cast<int>(phrase.size()), salt, 32, 1000,
                                   32, key.data()),
            1);
  return key;
}

Bytes aes(bool encrypt, const Bytes& in, const std::array<unsigned char, 32>& key,
          const unsigned char* iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int a = 0, b = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &a, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + a, &b) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("cipher failed in test");
  out.resize(static_cast<std::size_t>(a + b));
  return out;
}

// A block made by hand: fixed salt and IV, any stored length, any plaintext.
std::string handMadeSealed(const std::string& plain, std::size_t storedLength,
                           const std::string& phrase = kPhrase) {
  Bytes block(50);
  for (int i = 0; i < 32; ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
  for (int i = 0; i < 16; ++i) block[32 + i] = static_cast<unsigned char>(200 - i);
  block[48] = static_cast<unsigned char>(storedLength >> 8);
  block[49] = static_cast<unsigned char>(storedLength & 0xFF);
  Bytes cipher = aes(true, Bytes(plain.begin(), plain.end()), deriveKey(phrase, block.data()),
                     block.data() + 32);
  block.insert(block.end(), cipher.begin(), cipher.end());
  return encodeSealed(block);
}

void expectCipherError(const std::string& sealed, const std::string& phrase = kPhrase) {
  try {
    std::string opened = korvo::unsealText(sealed, phrase);
    ADD_FAILURE() << "opened to " << opened.size() << " bytes";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "Error on Cipher.");
  }
}

std::size_t sealedLengthFor(std::size_t plainSize) {
  const std::size_t block = 50 + (plainSize / 16 + 1) * 16;
  return (block + 2) / 3 * 4 + 1;
}

class SealRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(SealRoundTrip, LayoutAndReopen) {
  const std::string& plain = GetParam();
  const std::string sealed = korvo::sealText(plain, kPhrase);

  EXPECT_EQ(sealed.size(), sealedLengthFor(plain.size()));
  EXPECT_EQ(sealed.back(), '=');
  EXPECT_EQ((sealed.size() - 1) % 4, 0u);
  EXPECT_EQ(korvo::unsealText(sealed, kPhrase), plain);

  // Salt, IV, big-endian length, then the cipher text under the derived key.
  const Bytes block = decodeSealed(sealed);
  ASSERT_EQ(block.size(), 50 + (plain.size() / 16 + 1) * 16);
  EXPECT_EQ((block[48] << 8) | block[49], static_cast<int>(plain.size()));
  const Bytes cipher(block.begin() + 50, block.end());
  const Bytes opened = aes(false, cipher, deriveKey(kPhrase, block.data()), block.data() + 32);
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
}

INSTANTIATE_TEST_SUITE_P(
    Sealing, SealRoundTrip,
    ::testing::Values(std::string(), std::string("a"), std::string("Secret#1 with blanks"),
                      std::string(15, 'x'), std::string(16, 'y'), std::string(32, 'z'),
                      std::string("p\xC3\xA4ss\xE2\x82\xAC"), std::string(1023, 'q'),
                      std::string(1024, 'r'), std::string(5000, 's'),
                      std::string(korvo::kMaxSealedPlaintext, 't')));

TEST(Sealing, EmptyPasswordSealsTo89Characters) {
  const std::string sealed = korvo::sealText("", korvo::passwordPassPhrase());
  EXPECT_EQ(sealed.size(), 89u);
  // 66 bytes need no Base64 padding: 88 alphabet characters and the final "=".
  EXPECT_NE(sealed[87], '=');
  EXPECT_EQ(sealed[88], '=');
  EXPECT_EQ(korvo::unsealText(sealed, korvo::passwordPassPhrase()), "");
}

TEST(Sealing, FreshSaltAndIvForEverySeal) {
  const std::string a = korvo::sealText("same", kPhrase);
  const std::string b = korvo::sealText("same", kPhrase);
  EXPECT_NE(a, b);
  const Bytes ba = decodeSealed(a), bb = decodeSealed(b);
  EXPECT_NE(Bytes(ba.begin(), ba.begin() + 32), Bytes(bb.begin(), bb.begin() + 32));
  EXPECT_NE(Bytes(ba.begin() + 32, ba.begin() + 48), Bytes(bb.begin() + 32, bb.begin() + 48));
  EXPECT_EQ(korvo::unsealText(a, kPhrase), "same");
  EXPECT_EQ(korvo::unsealText(b, kPhrase), "same");
}

TEST(Sealing, OpensABlockBuiltElsewhere) {
  EXPECT_EQ(korvo::unsealText(handMadeSealed("hello world", 11), kPhrase), "hello world");
  // The stored length cuts the text; an inner NUL ends it earlier.
  EXPECT_EQ(korvo::unsealText(handMadeSealed("hello world", 5), kPhrase), "hello");
  EXPECT_EQ(korvo::unsealText(handMadeSealed(std::string("ab\0cd", 5), 5), kPhrase), "ab");
}

TEST(Sealing, LongestPlaintextAndOneMore) {
  EXPECT_NO_THROW(korvo::sealText(std::string(korvo::kMaxSealedPlaintext, 'a'), kPhrase));
  try {
    korvo::sealText(std::string(korvo::kMaxSealedPlaintext + 1, 'a'), kPhrase);
    ADD_FAILURE() << "a plaintext over the limit was sealed";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "Error on Cipher.");
  }
}

TEST(Sealing, WrongPassPhraseFails) {
  // A wrong key almost always breaks the padding; a rare lucky padding still
  // must not give back the plaintext.
  int cipherErrors = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string sealed = korvo::sealText("the password", kPhrase);
    try {
      EXPECT_NE(korvo::unsealText(sealed, kPhrase + "x"), "the password");
    } catch (const std::domain_error& e) {
      EXPECT_STREQ(e.what(), "Error on Cipher.");
      ++cipherErrors;
    }
  }
  EXPECT_GT(cipherErrors, 0);
}

TEST(Sealing, DecodingStopsAtLineBreakOrBlank) {
  const std::string sealed = korvo::sealText("kept", kPhrase);
  // Anything after the sealed text and a separator is ignored.
  EXPECT_EQ(korvo::unsealText(sealed + "\nQUJD", kPhrase), "kept");
  const std::string body = sealed.substr(0, sealed.size() - 1);
  EXPECT_EQ(korvo::unsealText(body + "\r\n", kPhrase), "kept");
  // A separator inside the Base64 part cuts the block short.
  for (const char* sep : {"\n", " ", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(sep)));
    expectCipherError(sealed.substr(0, 40) + sep + sealed.substr(40));
    expectCipherError(sealed.substr(0, 80) + sep + sealed.substr(80));
  }
}

TEST(Sealing, MalformedSealedTextsRaiseCipherError) {
  const std::string good = handMadeSealed("hello", 5);
  const Bytes block = decodeSealed(good);
  const std::vector<std::string> cases{
      "",
      "=",
      "abc",
      "!!!!====",
      encodeSealed(Bytes(block.begin(), block.begin() + 49)),  // header cut short
      encodeSealed(Bytes(block.begin(), block.begin() + 50)),  // no cipher text
      encodeSealed(Bytes(block.begin(), block.end() - 1)),     // cipher text not whole blocks
      handMadeSealed("hello", 6),                              // length past the text
      handMadeSealed("hello", 0xFFFF),
      handMadeSealed(std::string(korvo::kMaxSealedPlaintext + 1, 'a'), 0x7FFF),  // too long
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    expectCipherError(cases[i]);
  }
}

TEST(Sealing, PassPhrasesStartWithTheMachineIdentifier) {
  const std::string id = korvo::machineIdentifier();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(korvo::machineIdentifier(), id);
  EXPECT_EQ(korvo::passwordPassPhrase(), id + PLEXAC_PASSWORD_SUFFIX);
  EXPECT_EQ(korvo::statePassPhrase(), id + PLEXAC_STATE_SUFFIX);
  EXPECT_EQ(id.find('\n'), std::string::npos);
}

}  // namespace
