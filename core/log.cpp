// Placeholder until the logging set-up lands: nothing is enabled.
#include "core/log.hpp"

namespace qx::log {

bool enabled(Level, std::string_view) { return false; }
void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}
Span::Span(std::string_view, std::initializer_list<Field>) : impl_(nullptr) {}
Span::~Span() = default;
void Span::record(std::initializer_list<Field>) {}

}  // namespace qx::log
