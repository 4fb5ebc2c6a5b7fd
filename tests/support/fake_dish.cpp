/*
 * A fake dish: a gRPC callback generic service that answers only /SpaceX.API.Device.Device/Handle.
 * Connections reach it from a loopback socket that an acceptor thread accepts itself and hands to
 * the gRPC server. The thread is woken for stopping through an eventfd. Each call is recorded, and
 * its reply is taken from a script kept per command, the name of the request's oneof field that is
 * set. SilentPeer and ClosedPort give addresses that never answer or refuse connections, beside
 * counters of open descriptors and threads.
 */
#include "tests/support/fake_dish.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "core/sync.hpp"
#include "source/dish/dish_proto.hpp"

// gRPC's own test hook: the compression algorithms the client said it
// accepts (its grpc-accept-encoding), as a bit set.
uint32_t grpc_call_test_only_get_encodings_accepted_by_peer(grpc_call* call);

namespace qx::test {

namespace gp = google::protobuf;

namespace {

fs::UniqueFd loopback_socket(uint16_t port) {
    fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error("socket");
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    return fd;
}

// Reads back the bound port, so a port of 0 turns into the one the kernel chose.
uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Throws with the type's name when the dish descriptors hold no such message.
const gp::Descriptor* type_named(const char* name) {
    auto pool = dish_descriptor_pool();
    if (!pool) throw std::runtime_error(pool.error().compact());
    const gp::Descriptor* d = (*pool)->pool().FindMessageTypeByName(name);
    if (!d) throw std::runtime_error(name);
    return d;
}

std::unique_ptr<gp::Message> new_message(const char* type) {
    return std::unique_ptr<gp::Message>((*dish_descriptor_pool())->prototype(type_named(type))->New());
}

}  // namespace

// `mu` guards scripts, calls, connections, delayed and accepted; the acceptor thread, the reactors
// and the test's thread all touch them.
struct FakeDish::Impl : grpc::CallbackGenericService {
    mutable std::mutex mu;
    std::map<std::string, std::vector<FakeReply>> scripts;
    std::vector<FakeCall> calls;
    std::vector<int> connections;  // our duplicates of the accepted sockets
    // Threads that send delayed replies; the destructor joins them before the server shuts down.
    std::vector<std::jthread> delayed;
    size_t accepted = 0;

    std::unique_ptr<grpc::Server> server;
    uint16_t port = 0;
    fs::UniqueFd listener;
    fs::UniqueFd wake{::eventfd(0, EFD_CLOEXEC)};
    std::jthread acceptor;

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

    // `port` keeps the value from an earlier listen, so start after stop binds the same port
    // again; the first listen uses 0.
    void listen() {
        listener = loopback_socket(port);
        if (::listen(listener.get(), 64) != 0) throw std::runtime_error("listen");
        port = port_of(listener.get());
        acceptor = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
    }

    void accept_loop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            // A signal on the eventfd ends the loop, even when a connection is also waiting.
            if (p[1].revents) return;
            // The accepted socket is gRPC's from the hand-over on, and gRPC
            // closes it on a thread of its own. Its number is then free for
            // any thread of the process. Made through the C library's
            // wrappers, the socket and its duplicate would be recorded by
            // ThreadSanitizer as this thread's, and gRPC's close, which it
            // does not see (gRPC is not built with it), would not clear the
            // record: another thread closing whatever takes the number next
            // (a directory a test cleans up) would look like a race with this
            // accept. So both are made by the system calls themselves; the
            // duplicate is still closed through close() in drop_all.
            const int fd = static_cast<int>(
                ::syscall(SYS_accept4, listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (fd < 0) continue;
            std::lock_guard g(mu);
            // The duplicate is made before gRPC takes the socket, so drop_all can still cut the
            // connection afterwards.
            connections.push_back(static_cast<int>(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 0)));
            ++accepted;
            grpc::AddInsecureChannelFromFd(server.get(), fd);
        }
    }

    // A no-op when not accepting. The eventfd write breaks the blocking poll, and the read after
    // the join resets its counter so a later listen's poll does not return at once. Closing the
    // listener refuses new connections, while the accepted ones stay up.
    void stop_listening() {
        if (!acceptor.joinable()) return;
        acceptor.request_stop();
        uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
        acceptor.join();
        (void)!::read(wake.get(), &one, sizeof one);
        listener.reset();
    }

    // shutdown ends the connection for gRPC's descriptor as well, which closing the duplicate
    // alone would not.
    void drop_all() {
        std::lock_guard g(mu);
        for (int fd : connections) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        connections.clear();
    }

    // The last reply is kept and repeats: a script [A, B] answers A, B, B, B and so on. A command
    // with no script gets UNIMPLEMENTED.
    FakeReply next_reply(const std::string& command) {
        std::lock_guard g(mu);
        auto it = scripts.find(command);
        if (it == scripts.end() || it->second.empty())
            return FakeReply::failing(grpc::UNIMPLEMENTED, "no reply scripted for '" + command + "'");
        FakeReply r = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
        return r;
    }
};

namespace {

// One reactor per call; it reads one request, records it, answers once and deletes itself in
// OnDone.
class Reactor final : public grpc::ServerGenericBidiReactor {
public:
    Reactor(FakeDish::Impl* dish, grpc::GenericCallbackServerContext* ctx) : dish_(dish), ctx_(ctx) {
        if (ctx->method() != "/SpaceX.API.Device.Device/Handle") {
            Finish(grpc::Status(grpc::UNIMPLEMENTED, "unknown method " + ctx->method()));
            return;
        }
        StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
        if (!ok) {
            Finish(grpc::Status(grpc::INTERNAL, "no request"));
            return;
        }
        // The raw request bytes are kept even when they do not parse; the command is then left
        // empty.
        FakeCall call;
        call.at = std::chrono::steady_clock::now();
        std::vector<grpc::Slice> slices;
        (void)request_.Dump(&slices);
        for (const auto& s : slices) call.request.append(reinterpret_cast<const char*>(s.begin()), s.size());
        auto request = new_message("SpaceX.API.Device.Request");
        if (request->ParseFromString(call.request)) {
            std::vector<const gp::FieldDescriptor*> fields;
            request->GetReflection()->ListFields(*request, &fields);
            for (const auto* f : fields)
                if (f->containing_oneof()) call.command = f->name();
        }
        call.accepted_encodings = grpc_call_test_only_get_encodings_accepted_by_peer(ctx_->c_call());
        for (const auto& [k, v] : ctx_->client_metadata())
            call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        // Copied before the call is moved into the shared list.
        std::string command = call.command;
        {
            std::lock_guard g(dish_->mu);
            dish_->calls.push_back(std::move(call));
        }
        reply_ = dish_->next_reply(command);
        if (reply_.delay.count() > 0) {
            std::lock_guard g(dish_->mu);
            // The thread uses `this` after OnReadDone has returned; the reactor lives until
            // OnDone, which follows Finish in answer.
            dish_->delayed.emplace_back([this](std::stop_token stop) {
                sleep_for(stop, reply_.delay);
                answer();
            });
        } else {
            answer();
        }
    }

    void OnDone() override { delete this; }

private:
    void answer() {
        // A drop cuts every accepted connection, not only this call's, then ends the call with
        // UNAVAILABLE.
        if (reply_.drop) {
            dish_->drop_all();
            Finish(grpc::Status(grpc::UNAVAILABLE, "dropped"));
            return;
        }
        // A message is sent when there is no status or when the status comes with_message; the
        // call ends with the scripted status, or OK without one.
        bool send = !reply_.status || reply_.with_message;
        grpc::Status end = reply_.status ? grpc::Status(*reply_.status, reply_.status_message) : grpc::Status::OK;
        if (!send) {
            Finish(end);
            return;
        }
        grpc::Slice slice(*reply_.raw);
        response_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&response_, grpc::WriteOptions(), end);
    }

    FakeDish::Impl* dish_;
    grpc::GenericCallbackServerContext* ctx_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
    FakeReply reply_;
};

}  // namespace

grpc::ServerGenericBidiReactor* FakeDish::Impl::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
    return new Reactor(this, ctx);
}

// The builder is given no listening port; connections reach the server only through the acceptor's
// hand-over.
FakeDish::FakeDish() : impl_(std::make_unique<Impl>()) {
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(impl_.get());
    impl_->server = builder.BuildAndStart();
    if (!impl_->server) throw std::runtime_error("fake dish server did not start");
    impl_->listen();
}

// Order: stop accepting, then join the delayed threads outside `mu`, since their answers can take
// it in drop_all. After that, cut the connections and shut down with a one-second deadline.
FakeDish::~FakeDish() {
    impl_->stop_listening();
    std::vector<std::jthread> delayed;
    {
        std::lock_guard g(impl_->mu);
        delayed.swap(impl_->delayed);
    }
    delayed.clear();  // stops and joins: each answers at once
    impl_->drop_all();
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    impl_->server->Wait();
}

uint16_t FakeDish::port() const { return impl_->port; }
std::string FakeDish::address() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Replaces any earlier script for the command. Raw replies are kept as given. A bad JSON reply
// throws before anything is stored.
void FakeDish::script(const std::string& command, std::vector<FakeReply> replies) {
    // JSON replies are made into bytes once, here.
    for (auto& r : replies) {
        if (r.raw) continue;
        auto response = new_message("SpaceX.API.Device.Response");
        auto st = gp::util::JsonStringToMessage(r.json, response.get());
        if (!st.ok()) throw std::runtime_error("bad scripted reply: " + st.ToString());
        r.raw = response->SerializeAsString();
    }
    std::lock_guard g(impl_->mu);
    impl_->scripts[command] = std::move(replies);
}

std::vector<FakeCall> FakeDish::calls() const {
    std::lock_guard g(impl_->mu);
    return impl_->calls;
}

size_t FakeDish::accepted() const {
    std::lock_guard g(impl_->mu);
    return impl_->accepted;
}

void FakeDish::drop_connections() { impl_->drop_all(); }

// Stops accepting and cuts every connection; start listens again on the same port.
void FakeDish::stop() {
    impl_->stop_listening();
    impl_->drop_all();
}

// A no-op while the acceptor is still running.
void FakeDish::start() {
    if (!impl_->acceptor.joinable()) impl_->listen();
}

// Listening, so the kernel completes connections into the backlog, but nothing accepts or answers
// them.
SilentPeer::SilentPeer() : fd_(loopback_socket(0)) {
    if (::listen(fd_.get(), 64) != 0) throw std::runtime_error("listen");
    port_ = port_of(fd_.get());
}

std::string SilentPeer::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Bound but not listening, so connections to the port are refused, and holding the socket keeps
// the port from being handed to another socket.
ClosedPort::ClosedPort() : fd_(loopback_socket(0)) { port_ = port_of(fd_.get()); }

std::string ClosedPort::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The count includes the descriptor that the directory iteration itself holds open.
size_t open_fd_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::string dish_error_context(const std::string& address) {
    return fmt::format(
        "dish at {} (set starlink_addr in collector.toml or QX_STARLINK_ADDR if the dish lives elsewhere; "
        "QX_STARLINK_BIND_INTERFACE if a VPN owns the route)",
        address);
}

}  // namespace qx::test
