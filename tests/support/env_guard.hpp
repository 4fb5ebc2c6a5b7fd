// Sets (or, with nullptr, unsets) environment variables for the life of the
// object and restores the earlier values afterwards.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qx::test {

class EnvGuard {
public:
    // Each earlier value is copied before anything changes, and nullopt records a variable that
    // was unset.
    EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
    }
    EnvGuard(const char* name, const char* value) : EnvGuard({{name, value}}) {}
    ~EnvGuard() {
        // Restored in reverse order, so a name given twice ends with its value from before the
        // first: for {{"A","1"},{"A","2"}} the saves are A's original, then "1", and the last
        // restore writes the original.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qx::test
