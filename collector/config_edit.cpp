#include "collector/config_edit.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "collector/config.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/staged_file.hpp"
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

// The text of the configuration `text` with its root starlink_addr set to
// `addr`.
std::string with_starlink_addr(std::string_view text, std::string_view addr) {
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
    return out;
}

}  // namespace

Status persist_starlink_addr(const std::filesystem::path& path, std::string_view addr,
                             std::chrono::milliseconds lock_wait) {
    auto edited = edited_file(path);
    if (!edited) return std::move(edited).error().context(fmt::format("read {}", path.string()));
    const std::filesystem::path& file = *edited;
    const SteadyClock& clock = system_steady_clock();
    const auto deadline = clock.now() + lock_wait;
    const auto read_error = [&](Error e) { return std::move(e).context(fmt::format("read {}", path.string())); };
    for (;;) {
        auto locked = fs::lock_for_edit(file, lock_wait, deadline, clock);
        if (!locked) {
            if (locked.error().kind() == ErrorKind::Timeout) return std::move(locked).error();
            return read_error(std::move(locked).error());
        }
        std::string text;
        std::optional<fs::FileStamp> read;  // none: a new file
        fs::StageOptions options{.mode = kNewFileMode};
        if (*locked) {
            const int fd = (*locked)->get();
            struct stat st {};
            if (::fstat(fd, &st) != 0) return read_error(Error::from_errno());
            auto bytes = fs::read_regular_fd(fd, kMaxConfigBytes);
            if (!bytes) return read_error(std::move(bytes).error());
            if (!text::valid_utf8(*bytes)) return read_error(Error("stream did not contain valid UTF-8"));
            text = std::move(*bytes);
            auto kept = fs::file_attributes(fd, file);
            if (!kept) return read_error(std::move(kept).error());
            // A new file in its place would part it from its other names.
            if (kept->links > 1)
                return make_error("it has {} hard links, and a new file in its place would leave the others with "
                                  "the old text; nothing was written",
                                  kept->links)
                    .context(fmt::format("replace {}", file.string()));
            options.keep = std::move(*kept);
            read = fs::stamp_of(st);
        }

        // Its random name would only send the reader looking for a file
        // that is not there: the folder is named.
        const auto write_error = [&](Error e) {
            return std::move(e).context(fmt::format("write a temporary file in {}", file.parent_path().string()));
        };
        auto staged = fs::StagedFile::create(file, std::move(options));
        if (!staged) return write_error(std::move(staged).error());
        if (auto st = staged->write(with_starlink_addr(text, addr)); !st) return write_error(std::move(st).error());
        if (auto st = staged->finish(); !st) return write_error(std::move(st).error());
        // Over the file read, only while it is still that file: another
        // edit waits on its lock, but a person's editor or sed -i takes no
        // lock and may have put its own file in place meanwhile. Then the
        // edit starts again from that file's text. A file that was not
        // there is put in place only while it is still not there.
        auto placed = read ? staged->commit_over(*read) : staged->commit_new();
        if (!placed) return std::move(placed).error().context(fmt::format("replace {}", file.string()));
        if (*placed) return {};
        if (clock.now() >= deadline)
            return Error(fmt::format("it was changed again each time it was read, for more than {} ms; nothing was "
                                     "written",
                                     lock_wait.count()),
                         ErrorKind::Timeout)
                .context(fmt::format("replace {}", file.string()));
    }
}

}  // namespace qx::collector
