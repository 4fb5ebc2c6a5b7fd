#include "collector/config_edit.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "collector/config.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

constexpr std::string_view kKey = "starlink_addr";

// A configuration file that does not exist yet is created readable by all:
// it holds no secret.
constexpr mode_t kNewFileMode = 0644;

std::string_view skip_blanks(std::string_view s) {
    size_t i = s.find_first_not_of(" \t");
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

// The line `starlink_addr = "<addr>"` with addr as a TOML basic string.
std::string key_line(std::string_view addr) {
    std::string out(kKey);
    out += " = \"";
    for (char c : addr) {
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // TOML forbids other control characters inside a basic string.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

bool is_key_line(std::string_view line) {
    std::string_view s = skip_blanks(line);
    if (!s.starts_with(kKey)) return false;
    return skip_blanks(s.substr(kKey.size())).starts_with('=');
}

// The temporary file beside `path`: its extension replaced by "toml.tmp"
// (collector.toml gives collector.toml.tmp, my.conf gives my.toml.tmp).
std::filesystem::path temp_path(std::filesystem::path path) {
    return path.replace_extension("toml.tmp");
}

// Writes `bytes` to `tmp` (created or truncated, never through a link) and
// flushes it to disk, so the rename that follows exposes a whole file.
Status write_temp(const std::filesystem::path& tmp, std::string_view bytes, mode_t mode) {
    auto opened = fs::open_regular(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);  // never a FIFO
    if (!opened) return std::move(opened).error();
    fs::UniqueFd f = std::move(*opened);
    // The umask may have narrowed the mode; state it exactly.
    if (::fchmod(f.get(), mode) != 0) return Error::from_errno();
    QX_TRY(fs::write_all(f.get(), bytes));
    if (::fsync(f.get()) != 0) return Error::from_errno();
    if (::close(f.release()) != 0) return Error::from_errno();
    return {};
}

// The file an edit of `path` replaces: `path` itself, or the file at the
// end of its symbolic links. A missing `path` is itself (it is created);
// a link to nothing and a loop of links are errors. Other failures to
// examine a name stop the walk there, for the read to report.
Result<std::filesystem::path> edited_file(const std::filesystem::path& path) {
    fs::LinkEnd end = fs::follow_links(path);
    if (end.loop) return make_error("a loop of symbolic links, more than {} followed", fs::kMaxLinks);
    if (end.links > 0 && (end.lstat_errno == ENOENT || end.lstat_errno == ENOTDIR))
        return make_error("a symbolic link to {}, which does not exist", end.at.string());
    return std::move(end.at);
}

}  // namespace

Status persist_starlink_addr(const std::filesystem::path& path, std::string_view addr) {
    auto edited = edited_file(path);
    if (!edited) return std::move(edited).error().context(fmt::format("read {}", path.string()));
    const std::filesystem::path& file = *edited;
    std::string text;
    mode_t mode = kNewFileMode;
    if (auto bytes = fs::read_regular_file(file, kMaxConfigBytes)) {
        if (!text::valid_utf8(*bytes))
            return Error("stream did not contain valid UTF-8").context(fmt::format("read {}", path.string()));
        text = std::move(*bytes);
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
    } else if (bytes.error().kind() != ErrorKind::NotFound) {
        return std::move(bytes).error().context(fmt::format("read {}", path.string()));
    }

    const std::string new_line = key_line(addr);
    std::vector<std::string_view> lines = text::split_lines(text);
    bool in_root = true, replaced = false;
    std::optional<size_t> first_header;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (skip_blanks(lines[i]).starts_with('[')) {
            if (!first_header) first_header = i;
            in_root = false;
        } else if (in_root && !replaced && is_key_line(lines[i])) {
            lines[i] = new_line;
            replaced = true;
        }
    }
    if (!replaced)
        lines.insert(lines.begin() + static_cast<ptrdiff_t>(first_header.value_or(lines.size())), new_line);

    std::string out;
    out.reserve(text.size() + new_line.size() + 1);
    for (std::string_view line : lines) {
        out += line;
        out += '\n';
    }
    const std::filesystem::path tmp = temp_path(file);
    if (auto st = write_temp(tmp, out, mode); !st)
        return std::move(st).error().context(fmt::format("write {}", tmp.string()));
    if (::rename(tmp.c_str(), file.c_str()) != 0)
        return Error::from_errno().context(fmt::format("replace {}", file.string()));
    return {};
}

}  // namespace qx::collector
