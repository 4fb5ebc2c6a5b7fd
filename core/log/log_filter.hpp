// Which events pass: filter directives, parsed from QX_LOG and friends.
//
// Syntax: comma-separated directives, white space around each ignored:
//   level          the level for every target no other directive names
//   target=level   the level for that target and the modules below it
//   target         every level for that target and the modules below it
// Levels are trace, debug, info, warn, error and off, in any letter case. A
// target is a module path ("qx_collector::stream"); it covers itself and the
// paths below it on "::" boundaries, and the longest matching target wins.
// Without a bare level, targets no directive names log nothing.
//
// Given the targets the program logs under, a bare word that is neither a
// level nor one of them or a module path above one ("qx_collector" above
// "qx_collector::stream") is refused: a mistyped level ("warning",
// "verbose") would otherwise be read as a target that nothing logs under,
// and silence everything, errors included.
//
//   "info"                             INFO and above everywhere
//   "warn,qx_collector::stream=debug"  WARN and above, DEBUG and above for the stream
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log/log.hpp"

namespace qx::log {

class Filter {
public:
    // The parser's message on failure ("invalid level 'loud' in directive 'qx=loud'").
    // `known_targets` empty: any well-formed bare target is taken.
    static Result<Filter> parse(std::string_view text, std::span<const std::string_view> known_targets = {});

    // The targets of this filter's directives that select none of `known`
    // (neither one of them nor a module path above one), longest first: a
    // directive naming one ("qx_colector=debug", a typo) passes nothing, and
    // without a bare level the filter then silences everything.
    std::vector<std::string> targets_selecting_none(std::span<const std::string_view> known) const;

    bool enabled(Level level, std::string_view target) const {
        auto l = static_cast<uint8_t>(level);
        if (l < min_threshold_) return false;  // the common case for a filtered-out call
        if (directives_.empty()) return l >= default_threshold_;
        return l >= threshold_for(target);
    }

private:
    // An event passes when its level is at least the threshold; `off` is above ERROR.
    static constexpr uint8_t off = 5;
    struct Directive {
        std::string target;
        uint8_t threshold;
    };

    Filter() = default;
    uint8_t threshold_for(std::string_view target) const;

    std::vector<Directive> directives_;  // longest target first
    uint8_t default_threshold_ = off;
    uint8_t min_threshold_ = off;  // the lowest threshold of all, for the quick reject
};

}  // namespace qx::log
