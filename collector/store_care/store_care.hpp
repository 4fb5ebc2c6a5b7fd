// The care of a store on a failing card: what is done, and in which order,
// when the store fails in a way that may be damage, so that the site goes
// on measuring and loses at most what the card lost. The daemon (at start
// and while it runs) and `status` both come here. This header alone tells
// the order of the steps; each step's header says how it does its own.
//
// Beneath SQLite (core/store/brownout_vfs.hpp), a card that fails for a
// while is waited out, and one that fails longer is an I/O error, never
// damage. A connection that met damage fails every later call with it
// (core/store/sql.hpp), so its users need not ask.
//
// Where the care stands is one phase, held by the store cell and moved
// only as the table in store_care_table.hpp allows (in service,
// failing I/O, checking, mending, moving, waiting to move, waiting for a
// new store, carrying).
//
// The steps, in order:
// 1. Reopen (store_check.hpp): a connection that met the card failing for
//    longer than the store waits is opened again once the card answers;
//    no check (failing I/O, then in service).
// 2. Check and confirm (store_check.hpp, store_confirm.hpp): failures that
//    name no cause, at most every kCheckSpacing, and damage SQLite says, at
//    once, hand the store to a check of its pages (quick_check) on a thread
//    of its own, off the lock, once the card has answered every call for a
//    while; damage SQLite said is confirmed on the store opened again, and
//    a finding made while the card failed a call is not believed. A first
//    page that does not read is told from a wrong key by the key
//    authenticating the other pages (core/store/summary_store.hpp). A store
//    whose check finds its pages whole stays in service (checking).
// 3. Mend (store_salvage.hpp, mend_store_in_place): damage in indexes alone
//    is mended in the store, each index built again from its table; the
//    store stays in service with every row (mending).
// 4. Keep copies (store_move.hpp, remove_copies_beyond_bound): as many as
//    fit a quarter of the space the disk would have free without them, the
//    one that holds least going first, the one that holds the most history
//    last, and only when the space truly forces it out. Applied before the
//    move (the store counted, and kept) and again before the new store
//    starts (the copy its rows are carried from kept), so that both find
//    room on a full disk.
// 5. Move aside (store_move.hpp, with its record in store_move_record.hpp):
//    the store's file, then its -wal and -shm, go to the next copy's name
//    (damaged_copies.hpp), all or none; a move cut short is finished from
//    its record at the next start (moving). One that fails is tried again
//    every kNewStoreRetry, confirmed again first, from step 2 (waiting to
//    move).
// 6. New store (store_renewal.hpp): started at the store's path with its
//    tables; one that cannot start is tried again every kNewStoreRetry
//    (waiting for a new store).
// 7. Carry (store_salvage.hpp, begin_carry_into_new_store; store_carry.hpp):
//    begun in the new store before it takes a reading, its record kept
//    there, then gone through in steps, off the store's lock between steps,
//    every table in turn, newest rows first, until all that still reads of
//    the copy is in the new store; the summaries of the rows it carries are
//    shipped, a carry cut short goes on at the next start, and its end
//    merges the new store's log (carrying, then in service).
// The renewal the daemon sets on its store cell (store_renewal.hpp) runs
// steps 3 to 7 as one sequence, a try after a failure taking it up where
// it stopped; a start runs the same renewal on damage it confirms while it
// opens the store, after it has finished a move cut short
// (finish_unfinished_store_move).
//
// The room's parts, each with its own header:
// - store_context.hpp: all the care touches of the running daemon (the
//   store's path and schemas, the store cell, the care's wakeup, the times
//   carried and not yet shipped, the store's notice that status.json
//   gives); the daemon's state holds it as its base, and the care's
//   functions take it alone.
// - store_lock.hpp: the daemon's claim on its store, held across every step.
// - store_cell.hpp: the store's one connection behind its lock, which hands
//   what a use leaves to the care; store_care_table.hpp: the care's phase
//   and the one table of its moves.
// - store_check.hpp, store_confirm.hpp: steps 1 and 2.
// - store_salvage.hpp with index_rebuild.hpp (an index built again, the
//   store rebuilt into a new file): step 3, and the carry begun (step 7).
// - store_move.hpp, store_move_record.hpp, damaged_copies.hpp: steps 4 and 5.
// - store_renewal.hpp: steps 3 to 7 as one sequence (step 6 its own).
// - row_carry.hpp (the rows, range by range) and store_carry.hpp (the
//   care's worker, which steps it): step 7.
// - store_outlook.hpp: what `status` says the care will do.
//
// `status` reads without changing anything: the damaged store, and what
// the care will do with it (store_outlook.hpp), a move under way or a
// record that describes none (unfinished_store_move) and the copies kept
// (damaged_copies).
//
// Thread contract: while the daemon runs, the care has a worker of its own
// (store_carry.hpp, run_store_care), started and joined with the daemon's
// other tasks: a use of the store only wakes it, and the steps above run
// on it (the check's reading on a thread the worker starts), each under
// the store's lock but for the check's reading and between the carry's
// steps. At start, before the worker, they run on the start-up thread
// under the daemon's claim on the store. The reads `status` makes are
// plain functions safe from any thread.
#pragma once

#include "collector/store_care/damaged_copies.hpp"
#include "collector/store_care/index_rebuild.hpp"
#include "collector/store_care/row_carry.hpp"
#include "collector/store_care/store_care_table.hpp"
#include "collector/store_care/store_carry.hpp"
#include "collector/store_care/store_cell.hpp"
#include "collector/store_care/store_check.hpp"
#include "collector/store_care/store_confirm.hpp"
#include "collector/store_care/store_context.hpp"
#include "collector/store_care/store_lock.hpp"
#include "collector/store_care/store_move.hpp"
#include "collector/store_care/store_move_record.hpp"
#include "collector/store_care/store_outlook.hpp"
#include "collector/store_care/store_renewal.hpp"
#include "collector/store_care/store_salvage.hpp"
