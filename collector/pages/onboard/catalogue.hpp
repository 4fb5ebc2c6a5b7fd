// The onboard page's text catalogue: the embedded JSON document flattened
// into dotted keys per language, the per-request page language, and the
// lookups that the view and the template use.
//
// Thread contract: load_catalogue builds the catalogue once (concurrent
// first callers wait for it) and hands out a reference to a read-only map
// that lives until the process ends. The page language is thread-local: a
// LanguageScope sets it for the request running on its thread and restores
// the previous value when it ends, whichever way the request ends.
// translate and translate_with are safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <initializer_list>

#include "core/json.hpp"

namespace qx::collector {

// Language code -> dotted key -> text.
using Catalogue = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

const Catalogue& load_catalogue();

// Adds the strings under `value` to `target` with dotted keys below `prefix`.
void flatten_catalogue(std::string_view prefix, const json::Value& value,
                       std::map<std::string, std::string, std::less<>>& target);

// The key's text in the page language, else in English, else the key itself.
std::string translate(std::string_view key);

// translate, then each "{{name}}" replaced by its value, pair after pair.
std::string translate_with(std::string_view key,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// The page language for an accept-language header value (none when the
// request has no such header): always a supported code, "en" by default.
std::string negotiate_language(const std::optional<std::string_view>& accept_language);

// Sets the page language of this thread for its lifetime.
class LanguageScope {
public:
    explicit LanguageScope(std::string language);
    ~LanguageScope();
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;

private:
    std::optional<std::string> previous_;
};

// The page language of this thread, or none outside a request.
const std::optional<std::string>& page_language();

}  // namespace qx::collector
