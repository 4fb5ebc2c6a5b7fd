/*
 * Holds the constant word tables and the settings built on them, which turn an environment value
 * into a meaning index, and builds the start-up warning from those same tables. Both
 * switch_meaning and switch_value_warning find a word through named_word, so a value's meaning and
 * the warning's verdict come from one lookup. named_word compares exact words with the raw value
 * and every other word with the value after folded applies the setting's trimming and case
 * folding. words_taken renders the words, grouped by meaning, for the warning.
 */
#include "core/switch_setting.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace qx {

namespace {

constexpr std::array<std::string_view, 2> kOffOn = {"off", "on"};

constexpr std::array<SwitchWord, 2> kZeroOne = {{{"0", 0}, {"1", 1}}};

constexpr std::array<std::string_view, 2> kGzipMeanings = {"gzip off", "gzip on"};

constexpr std::array<SwitchWord, 8> kLocationLockWords = {
    {{"1", 1}, {"on", 1}, {"yes", 1}, {"true", 1}, {"0", 0}, {"off", 0}, {"no", 0}, {"false", 0}}};

constexpr std::array<SwitchWord, 2> kAsnModeWords = {{{"off", 0}, {"on", 1}}};
constexpr std::array<std::string_view, 2> kAsnModeMeanings = {"carrier look-ups off", "carrier look-ups on"};

// "shred" is exact, so only that spelling chooses meaning 2. " shred" or "SHRED" match no word and
// take the setting's otherwise, 0, although the setting's other words ignore blanks and case.
constexpr std::array<SwitchWord, 7> kDekWords = {
    {{"shred", 2, true}, {"1", 1}, {"true", 1}, {"yes", 1}, {"0", 0}, {"false", 0}, {"no", 0}}};
constexpr std::array<std::string_view, 3> kDekMeanings = {
    "the key in dek.key only", "the key in the OS keystore and in dek.key", "the key in the OS keystore only"};

constexpr std::array<SwitchWord, 4> kReenrolWords = {{{"1", 1}, {"true", 1}, {"0", 0}, {"false", 0}}};
constexpr std::array<std::string_view, 2> kNoYes = {"no", "yes"};

// The value as the setting compares it with its words that are not exact.
std::string folded(const SwitchSetting& s, std::string_view value) {
    // Only ASCII A to Z are lowered, so every other byte, UTF-8 included, is compared unchanged.
    std::string out(s.trimmed ? text::trim(value) : value);
    if (s.any_case)
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Returns the first word that matches, or null when none does.
const SwitchWord* named_word(const SwitchSetting& s, std::string_view value) {
    const std::string f = folded(s, value);
    for (const SwitchWord& w : s.words)
        if (w.exact ? value == w.text : f == w.text) return &w;
    return nullptr;
}

// Looks only for lower-case ASCII letters, so word lists made of digits alone, such as kZeroOne,
// never add the lower-case hint.
bool has_letters(const SwitchSetting& s) {
    for (const SwitchWord& w : s.words)
        for (char c : w.text)
            if (c >= 'a' && c <= 'z') return true;
    return false;
}

// "0 for off or 1 for on"; "1, on, yes or true for on; 0, off, no or false for off"
std::string words_taken(const SwitchSetting& s) {
    // Lists meanings in the order of their first word, so kDekWords gives 2, 1, 0.
    std::vector<int> order;
    for (const SwitchWord& w : s.words)
        if (std::find(order.begin(), order.end(), w.meaning) == order.end()) order.push_back(w.meaning);
    // True when some meaning has more than one word. Groups are then parted by "; ", and otherwise
    // by ", " with " or " before the last. For example, kZeroOne with kOffOn yields "0 for off or
    // 1 for on".
    const bool lists = order.size() != s.words.size();
    std::string out;
    for (size_t g = 0; g < order.size(); ++g) {
        std::vector<std::string_view> texts;
        for (const SwitchWord& w : s.words)
            if (w.meaning == order[g]) texts.push_back(w.text);
        if (g > 0) out += lists ? "; " : g + 1 == order.size() ? " or " : ", ";
        for (size_t i = 0; i < texts.size(); ++i) {
            if (i > 0) out += i + 1 == texts.size() ? " or " : ", ";
            out += texts[i];
        }
        // Each word's meaning must be an index into the setting's meanings.
        out += fmt::format(" for {}", s.meanings[static_cast<size_t>(order[g])]);
    }
    return out;
}

}  // namespace

// The fields after the names are trimmed, any_case, words, meanings, otherwise and unset. Here
// blanks are ignored but case is not, and both an unnamed value and no value mean 1.
const SwitchSetting kStreamGzipSetting{"QX_STREAM_GZIP", {}, true, false, kZeroOne, kGzipMeanings, 1, 1};
const SwitchSetting kPingLockSetting{"QX_PING_LOCK", {}, false, false, kZeroOne, kOffOn, 0, 0};
const SwitchSetting kPingRouterSetting{"QX_PING_ROUTER", {}, false, false, kZeroOne, kOffOn, 0, 0};
// Because unset is -1, an absent value makes switch_meaning return -1 for the reader to resolve,
// while any unnamed value means 0.
const SwitchSetting kLocationLockSetting{"QX_LOCATION_LOCK", {}, true, false, kLocationLockWords, kOffOn, 0, -1};
const SwitchSetting kConnectionAsnModeSetting{
    "QX_CONNECTION_ASN_MODE", "QX_LINK_ASN_MODE", false, false, kAsnModeWords, kAsnModeMeanings, 1, 1};
const SwitchSetting kDekKeystoreSetting{"QX_DEK_KEYSTORE", {}, true, true, kDekWords, kDekMeanings, 0, 0};
const SwitchSetting kReenrolSetting{"QX_REENROL", {}, true, true, kReenrolWords, kNoYes, 0, 0};

std::span<const SwitchSetting* const> switch_settings() {
    static constexpr std::array<const SwitchSetting*, 7> all = {
        &kStreamGzipSetting,        &kPingLockSetting,    &kPingRouterSetting, &kLocationLockSetting,
        &kConnectionAsnModeSetting, &kDekKeystoreSetting, &kReenrolSetting,
    };
    return all;
}

// No value yields unset, possibly -1, without looking at the words; a present but empty value is
// still looked up and usually falls to otherwise.
int switch_meaning(const SwitchSetting& setting, std::optional<std::string_view> value) {
    if (!value) return setting.unset;
    if (const SwitchWord* w = named_word(setting, *value)) return w->meaning;
    return setting.otherwise;
}

std::optional<std::string> switch_value_warning(const SwitchSetting& setting, std::string_view name,
                                                std::string_view value) {
    if (named_word(setting, value)) return std::nullopt;
    // An empty value, or one of blanks when trimmed, stays silent only when it means what no value
    // means. For kStreamGzipSetting (1 and 1) it is silent; for kLocationLockSetting (0 against
    // -1) it warns.
    if (folded(setting, value).empty() && setting.otherwise == setting.unset) return std::nullopt;
    std::string takes = words_taken(setting);
    // The hint is added, for example, for kLocationLockSetting and kConnectionAsnModeSetting,
    // whose words have letters and whose case counts.
    if (!setting.any_case && has_letters(setting)) takes += ", in lower case";
    return fmt::format("{} is \"{}\", a value it does not take — taken as {}; it takes {}", name,
                       text::shown_visibly(value), setting.meanings[static_cast<size_t>(setting.otherwise)], takes);
}

}  // namespace qx
