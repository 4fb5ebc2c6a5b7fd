// The console's text line of one event:
//
//   2026-03-01T08:05:09.042Z  INFO qx_core::logging: outer{y=2}:inner{x=1}: message name=value ...
//
// A text value is written bare when it is a plain word, else as a JSON
// string; numbers, booleans and bytes as in the JSON line. With `ansi`, the
// level is coloured and the time stamp, target and span names are styled.
#pragma once

#include <span>
#include <string>

#include "core/log/log.hpp"
#include "core/log/log_sink.hpp"

namespace qx::log {

// Appends " name=value" for each field (a "log." name is dropped, and so is
// "message" when `event` is true: it is the event's message, returned
// through `message`).
void append_text_fields(std::string& out, std::span<const Field> fields, bool event,
                        std::string* message = nullptr);

void format_text_line(std::string& out, const Event& event, bool ansi);

}  // namespace qx::log
