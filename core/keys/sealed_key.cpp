/*
 * Seals a private key's PEM text with XChaCha20-Poly1305 under the DEK, and opens sealed bytes
 * again. seal_private_key writes a random nonce at the front of one output buffer and has the
 * cipher write the ciphertext and tag straight after it. open_sealed_private_key splits that same
 * layout, authenticates and decrypts into a SecretString, then requires UTF-8. The two functions
 * share only the layout constants, which are checked against libsodium's sizes.
 */
#include "core/keys/sealed_key.hpp"

#include <sodium.h>

#include "core/text.hpp"

namespace qx {

// These checks tie the header's layout constants to libsodium's sizes, so any mismatch stops the
// build.
static_assert(kSealNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kSealTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(Dek::kSize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// The cipher works on the caller's key in place: no working copy of the key
// is made, so there is none to wipe.

Result<std::string> seal_private_key(std::string_view pem, const Dek& dek) {
    // This is checked first, so no buffer is allocated for input the cipher would refuse.
    if (pem.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return Error("Failed to encrypt private key: the text is too long for the cipher");
    if (!ensure_sodium())
        return Error("Failed to encrypt private key: the system's random source is unavailable");
    // One buffer holds the whole sealed file. For example, a 1700-byte PEM text gives 24 + 1700 +
    // 16 = 1740 bytes.
    std::string out(kSealNonceSize + pem.size() + kSealTagSize, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, kSealNonceSize);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kSealNonceSize, &written,
                                               reinterpret_cast<const unsigned char*>(pem.data()), pem.size(),
                                               nullptr, 0, nullptr, nonce, dek.data());
    return out;
}

Result<SecretString> open_sealed_private_key(std::string_view sealed, const Dek& dek) {
    // Two length checks are made. A 30-byte input passes this one but leaves a 6-byte body,
    // shorter than the tag, which is then reported like a wrong key.
    if (sealed.size() < kSealNonceSize) return Error("Encrypted key is too short to contain a nonce");
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string_view body = sealed.substr(kSealNonceSize);
    if (body.size() < kSealTagSize)
        return Error("Failed to decrypt private key (wrong key or corrupt file): authentication failed");
    // The buffer is sized to the plaintext, which is the body minus the 16-byte tag.
    SecretString pem(body.size() - kSealTagSize);
    unsigned long long len = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(pem.data()), &len, nullptr,
        reinterpret_cast<const unsigned char*>(body.data()), body.size(), nullptr, 0, nonce, dek.data());
    if (rc != 0) return Error("Failed to decrypt private key (wrong key or corrupt file): authentication failed");
    if (!text::valid_utf8(pem.view())) return Error("Decrypted private key is not valid UTF-8");  // pem wiped here
    return pem;
}

}  // namespace qx
