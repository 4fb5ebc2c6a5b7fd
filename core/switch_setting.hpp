// Settings that switch something on or off (or choose among a few modes)
// by a word in the environment: the words each one takes, what each word
// means, and what any other value is taken as. The readers of these
// settings and the start-up warning about a value none of them names go
// through the one table here, so what a value does and what the warning
// says it does cannot drift apart. Pure functions over constant tables;
// safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qx {

// One word a setting takes and the meaning (an index into the setting's
// meanings) it chooses. An exact word is compared as written, blanks and
// letter case included, whatever the setting does for its other words.
struct SwitchWord {
    std::string_view text;
    int meaning;
    bool exact = false;
};

struct SwitchSetting {
    std::string_view name;
    // The older name read when `name` is unset.
    std::string_view older_name;
    bool trimmed;   // blanks around the value do not count
    bool any_case;  // ASCII letter case does not count
    std::span<const SwitchWord> words;
    std::span<const std::string_view> meanings;  // each as the warning says it
    int otherwise;                               // any value no word names
    int unset;                                   // no value; -1 when the reader keeps another setting's
};

extern const SwitchSetting kStreamGzipSetting;        // 0 off, 1 on
extern const SwitchSetting kPingLockSetting;          // 0 off, 1 on
extern const SwitchSetting kPingRouterSetting;        // 0 off, 1 on
extern const SwitchSetting kLocationLockSetting;      // 0 off, 1 on
extern const SwitchSetting kConnectionAsnModeSetting; // 0 look-ups off, 1 on
extern const SwitchSetting kDekKeystoreSetting;       // 0 file, 1 keystore and file, 2 keystore only
extern const SwitchSetting kReenrolSetting;           // 0 no, 1 yes

// Every such setting, for the start-up check.
std::span<const SwitchSetting* const> switch_settings();

// What `value` (nothing: unset) means for the setting.
int switch_meaning(const SwitchSetting& setting, std::optional<std::string_view> value);
inline int switch_meaning(const SwitchSetting& setting, const std::optional<std::string>& value) {
    return switch_meaning(setting, value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// The warning for a value no word of the setting names, naming the setting
// (`name`, the one it was read from), the value shown visibly, what it is
// taken as and the words it takes; nothing for a named word, and nothing
// for an empty value that means what no value means.
std::optional<std::string> switch_value_warning(const SwitchSetting& setting, std::string_view name,
                                                std::string_view value);

}  // namespace qx
