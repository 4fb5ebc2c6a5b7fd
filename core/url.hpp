// Addresses as the program shows them: the user information of a URL
// ("https://user:PASSWORD@host:443") is a credential, so every address that
// is logged, printed, put on a page or into the support bundle goes through
// these first. What is stored and what is sent keeps the address as given.
//
//   redacted_url("https://user:PASSWORD@host:443/")   "https://user:***@host:443/"
//   redacted_url("https://TOKEN@host")                 "https://***@host"
//   redacted_url("https://host:443/a@b")               unchanged: no user information
//   redacted_url("https://user:S3c/r3t@host/")         "https://user:***@host/"
//   redacted_url("https://user:2024#S3cr@host")        "https://user:***@host"
//
// A password may hold a "/", "?" or "#" as it is, which ends the authority
// early; an address read so that its "port" is no port, or one with an "@"
// after a "#", is taken to hold user information up to its last "@" (see
// redacted_url): rather an address shown short than a secret shown.
//
// Also the decoding of a URL's path and query and of a form's body
// (application/x-www-form-urlencoded), which share one encoding.
//
// Thread contract: pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::url {

// What stands in for a password (or for a user name given alone, which is
// as often a token as a name).
inline constexpr std::string_view kRedacted = "***";

// The address with its user information redacted: the password replaced by
// kRedacted with the user name kept, a user name alone replaced whole. The
// authority is what follows "scheme://" (or "//", or the start of a text
// without a scheme) up to the first "/", "?" or "#"; its user information
// ends at its last "@". A "/", "?" or "#" in a password cuts the authority
// short, so the user information runs instead to the last "@" of the
// address, and what lies between is hidden, when
//   - that "@" lies after a "#", as in "https://user:2024#S3cr@host": the
//     fragment of an address is never sent anywhere, so an "@" in it means
//     user information, whatever stands before the "#" (digits that read as
//     a port, an "@" of its own) and "https://host/a#b@c" is shown
//     "https://***@c";
//   - or the authority has no "@" but a ":" that starts no port (decimal
//     digits up to 65535) and stands in no IPv6 literal, as in
//     "https://user:S3c/r3t@host".
// Everything else is kept as written; an address without user information
// comes back unchanged. Neither a user name alone holding a "/" or "?" nor
// a password whose part before one is a port's number can be told from a
// host with a path or a query, as in "https://host/a@b" and
// "https://host:443/a@b": those are not hidden.
std::string redacted_url(std::string_view address);

// Whether the address opens with a scheme and "://" ("https://", "ftp://"):
// "127.0.0.1:8443" and "fleet.example.net/x" have none.
bool has_scheme(std::string_view address);

// A free text (a log line, an error message) with the user information of
// every "scheme://" address in it redacted as redacted_url does, the
// address being its word: up to white space, a double quote, a backslash
// or another character a URL never holds as it is, so a URL quoted in a
// JSON line ends where its quotes do. Every character user information may
// hold continues it, the apostrophe included, and so do "/", "?" and "#": a
// URL in single quotes runs on to the next white space, and what follows
// the quote up to an "@" there is hidden with the password, never shown.
std::string redact_urls_in_text(std::string_view text);

// A free text with every part shaped like an enrolment token hidden: its id
// is kept and all after the id's "." up to the end of the word (the secret,
// and the pin and floor after it) becomes kRedacted, so
// "the server address tok1.s3cr3t.9f86d0.4 is not an https:// URL" reads
// "the server address tok1.*** is not an https:// URL". A token's id is
// "tok" and decimal digits; its word ends where an address's does in
// redact_urls_in_text, or at a control character. It is found wherever it
// stands, glued to an address pasted with it too ("https://host:443tok1.…");
// an id without digits counts only where no ASCII letter comes right before
// it, so that a word such as "tiktok.com" is no token. Text with no such
// part (addresses, versions, file and event names such as
// "collector.started", "token.json", "tokyo.example.net") comes back
// unchanged. The same text hidden again is unchanged.
std::string hide_tokens_in_text(std::string_view text);

// Whether the user information of `address`, found as redacted_url finds
// it, holds a "/", "?" or "#" as it is: a reader of URLs takes part of it
// for the host, the port, the path or the fragment ("https://u:2024#S3cr@host"
// reads as host "u", port 2024), so the address is not dialled as written
// and no error about it may quote those parts.
bool userinfo_cut_short(std::string_view address);

// The address with its user information and the "@" after it removed
// ("https://host:443/" for "https://user:PASSWORD@host:443/"), the
// authority found as redacted_url finds it: for a link, which must carry no
// credential (a redacted one would be sent as the password). An address
// without user information comes back unchanged.
std::string without_userinfo(std::string_view address);

// "%XX" (two hexadecimal digits) becomes the byte it names, and "+" a space
// when `plus_is_space` (a form's encoding; in a path or a query "+" stays);
// every other byte, a "%" without two digits after it included, is kept.
std::string percent_decode(std::string_view s, bool plus_is_space = false);

// The pairs of a query or a form's body, in order: split at each "&", each
// at its first "=" (none: an empty value), names and values decoded as
// percent_decode does; empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> decode_pairs(std::string_view encoded, bool plus_is_space);

}  // namespace qx::url
