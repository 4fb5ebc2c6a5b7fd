/*
 * Runs the fleet stream as a callback generic gRPC service. The builder registers Impl, whose
 * CreateReactor makes one heap-allocated Session per call, and each Session deletes itself in
 * OnDone after telling the server it is gone. Sessions report to the server through opened, record
 * and gone. These update the shared history, counters and live list under mu_, bump changes_ and
 * wake every waiter on cv_. Outgoing traffic goes through each Session's own queue: enqueue and
 * finish append under the session's mutex, and pump starts at most one write or the finish at a
 * time, holding the finish back until the headers are out. send, send_raw and close reach only the
 * last session in live_.
 */
#include "tests/support/fake_fleet_server.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <deque>
#include <stdexcept>

namespace qx::test {

namespace pb = ::roriridiruri::v1;

namespace {

// Wraps the bytes in a single slice, so the buffer carries them as one message.
grpc::ByteBuffer buffer_of(std::string bytes) {
    grpc::Slice slice(std::move(bytes));
    return grpc::ByteBuffer(&slice, 1);
}

// Joins the buffer's slices, in order, into one contiguous string for parsing.
std::string bytes_of(const grpc::ByteBuffer& buf) {
    std::vector<grpc::Slice> slices;
    std::string out;
    (void)buf.Dump(&slices);
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

}  // namespace

class FakeFleetServer::Session final : public grpc::ServerGenericBidiReactor {
public:
    // Runs on gRPC's thread as the call opens. It chooses compression, then takes the first PEM
    // certificate the TLS layer reports for the client, leaving the string empty without one. It
    // registers the session, queues the on_open messages, and then either finishes at once or
    // starts the first read.
    Session(FakeFleetServer& server, grpc::GenericCallbackServerContext* ctx) : server_(server), ctx_(ctx) {
        if (server_.options_.gzip) ctx_->set_compression_algorithm(GRPC_COMPRESS_GZIP);
        std::string cert;
        if (auto auth = ctx_->auth_context()) {
            auto pems = auth->FindPropertyValues("x509_pem_cert");
            if (!pems.empty()) cert.assign(pems[0].data(), pems[0].size());
        }
        server_.opened(this, std::move(cert));
        // Headers at once are on the wire before the call's end, whenever
        // that comes: gRPC would otherwise fold headers it has not written
        // yet into the trailers (a status alone, as if the call never
        // opened), which a fleet server that answered with its headers
        // never does.
        if (server_.options_.headers_at_once) {
            // Cleared before the send starts, so pump holds back any finish queued in the
            // meantime, close_at_open's included, until OnSendInitialMetadataDone runs.
            headers_out_ = false;
            StartSendInitialMetadata();
        }
        // Queued now and written one at a time by pump. With headers_at_once they wait behind the
        // headers.
        for (const auto& m : server_.options_.on_open) enqueue(m.SerializeAsString());
        if (server_.options_.close_at_open) finish(*server_.options_.close_at_open);
        else StartRead(&in_);
    }

    // Failed too when the call ends before the headers went out.
    void OnSendInitialMetadataDone(bool) override {
        std::lock_guard g(mu_);
        // Set whether or not the send succeeded (the flag is ignored), so a queued finish is never
        // held forever.
        headers_out_ = true;
        pump();
    }

    void enqueue(std::string bytes) {
        std::lock_guard g(mu_);
        // Once a finish is queued, nothing more is accepted, so bytes never follow the status in
        // the queue.
        if (finishing_) return;
        out_.push_back(Out{std::move(bytes), std::nullopt});
        pump();
    }
    void finish(grpc::Status status) {
        std::lock_guard g(mu_);
        if (finishing_) return;
        out_.push_back(Out{{}, std::move(status)});
        finishing_ = true;
        pump();
    }

    void OnReadDone(bool ok) override {
        // A failed read means the client half-closed or the call broke, and the session answers
        // OK. If a status is already queued, finish's guard ignores this.
        if (!ok) {
            finish(grpc::Status::OK);
            return;
        }
        pb::CollectorMessage msg;
        // An unparsable message is recorded as an empty one, which the acknowledgement below
        // leaves unanswered.
        if (!msg.ParseFromString(bytes_of(in_))) msg.Clear();
        if (server_.auto_ack_) {
            pb::ServerMessage ack;
            // For example, a summary beat with cursor 7 is answered with a SummaryAck whose
            // accepted_cursor is 7. Any other payload leaves the kind unset, and nothing is sent.
            if (msg.has_summary_beat()) ack.mutable_summary_ack()->set_accepted_cursor(msg.summary_beat().cursor());
            if (msg.has_reading_batch()) ack.mutable_batch_ack()->set_accepted_cursor(msg.reading_batch().cursor());
            if (ack.kind_case() != pb::ServerMessage::KIND_NOT_SET) enqueue(ack.SerializeAsString());
        }
        // The ack is queued before the message is recorded and waiters are woken.
        server_.record(this, std::move(msg));
        // After stop_reading, no further read starts on this call, so later messages are never
        // received.
        if (server_.reading_) StartRead(&in_);
    }
    // A call the client cancelled still needs its Finish before OnDone.
    void OnCancel() override { finish(grpc::Status::CANCELLED); }
    void OnWriteDone(bool ok) override {
        std::lock_guard g(mu_);
        writing_ = false;
        // The front entry is the write that just completed.
        out_.pop_front();
        // A failed write drops what waits to be written, not the finish.
        if (!ok) std::erase_if(out_, [](const Out& o) { return !o.finish; });
        pump();
    }
    void OnDone() override {
        // Removed from live_ under the server's lock before the delete, so send, send_raw and
        // close can no longer reach a freed session.
        server_.gone(this);
        delete this;
    }

private:
    // One queued item: message bytes, or, when finish is set, the status that ends the call.
    struct Out {
        std::string bytes;
        std::optional<grpc::Status> finish;
    };
    // Starts the next write or the finish (once the headers are out); the
    // caller holds mu_.
    void pump() {
        if (writing_ || out_.empty()) return;
        if (out_.front().finish) {
            if (!headers_out_) return;
            Finish(*out_.front().finish);
            // writing_ stays set, because no OnWriteDone follows a Finish, so pump starts nothing
            // more on this call.
            writing_ = true;
            return;
        }
        writing_ = true;
        // buf_ must outlive the write it is given, which is why only one write runs at a time.
        buf_ = buffer_of(out_.front().bytes);
        StartWrite(&buf_);
    }

    FakeFleetServer& server_;
    grpc::GenericCallbackServerContext* ctx_;
    // in_ is reused for every read. buf_ holds the write in flight.
    grpc::ByteBuffer in_, buf_;
    std::mutex mu_;
    std::deque<Out> out_;
    bool writing_ = false;
    bool finishing_ = false;
    bool headers_out_ = true;  // false while headers sent at once are on their way
};

// The generic service gRPC asks for a reactor on every incoming call, whatever its method. It also
// owns the built server.
struct FakeFleetServer::Impl final : grpc::CallbackGenericService {
    explicit Impl(FakeFleetServer& s) : server(s) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
        // The session owns itself from here and is freed in its own OnDone.
        return new Session(server, ctx);
    }
    FakeFleetServer& server;
    std::unique_ptr<grpc::Server> grpc_server;
};

FakeFleetServer::FakeFleetServer(const TestPki& pki) : FakeFleetServer(pki, Options{}) {}

FakeFleetServer::FakeFleetServer(const TestPki& pki, Options options)
    : options_(std::move(options)), auto_ack_(options_.auto_ack) {
    // Only an empty chain selects the PKI's server chain and key. A chain that is given keeps the
    // key_pem given with it.
    if (options_.chain_pem.empty()) {
        options_.chain_pem = pki.server_chain_pem();
        options_.key_pem = pki.server.key_pem;
    }
    grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = pki.org_root.cert_pem;
    tls.pem_key_cert_pairs.push_back({options_.key_pem, options_.chain_pem});
    impl_ = std::make_unique<Impl>(*this);
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the kernel pick. BuildAndStart writes the bound port into `port`, which stays 0
    // if binding failed.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(options_.port), grpc::SslServerCredentials(tls), &port);
    builder.RegisterCallbackGenericService(impl_.get());
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    if (options_.max_receive_bytes) builder.SetMaxReceiveMessageSize(*options_.max_receive_bytes);
    impl_->grpc_server = builder.BuildAndStart();
    if (!impl_->grpc_server || port == 0) throw std::runtime_error("the fake fleet server could not start");
    port_ = static_cast<uint16_t>(port);
}

FakeFleetServer::~FakeFleetServer() {
    // Open calls get up to one second before Shutdown cancels them. Wait blocks until the server
    // has stopped.
    impl_->grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    impl_->grpc_server->Wait();
}

std::string FakeFleetServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<pb::CollectorMessage> FakeFleetServer::received() const {
    std::lock_guard g(mu_);
    return received_;
}

size_t FakeFleetServer::received_count() const {
    std::lock_guard g(mu_);
    return received_count_;
}

std::optional<pb::CollectorMessage> FakeFleetServer::newest() const {
    std::lock_guard g(mu_);
    // Without keep_history, received_ stays empty, so newest_ is the only record.
    if (!options_.keep_history) return newest_;
    if (received_.empty()) return std::nullopt;
    return received_.back();
}

size_t FakeFleetServer::sessions() const {
    std::lock_guard g(mu_);
    // Counts every session opened, ended ones too, because certs_ only grows.
    return certs_.size();
}

std::vector<std::string> FakeFleetServer::client_certs() const {
    std::lock_guard g(mu_);
    return certs_;
}

bool FakeFleetServer::wait_for(const std::function<bool(const std::vector<pb::CollectorMessage>&)>& done,
                               std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mu_);
    // cv_ is notified by record, opened and gone. The predicate runs under mu_.
    return cv_.wait_until(lk, deadline, [&] { return done(received_); });
}

bool FakeFleetServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        uint64_t seen = 0;
        {
            std::lock_guard g(mu_);
            // changes_ is read before done() runs without the lock. A change made while done()
            // runs still makes the wait below return at once, rather than being missed.
            seen = changes_;
        }
        if (done()) return true;
        std::unique_lock lk(mu_);
        if (!cv_.wait_until(lk, deadline, [&] { return changes_ != seen; })) {
            lk.unlock();
            // At the deadline, done() gets one last try outside the lock.
            return done();
        }
    }
}

size_t FakeFleetServer::ended_sessions() const {
    std::lock_guard g(mu_);
    return ended_;
}

// Atomic, so each session sees it at its next OnReadDone without taking the server's lock.
void FakeFleetServer::stop_reading() { reading_ = false; }

void FakeFleetServer::set_auto_ack(bool on) { auto_ack_ = on; }

void FakeFleetServer::send(const pb::ServerMessage& msg) { send_raw(msg.SerializeAsString()); }

void FakeFleetServer::send_raw(std::string bytes) {
    std::lock_guard g(mu_);
    // With no open session, the bytes are dropped.
    if (!live_.empty()) live_.back()->enqueue(std::move(bytes));
}

void FakeFleetServer::close(grpc::Status status) {
    std::lock_guard g(mu_);
    if (!live_.empty()) live_.back()->finish(std::move(status));
}

void FakeFleetServer::record(Session*, pb::CollectorMessage msg) {
    // Runs outside mu_ and before the count changes, so the callback cannot deadlock on the lock
    // here.
    if (options_.on_message) options_.on_message(msg);
    {
        std::lock_guard g(mu_);
        ++received_count_;
        if (options_.keep_history) received_.push_back(std::move(msg));
        else newest_ = std::move(msg);
        ++changes_;
    }
    cv_.notify_all();
}

void FakeFleetServer::opened(Session* s, std::string cert) {
    {
        std::lock_guard g(mu_);
        // One entry per session, in opening order. It is empty when the client presented no
        // certificate.
        certs_.push_back(std::move(cert));
        live_.push_back(s);
        ++changes_;
    }
    cv_.notify_all();
}

void FakeFleetServer::gone(Session* s) {
    {
        std::lock_guard g(mu_);
        std::erase(live_, s);
        ++ended_;
        ++changes_;
    }
    cv_.notify_all();
}

}  // namespace qx::test
