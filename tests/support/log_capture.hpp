// Records the events of this process in memory, for tests that check what
// was logged. The first use installs a global subscriber that passes every
// event at DEBUG and above (the process's one, for good); later uses share it.
//
// Thread contract: events may arrive from any thread; every call takes the
// capture's lock. Each test clears what it does not want to see.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qx::test {

struct CapturedEvent {
    std::string level;  // "DEBUG", "INFO", ...
    std::string target;
    std::string message;
    // Fields in order, each value written as text (bools "true"/"false").
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of a field, or "<absent>".
    std::string field(const std::string& name) const;
};

class LogCapture {
public:
    // Installs the capture (once per process) and clears it. Fails the
    // calling test when another subscriber is installed already.
    LogCapture();
    std::vector<CapturedEvent> events() const;
    // The events with this message.
    std::vector<CapturedEvent> with_message(const std::string& message) const;
    void clear();
};

}  // namespace qx::test
