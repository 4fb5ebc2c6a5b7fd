// One session of the fleet stream over mutual TLS: the collector's identity
// loaded afresh (a part of it that holds no usable certificate or key, or a
// certificate of another key, ends the session like an unreadable one,
// before gRPC sees it), the server's
// chain checked by ChainPinVerifier alone, one bidirectional call with Hello
// first on a bounded outbound queue, the beat sender beside it, and the
// receive loop that records acknowledgements and hands commands to the
// dispatch.
//
// Thread contract: one session at a time, run and awaited by the reconnect
// loop's thread. A session starts three threads of its own (the call's
// thread, which alone takes gRPC's completions for the call, the writer
// that moves the outbound queue onto the call, and the beat sender) and
// ends all three, cancelled wherever they wait, before it returns; gRPC's
// callback API, and the polling threads it would start, is not used. A
// command's answer waits for room in the outbound queue no longer than
// StreamSessionOptions::reply_wait: a server that stopped reading then ends
// the session with an error, as a failed send does. Only the clean end
// that the dispatch asks for waits for the messages still queued, and no
// longer than StreamSessionOptions::drain_wait. The key's text lives in a SecretString until
// gRPC has its own copy, which gRPC keeps in ordinary memory and cannot be
// wiped from here.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "collector/state/link_status.hpp"
#include "collector/state/state.hpp"
#include "collector/fleet/beat_sender.hpp"
#include "collector/fleet/fleet_codec.hpp"
#include "collector/fleet/outbound.hpp"
#include "core/error.hpp"

namespace qx::collector {

inline constexpr std::string_view kCollectorVersion = "0.0.1-beta.16";
// Largest server message accepted, also after inflating.
inline constexpr size_t kMaxReceiveBytes = 4 * 1024 * 1024;

// What the receive loop does with a command: the dispatch answers through
// `reply` (false once the stream is gone) and says whether the session
// ends (a renewed certificate was accepted).
struct CommandDispatch {
    virtual ~CommandDispatch() = default;
    enum class After { Continue, EndSession };
    virtual After dispatch(const pb::ServerCommand& command, const SendFn& reply) = 0;
};

// The dispatch of this build: every command is logged at WARN as not
// available, and nothing is answered.
CommandDispatch& unavailable_command_dispatch();

struct StreamSessionOptions {
    const WallClock* wall = &system_wall_clock();
    // Passed to the beat sender (its stop latch, clocks and period).
    BeatSenderOptions beat;
    CommandDispatch* dispatch = nullptr;  // unavailable_command_dispatch() when null
    // How long the opening waits for the server's headers before it takes
    // a call still running as open.
    std::chrono::milliseconds open_wait{10'000};
    std::chrono::milliseconds connect_timeout{10'000};
    // How long a session the dispatch ends may take to send what is queued
    // and see the server's end before the call is cancelled.
    std::chrono::milliseconds drain_wait{2'000};
    // How long a command's answer may wait for room in the outbound queue
    // before the session ends with an error.
    std::chrono::milliseconds reply_wait{30'000};
    // Keep-alive on the stream's connection: a ping after `keepalive_time`
    // of quiet, idle or not, and the connection given up when its answer
    // has not come within `keepalive_timeout`.
    std::chrono::milliseconds keepalive_time{30'000};
    std::chrono::milliseconds keepalive_timeout{10'000};
};

// Runs one session: success when the fleet server closed the stream or a
// renewed certificate was accepted (its answer sent first, within
// drain_wait), an error for every other end. Sets
// `link.connected` once the stream is open and never clears it (the
// reconnect loop does). A call the server answers with a status alone, no
// headers before it, never opened: "Failed to open stream" with that status,
// or, when the status is OK, with the server having ended the stream before
// opening it. The session reads the identity and counts the acknowledgements
// in `contexts`; the rest of them is its beat sender's.
Status run_stream_session(BeatContexts contexts, const std::string& stream_url,
                          const CursorCell& acked_cursor, const CursorCell& summary_cursor, LinkStatus& link);
Status run_stream_session(BeatContexts contexts, const std::string& stream_url,
                          const CursorCell& acked_cursor, const CursorCell& summary_cursor, LinkStatus& link,
                          const StreamSessionOptions& options);

// The parts of a stream URL: "https://host[:port][/]", the port 443 when
// absent, an IPv6 host in brackets. No other scheme: none turns TLS off.
struct StreamEndpoint {
    std::string host;  // without brackets
    uint16_t port = 443;
    std::string target() const;  // "host:port" ("[v6]:port")
};
Result<StreamEndpoint> parse_stream_url(std::string_view url);

// The body of a received message: gzip (which no valid ServerMessage can
// begin with) inflated, refused past kMaxReceiveBytes either way.
Result<std::string> receive_body(std::string bytes, size_t limit = kMaxReceiveBytes);

// Whether QX_STREAM_GZIP's value leaves compression of sent messages on.
bool stream_gzip_enabled(const std::optional<std::string>& value);

}  // namespace qx::collector
