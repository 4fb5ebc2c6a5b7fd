/*
 * Locates, reads and checks the collector's enrolled identity in a data directory: four
 * certificate and key files plus the enrolled.json record. Readers go through read_data_file with
 * a size cap and then check the PEM or JSON they got; the sealed collector key is opened with a
 * Dek. enrolment_stamp and new_enrolment_since let a waiting process notice that another one has
 * enrolled by watching the record's file. lock_cert_dir takes an exclusive flock on a directory,
 * held for as long as the returned descriptor lives. The two choose_ functions merge the record
 * with local configuration.
 */
#include "collector/enrolment/identity.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "collector/data_dir/remedy.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/keys/certs.hpp"
#include "core/keys/sealed_key.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"

namespace qx::collector {

using std::filesystem::path;

path identity_cert_dir(const path& data_dir) { return data_dir / data_name::kCertDir; }

IdentityPaths identity_paths(const path& data_dir) {
    return {data_file_path(data_dir, DataFile::CollectorCrt), data_file_path(data_dir, DataFile::CollectorKeyEnc),
            data_file_path(data_dir, DataFile::CaCrt), data_file_path(data_dir, DataFile::TransportRootCrt)};
}

std::vector<path> missing_identity_files(const path& data_dir) {
    const IdentityPaths p = identity_paths(data_dir);
    std::vector<path> missing;
    // stat follows links and any failure counts. A file that cannot be looked at (no permission, a
    // dangling link) is therefore reported as missing, in the order crt, key, CA, transport root.
    for (const path* f : {&p.collector_crt, &p.collector_key_enc, &p.ca_crt, &p.transport_root_crt}) {
        struct stat st {};
        if (::stat(f->c_str(), &st) != 0) missing.push_back(*f);
    }
    return missing;
}

std::optional<IdentityPaths> locate_identity_files(const path& data_dir) {
    // All four files or none: a partial identity is treated like no identity.
    if (!missing_identity_files(data_dir).empty()) return std::nullopt;
    return identity_paths(data_dir);
}

Result<std::string> read_identity_cert_file(const path& data_dir, DataFile file) {
    auto text = read_data_file(data_dir, file, kCertFileMaxBytes);
    if (!text) return text;
    // Read failures pass through unchanged; only text that is not valid certificate PEM gets the
    // file's name as context.
    if (auto st = check_certs_pem(*text); !st)
        return std::move(st).error().context(
            fmt::format("Failed to read {}", data_file_path(data_dir, file).string()));
    return text;
}

Result<SecretString> load_collector_key(const path& data_dir, const Dek& dek) {
    const path key_file = data_file_path(data_dir, DataFile::CollectorKeyEnc);
    auto sealed = read_data_file(data_dir, DataFile::CollectorKeyEnc, kSealedKeyMaxBytes);
    if (!sealed) return std::move(sealed).error().context("read collector key");
    // Each stage adds its own context, so an error says whether reading or decrypting failed.
    auto key = open_sealed_private_key(*sealed, dek);
    if (!key) return std::move(key).error().context("decrypt collector key");
    if (auto st = check_private_key_pem(key->view()); !st)
        return std::move(st)
            .error()
            .context(fmt::format("Failed to read {}", key_file.string()))
            .context("decrypt collector key");  // the unsealed text is wiped here
    return key;
}

Status check_collector_cert_matches_key(const path& crt_file, std::string_view cert_pem, std::string_view key_pem) {
    if (auto st = check_cert_matches_key(cert_pem, key_pem); !st)
        return std::move(st).error().context(
            fmt::format("Certificate {} does not belong to the collector key", crt_file.string()));
    return {};
}

Result<qx::fs::UniqueFd> lock_cert_dir(const path& dir, std::chrono::milliseconds wait, const SteadyClock& clock) {
    qx::fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Error::from_errno();
    // flock has no timed form: try, and sleep a little between tries.
    const auto deadline = clock.now() + wait;
    // With `wait` zero the deadline is now, so a lock held elsewhere fails at once with a Timeout
    // error; EINTR retries without counting as a try.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Error::from_errno();
        if (clock.now() >= deadline)
            return Error(fmt::format("another enrolment or start-up has held it for more than {} ms", wait.count()),
                         ErrorKind::Timeout);
        sleep_for(std::stop_token{}, std::chrono::milliseconds(50), clock);
    }
    return fd;
}

namespace {

std::string new_uuid_v4() {
    std::array<uint8_t, 16> b{};
    // Version 4 layout: the high nibble of byte 6 becomes 4 and the top two bits of byte 8 become
    // 10. Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form of 36 characters.
    randombytes_buf(b.data(), b.size());
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

}  // namespace

Result<std::string> load_or_create_device_id(const path& data_dir) {
    const path file = data_file_path(data_dir, DataFile::DeviceId);
    auto content = read_data_file(data_dir, DataFile::DeviceId, kDeviceIdMaxBytes);
    // A readable id is returned trimmed of surrounding white space; only a blank or non-UTF-8 one
    // falls through to the checks below.
    if (content.ok() && text::valid_utf8(*content)) {
        std::string_view id = text::trim(*content);
        if (!id.empty()) return std::string(id);
    }
    // Only a regular file that holds no id (blank, not UTF-8, too large) is
    // replaced: a link, a FIFO, a device or a folder there is named, and
    // neither read as the id nor written through; so is a file that could
    // not be read (another user's), whose id may still be good.
    if (struct stat st {}; !content && content.error().kind() != ErrorKind::NotFound &&
                           !(::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                             static_cast<uint64_t>(st.st_size) > kDeviceIdMaxBytes))
        return std::move(content).error().context("Failed to load or generate device identity");
    // Reached when the file is absent, blank, not UTF-8 or a regular file over kDeviceIdMaxBytes.
    // The new id is returned only if writing it succeeded.
    std::string id = new_uuid_v4();
    if (auto st = write_data_file(data_dir, DataFile::DeviceId, id); !st)
        return std::move(st).error().context("Failed to load or generate device identity");
    return id;
}

// Everything before the first dot, or the whole token if it has none: "abc.x.y" gives "abc".
std::string_view token_id(std::string_view token) { return token.substr(0, token.find('.')); }

namespace {

Result<json::Value> text_or_null(const std::optional<std::string>& v, std::string_view what) {
    // An absent value is written as JSON null, so each of the three keys is present in the record;
    // invalid UTF-8 is refused with the key named.
    if (!v) return json::Value(nullptr);
    if (!text::valid_utf8(*v)) return make_error("`{}` is not valid UTF-8", what);
    return json::Value(*v);
}

Result<std::optional<std::string>> read_optional_text(const json::Value& obj, std::string_view key) {
    const json::Value* v = json::find(obj, key);
    // A missing key and a null are both read as absent; any other non-string value is an error.
    if (!v || v->is_null()) return std::optional<std::string>{};
    auto s = json::as_string(*v, key);
    if (!s) return std::move(s).error();
    return std::optional<std::string>(std::move(*s));
}

}  // namespace

Result<std::string> serialize_enrolled_config(const EnrolledConfig& cfg) {
    // The reverse of parse_enrolled_config: collector_id and poll_interval are always written, and
    // the three optional strings as text or null.
    if (!text::valid_utf8(cfg.collector_id)) return make_error("`collector_id` is not valid UTF-8");
    json::Value obj = json::Value::object();
    obj["collector_id"] = cfg.collector_id;
    obj["poll_interval"] = cfg.poll_interval;
    for (auto [key, field] : {std::pair{"stream_url", &cfg.stream_url},
                              std::pair{"enrolled_via_token_id", &cfg.enrolled_via_token_id},
                              std::pair{"server_url", &cfg.server_url}}) {
        auto v = text_or_null(*field, key);
        if (!v) return std::move(v).error();
        obj[key] = std::move(*v);
    }
    return json::write_pretty(obj);
}

Result<EnrolledConfig> parse_enrolled_config(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return std::move(doc).error();
    const json::Value& obj = *doc;
    if (!obj.is_object())
        return make_error("invalid type: {}, expected struct EnrolledConfig", obj.type_name());

    EnrolledConfig cfg;
    // collector_id and poll_interval are required, the latter as an unsigned integer; the two URLs
    // and the token id may be absent or null.
    auto id = json::member(obj, "collector_id");
    if (!id) return std::move(id).error();
    auto id_text = json::as_string(**id, "collector_id");
    if (!id_text) return std::move(id_text).error();
    cfg.collector_id = std::move(*id_text);

    auto poll = json::member(obj, "poll_interval");
    if (!poll) return std::move(poll).error();
    auto poll_secs = json::as_u64(**poll, "poll_interval");
    if (!poll_secs) return std::move(poll_secs).error();
    cfg.poll_interval = *poll_secs;

    for (auto [key, field] : {std::pair{"stream_url", &cfg.stream_url},
                              std::pair{"enrolled_via_token_id", &cfg.enrolled_via_token_id},
                              std::pair{"server_url", &cfg.server_url}}) {
        auto v = read_optional_text(obj, key);
        if (!v) return std::move(v).error();
        *field = std::move(*v);
    }
    return cfg;
}

path enrolled_config_path(const path& data_dir) { return data_file_path(data_dir, DataFile::EnrolledConfig); }

std::optional<EnrolmentStamp> enrolment_stamp(const path& data_dir) {
    struct stat st {};
    if (::stat(enrolled_config_path(data_dir).c_str(), &st) != 0) return std::nullopt;
    // Device, inode, size and change time in nanoseconds (tv_sec 2, tv_nsec 5 gives 2000000005)
    // together tell one version of enrolled.json from another. A replacement by rename changes the
    // inode, and a rewrite in place changes the change time.
    return EnrolmentStamp{st.st_dev, st.st_ino, st.st_size,
                          static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::optional<EnrolledConfig> new_enrolment_since(const std::optional<EnrolmentStamp>& at_start,
                                                  const path& data_dir) {
    const auto now = enrolment_stamp(data_dir);
    // No record now, or the same one as at the start, means there is nothing new.
    if (!now || now == at_start) return std::nullopt;
    auto record = load_enrolled_config(data_dir);
    // A record that cannot be read, or whose four identity files are not all there yet, is not
    // reported. The stamp still differs from `at_start`, so a later call can report it once they
    // are there.
    if (!record || !*record || !missing_identity_files(data_dir).empty()) return std::nullopt;
    return std::move(**record);
}

Result<std::optional<EnrolledConfig>> load_enrolled_config(const path& data_dir) {
    const path file = enrolled_config_path(data_dir);
    auto content = read_data_file(data_dir, DataFile::EnrolledConfig, kEnrolledConfigMaxBytes);
    if (!content) {
        // Nothing there: not enrolled. A file the system cannot look at (a
        // card failing every call) is no sign that there is none.
        if (struct stat st {}; ::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return std::optional<EnrolledConfig>{};
        return std::move(content).error();
    }
    if (!text::valid_utf8(*content))
        return Error("stream did not contain valid UTF-8")
            .context(fmt::format("Failed to read {}", file.string()));
    auto cfg = parse_enrolled_config(*content);
    if (!cfg) return std::move(cfg).error().context("Failed to parse enrolled.json");
    return std::optional<EnrolledConfig>(std::move(*cfg));
}

Result<std::pair<IdentityPaths, EnrolledConfig>> check_enrolled_identity(
    const std::filesystem::path& data_dir, const IdentityPaths& identity,
    std::optional<EnrolledConfig> enrolled) {
    // Certificates without a record cannot be used. The error ends with a removal command, or with
    // words only when remove_certs_command refuses and gives its reason in `refused`.
    if (!enrolled) {
        Error missing = make_error("Certificates exist but enrolled.json is missing from {}.", data_dir.string());
        missing.below("The collector ID cannot be recovered. To re-enrol, remove");
        std::string refused;
        if (const auto rm = remove_certs_command(data_dir, ::geteuid(), &refused))
            return std::move(missing).below("the certs directory and start again with a new token:").below(*rm);
        // A data directory that someone other than root could turn into a
        // link before the command ran: named in words, with no command.
        return std::move(missing)
            .below("the certs directory in it and start again with a new token. No command is given for it:")
            .below(said("{}", Shown(refused)));
    }
    return std::pair{identity, std::move(*enrolled)};
}

uint64_t choose_poll_interval(const Config& config, const EnrolledConfig& enrolled) {
    // The enrolled interval wins unless it is zero or the local configuration pins its own.
    // Enrolled 30, unpinned, gives 30; enrolled 0 gives config.poll_interval_secs.
    if (enrolled.poll_interval != 0 && !config.poll_interval_pinned) return enrolled.poll_interval;
    return config.poll_interval_secs;
}

std::string choose_stream_url(const std::optional<std::string>& qx_stream_url,
                              const EnrolledConfig& enrolled) {
    // The first non-blank of the given URL and the enrolled one is used, trimmed; if both are
    // blank, the local default is used.
    if (qx_stream_url && !text::is_blank(*qx_stream_url)) return std::string(text::trim(*qx_stream_url));
    if (enrolled.stream_url && !text::is_blank(*enrolled.stream_url))
        return std::string(text::trim(*enrolled.stream_url));
    return "https://localhost:9443";
}

}  // namespace qx::collector
