// The data-encryption key (DEK): 32 random bytes, made once per installation.
// Its text form (64 lower-case hexadecimal characters) keys the encrypted
// store; its bytes seal the collector's private key. It is kept in the OS
// keystore, in the file `dek.key`, or in both, as QX_DEK_KEYSTORE says:
//
//   "shred" (exactly)                  keystore only; a dek.key moved into it is deleted
//   "true" / "yes" / "1" (any case,    keystore, dek.key kept as a fallback
//      surrounding blanks allowed)
//   anything else, or unset            dek.key only; the keystore is not touched
//
// An unreachable keystore (no session bus on a headless server) falls back
// to the file, with a warning.
//
// A key is made only where none is found and the caller allows it: a store
// kept under a key that is lost is never given a new key that would not
// open it.
//
// Thread contract: plain blocking functions with no shared state; each
// process loads its key once, before any thread that needs it starts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace qx {

// The name of the key's file in its folder (the data directory).
inline constexpr std::string_view kDekFileName = "dek.key";
// The keystore service under which the DEK is kept.
inline constexpr std::string_view kDekKeystoreService = "quarvel-fleet-dek";
// The most of a DEK file that is read; a larger one is refused.
inline constexpr size_t kDekFileMaxBytes = 4 * 1024;

// The 32 bytes of the key; every copy is wiped when it goes.
class Dek {
public:
    static constexpr size_t kSize = 32;

    Dek() = default;
    explicit Dek(std::span<const uint8_t, kSize> bytes);
    Dek(const Dek&) = default;
    Dek& operator=(const Dek&) = default;
    ~Dek() { wipe(bytes_.data(), bytes_.size()); }

    const uint8_t* data() const { return bytes_.data(); }
    static constexpr size_t size() { return kSize; }

private:
    std::array<uint8_t, kSize> bytes_{};
};

enum class DekMode { File, Keep, Shred };

// The mode for a value of QX_DEK_KEYSTORE (nothing: the variable is unset).
DekMode dek_mode_from(std::optional<std::string_view> value);

// The OS keystore as the DEK sees it: one secret per (service, account).
// Reading gives one of three answers: found (Ok), absent, or unavailable
// (OpenFailed: the entry cannot be reached at all; Failed: it answered with
// an error). The implementation is passed in by the caller, so that tests
// and other operating systems can supply their own.
class DekKeystore {
public:
    struct Reply {
        enum class Status { Ok, Absent, OpenFailed, Failed };
        Status status = Status::Failed;
        SecretString secret;  // read, Ok: the stored text
        std::string error;    // OpenFailed, Failed: the keystore's own text
    };

    virtual ~DekKeystore() = default;
    virtual Reply read(const std::string& service, const std::string& account) = 0;
    // Creates the entry or replaces its secret. Ok, OpenFailed or Failed.
    virtual Reply write(const std::string& service, const std::string& account, std::string_view secret) = 0;
};

// The user's OS keystore: the Secret Service on Linux. Each call waits at
// most 20 s for it.
std::unique_ptr<DekKeystore> os_dek_keystore();

// The keystore account for a DEK file: the path with its parent directory
// made canonical (unchanged when that fails), as UTF-8 text. Every caller
// passes the same dek.key path and so finds the same entry.
std::string dek_keystore_account(const std::filesystem::path& dek_path);

// What load_or_create_dek does where it finds no key.
enum class MissingDek { Create, Refuse };

// Loads the DEK's text form, creating and storing a new key on first use
// (with MissingDek::Refuse, the NotFound error of read_dek instead), and
// moving a file key into the keystore when the mode asks for it.
// Reads QX_DEK_KEYSTORE on every call.
Result<SecretString> load_or_create_dek(const std::filesystem::path& dek_path, DekKeystore& keystore,
                                        MissingDek missing = MissingDek::Create);

// Reads the DEK's text form where QX_DEK_KEYSTORE says it is kept, and
// changes nothing: no key is made, none is moved into the keystore, no file
// is removed. No key anywhere: an error of kind NotFound whose one message
// names where it looked (dek_path, and the keystore entry when the mode
// uses the keystore).
Result<SecretString> read_dek(const std::filesystem::path& dek_path, DekKeystore& keystore);

// The 32 bytes of a text form (surrounding white space ignored; either
// letter case accepted).
Result<Dek> decode_dek(std::string_view text);

}  // namespace qx
