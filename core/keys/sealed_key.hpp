// The collector's private key at rest (`certs/collector.key.enc`): its PEM
// text sealed with XChaCha20-Poly1305 under the DEK. The file is exactly
//
//   24-byte random nonce | ciphertext (as long as the PEM text) | 16-byte tag
//
// with no associated data, so its length is that of the PEM text plus 40.
#pragma once

#include <string>
#include <string_view>

#include "core/keys/dek.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"

namespace qx {

inline constexpr size_t kSealNonceSize = 24;
inline constexpr size_t kSealTagSize = 16;

// The sealed bytes of a private key's PEM text, under a fresh nonce.
Result<std::string> seal_private_key(std::string_view pem, const Dek& dek);

// The PEM text of sealed bytes. The tag is checked before anything is
// decrypted; a wrong key and a damaged file fail alike.
Result<SecretString> open_sealed_private_key(std::string_view sealed, const Dek& dek);

}  // namespace qx
