/*
 * Keeps a gRPC connection to the dish, or to the router, and sends each command as one unary
 * Handle call. connect_dish_channel only parses the address into a State held by the client. No
 * socket opens until dish_call asks connection_of for one; it reuses State::current unless the
 * watch descriptor shows the peer hung up. Otherwise it dials under connect_mu, through
 * connect_standard or, with a bind interface, connect_dish_socket. Name lookups run on detached
 * threads so that one deadline bounds them. dish_call serialises the request from
 * build_dish_request and sends the raw bytes. It drops the connection after transport failures and
 * decodes the reply through the dish descriptor pool into JSON text.
 */
#include "source/dish/dish_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <grpc/impl/codegen/compression_types.h>
#include <grpc/support/time.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "core/sync.hpp"
#include "core/url.hpp"
#include "source/dish/dish_address.hpp"
#include "source/dish/dish_proto.hpp"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;
using fs::UniqueFd;

// Every command goes through this one generic method; what differs is the request message
// build_dish_request makes.
constexpr char kHandleMethod[] = "/SpaceX.API.Device.Device/Handle";

// One connection: a gRPC channel over one of our sockets. A channel made
// on a socket reports no connectivity state, so a duplicate of the socket
// tells whether the device has closed it.
struct Connection {
    std::shared_ptr<grpc::Channel> channel;
    // The method's initialiser reads `channel`, so `channel` must stay declared before it.
    grpc::internal::RpcMethod method;
    // A duplicate of the socket that stays ours, since gRPC owns the original; it is only polled,
    // never read.
    UniqueFd watch;

    Connection(std::shared_ptr<grpc::Channel> c, UniqueFd w)
        : channel(std::move(c)), method(kHandleMethod, grpc::internal::RpcMethod::NORMAL_RPC, channel),
          watch(std::move(w)) {}

    // The device closed or reset the connection.
    bool closed() const {
        // A zero timeout makes this a check that does not wait. POLLRDHUP catches an orderly close
        // by the peer, and POLLHUP and POLLERR are reported even though only POLLRDHUP is asked
        // for.
        pollfd p{watch.get(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
};

}  // namespace

// Held through a shared_ptr, so clients built on one State share one connection. connect_mu is
// taken before mu: connection_of holds connect_mu while usable and the final store take mu.
struct DishClient::State {
    std::string address;
    std::string host;  // brackets of an IPv6 literal removed
    uint16_t port = kDefaultDishPort;
    // host:port with an IPv6 literal's brackets kept, sent as the default authority of every call
    // on the channel.
    std::string authority;
    DishChannelOptions options;

    Mutex connect_mu QX_ACQUIRED_BEFORE(mu);  // one connection attempt at a time
    Mutex mu;  // guards current
    std::shared_ptr<Connection> current QX_GUARDED_BY(mu);
};

const std::string& DishClient::address() const { return state_->address; }
unsigned DishClient::request_limit_s() const { return state_->options.request_limit_s; }

Result<DishClient> connect_dish_channel(std::string_view address, std::optional<std::string> bind_interface,
                                        unsigned request_limit_s) {
    DishChannelOptions options;
    options.bind_interface = std::move(bind_interface);
    options.request_limit_s = request_limit_s;
    return connect_dish_channel(address, std::move(options));
}

Result<DishClient> connect_dish_channel(std::string_view address, DishChannelOptions options) {
    auto uri = read_dish_address(address);
    if (!uri) return std::move(uri).error();
    auto state = std::make_shared<DishClient::State>();
    state->address = std::string(address);
    std::string_view host = uri->host.empty() ? std::string_view("127.0.0.1") : uri->host;
    state->port = uri->port.value_or(kDefaultDishPort);
    state->authority = fmt::format("{}:{}", host, state->port);
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    state->host = std::string(host);
    state->options = std::move(options);
    return DishClient(std::move(state));
}

Result<DishClient> connect_router_channel() {
    return connect_dish_channel(router_address(), dish_bind_interface(), kRouterToolRequestLimitS);
}

namespace {

// The Timeout kind is what stops connect_standard from trying further addresses.
Error timed_out() { return Error("connection not made within 2 s", ErrorKind::Timeout, ETIMEDOUT); }

Result<std::vector<DishSocketAddress>> system_lookup(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means the failure is in errno; the other codes get gai_strerror's text as
        // NotFound.
        Error e = rc == EAI_SYSTEM ? Error::from_errno() : Error(::gai_strerror(rc), ErrorKind::NotFound);
        return std::move(e).context(fmt::format("failed to look up dish host {}", host));
    }
    std::vector<DishSocketAddress> out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // An entry longer than sockaddr_storage is skipped, since it would not fit the copy below.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        DishSocketAddress s;
        std::memcpy(&s.addr, a->ai_addr, a->ai_addrlen);
        s.len = a->ai_addrlen;
        out.push_back(s);
    }
    ::freeaddrinfo(found);
    return out;
}

// A lookup has no time limit of its own: it runs on a thread of its own,
// and a caller whose deadline passes first leaves it to finish alone.
Result<std::vector<DishSocketAddress>> lookup_by(const std::string& host, uint16_t port, Clock::time_point deadline,
                                                 const DishNameLookup& lookup) {
    // The job lives in a shared_ptr, and host and port are copied into the thread. So a lookup
    // that outlives its caller still writes into live memory.
    struct Job {
        Mutex mu;
        std::condition_variable cv;
        std::optional<Result<std::vector<DishSocketAddress>>> result QX_GUARDED_BY(mu);
    };
    auto job = std::make_shared<Job>();
    // With no lookup given, system_lookup, and so getaddrinfo, is used.
    std::thread([job, host, port, lookup = lookup ? lookup : DishNameLookup(system_lookup)] {
        auto r = lookup(host, port);
        MutexLock g(job->mu);
        job->result.emplace(std::move(r));
        job->cv.notify_all();
    }).detach();
    MutexLock lock(job->mu);
    // On timeout the thread keeps running; its result lands in the job and is discarded with it.
    if (!job->cv.wait_until(lock.waitable(), deadline, [&]() QX_REQUIRES(job->mu) { return job->result.has_value(); }))
        return timed_out();
    return std::move(*job->result);
}

// A numeric address: IPv4, or an IPv6 literal (without its brackets).
std::optional<DishSocketAddress> numeric_address(const std::string& host, uint16_t port) {
    DishSocketAddress s;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s.addr);
    // IPv4 is tried first; a host name matches neither form and gives nullopt, which sends callers
    // to a lookup.
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        s.len = sizeof(sockaddr_in);
        return s;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s.addr);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        s.len = sizeof(sockaddr_in6);
        return s;
    }
    return std::nullopt;
}

// Connects `fd` (non-blocking) to `to` by the deadline.
Status finish_connect(int fd, const DishSocketAddress& to, Clock::time_point deadline) {
    // For a non-blocking socket, connect either succeeds at once or reports EINPROGRESS. The
    // outcome then shows as writability, with SO_ERROR holding the connect error.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0) return {};
    if (errno != EINPROGRESS) return Error::from_errno();
    for (;;) {
        // Rounded up, so 0.4 ms left waits 1 ms rather than nothing; each pass after EINTR
        // recomputes what is left.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return timed_out();
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::from_errno();
        if (n == 0) return timed_out();
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Error::from_errno();
        if (err != 0) return Error::from_errno(err);
        return {};
    }
}

Result<UniqueFd> open_socket(int family) {
    // Non-blocking from the start, as finish_connect requires.
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Error::from_errno();
    return fd;
}

// Without a bind interface: every address of the host in turn (either
// family), TCP_NODELAY, keep-alive after 30 s idle.
Result<UniqueFd> connect_standard(const DishClient::State& s, Clock::time_point deadline) {
    std::vector<DishSocketAddress> addresses;
    if (auto numeric = numeric_address(s.host, s.port)) {
        addresses.push_back(*numeric);
    } else {
        auto found = lookup_by(s.host, s.port, deadline, s.options.lookup);
        if (!found) return std::move(found).error();
        addresses = std::move(*found);
        // A lookup that succeeds with no addresses is an error too; otherwise the loop below would
        // return a default Error.
        if (addresses.empty()) return make_error("no address for dish host {}", s.host);
    }
    Error last;
    for (const auto& a : addresses) {
        auto fd = open_socket(a.addr.ss_family);
        if (!fd) return std::move(fd).error();
        int on = 1, idle = 30;
        ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(fd->get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd->get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        auto st = finish_connect(fd->get(), a, deadline);
        if (st.ok()) return std::move(*fd);
        // Each failure replaces `last`, so the error returned is that of the last address tried. A
        // timeout ends the loop because all addresses share the deadline.
        last = std::move(st).error();
        if (last.kind() == ErrorKind::Timeout) break;
    }
    return last;
}

}  // namespace

Result<UniqueFd> connect_dish_socket(std::string_view target, std::string_view interface,
                                     Clock::time_point deadline, const DishNameLookup& lookup) {
    std::string host = "127.0.0.1";
    uint16_t port = kDefaultDishPort;
    if (auto uri = parse_dish_uri(target); uri.ok()) {
        if (!uri->host.empty()) host = std::string(uri->host);
        port = uri->port.value_or(kDefaultDishPort);
    }
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    DishSocketAddress to;
    if (auto numeric = numeric_address(host, port)) {
        to = *numeric;
    } else {
        auto found = lookup_by(host, port, deadline, lookup);
        if (!found) return std::move(found).error();
        auto v4 = std::find_if(found->begin(), found->end(), [](const auto& a) { return a.addr.ss_family == AF_INET; });
        if (v4 == found->end()) return make_error("no IPv4 address for dish host {}", host);
        to = *v4;
    }
    auto fd = open_socket(AF_INET);
    if (!fd) return std::move(fd).error();
    // A NUL inside the name would cut the C string short and bind a different name, so it is
    // refused first.
    if (interface.find('\0') != std::string_view::npos) return make_error("invalid interface name");
    std::string name(interface);
    // if_nametoindex confirms the interface exists before binding. SO_BINDTODEVICE must come
    // before connect so that the connection's traffic leaves through that interface.
    if (::if_nametoindex(name.c_str()) == 0) return make_error("interface '{}' not found", name);
    if (::setsockopt(fd->get(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0)
        return Error::from_errno();
    QX_TRY(finish_connect(fd->get(), to, deadline));
    return std::move(*fd);
}

namespace {

// Status names for error text; codes not listed fall to "UNKNOWN".
std::string_view code_name(grpc::StatusCode code) {
    switch (code) {
    case grpc::OK: return "OK";
    case grpc::CANCELLED: return "CANCELLED";
    case grpc::UNKNOWN: return "UNKNOWN";
    case grpc::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::NOT_FOUND: return "NOT_FOUND";
    case grpc::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::UNAUTHENTICATED: return "UNAUTHENTICATED";
    case grpc::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::ABORTED: return "ABORTED";
    case grpc::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::INTERNAL: return "INTERNAL";
    case grpc::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::DATA_LOSS: return "DATA_LOSS";
    default: return "UNKNOWN";
    }
}

// The current connection when it still stands, else a new one. A connection
// the device closed while idle is seen here, before a call fails on it.
std::shared_ptr<Connection> usable(DishClient::State& s) {
    MutexLock g(s.mu);
    // A dropped connection stays alive for callers still holding their shared_ptr; only later
    // calls stop seeing it.
    if (s.current && s.current->closed()) s.current.reset();
    return s.current;
}

Result<std::shared_ptr<Connection>> connection_of(DishClient::State& s, Clock::time_point call_deadline) {
    // The first check avoids connect_mu when a connection stands. The second, under it, stops
    // callers who queued behind a dial from dialling again.
    if (auto c = usable(s)) return c;
    MutexLock attempt(s.connect_mu);
    if (auto c = usable(s)) return c;  // another caller connected meanwhile
    // The connect gets the earlier of kDishConnectLimit from now and the call's own deadline, so
    // connecting never outlasts the request's budget.
    auto deadline = std::min(Clock::now() + kDishConnectLimit, call_deadline);
    auto fd = s.options.bind_interface
                  ? connect_dish_socket(s.address, *s.options.bind_interface, deadline, s.options.lookup)
                  : connect_standard(s, deadline);
    if (!fd) return std::move(fd).error();
    grpc::ChannelArguments args;
    // Only the no-compression algorithm is enabled on the channel.
    args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, s.authority);
    // Duplicated before gRPC takes the descriptor; if this fails, the UniqueFd still owns the
    // socket and closes it on return.
    UniqueFd watch(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    if (!watch) return Error::from_errno();
    // gRPC owns the descriptor from here and closes it with the channel.
    auto channel = grpc::CreateCustomInsecureChannelFromFd(s.authority, fd->release(), args);
    auto conn = std::make_shared<Connection>(std::move(channel), std::move(watch));
    MutexLock g(s.mu);
    // Publishes the new connection for later callers; usable has already cleared any closed
    // predecessor.
    s.current = conn;
    return conn;
}

// Forgets `conn` so that the next call connects afresh; the channel and its
// socket are released when the last call still using them returns.
void drop_connection(DishClient::State& s, const std::shared_ptr<Connection>& conn) {
    MutexLock g(s.mu);
    // Clears only a connection that is still current, so one dialled by another caller since then
    // is left standing.
    if (s.current == conn) s.current.reset();
}

}  // namespace

Result<std::string> dish_call(const DishClient& client, std::string_view command) {
    auto request = build_dish_request(command);
    if (!request) return std::move(request).error();
    DishClient::State& s = *client.state();
    // Errors from this function's own steps go through here, which adds the redacted address and
    // the settings that change it.
    auto under_context = [&](Error e) {
        return std::move(e).context(fmt::format(
            "dish at {} (set starlink_addr in collector.toml or QX_STARLINK_ADDR if the dish lives elsewhere; "
            "QX_STARLINK_BIND_INTERFACE if a VPN owns the route)",
            url::redacted_url(s.address)));
    };
    // One deadline covers both connecting and the call itself.
    const auto deadline = Clock::now() + std::chrono::seconds(s.options.request_limit_s);

    auto pool = dish_descriptor_pool();
    if (!pool) return under_context(std::move(pool).error());
    const google::protobuf::Descriptor* response_type =
        (*pool)->pool().FindMessageTypeByName("SpaceX.API.Device.Response");
    if (!response_type) return under_context(make_error("descriptor SpaceX.API.Device.Response missing"));

    auto conn = connection_of(s, deadline);
    if (!conn) {
        const Error& e = conn.error();
        // Keeps the connect error's kind and code under the "dish unreachable" text.
        return under_context(Error(fmt::format("dish unreachable: {}", e.compact()), e.kind(), e.code()));
    }

    grpc::ByteBuffer sent;
    bool own = false;
    // The request is serialised into a ByteBuffer here because the channel's method moves raw
    // bytes, not typed messages.
    grpc::Status st = grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::Message>(**request, &sent, &own);
    if (!st.ok()) return under_context(make_error("dish request failed: {}", st.error_message()));

    grpc::ClientContext ctx;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    // What the connect left of the budget becomes a monotonic gRPC deadline; a budget already
    // spent clamps to zero, a deadline of now.
    ctx.set_deadline(gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_micros(std::max<int64_t>(left, 0), GPR_TIMESPAN)));
    grpc::ByteBuffer received;
    st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>((*conn)->channel.get(),
                                                                               (*conn)->method, &ctx, sent, &received);
    if (!st.ok()) {
        // A connection that broke or a device that did not answer in time:
        // the next call starts over. A status the device sent leaves it.
        if (st.error_code() == grpc::UNAVAILABLE || st.error_code() == grpc::DEADLINE_EXCEEDED || (*conn)->closed())
            drop_connection(s, *conn);
        std::string text = st.error_message().empty()
                               ? std::string(code_name(st.error_code()))
                               : fmt::format("{}: {}", code_name(st.error_code()), st.error_message());
        // Timeouts and unavailability keep their own kinds, and the gRPC status code becomes the
        // error's code.
        ErrorKind kind = st.error_code() == grpc::DEADLINE_EXCEEDED ? ErrorKind::Timeout
                         : st.error_code() == grpc::UNAVAILABLE     ? ErrorKind::Unavailable
                                                                    : ErrorKind::Other;
        return under_context(Error(fmt::format("dish request failed: {}", text), kind, st.error_code()));
    }

    // The reply type comes from the descriptor pool at run time, so it is built as a dynamic
    // message from that type's prototype.
    std::unique_ptr<google::protobuf::Message> reply((*pool)->prototype(response_type)->New());
    {
        grpc::ProtoBufferReader reader(&received);
        // A reader in a bad state and bytes that do not parse give the same error, which names the
        // byte count.
        if (!reader.status().ok() || !reply->ParseFromZeroCopyStream(&reader))
            return under_context(Error(fmt::format("not a valid SpaceX.API.Device.Response ({} bytes)", received.Length()))
                                     .context("decode dish response"));
    }
    return render_dish_json(*reply);
}

}  // namespace qx
