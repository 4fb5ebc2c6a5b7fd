// A PEM reader: the sections of a text, one at a time, with their label and
// decoded DER bytes. Text outside sections is passed over.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/secret.hpp"

struct bio_st;

namespace qx::pem {

struct Section {
    std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
    SecretString der;   // wiped when released: a section may hold a private key
};

class Reader {
public:
    // `text` must outlive the reader.
    explicit Reader(std::string_view text);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The next section, or nothing at the end of the text. A section that
    // cannot be decoded gives an error; reading may go on after it, and
    // always comes to the end.
    Result<std::optional<Section>> next();

private:
    bio_st* bio_;
    bool done_ = false;
};

// The text of the first OpenSSL error of this thread (the innermost cause);
// clears the thread's error queue.
std::string take_openssl_error();

}  // namespace qx::pem
