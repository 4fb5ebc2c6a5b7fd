// What the store's care will do with a store found damaged, told before it
// does it: `status` reads a damaged store, and says what the daemon does
// when its use of the store meets the damage (at its next start, or the
// daemon holding the store), rather than send anyone to move by hand what
// the daemon handles. The same steps as the care takes them
// (store_care.hpp): damage that lies in an index alone is mended in place,
// the index built again from its table (store_salvage.hpp); other damage
// moves the store aside, and what still reads of it is carried into the
// new store.
//
// Thread contract: a plain function; it opens a read-only connection of
// its own, checks the store's pages on it (seconds on a large store: only
// once damage was found) and closes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "collector/store_care/index_rebuild.hpp"
#include "core/store/summary_store.hpp"

namespace qx::collector {

struct StoreOutlook {
    enum class Step {
        // Its check finds every page whole (a read that failed for a
        // moment): the store stays in service.
        Stays,
        // Only pages that no tree uses: they are reclaimed.
        Reclaim,
        // Damage in one index: built again from its table (`index`).
        MendIndex,
        // Any other: moved aside, what reads carried into a new store.
        MoveAndCarry,
    };
    Step step = Step::MoveAndCarry;
    std::optional<DamagedIndex> index;
};

// What the care does with the damaged store at `db_path` opened with
// `key_hex` (`writers`: whether a daemon may be writing it). A store that
// does not open or cannot be checked, or whose check names no index the
// mend builds again (damage in a table, the schema, the free list, an
// index of a constraint whose page no longer reads), is moved aside.
StoreOutlook damaged_store_outlook(const std::filesystem::path& db_path, std::string_view key_hex,
                                   StoreWriters writers);

// The words for it, after "the daemon ...": "builds its index {index} (of
// {table}) again from its table, and nothing is lost", "moves it aside
// with its -wal and -shm, starts a new store in its place and carries into
// it what still reads of it" ...
std::string store_outlook_words(const StoreOutlook& outlook);

// The step in one word, for JSON: "stays", "reclaim", "mend_index",
// "move_and_carry".
std::string_view store_outlook_step_word(StoreOutlook::Step step);

}  // namespace qx::collector
