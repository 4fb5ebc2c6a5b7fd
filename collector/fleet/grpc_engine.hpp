// The engine that runs gRPC's own deferred tasks and timers in this process,
// in place of the one gRPC would build with the first channel: a pool of one
// thread per core of the machine (two at least) and a timer thread that
// wakes every second.
//
// The gRPC of this build hands its engine tasks to run soon, tasks to run
// after a delay, and cancellations of the latter; it does its network and
// name lookups itself, and its own engine refuses a listener, a name resolver
// and the worker-thread question outright. This engine runs every task on
// one thread of its own, started by the first task and kept while the engine
// lives: tasks in the order of their due time, those due at once in the
// order they came. A connection or a listener asked of it fails with
// UNIMPLEMENTED; a name resolver asked of it ends the process, as gRPC's own
// engine does.
//
// Thread contract: every member is safe from any thread, the engine's own
// included (a task may schedule or cancel tasks, and may drop the last
// reference to the engine: its thread then ends once that task returns).
// Run and RunAfter return before their task starts. One task runs at a time,
// so a task must not wait for a later one; gRPC's tasks are short.
#pragma once

#include <memory>

#include <grpc/event_engine/event_engine.h>

namespace qx::collector {

// A new engine; its thread starts with its first task.
std::unique_ptr<grpc_event_engine::experimental::EventEngine> make_grpc_engine();

// From here on gRPC builds its engines with make_grpc_engine(). Called
// before the process creates its first channel; later calls do nothing.
void use_own_grpc_engine();

}  // namespace qx::collector
