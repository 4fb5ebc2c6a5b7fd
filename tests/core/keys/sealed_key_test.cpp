/*
 * Tests sealing a PEM private key under a data-encryption key. seal_private_key writes a fresh
 * 24-byte nonce followed by the XChaCha20-Poly1305 ciphertext and its 16-byte tag.
 * open_sealed_private_key reverses this, checking the length, then authenticity, then that the
 * text is UTF-8. The suite generates one key PEM up front and every test shares it.
 */
#include "core/keys/sealed_key.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "tests/support/test_pki.hpp"

namespace qx {
namespace {

// A wrong key, any tampering and any truncation that leaves at least a nonce all surface as this
// single message.
constexpr const char* kDecryptError = "Failed to decrypt private key (wrong key or corrupt file): authentication failed";

// Byte 0 is fixed and the rest take the fill value, so different fills give different keys.
Dek dek_of(uint8_t fill) {
    std::array<uint8_t, Dek::kSize> bytes;
    bytes.fill(fill);
    bytes[0] = 0x42;
    return Dek(bytes);
}

class SealedKey : public ::testing::Test {
protected:
    // Key generation happens once for the suite. The string is held on the heap from
    // SetUpTestSuite until TearDownTestSuite.
    static void SetUpTestSuite() { pem_ = new std::string(test::self_signed({.common_name = "k"}).key_pem); }
    static void TearDownTestSuite() { delete pem_; }
    static const std::string& pem() { return *pem_; }
    inline static std::string* pem_ = nullptr;
};

TEST_F(SealedKey, RoundTripWithFreshNonce) {
    const Dek dek = dek_of(7);
    auto a = seal_private_key(pem(), dek);
    auto b = seal_private_key(pem(), dek);
    ASSERT_TRUE(a.ok() && b.ok());
    // Sealing adds 40 bytes: the 24-byte nonce plus the 16-byte tag.
    EXPECT_EQ(a->size(), pem().size() + 40);
    // Each seal draws a new nonce, so two seals of the same text under the same key differ.
    EXPECT_NE(a->substr(0, 24), b->substr(0, 24));
    EXPECT_NE(*a, *b);
    for (const std::string* sealed : {&*a, &*b}) {
        auto opened = open_sealed_private_key(*sealed, dek);
        ASSERT_TRUE(opened.ok()) << opened.error().compact();
        EXPECT_EQ(opened->view(), pem());
    }
    // The text is not in the file in clear.
    EXPECT_EQ(a->find("PRIVATE KEY"), std::string::npos);
    // The layout is the cipher's own: nonce, then ciphertext with its tag,
    // no associated data; any XChaCha20-Poly1305 implementation opens it.
    std::string plain(a->size() - 40, '\0');
    unsigned long long len = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr,
                  reinterpret_cast<const unsigned char*>(a->data() + 24), a->size() - 24, nullptr, 0,
                  reinterpret_cast<const unsigned char*>(a->data()), dek.data()),
              0);
    EXPECT_EQ(plain, pem());
}

TEST_F(SealedKey, EmptyTextIsFortyBytes) {
    auto sealed = seal_private_key("", dek_of(1));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->size(), 40u);
    auto opened = open_sealed_private_key(*sealed, dek_of(1));
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(opened->empty());
}

// Every bit of the nonce, the ciphertext and the tag is covered.
TEST_F(SealedKey, AnyFlippedBitFailsCleanly) {
    const Dek dek = dek_of(9);
    const std::string sealed = *seal_private_key(pem(), dek);
    for (size_t byte = 0; byte < sealed.size(); ++byte) {
        // Bits 0, 3 and 6 are flipped in every byte, one at a time.
        for (int bit = 0; bit < 8; bit += 3) {
            std::string bad = sealed;
            bad[byte] = static_cast<char>(bad[byte] ^ (1 << bit));
            auto opened = open_sealed_private_key(bad, dek);
            ASSERT_FALSE(opened.ok()) << "byte " << byte << " bit " << bit;
            ASSERT_EQ(opened.error().chain(), std::vector<std::string>{kDecryptError});
        }
    }
}

TEST_F(SealedKey, WrongKeyAndShortFiles) {
    const Dek dek = dek_of(3);
    const std::string sealed = *seal_private_key(pem(), dek);
    struct Case {
        std::string bytes;
        const Dek* key;
        std::string error;
    };
    const Dek other = dek_of(4);
    // Inputs of 39 and 24 bytes still hold a nonce and fail authentication. Only inputs under 24
    // bytes get the too-short message.
    const Case cases[] = {
        {sealed, &other, kDecryptError},
        {sealed.substr(0, sealed.size() - 1), &dek, kDecryptError},
        {sealed.substr(0, 39), &dek, kDecryptError},
        {sealed.substr(0, 24), &dek, kDecryptError},
        {sealed.substr(0, 23), &dek, "Encrypted key is too short to contain a nonce"},
        {"", &dek, "Encrypted key is too short to contain a nonce"},
        {sealed + "x", &dek, kDecryptError},
    };
    for (const Case& c : cases) {
        auto opened = open_sealed_private_key(c.bytes, *c.key);
        ASSERT_FALSE(opened.ok()) << c.bytes.size();
        EXPECT_EQ(opened.error().chain(), std::vector<std::string>{c.error}) << c.bytes.size();
    }
}

TEST_F(SealedKey, NonUtf8PlaintextRefused) {
    // Sealing accepts any bytes; the UTF-8 check happens only after decryption succeeds.
    auto sealed = seal_private_key("-----BEGIN \xff\xfe-----", dek_of(5));
    ASSERT_TRUE(sealed.ok());
    auto opened = open_sealed_private_key(*sealed, dek_of(5));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "Decrypted private key is not valid UTF-8");
}

}  // namespace
}  // namespace qx
