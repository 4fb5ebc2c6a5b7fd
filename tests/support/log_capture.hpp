// Records the events of this process in memory, for tests that check what
// was logged. While a LogCapture lives, the process's global subscriber is
// one that passes every event at DEBUG and above; when the last one ends the
// process has none again, as at its start, so that a later test (or a child
// it forks) sets logging up as the program would. A capture's start also
// forgets the messages said once per process (core/log/said_once.hpp), so
// that its test sees them as the process's first would.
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
    // Installs the capture (unless another LogCapture has) and clears it.
    // Fails the calling test when another subscriber is installed already.
    LogCapture();
    // The last one alive uninstalls the capture.
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<CapturedEvent> events() const;
    // The events with this message.
    std::vector<CapturedEvent> with_message(const std::string& message) const;
    void clear();
};

}  // namespace qx::test
