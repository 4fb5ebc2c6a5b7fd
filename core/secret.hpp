// Buffers for key material: overwritten with zeros when released.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void wipe(void* p, size_t n);

// Initialises the crypto library once (thread-safe). False when the
// system's random source cannot be used, so no key or nonce can be drawn.
bool ensure_sodium();

// Text that holds key material (a DEK's text form, a private key's PEM).
// Its bytes are wiped when it is destroyed, reassigned or cleared. It never
// grows after construction, so no stale copy is left behind in freed memory
// by a reallocation. Move-only: a copy is an explicit `SecretString(s.view())`.
class SecretString {
public:
    SecretString() = default;
    // n zero bytes, to be filled through data().
    explicit SecretString(size_t n) : s_(n, '\0') {}
    explicit SecretString(std::string_view text) : s_(text) {}
    // Takes over the buffer of `text` (no copy is made).
    explicit SecretString(std::string&& text) noexcept { s_.swap(text); }
    SecretString(SecretString&& other) noexcept { s_.swap(other.s_); }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            clear();
            s_.swap(other.s_);
        }
        return *this;
    }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { clear(); }

    std::string_view view() const { return s_; }
    char* data() { return s_.data(); }
    const char* data() const { return s_.data(); }
    size_t size() const { return s_.size(); }
    bool empty() const { return s_.empty(); }

    // Wipes the whole allocation and leaves the text empty.
    void clear() {
        wipe(s_.data(), s_.capacity());
        s_.clear();
    }

private:
    std::string s_;
};

}  // namespace qx
