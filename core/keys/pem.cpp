#include "core/keys/pem.hpp"

#include <climits>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace qx::pem {

std::string take_openssl_error() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

Reader::Reader(std::string_view text)
    : bio_(text.size() > INT_MAX ? nullptr
                                 : BIO_new_mem_buf(text.empty() ? "" : text.data(), static_cast<int>(text.size()))) {}

Reader::~Reader() { BIO_free(bio_); }

Result<std::optional<Section>> Reader::next() {
    if (done_) return std::optional<Section>{};
    if (!bio_) {
        done_ = true;
        return Error("the PEM text cannot be read (too large, or out of memory)");
    }
    const size_t before = BIO_ctrl_pending(bio_);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The secure flag makes OpenSSL wipe its own line and data buffers.
    if (PEM_read_bio_ex(bio_, &name, &header, &data, &len, PEM_FLAG_SECURE) != 1) {
        unsigned long e = ERR_peek_last_error();
        if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            done_ = true;
            return std::optional<Section>{};
        }
        // A failed read normally moves past the bad section; should it not,
        // stop here rather than fail on the same bytes for ever.
        if (BIO_ctrl_pending(bio_) >= before) done_ = true;
        return Error(take_openssl_error());
    }
    Section s{name, SecretString(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)))};
    OPENSSL_secure_clear_free(data, static_cast<size_t>(len));
    OPENSSL_secure_free(header);
    OPENSSL_secure_free(name);
    return std::optional<Section>(std::move(s));
}

}  // namespace qx::pem
