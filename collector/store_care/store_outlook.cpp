#include "collector/store_care/store_outlook.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace qx::collector {

StoreOutlook damaged_store_outlook(const std::filesystem::path& db_path, std::string_view key_hex,
                                   StoreWriters writers) {
    using Step = StoreOutlook::Step;
    auto reader = open_encrypted_store_read_only(db_path, key_hex, writers);
    if (!reader) return {};
    auto problems = store_check_problems(*reader);
    if (!problems) return {};
    if (problems->empty()) return {Step::Stays, std::nullopt};
    if (std::ranges::all_of(*problems, [](const std::string& p) { return is_unused_page_problem(p); }))
        return {Step::Reclaim, std::nullopt};
    // The schema is read on a connection of its own: the one that met a
    // damaged page answers nothing more.
    auto schema = open_encrypted_store_read_only(db_path, key_hex, writers);
    if (!schema) return {};
    auto index = index_behind_problems(*schema, *problems);
    if (!index || !*index) return {};
    // An index of a constraint, with a page that no longer reads, is not
    // made again (only REINDEX is tried, which reads that page).
    if ((*index)->page_unreadable && (*index)->sql.empty()) return {};
    return {Step::MendIndex, std::move(**index)};
}

std::string store_outlook_words(const StoreOutlook& outlook) {
    switch (outlook.step) {
    case StoreOutlook::Step::Stays:
        return "finds every page of it whole when it checks it, and keeps it in service";
    case StoreOutlook::Step::Reclaim:
        return "reclaims the pages of it that no table or index uses, and nothing is lost";
    case StoreOutlook::Step::MendIndex:
        if (outlook.index)
            return fmt::format("builds its index {} (of {}) again from its table, and nothing is lost",
                               text::shown_visibly(outlook.index->name), text::shown_visibly(outlook.index->table));
        break;
    case StoreOutlook::Step::MoveAndCarry: break;
    }
    return "moves it aside with its -wal and -shm, starts a new store in its place and carries into it what still "
           "reads of it";
}

std::string_view store_outlook_step_word(StoreOutlook::Step step) {
    switch (step) {
    case StoreOutlook::Step::Stays: return "stays";
    case StoreOutlook::Step::Reclaim: return "reclaim";
    case StoreOutlook::Step::MendIndex: return "mend_index";
    case StoreOutlook::Step::MoveAndCarry: break;
    }
    return "move_and_carry";
}

}  // namespace qx::collector
