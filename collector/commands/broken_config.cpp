/*
 * Recovers what it can from a configuration file that failed to parse: config_parse_failed
 * recognises that failure in an error's chain, readable_settings parses the data_dir and db_path
 * lines one at a time, and load_config_past_parse_error rereads the file, keeps those settings and
 * hands them to load_config_over, which layers the rest on top.
 */
#include "collector/commands/broken_config.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

// As much of a configuration file as is read.
constexpr size_t kBrokenConfigMaxBytes = 1024 * 1024;

}  // namespace

bool config_parse_failed(const Error& error) {
    // Every link of the chain is checked, so the parse failure is still recognised under any
    // context wrapped around it.
    for (const std::string& link : error.chain())
        if (link.starts_with("Failed to parse config from ")) return true;
    return false;
}

Config readable_settings(std::string_view text) {
    Config c;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text::trim(text.substr(0, end));
        // A last line without a newline ends the loop: for text "db_path = x" alone, end is npos,
        // the whole text is the line, and the rest becomes empty.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A table's keys are not the top level's.
        if (line.starts_with('[')) break;
        if (!line.starts_with("data_dir") && !line.starts_with("db_path")) continue;
        auto parsed = parse_config(line);
        if (!parsed) continue;
        if (parsed->data_dir_from_file) {
            c.data_dir = parsed->data_dir;
            c.data_dir_from_file = true;
        }
        if (line.starts_with("db_path")) c.db_path = parsed->db_path;
    }
    return c;
}

Result<LoadedConfig> load_config_past_parse_error(const std::optional<std::string>& named_path) {
    const std::optional<std::string> file = config_file_to_read(named_path);
    Config settings;
    if (file) {
        auto bytes = fs::read_regular_file(*file, kBrokenConfigMaxBytes);
        if (!bytes) return std::move(bytes).error().context(fmt::format("Failed to read config from {}", *file));
        // Text that is not valid UTF-8 gives no settings, so the defaults stand, but the file's
        // path is still recorded.
        if (text::valid_utf8(*bytes)) settings = readable_settings(*bytes);
        settings.config_path = *file;
    }
    return load_config_over(std::move(settings));
}

}  // namespace qx::collector
