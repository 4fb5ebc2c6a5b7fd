/*
 * Builds errors from errno values and renders a chain as several lines or one, followed in both
 * forms by the lines below.
 */
#include "core/error.hpp"

#include <cerrno>
#include <system_error>

namespace qx {

Error Error::from_errno(int err) {
    ErrorKind kind = ErrorKind::Io;
    // ENOENT, ECONNREFUSED and ETIMEDOUT get kinds of their own; any other errno counts as Io.
    if (err == ENOENT) kind = ErrorKind::NotFound;
    else if (err == ECONNREFUSED) kind = ErrorKind::Refused;
    else if (err == ETIMEDOUT) kind = ErrorKind::Timeout;
    // The message is the OS text with its number appended, and the errno is kept as the code.
    return Error(fmt::format("{} (os error {})", std::generic_category().message(err), err), kind, err);
}

Error Error::from_errno() { return from_errno(errno); }

const std::string& Error::message() const {
    static const std::string empty;
    // A default-constructed error has no chain, so a static empty string is returned.
    return chain_.empty() ? empty : chain_.front();
}

std::string Error::report() const {
    std::string out = message();
    if (chain_.size() > 1) {
        out += "\n\nCaused by:";
        for (size_t i = 1; i < chain_.size(); ++i) {
            out += "\n    ";
            out += chain_[i];
        }
    }
    // Lines below come after the causes, each on its own line.
    for (const Said& line : below_) out += "\n" + line.text();
    return out;
}

std::string Error::compact() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    for (const Said& line : below_) out += "\n" + line.text();
    return out;
}

}  // namespace qx
