// Addresses as the program shows them: the user information of a URL
// ("https://user:PASSWORD@host:443") is a credential, so every address that
// is logged, printed, put on a page or into the support bundle goes through
// these first. What is stored and what is sent keeps the address as given.
//
//   redacted_url("https://user:PASSWORD@host:443/")   "https://user:***@host:443/"
//   redacted_url("https://TOKEN@host")                 "https://***@host"
//   redacted_url("https://host:443/a@b")               unchanged: no user information
//
// Thread contract: pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qx::url {

// What stands in for a password (or for a user name given alone, which is
// as often a token as a name).
inline constexpr std::string_view kRedacted = "***";

// The address with its user information redacted: the password replaced by
// kRedacted with the user name kept, a user name alone replaced whole. The
// authority is what follows "scheme://" (or "//", or the start of a text
// without a scheme) up to the first "/", "?" or "#"; its user information
// ends at its last "@". Everything else is kept as written; an address
// without user information comes back unchanged.
std::string redacted_url(std::string_view address);

// A free text (a log line, an error message) with the user information of
// every "scheme://" address in it redacted as redacted_url does. In a text
// an authority also ends at white space, a double quote, a backslash and
// the other characters a URL's authority never holds as they are, so a URL
// quoted in a JSON line ends where its quotes do. Every character user
// information may hold continues it, the apostrophe included: a URL in
// single quotes runs on to the next white space, and what follows the
// quote up to an "@" there is hidden with the password, never shown.
std::string redact_urls_in_text(std::string_view text);

// The address with its user information and the "@" after it removed
// ("https://host:443/" for "https://user:PASSWORD@host:443/"), the
// authority found as redacted_url finds it: for a link, which must carry no
// credential (a redacted one would be sent as the password). An address
// without user information comes back unchanged.
std::string without_userinfo(std::string_view address);

}  // namespace qx::url
