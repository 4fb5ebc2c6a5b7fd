/*
 * Builds the onboard text catalogue once from the embedded JSON document, with its nested objects
 * flattened into dotted keys under "en", and serves lookups in the calling thread's page language.
 * translate falls back from the page language to English, then to the key itself. translate_with
 * fills "{{name}}" markers in that text. negotiate_language picks the first supported code from an
 * Accept-Language value. LanguageScope saves the thread-local language around a request and
 * restores it afterwards.
 */
#include "collector/pages/onboard/catalogue.hpp"

#include <array>

#include "core/text.hpp"

namespace qx::collector {

extern const std::string_view kOnboardCatalogueJson;

namespace {

constexpr std::array<std::string_view, 1> kSupportedLanguages = {"en"};

thread_local std::optional<std::string> t_language;

// If the embedded document fails strict parsing, the "en" map still exists but stays empty, so
// every translate returns its key.
Catalogue build_catalogue() {
    Catalogue out;
    auto& english = out["en"];
    if (auto doc = json::parse_strict(kOnboardCatalogueJson)) flatten_catalogue("", *doc, english);
    return out;
}

const std::string* lookup(const Catalogue& c, std::string_view language, std::string_view key) {
    auto lang = c.find(language);
    if (lang == c.end()) return nullptr;
    auto it = lang->second.find(key);
    return it == lang->second.end() ? nullptr : &it->second;
}

}  // namespace

const Catalogue& load_catalogue() {
    static const Catalogue catalogue = build_catalogue();
    return catalogue;
}

void flatten_catalogue(std::string_view prefix, const json::Value& value,
                       std::map<std::string, std::string, std::less<>>& target) {
    // Leaves that are neither strings nor objects are dropped. Example: {"onboard":{"title":"X"}}
    // gives "onboard.title" -> "X". A key seen twice keeps its last value.
    if (value.is_string()) {
        target.insert_or_assign(std::string(prefix), value.get<std::string>());
    } else if (value.is_object()) {
        for (const auto& [name, child] : value.items()) {
            std::string child_prefix = prefix.empty() ? name : std::string(prefix) + "." + name;
            flatten_catalogue(child_prefix, child, target);
        }
    }
}

std::string translate(std::string_view key) {
    const Catalogue& c = load_catalogue();
    // Outside any LanguageScope t_language is empty, so English is used.
    const std::string_view language = t_language ? std::string_view(*t_language) : std::string_view("en");
    if (const std::string* t = lookup(c, language, key)) return *t;
    if (const std::string* t = lookup(c, "en", key)) return *t;
    return std::string(key);
}

std::string translate_with(std::string_view key,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string text = translate(key);
    for (const auto& [name, value] : pairs) {
        const std::string marker = "{{" + std::string(name) + "}}";
        std::string out;
        size_t from = 0;
        for (size_t at; (at = text.find(marker, from)) != std::string::npos; from = at + marker.size()) {
            out.append(text, from, at - from);
            out += value;
        }
        // The marker never occurred (from is still 0), so the text is kept as it is rather than
        // replaced by an empty copy. Example: "{{ago}} ago" with ago="5s" becomes "5s ago".
        if (from == 0) continue;
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

std::string negotiate_language(const std::optional<std::string_view>& accept_language) {
    if (!accept_language) return "en";
    // A byte outside printable ASCII (tab aside) anywhere in the header makes the whole value fall
    // back to "en".
    for (char c : *accept_language)
        if (c != '\t' && (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)) return "en";
    std::string_view rest = *accept_language;
    while (true) {
        const size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        entry = entry.substr(0, entry.find(';'));
        entry = text::trim(entry);
        // "en-GB;q=0.8" is cut at ';', trimmed, then cut at '-' to "en". Quality values are
        // ignored: the first supported entry in list order wins.
        entry = entry.substr(0, entry.find('-'));
        for (std::string_view code : kSupportedLanguages)
            if (entry == code) return std::string(code);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return "en";
}

// The current value moves into previous_, so nested scopes restore in reverse order.
LanguageScope::LanguageScope(std::string language) : previous_(std::move(t_language)) {
    t_language = std::move(language);
}

LanguageScope::~LanguageScope() { t_language = std::move(previous_); }

const std::optional<std::string>& page_language() { return t_language; }

}  // namespace qx::collector
