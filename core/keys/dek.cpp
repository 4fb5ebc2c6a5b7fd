/*
 * Finds, creates, stores and decodes the data-encryption key (DEK), kept as hexadecimal text in
 * the dek.key file, in the OS keystore, or in both. QX_DEK_KEYSTORE is read on each call to choose
 * the mode: file mode uses only dek.key; the keystore modes look in the keystore first, fall back
 * to the file when the keystore is unavailable, and on an absent entry move the file's key, or a
 * fresh one, into the keystore. A new file is written through a staged file put in place only
 * while the name is free, and a keystore write is read back and compared before the key is used.
 * Key text is held in SecretString, and the raw bytes made here are wiped after use.
 */
#include "core/keys/dek.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/staged_file.hpp"
#include "core/switch_setting.hpp"
#include "core/log/log.hpp"
#include "core/text.hpp"
#include "platform/secret_service.hpp"

namespace qx {

namespace {

constexpr std::string_view kDekLogTarget = "qx_core::dek";
// Two hex digits per key byte.
constexpr size_t kTextLen = 2 * Dek::kSize;

// Path text for messages and the keystore account.
std::string show(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

// Anything at the name counts, a link too (which the read then refuses).
bool file_exists(const std::filesystem::path& p) {
    struct stat st {};
    // lstat, not stat, so a link at the name, even a broken one, counts as present.
    return ::lstat(p.c_str(), &st) == 0;
}

// dek.key, never read through a link: its name is opened from its
// folder's descriptor with O_NOFOLLOW.
Result<SecretString> read_dek_file(const std::filesystem::path& path) {
    // Reads at most kDekFileMaxBytes through the folder's descriptor; an absent file comes back as
    // a NotFound error, which read_existing_dek_file relies on.
    auto raw = fs::read_beneath(path.parent_path(), path.filename(), kDekFileMaxBytes);
    if (!raw.ok()) return std::move(raw).error().context(fmt::format("Failed to read DEK from {}", show(path)));
    SecretString content(std::move(*raw));
    if (!text::valid_utf8(content.view()))
        return Error("stream did not contain valid UTF-8")
            .context(fmt::format("Failed to read DEK from {}", show(path)));
    std::string_view trimmed = text::trim(content.view());
    // Surrounding white space such as a final line feed is trimmed first; only the length is
    // checked here, the digits are checked by decode_dek.
    if (trimmed.size() != kTextLen)
        return make_error("DEK from {} {} (expected {} hex characters): restore it from a backup. Only where "
                          "nothing was made with it yet (no store, no identity) remove it instead, and a new "
                          "key is made",
                          show(path), trimmed.empty() ? "is empty" : "has an invalid length", kTextLen);
    // Returns a copy of the trimmed text in its own SecretString; `content` is released when the
    // function returns.
    return SecretString(trimmed);
}

Result<SecretString> generate_dek() {
    // ensure_sodium must succeed before randombytes_buf is called.
    if (!ensure_sodium()) return Error("the system's random source is unavailable");
    std::array<uint8_t, Dek::kSize> key;
    randombytes_buf(key.data(), key.size());
    SecretString text(kTextLen);
    sodium_bin2hex(text.data(), kTextLen + 1, key.data(), key.size());
    // Only the hex text is kept; the raw key bytes are wiped from the stack.
    wipe(key.data(), key.size());
    return text;
}

// Puts a new key file in place, mode 0600 from its first byte on, through
// a staged file placed only while nothing is at the name: of two processes
// creating the key at once, one wins and the other reads the winner's key,
// so both use the same one, and no reader ever sees a partly written file.
// The file and its folder are flushed, as the name must survive a power
// cut, or the data sealed under this key is lost. A staged file a crash
// left behind is swept by the next one.
Result<SecretString> create_dek_file(const std::filesystem::path& path, SecretString key) {
    const std::string write_failed = fmt::format("Failed to write DEK to {}", show(path));
    std::filesystem::path dir = path.parent_path();
    // A bare file name has no parent part, and the current folder is used as it is.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return Error::from_errno(ec.value()).context(fmt::format("Failed to create directory {}", show(dir)));
    }
    auto staged = fs::StagedFile::create(path, {.mode = 0600});
    if (!staged) return std::move(staged).error().context(write_failed);
    if (auto st = staged->write(key.view()); !st) return std::move(st).error().context(write_failed);
    auto placed = staged->commit_new();
    if (!placed) return std::move(placed).error().context(write_failed);
    // commit_new yields false when a file appeared at the name first; that file's key is then read
    // and returned, and the one made here is dropped.
    if (!*placed) return read_dek_file(path);  // another process made the key first
    return key;
}

// Found: the keystore holds an entry. Absent: it answered that none exists. Unavailable: it could
// not be asked or its answer could not be used.
enum class Lookup { Found, Absent, Unavailable };

struct KeystoreDek {
    // Unavailable is the default, so a read that fills in nothing counts as a failed lookup.
    Lookup lookup = Lookup::Unavailable;
    SecretString text;  // Found: trimmed
    Error error;        // Unavailable
};

// Where the key was looked for and not found: dek.key, and the keystore's
// answer when the mode uses it (none in file mode).
Error dek_not_found(const std::filesystem::path& path, const KeystoreDek* keystore, const std::string& account) {
    // A null keystore means file mode. Each message names every place that was searched, and the
    // error kind is NotFound.
    std::string text;
    if (!keystore)
        text = fmt::format("No DEK found: {} does not exist", show(path));
    else if (keystore->lookup == Lookup::Absent)
        text = fmt::format("No DEK found: the OS keystore has no entry for service {} and account {}, and {} does "
                           "not exist",
                           kDekKeystoreService, account, show(path));
    else
        text = fmt::format("No DEK found: {} does not exist, and the OS keystore, where the key may be kept, is "
                           "unavailable: {}",
                           show(path), keystore->error.compact());
    return Error(std::move(text), ErrorKind::NotFound);
}

// dek.key as read_dek_file reads it, its absence the error of dek_not_found.
Result<SecretString> read_existing_dek_file(const std::filesystem::path& path, const KeystoreDek* keystore,
                                            const std::string& account) {
    auto key = read_dek_file(path);
    // Only an absent file is turned into this message; a link, a size or length fault or a read
    // failure keeps its own error.
    if (!key && key.error().kind() == ErrorKind::NotFound) return dek_not_found(path, keystore, account);
    return key;
}

Result<SecretString> load_or_create_dek_file(const std::filesystem::path& path, MissingDek missing,
                                             const KeystoreDek* keystore, const std::string& account) {
    // Refuse never creates a key; the file must already be there.
    if (missing == MissingDek::Refuse) return read_existing_dek_file(path, keystore, account);
    // An existing name is read even when it is a link, so the read refuses it rather than a new
    // key being written over it.
    if (file_exists(path)) return read_dek_file(path);
    auto key = generate_dek();
    if (!key.ok()) return std::move(key).error().context("Failed to generate DEK");
    return create_dek_file(path, std::move(*key));
}

// Maps each keystore status to a Lookup; a failure keeps its reason in `error` for messages and
// warnings.
KeystoreDek read_keystore_dek(DekKeystore& keystore, const std::string& account) {
    using S = DekKeystore::Reply::Status;
    KeystoreDek out;
    DekKeystore::Reply r = keystore.read(std::string(kDekKeystoreService), account);
    switch (r.status) {
        case S::Ok:
            // A secret that is not valid UTF-8 leaves the lookup Unavailable, so callers fall back
            // to dek.key rather than use it.
            if (!text::valid_utf8(r.secret.view())) {
                out.error = Error("OS keystore read failed: the stored secret is not valid UTF-8");
                return out;
            }
            out.lookup = Lookup::Found;
            out.text = SecretString(text::trim(r.secret.view()));
            return out;
        case S::Absent:
            out.lookup = Lookup::Absent;
            return out;
        case S::OpenFailed:
            out.error = Error(r.error).context("Failed to open OS keystore entry");
            return out;
        case S::Failed:
            out.error = Error(fmt::format("OS keystore read failed: {}", r.error));
            return out;
    }
    // Reached only for a status outside the four cases, which leaves the result Unavailable.
    return out;
}

void warn_keystore_unavailable(const KeystoreDek& current) {
    QX_WARN(kDekLogTarget, "OS keystore unavailable — using the dek.key file (expected on a headless Linux server)",
            {"error", current.error.compact()});
}

// The key the keystore holds, checked for its length.
Result<SecretString> keystore_key(const std::filesystem::path& path, KeystoreDek found) {
    // Only the trimmed length is checked; path names dek.key in the message, as the key it stands
    // for.
    if (found.text.size() != kTextLen)
        return make_error("DEK from {} has an invalid length (expected {} hex characters)", show(path), kTextLen);
    return std::move(found.text);
}

Result<SecretString> load_or_create_dek_keystore(const std::filesystem::path& path, DekKeystore& keystore,
                                                 DekMode mode, MissingDek missing) {
    // The account is taken from the canonical path of dek.key, so one key file maps to one
    // keystore entry.
    const std::string account = dek_keystore_account(path);
    KeystoreDek current = read_keystore_dek(keystore, account);
    switch (current.lookup) {
        case Lookup::Unavailable:
            warn_keystore_unavailable(current);
            // An unavailable keystore is not fatal: the file is used and the keystore's error goes
            // into any not-found message.
            return load_or_create_dek_file(path, missing, &current, account);
        // An entry in the keystore wins: dek.key is not read in that case, even if it holds
        // another key.
        case Lookup::Found: {
            auto key = keystore_key(path, std::move(current));
            if (key) QX_INFO(kDekLogTarget, "DEK loaded from the OS keystore");
            return key;
        }
        case Lookup::Absent:
            break;
    }

    // Reached only when the keystore answered that it has no entry.
    const bool file_present = file_exists(path);
    SecretString key;
    if (file_present) {
        auto from_file = read_dek_file(path);
        if (!from_file.ok()) return std::move(from_file).error();
        key = std::move(*from_file);
        QX_INFO(kDekLogTarget, "Migrating the existing DEK into the OS keystore");
    } else if (missing == MissingDek::Refuse) {
        return dek_not_found(path, &current, account);
    } else {
        // A key made here is written only to the keystore; no dek.key file is created for it.
        QX_INFO(kDekLogTarget, "Generating a new DEK in the OS keystore");
        auto fresh = generate_dek();
        if (!fresh.ok()) return std::move(fresh).error().context("Failed to generate DEK");
        key = std::move(*fresh);
    }

    using S = DekKeystore::Reply::Status;
    DekKeystore::Reply w = keystore.write(std::string(kDekKeystoreService), account, key.view());
    if (w.status == S::OpenFailed)
        return Error(w.error)
            .context("Failed to open OS keystore entry")
            .context("Failed to store the DEK in the OS keystore");
    if (w.status != S::Ok)
        return Error(fmt::format("OS keystore write failed: {}", w.error))
            .context("Failed to store the DEK in the OS keystore");

    // The entry is read back and compared in constant time with sodium_memcmp; any difference, or
    // a failed read, stops everything before the file is removed or the key used.
    KeystoreDek back = read_keystore_dek(keystore, account);
    if (back.lookup != Lookup::Found || back.text.size() != key.size() ||
        sodium_memcmp(back.text.data(), key.data(), key.size()) != 0)
        return Error("DEK keystore round-trip verification failed — refusing to proceed");

    // Only a file that was there at the start, and whose key was just stored and read back, is
    // removed.
    if (mode == DekMode::Shred && file_present) {
        if (::unlink(path.c_str()) != 0)
            return Error::from_errno().context(fmt::format("Failed to remove DEK file {}", show(path)));
        QX_INFO(kDekLogTarget, "DEK file removed — the key now lives only in the OS keystore (back up the keystore)");
        return key;
    }
    // Reached in Keep mode, or when no file was there at the start; a file present now is left in
    // place with a warning.
    if (file_exists(path))
        QX_WARN(kDekLogTarget,
                "DEK is in the OS keystore but the cleartext dek.key file is retained as a fallback; "
                "set QX_DEK_KEYSTORE=shred to remove it for full at-rest protection");
    return key;
}

DekMode current_dek_mode() {
    auto setting = env_utf8("QX_DEK_KEYSTORE");
    // An unset variable is passed on as nullopt for dek_mode_from to judge.
    return dek_mode_from(setting ? std::optional<std::string_view>(*setting) : std::nullopt);
}

class OsDekKeystore final : public DekKeystore {
public:
    Reply read(const std::string& service, const std::string& account) override {
        return convert(platform::secret_lookup(service, account, kTimeout));
    }
    Reply write(const std::string& service, const std::string& account, std::string_view secret) override {
        return convert(platform::secret_store(service, account, "qx-collector data-encryption key", secret,
                                              kTimeout));
    }

private:
    // Each keystore call is given up to 20 seconds.
    static constexpr std::chrono::milliseconds kTimeout{20000};

    // Maps the platform's statuses onto the keystore interface: NotFound becomes Absent and
    // NoService becomes OpenFailed. The secret and error text are carried over in every case.
    static Reply convert(platform::SecretReply r) {
        using P = platform::SecretReply::Status;
        Reply out;
        out.secret = SecretString(std::move(r.secret));
        out.error = std::move(r.error);
        switch (r.status) {
            case P::Ok: out.status = Reply::Status::Ok; break;
            case P::NotFound: out.status = Reply::Status::Absent; break;
            case P::NoService: out.status = Reply::Status::OpenFailed; break;
            case P::Failed: out.status = Reply::Status::Failed; break;
        }
        return out;
    }
};

}  // namespace

Dek::Dek(std::span<const uint8_t, kSize> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

DekMode dek_mode_from(std::optional<std::string_view> value) {
    // switch_meaning's result 2 selects Shred and 1 Keep; any other value, including an unset
    // setting, selects file mode.
    switch (switch_meaning(kDekKeystoreSetting, value)) {
        case 2: return DekMode::Shred;
        case 1: return DekMode::Keep;
        default: return DekMode::File;
    }
}

std::unique_ptr<DekKeystore> os_dek_keystore() { return std::make_unique<OsDekKeystore>(); }

std::string dek_keystore_account(const std::filesystem::path& dek_path) {
    // A path without a folder part or a file name is used as it is written.
    if (!dek_path.has_parent_path() || !dek_path.has_filename()) return show(dek_path);
    std::error_code ec;
    // The folder is made canonical so that two spellings of the same folder give the same account;
    // when that fails, as for a folder that does not exist yet, the folder is used as given.
    std::filesystem::path dir = std::filesystem::canonical(dek_path.parent_path(), ec);
    if (ec) dir = dek_path.parent_path();
    return show(dir / dek_path.filename());
}

Result<SecretString> load_or_create_dek(const std::filesystem::path& dek_path, DekKeystore& keystore,
                                        MissingDek missing) {
    // The mode is read from the environment on each call, not cached.
    const DekMode mode = current_dek_mode();
    if (mode == DekMode::File) return load_or_create_dek_file(dek_path, missing, nullptr, {});
    return load_or_create_dek_keystore(dek_path, keystore, mode, missing);
}

// Never creates a key. In a keystore mode an entry found there is used; otherwise dek.key is read,
// with the keystore's answer in the not-found message.
Result<SecretString> read_dek(const std::filesystem::path& dek_path, DekKeystore& keystore) {
    if (current_dek_mode() == DekMode::File) return read_existing_dek_file(dek_path, nullptr, {});
    const std::string account = dek_keystore_account(dek_path);
    KeystoreDek current = read_keystore_dek(keystore, account);
    if (current.lookup == Lookup::Found) return keystore_key(dek_path, std::move(current));
    if (current.lookup == Lookup::Unavailable) warn_keystore_unavailable(current);
    return read_existing_dek_file(dek_path, &current, account);
}

// The checks run in order: an odd count of digits first, then the first character that is not a
// hex digit, then the length. So "abc" reports the odd count, and "zz" a bad character.
Result<Dek> decode_dek(std::string_view text) {
    std::string_view t = text::trim(text);
    if (t.size() % 2 != 0) return Error("odd number of digits").context("DEK is not valid hex");
    for (size_t i = 0; i < t.size(); ++i) {
        if (text::hex_digit_value(t[i]) >= 0) continue;
        auto c = static_cast<unsigned char>(t[i]);
        // A printable ASCII character is shown quoted; any other byte as its hex value, so that a
        // control byte does not reach the message as is.
        std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", t[i]) : fmt::format("byte 0x{:02x}", c);
        return make_error("invalid character {} at position {}", shown, i).context("DEK is not valid hex");
    }
    if (t.size() != kTextLen) return make_error("DEK must be {} bytes", Dek::kSize);
    std::array<uint8_t, Dek::kSize> bytes;
    // Each pair of digits makes one byte, high digit first: "0a" gives 0x0a.
    for (size_t i = 0; i < Dek::kSize; ++i)
        bytes[i] = static_cast<uint8_t>(text::hex_digit_value(t[2 * i]) << 4 |
                                        text::hex_digit_value(t[2 * i + 1]));
    Dek dek{std::span<const uint8_t, Dek::kSize>(bytes)};
    // The Dek holds its own copy, so the local bytes are wiped before return.
    wipe(bytes.data(), bytes.size());
    return dek;
}

}  // namespace qx
