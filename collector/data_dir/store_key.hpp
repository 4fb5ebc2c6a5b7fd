// A store or an identity found without its key: whether a store is at the
// configured path, and the refusals, with their remedies, that the daemon's
// start-up, `enrol` and `status` give when no key is found for the store, and
// that the daemon's start-up and `status` give for the sealed private key.
//
// Thread contract: plain functions, safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "collector/config.hpp"
#include "core/error.hpp"

namespace qx {
class DekKeystore;
}

namespace qx::collector {

// `  qx-collector{args}` as the operator types it to act on this collector
// from any directory: with this configuration (--config), and with this
// data directory when the environment gives it (QX_DATA_DIR), made by the
// remedy module (data_dir/remedy.hpp).
Said own_command_line(const Config& config, const Said& args);

// Whether something is at db_path (its links followed): a store there is
// kept under the key it was made with, and no new key is made for it.
bool store_present(const std::string& db_path);

// The refusal to start a store found without its key: names the store,
// where the key was looked for (`not_found`, read_dek's error) and what to
// do, with the reset command that acts on this store (its configuration,
// and QX_DATA_DIR when the environment sets it), quoted for a shell.
Error store_key_missing(const Config& config, const Error& not_found);

// That refusal when a store is at db_path and read_dek finds no key for it
// (`dek_path`, or the keystore entry); nothing is read without a store.
// What makes or enrols a key checks this first.
Status refuse_store_without_key(const Config& config, const std::filesystem::path& dek_path,
                                DekKeystore& keystore);

// A store that its key does not open (`wrong`, of ErrorKind::WrongKey, kept
// as the cause): names the store, where the key was read from (`dek_path`,
// or the OS keystore when QX_DEK_KEYSTORE lets it keep the key) and what
// to do: restore the key that goes with this store, or move the store aside
// to start a new one. The daemon's start-up and `status` give it.
Error store_key_wrong(const Config& config, const std::filesystem::path& dek_path, Error wrong);

// The refusal to start an identity found without its key: the collector's
// private key sealed under the data key (`sealed_key`) is there, but no key
// was found (`not_found`, read_dek's error). Names both files and what to
// do: restore the key, or enrol again for a new identity.
Error identity_key_missing(const Config& config, const std::filesystem::path& sealed_key,
                           const std::filesystem::path& dek_path, const Error& not_found);

// That refusal when `sealed_key` is there and read_dek finds no key for it;
// nothing is read without the sealed key. The daemon checks this before it
// makes a key, which would never unseal it.
Status refuse_identity_without_key(const Config& config, const std::filesystem::path& sealed_key,
                                   const std::filesystem::path& dek_path, DekKeystore& keystore);

}  // namespace qx::collector
