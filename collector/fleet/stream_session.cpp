#include "collector/enrolment/identity.hpp"
#include "collector/fleet/stream_session.hpp"

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>
#include <google/protobuf/stubs/logging.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/host_port.hpp"
#include "core/log/log_targets.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/enrolment/deny_list_store.hpp"
#include "collector/fleet/chain_pin_verifier.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/keys/certs.hpp"
#include "core/log/log.hpp"
#include "core/url.hpp"
#include "core/secret.hpp"
#include "core/sync.hpp"
#include "core/switch_setting.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

// ---- The libraries' own log lines go through our logger ----

void grpc_log_line(gpr_log_func_args* args) {
    const log::Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? log::Level::Warn
                             : args->severity == GPR_LOG_SEVERITY_INFO ? log::Level::Debug
                                                                       : log::Level::Debug;
    if (!log::enabled(level, "grpc")) return;
    log::emit(level, "grpc", args->message ? args->message : "", {{"file", args->file ? args->file : ""}});
}

void protobuf_log_line(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
    const log::Level ours = level >= google::protobuf::LOGLEVEL_ERROR ? log::Level::Warn : log::Level::Debug;
    if (log::enabled(ours, "protobuf")) log::emit(ours, "protobuf", message);
}

void route_library_logs() {
    static std::once_flag once;
    std::call_once(once, [] {
        gpr_set_log_function(grpc_log_line);
        gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
        google::protobuf::SetLogHandler(protobuf_log_line);
    });
}

// ---- The call ----

Error status_error(const grpc::Status& s) {
    const auto code = static_cast<int>(s.error_code());
    const bool refused = s.error_message().find("Connection refused") != std::string::npos;
    return Error(fmt::format("status: {}, message: \"{}\"", code, s.error_message()),
                 refused ? ErrorKind::Refused : ErrorKind::Other, code);
}

// One bidirectional call on a completion queue of its own, which one
// thread of the call's drives: the session reads, the writer writes, and
// each waits here for its operation's completion. (gRPC's callback API would
// bring a pool of polling threads of its own, each waking a few times a
// second whether or not anything happens; blocked on this queue, the call's
// thread wakes only when the call does.) The call is finished, and its queue
// drained, only once every operation started on it has completed.
class StreamCall {
public:
    enum class Headers { Pending, Arrived, Failed };

    StreamCall(grpc::GenericStub& stub, grpc::ClientContext& ctx, const std::string& method) : ctx_(ctx) {
        rw_ = stub.PrepareCall(&ctx, method, &cq_);
        poller_ = std::thread([this] {
            name_this_thread("qx-stream-call");
            poll();
        });
        rw_->StartCall(tag(Op::Start));
        rw_->ReadInitialMetadata(tag(Op::Headers));
        // Asked for at once: it completes when the call ends, however it ends.
        rw_->Finish(&status_, tag(Op::Finish));
    }
    StreamCall(const StreamCall&) = delete;
    StreamCall& operator=(const StreamCall&) = delete;
    // Every operation has completed by now (wait_done returned, or the
    // call never got past its opening and the caller cancelled it).
    ~StreamCall() {
        (void)wait_done();
        cq_.Shutdown();
        poller_.join();
    }

    // Headers, or nothing when the wait ran out with the call still going.
    Headers wait_headers(std::chrono::milliseconds wait) {
        MutexLock lk(mu_);
        // The headers' operation completes however the call goes, before
        // or after its end.
        cv_.wait_for(lk.waitable(), wait, [&]() QX_REQUIRES(mu_) { return headers_ != Headers::Pending; });
        return headers_;
    }

    // The next message, or nothing when the stream has ended.
    std::optional<grpc::ByteBuffer> read() {
        start_read();
        MutexLock lk(mu_);
        cv_.wait(lk.waitable(), [&]() QX_REQUIRES(mu_) { return !read_pending_; });
        if (!read_ok_) return std::nullopt;
        return std::move(read_buf_);
    }

    // The next message until `deadline`; past it `late` runs (it cancels
    // the call, which ends the read) and the answer is nothing.
    std::optional<grpc::ByteBuffer> read_until(std::chrono::steady_clock::time_point deadline,
                                               const std::function<void()>& late) {
        start_read();
        MutexLock lk(mu_);
        if (!cv_.wait_until(lk.waitable(), deadline, [&]() QX_REQUIRES(mu_) { return !read_pending_; })) {
            lk.unlock();
            late();
            lk.lock();
            cv_.wait(lk.waitable(), [&]() QX_REQUIRES(mu_) { return !read_pending_; });
            return std::nullopt;
        }
        if (!read_ok_) return std::nullopt;
        return std::move(read_buf_);
    }

    bool write(grpc::ByteBuffer buf) {
        write_buf_ = std::move(buf);
        {
            MutexLock lk(mu_);
            // The call's start and its writes share one set of operations in
            // gRPC: a write waits until the start has completed.
            cv_.wait(lk.waitable(), [&]() QX_REQUIRES(mu_) { return !start_pending_; });
            if (finished_) return false;
            write_pending_ = true;
        }
        rw_->Write(write_buf_, tag(Op::Write));
        MutexLock lk(mu_);
        cv_.wait(lk.waitable(), [&]() QX_REQUIRES(mu_) { return !write_pending_; });
        return write_ok_;
    }

    // The half-close: no more messages from this side.
    bool writes_done() {
        {
            MutexLock lk(mu_);
            cv_.wait(lk.waitable(), [&]() QX_REQUIRES(mu_) { return !start_pending_; });
            if (finished_) return false;
            writes_done_pending_ = true;
        }
        rw_->WritesDone(tag(Op::WritesDone));
        MutexLock lk(mu_);
        cv_.wait(lk.waitable(), [&]() QX_REQUIRES(mu_) { return !writes_done_pending_; });
        return writes_done_ok_;
    }

    // Whether the call has ended within `wait`.
    bool wait_ended(std::chrono::milliseconds wait) {
        MutexLock lk(mu_);
        return cv_.wait_for(lk.waitable(), wait, [&]() QX_REQUIRES(mu_) { return finished_; });
    }

    // The call's status, once it has ended and nothing started on it is
    // still outstanding.
    grpc::Status wait_done() {
        MutexLock lk(mu_);
        cv_.wait(lk.waitable(), [&]() QX_REQUIRES(mu_) { return idle_locked() && finished_; });
        return status_;
    }

private:
    enum class Op : uintptr_t { Start = 1, Headers, Read, Write, WritesDone, Finish };
    static void* tag(Op op) { return reinterpret_cast<void*>(static_cast<uintptr_t>(op)); }

    void start_read() {
        {
            MutexLock g(mu_);
            read_pending_ = true;
            if (finished_) {
                read_pending_ = false;
                read_ok_ = false;
                return;
            }
        }
        rw_->Read(&read_buf_, tag(Op::Read));
    }

    bool idle_locked() const QX_REQUIRES(mu_) {
        return !start_pending_ && !headers_pending_ && !read_pending_ && !write_pending_ && !writes_done_pending_;
    }

    // The call's thread: takes each completion, records it, and wakes the
    // waiters.
    void poll() {
        void* got = nullptr;
        bool ok = false;
        while (cq_.Next(&got, &ok)) {
            const auto op = static_cast<Op>(reinterpret_cast<uintptr_t>(got));
            {
                MutexLock g(mu_);
                switch (op) {
                case Op::Start: start_pending_ = false; break;
                case Op::Headers:
                    headers_pending_ = false;
                    // A status sent alone, without headers, is a call that
                    // never opened.
                    headers_ = ok && !trailers_only(ctx_.c_call()) ? Headers::Arrived : Headers::Failed;
                    break;
                case Op::Read:
                    read_pending_ = false;
                    read_ok_ = ok;
                    break;
                case Op::Write:
                    write_pending_ = false;
                    write_ok_ = ok;
                    break;
                case Op::WritesDone:
                    writes_done_pending_ = false;
                    writes_done_ok_ = ok;
                    break;
                case Op::Finish: finished_ = true; break;
                }
            }
            cv_.notify_all();
        }
    }

    // Whether the server answered with a status alone. gRPC tells this only
    // through its reactor type (as its callback API does when it reports the
    // headers), so an idle reactor that is never started asks for us.
    static bool trailers_only(const grpc_call* call) {
        struct Probe final : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {};
        static const Probe probe{};
        return call && probe.InternalTrailersOnly(call);
    }

    grpc::ClientContext& ctx_;
    grpc::CompletionQueue cq_;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;
    std::thread poller_;
    Mutex mu_;
    std::condition_variable cv_;
    Headers headers_ QX_GUARDED_BY(mu_) = Headers::Pending;
    bool start_pending_ QX_GUARDED_BY(mu_) = true, headers_pending_ QX_GUARDED_BY(mu_) = true;
    bool read_pending_ QX_GUARDED_BY(mu_) = false, read_ok_ QX_GUARDED_BY(mu_) = false;
    bool write_pending_ QX_GUARDED_BY(mu_) = false, write_ok_ QX_GUARDED_BY(mu_) = false;
    bool writes_done_pending_ QX_GUARDED_BY(mu_) = false, writes_done_ok_ QX_GUARDED_BY(mu_) = false;
    bool finished_ QX_GUARDED_BY(mu_) = false;
    grpc::Status status_ QX_GUARDED_BY(mu_);
    grpc::ByteBuffer read_buf_;
    grpc::ByteBuffer write_buf_;
};

grpc::ByteBuffer to_buffer(const pb::CollectorMessage& msg) {
    std::string bytes;
    encode_collector_message(msg, bytes);
    grpc::Slice slice(std::move(bytes));
    return grpc::ByteBuffer(&slice, 1);
}

std::string flatten(const grpc::ByteBuffer& buf) {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!buf.Dump(&slices).ok()) return out;
    out.reserve(buf.Length());
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

class UnavailableDispatch final : public CommandDispatch {
public:
    After dispatch(const pb::ServerCommand& command, const SendFn&) override {
        const auto* field = pb::ServerCommand::descriptor()->FindFieldByNumber(command.command_case());
        QX_WARN(log::kStreamLogTarget, "Fleet command not available in this build \u2014 not answered",
                {"event", "collector.command_unavailable"}, {"command_id", command.command_id()},
                {"command", field ? field->name() : std::string("unknown")});
        return After::Continue;
    }
};

grpc::ChannelArguments channel_arguments(const StreamSessionOptions& options) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepalive_time.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(options.keepalive_timeout.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    args.SetMaxReceiveMessageSize(static_cast<int>(kMaxReceiveBytes));
    // Inflated here under our own limit (gRPC inflates a whole message
    // before it checks the size).
    args.SetInt("grpc.per_message_decompression", 0);
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return args;
}

}  // namespace

CommandDispatch& unavailable_command_dispatch() {
    static UnavailableDispatch d;
    return d;
}

std::string StreamEndpoint::target() const {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

Result<StreamEndpoint> parse_stream_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
            return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        }))
        return Error("the scheme must be https");
    std::string_view rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find_first_of("/?#@ ") != std::string_view::npos) return Error("only a host and a port may follow the scheme");
    StreamEndpoint ep;
    const HostPortSplit split = split_host_port(rest);
    if (split.fault == HostPortFault::UnclosedBracket) return Error("unclosed IPv6 address");
    if (split.fault == HostPortFault::JunkAfterBracket) return Error("junk after the IPv6 address");
    ep.host = std::string(split.parts.name);
    const std::string_view port = split.parts.port.value_or("");
    if (split.parts.port && port.empty()) return Error("empty port");
    if (ep.host.empty()) return Error("empty host");
    if (!port.empty()) {
        auto p = parse_port(port);
        if (!p || *p == 0) return make_error("invalid port \"{}\"", port);
        ep.port = *p;
    }
    return ep;
}

Result<std::string> receive_body(std::string bytes, size_t limit) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
        static_cast<unsigned char>(bytes[1]) == 0x8b) {
        z_stream z{};
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error("inflate: cannot start");
        std::string out;
        out.resize(std::min<size_t>(limit + 1, std::max<size_t>(bytes.size() * 4, 4096)));
        z.next_in = reinterpret_cast<Bytef*>(bytes.data());
        z.avail_in = static_cast<uInt>(bytes.size());
        size_t have = 0;
        int rc = Z_OK;
        while (true) {
            if (have == out.size()) {
                if (out.size() > limit) break;
                out.resize(std::min(out.size() * 2, limit + 1));
            }
            z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
            z.avail_out = static_cast<uInt>(out.size() - have);
            rc = inflate(&z, Z_NO_FLUSH);
            have = out.size() - z.avail_out;
            if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
            if (rc == Z_BUF_ERROR && z.avail_out != 0) break;  // input ended early
        }
        inflateEnd(&z);
        if (have > limit)
            return make_error("received message larger than max ({} bytes) after inflating", limit);
        if (rc != Z_STREAM_END) return Error("inflate: the gzip data is damaged or cut short");
        out.resize(have);
        return out;
    }
    if (bytes.size() > limit) return make_error("received message larger than max ({} bytes)", limit);
    return bytes;
}

namespace {

// A connection that failed, with the hint that this machine's clock puts
// collector.crt (`cert_pem`) outside its validity period when it does: the
// fleet then refuses it, though the certificate may be good and the clock wrong.
Error stream_connect_failure(Error cause, const std::string& cert_pem, const WallClock& wall) {
    const int64_t now_ms = wall.now_ms();
    if (auto facts = cert_facts_from_pem(cert_pem)) {
        std::string outside;
        if (now_ms / 1000 < facts->not_before)
            outside = fmt::format("collector.crt is not valid before {}", format_utc_minute(facts->not_before * 1000));
        else if (now_ms / 1000 > facts->not_after)
            outside = fmt::format("collector.crt expired at {}", format_utc_minute(facts->not_after * 1000));
        if (!outside.empty())
            cause.context(fmt::format("{} by this machine's clock, {} ({})", outside, format_utc_minute(now_ms),
                                      kWrongClockHint));
    }
    return std::move(cause).context("Failed to connect to fleet server");
}

}  // namespace

bool stream_gzip_enabled(const std::optional<std::string>& value) {
    return switch_meaning(kStreamGzipSetting, value) == 1;
}

Status run_stream_session(BeatContexts contexts, const std::string& stream_url, const CursorCell& acked_cursor,
                          const CursorCell& summary_cursor, LinkStatus& link) {
    return run_stream_session(contexts, stream_url, acked_cursor, summary_cursor, link, StreamSessionOptions{});
}

namespace {

// The collector's identity as the session presents it, each part checked
// before gRPC is given it (gRPC aborts the process on an empty certificate
// chain or key): the certificate and the key, each alone and then the one
// against the other (a certificate of another key would only fail inside
// the TLS handshake). The transport root is checked by the verifier's
// build, which refuses a root without a usable certificate.
struct StreamIdentity {
    std::string cert_pem;
    std::string root_pem;
    SecretString key_pem;
};

Result<StreamIdentity> read_stream_identity(const std::filesystem::path& data_dir, const Dek& dek) {
    const IdentityPaths identity = identity_paths(data_dir);
    auto cert_pem = read_identity_cert_file(data_dir, DataFile::CollectorCrt);
    if (!cert_pem) return std::move(cert_pem).error().context(fmt::format("read {}", data_name::kCollectorCrt));
    auto root_pem = read_data_file(data_dir, DataFile::TransportRootCrt, kCertFileMaxBytes);
    if (!root_pem) return std::move(root_pem).error().context(fmt::format("read {}", data_name::kTransportRootCrt));
    auto key = load_collector_key(data_dir, dek);
    if (!key) return std::move(key).error();
    StreamIdentity out{std::move(*cert_pem), std::move(*root_pem), std::move(*key)};
    if (auto st = check_collector_cert_matches_key(identity.collector_crt, out.cert_pem, out.key_pem.view()); !st)
        return std::move(st).error();
    return out;
}

// TLS with the collector's identity and the pinned root alone; `verifier`
// does the whole check of the server's chain. gRPC keeps its own copy of
// the key: ours is wiped here.
Result<std::shared_ptr<grpc::ChannelCredentials>> stream_credentials(
    StreamIdentity& identity, std::shared_ptr<grpc::experimental::CertificateVerifier> verifier) {
    grpc::experimental::IdentityKeyCertPair pair;
    pair.private_key = std::string(identity.key_pem.view());
    pair.certificate_chain = identity.cert_pem;
    identity.key_pem.clear();
    auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
        identity.root_pem, std::vector<grpc::experimental::IdentityKeyCertPair>{pair});
    wipe(pair.private_key.data(), pair.private_key.size());
    grpc::experimental::TlsChannelCredentialsOptions tls;
    tls.set_certificate_provider(provider);
    tls.watch_root_certs();  // the pinned root only: no system roots are loaded
    tls.watch_identity_key_cert_pairs();
    tls.set_verify_server_certs(false);  // ChainPinVerifier does the whole check
    tls.set_check_call_host(false);
    tls.set_certificate_verifier(std::move(verifier));
    auto creds = grpc::experimental::TlsCredentials(tls);
    if (!creds)
        return Error("the TLS library refused the options")
            .context("Failed to configure client TLS with the deny-list verifier");
    return creds;
}

// The status of a call made on a channel that failed to connect: it fails
// at once and carries the transport's own error.
grpc::Status failed_call_status(const std::shared_ptr<grpc::Channel>& channel) {
    grpc::GenericStub probe(channel);
    grpc::ClientContext ctx;
    grpc::Slice empty;
    grpc::ByteBuffer req(&empty, 1), resp;
    grpc::Status result;
    grpc::CompletionQueue cq;
    auto call = probe.PrepareUnaryCall(&ctx, std::string(kFleetStreamMethod), req, &cq);
    call->StartCall();
    call->Finish(&resp, &result, &cq);
    void* got = nullptr;
    bool ok = false;
    (void)cq.Next(&got, &ok);
    cq.Shutdown();
    while (cq.Next(&got, &ok)) {
    }
    return result;
}

// Connects the channel at once; `cert_pem` is collector.crt, for the hint
// a failure gives when this machine's clock puts it out of date.
Status connect_now(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds connect_timeout,
                   const std::string& cert_pem, const WallClock& wall) {
    const auto deadline = std::chrono::system_clock::now() + connect_timeout + std::chrono::seconds(10);
    auto st = channel->GetState(true);
    while (st != GRPC_CHANNEL_READY && st != GRPC_CHANNEL_TRANSIENT_FAILURE && st != GRPC_CHANNEL_SHUTDOWN) {
        if (!channel->WaitForStateChange(st, deadline)) break;
        st = channel->GetState(false);
    }
    if (st == GRPC_CHANNEL_READY) return {};
    if (st != GRPC_CHANNEL_TRANSIENT_FAILURE)
        return stream_connect_failure(Error("connection timed out", ErrorKind::Timeout), cert_pem, wall);
    return stream_connect_failure(status_error(failed_call_status(channel)), cert_pem, wall);
}

pb::CollectorMessage hello_message(const std::string& collector_id) {
    pb::CollectorMessage hello;
    pb::Hello* h = hello.mutable_hello();
    h->set_collector_id(collector_id);
    h->set_hostname(hostname_or_unknown());
    h->set_version(std::string(kCollectorVersion));
    return hello;
}

// The error of a call that ended, or was cancelled, before it opened.
Error unopened_stream_error(const grpc::Status& end) {
    // A status of OK alone: the server ended the call without ever
    // opening the stream, which is no open stream either.
    if (end.ok())
        return Error(fmt::format("the fleet server ended the stream before opening it, with status 0 (OK){}",
                                 end.error_message().empty()
                                     ? std::string()
                                     : fmt::format(", message: \"{}\"", end.error_message())))
            .context("Failed to open stream");
    return status_error(end).context("Failed to open stream");
}

// What the server's acknowledgements move: the cursors, the link's times
// and the counts of acknowledgements.
struct AckTaker {
    const CursorCell& acked_cursor;
    const CursorCell& summary_cursor;
    LinkStatus& link;
    std::atomic<uint64_t>& acks;
    std::atomic<uint64_t>& summary_acks_seen;
    const WallClock& wall;

    // False for a message that acknowledges nothing.
    bool take(const pb::ServerMessage& msg) const {
        if (msg.has_batch_ack()) {
            raise_to(*acked_cursor, msg.batch_ack().accepted_cursor());
            link.last_ack_ms.store(wall.now_ms());
        } else if (msg.has_summary_ack()) {
            raise_to(*summary_cursor, msg.summary_ack().accepted_cursor());
            acks.fetch_add(1);
            summary_acks_seen.fetch_add(1);
            const int64_t now = wall.now_ms();
            link.last_ack_ms.store(now);
            link.last_summary_ack_ms.store(now);
        } else {
            return false;
        }
        return true;
    }
};

// The call with the thread that writes what the outbound queue holds, and
// the ways the call ends. Used by the session's thread alone.
class LiveCall {
public:
    LiveCall(StreamCall& call, grpc::ClientContext& ctx, std::shared_ptr<OutboundQueue> queue)
        : call_(call), ctx_(ctx), queue_(std::move(queue)), writer_([this](std::stop_token st) { write(st); }) {}

    std::optional<grpc::ByteBuffer> read() { return call_.read(); }
    OutboundQueue& queue() { return *queue_; }

    // Ends the call and its writer; the queue is not drained.
    grpc::Status finish() {
        queue_->close();
        ctx_.TryCancel();
        writer_.request_stop();
        writer_.join();
        return call_.wait_done();
    }

    // Ends a call that did not open. It has ended, or is ending, with the
    // status it got: a cancel is only for one that does not end within
    // `wait`.
    grpc::Status end_unopened(std::chrono::milliseconds wait) {
        queue_->close();
        writer_.request_stop();
        if (!call_.wait_ended(wait)) ctx_.TryCancel();
        writer_.join();
        return call_.wait_done();
    }

    // A clean end: what is queued goes out (the answer that ended the
    // session at least), then the half-close, and the server's own end is
    // awaited; a peer that does not follow within `wait` has the call
    // cancelled under it. Acknowledgements still count; commands are not
    // taken any more.
    void drain(std::chrono::milliseconds wait, const AckTaker& acks) {
        half_close_.store(true);
        queue_->close();
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (auto buf = call_.read_until(deadline, [&] { ctx_.TryCancel(); })) {
            auto body = receive_body(flatten(*buf));
            if (!body) continue;
            if (auto msg = decode_server_message(*body)) (void)acks.take(*msg);
        }
    }

private:
    void write(std::stop_token st) {
        name_this_thread("qx-stream-write");
        bool written = true;
        while (auto msg = queue_->pop_until(st, std::chrono::steady_clock::now() + std::chrono::hours(24 * 365))) {
            if (!call_.write(to_buffer(*msg))) {
                written = false;
                break;
            }
        }
        if (written && half_close_.load() && !st.stop_requested()) (void)call_.writes_done();
    }

    StreamCall& call_;
    grpc::ClientContext& ctx_;
    std::shared_ptr<OutboundQueue> queue_;
    // Set before the queue closes when the session ends cleanly: the writer
    // then sends what the queue still holds and half-closes the call.
    std::atomic<bool> half_close_{false};
    std::jthread writer_;
};

// Takes the server's messages until the stream ends, a message cannot be
// read, a command ends the session, or a command's answer finds no room in
// the queue. Every way out ends the call; `sender` is asked to stop.
Status receive_until_end(LiveCall& live, std::jthread& sender, const AckTaker& acks,
                         const StreamSessionOptions& options) {
    CommandDispatch& dispatch = options.dispatch ? *options.dispatch : unavailable_command_dispatch();
    // An answer that finds no room within reply_wait means the server has
    // stopped reading: the session ends once the dispatch returns, and
    // later answers of the same command are dropped at once.
    bool reply_stuck = false;
    const SendFn reply = [&](pb::CollectorMessage m) {
        if (reply_stuck) return false;
        if (send_outbound_within(live.queue(), std::move(m), sender.get_stop_token(), options.reply_wait))
            return true;
        reply_stuck = !live.queue().closed();
        return false;
    };
    while (true) {
        auto buf = live.read();
        if (!buf) {
            sender.request_stop();
            const grpc::Status end = live.finish();
            if (!end.ok()) return status_error(end);
            return {};
        }
        auto body = receive_body(flatten(*buf));
        Result<pb::ServerMessage> msg = body ? decode_server_message(*body) : Result<pb::ServerMessage>(body.error());
        if (!msg) {
            sender.request_stop();
            live.finish();
            const int internal = static_cast<int>(grpc::StatusCode::INTERNAL);
            return Error(fmt::format("status: {}, message: \"{}\"", internal, msg.error().message()),
                         ErrorKind::Other, internal);
        }
        if (acks.take(*msg)) continue;
        if (!msg->has_server_command() || msg->server_command().command_case() == pb::ServerCommand::COMMAND_NOT_SET)
            continue;
        const CommandDispatch::After after = dispatch.dispatch(msg->server_command(), reply);
        if (reply_stuck) {
            sender.request_stop();
            live.finish();
            return Error(fmt::format("a command's answer found no room in the outbound queue within {} ms "
                                     "(the fleet server is not reading)",
                                     options.reply_wait.count()),
                         ErrorKind::Timeout)
                .context("Failed to send to fleet server");
        }
        if (after == CommandDispatch::After::EndSession) {
            sender.request_stop();
            live.drain(options.drain_wait, acks);
            live.finish();
            return {};
        }
    }
}

}  // namespace

Status run_stream_session(BeatContexts contexts, const std::string& stream_url, const CursorCell& acked_cursor,
                          const CursorCell& summary_cursor, LinkStatus& link, const StreamSessionOptions& options) {
    route_library_logs();
    const WallClock& wall = *options.wall;

    auto identity = read_stream_identity(contexts.identity.data_dir, contexts.identity.dek);
    if (!identity) return std::move(identity).error();
    auto deny = std::make_shared<const SharedDenyList>(load_deny_list(identity_cert_dir(contexts.identity.data_dir)));
    auto web_pki = WebPkiVerifier::build(identity->root_pem);
    if (!web_pki) return std::move(web_pki).error().context("build the deny-list-aware server verifier");
    // Read before the verifier is made, so that it knows the name it checks.
    auto endpoint = parse_stream_url(stream_url);
    if (!endpoint) return std::move(endpoint).error().context("Invalid stream URL");
    auto verifier = grpc::experimental::ExternalCertificateVerifier::Create<ChainPinVerifier>(
        std::move(*web_pki), std::move(deny), endpoint->host, wall);
    auto creds = stream_credentials(*identity, std::move(verifier));
    if (!creds) return std::move(creds).error();

    auto channel = grpc::CreateCustomChannel(endpoint->target(), *creds, channel_arguments(options));
    QX_TRY(connect_now(channel, options.connect_timeout, identity->cert_pem, wall));

    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    if (stream_gzip_enabled(env_utf8("QX_STREAM_GZIP"))) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    auto queue = std::make_shared<OutboundQueue>(kOutboundCapacity);
    queue->try_push(hello_message(contexts.identity.collector_id));
    StreamCall call(stub, ctx, std::string(kFleetStreamMethod));
    LiveCall live(call, ctx, queue);
    if (call.wait_headers(options.open_wait) == StreamCall::Headers::Failed)
        return unopened_stream_error(live.end_unopened(options.open_wait));

    QX_INFO(log::kStreamLogTarget, "Streaming host metrics to fleet server", {"url", url::redacted_url(stream_url)});
    link.connected.store(true);
    write_status_snapshot(link, contexts.store_notice, contexts.identity.data_dir, acked_cursor->load(),
                          summary_cursor->load(), wall.now_ms());
    std::jthread sender([contexts, queue, summary_cursor, beat = options.beat](std::stop_token st) {
        name_this_thread("qx-beat-sender");
        run_beat_sender(st, contexts, queue, summary_cursor, beat);
    });
    const AckTaker acks{acked_cursor, summary_cursor, link, contexts.shipping.acks, contexts.shipping.summary_acks_seen, wall};
    Status result = receive_until_end(live, sender, acks, options);
    sender.request_stop();
    sender.join();
    return result;
}

}  // namespace qx::collector
