// The care of a store on a failing card: what is done, and in which order,
// when the store fails in a way that may be damage, so that the site goes
// on measuring and loses at most what the card lost. The daemon (at start
// and while it runs) and `status` both come here; this header names the
// steps and where each lives.
//
// The steps, in order:
// 1. Check (store_check.hpp): failures that name no cause, and damage SQLite
//    reports, hand the store to a check of its pages (quick_check) on a
//    thread of its own, at most every kCheckSpacing; the collection never
//    waits for it.
// 0. Beneath SQLite (core/store/brownout_vfs.hpp), a card that fails for a
//    while is waited out, and one that fails longer is an I/O error, never
//    damage: the connection that met it is opened again once the card
//    answers (store_check.hpp).
// 2. Confirm (store_confirm.hpp): once the card has answered every call for
//    a while, the failed step is tried again on a new connection, and the
//    check must find the damage, the card failing nothing while it reads; a
//    read that failed for a moment is not damage, and the store stays in
//    service. A move tried again is confirmed again first. A first page
//    that does not read is told from a wrong key by the key authenticating
//    the other pages (core/store/summary_store.hpp), so a wrong key keeps
//    its words and never renews.
// 3. Mend (store_salvage.hpp, mend_store_in_place): damage in indexes alone
//    is mended in the store, each index built again from its table; the
//    store stays in service with every row.
// 4. Keep copies (store_move.hpp, remove_copies_beyond_bound): as many as
//    fit a quarter of the space the disk would have free without them, the
//    one that holds least going first, the one that holds the most history
//    last, and only when the space truly forces it out. Applied before the
//    move (the store counted, and kept) and again before the new store
//    starts (the copy its rows are carried from kept), so that both find
//    room on a full disk.
// 5. Move aside (store_move.hpp, with the record of the move in
//    store_move_record.hpp): the store's file, then its -wal and -shm, go
//    to the next copy's name (damaged_copies.hpp), all or none; a move cut
//    short is finished from its record at the next start, and one that
//    fails is tried again every kNewStoreRetry.
// 6. Carry (store_salvage.hpp, begin_carry_into_new_store; store_carry.hpp):
//    begun in the new store before it takes a reading, its record kept
//    there, then gone through in steps by the carry's worker, off the
//    store's lock between steps, every table in turn, newest rows first,
//    until all that still reads of the copy is in the new store; the
//    summaries of the rows it carries are shipped, a carry cut short goes
//    on at the next start, and its end merges the new store's log.
// The renewal the daemon sets on its store cell (store_renewal.hpp) runs
// steps 3 to 6, once step 2 has confirmed the damage; a start runs the same
// renewal on damage it confirms while it opens the store, after it has
// finished a move cut short (finish_unfinished_store_move).
//
// `status` reads without changing anything: the damaged store, and what
// the care will do with it (store_outlook.hpp), a move under way or a
// record that describes none (unfinished_store_move) and the copies kept
// (damaged_copies).
//
// Thread contract: each step's header says its own. In short: the check and
// the confirmation run on the check's thread, off the store's lock, on
// connections of their own; the mend, move, carry and keeping of copies run
// under the store's lock (state/store_cell.hpp), on the thread that hands
// over the damage, or at start under the daemon's claim on the store; the
// carry's steps run on its worker's thread, each under the store's lock; the
// reads `status` makes are plain functions safe from any thread.
#pragma once

#include "collector/store_care/damaged_copies.hpp"
#include "collector/store_care/store_carry.hpp"
#include "collector/store_care/store_check.hpp"
#include "collector/store_care/store_confirm.hpp"
#include "collector/store_care/store_move.hpp"
#include "collector/store_care/store_move_record.hpp"
#include "collector/store_care/store_outlook.hpp"
#include "collector/store_care/store_renewal.hpp"
#include "collector/store_care/store_salvage.hpp"
