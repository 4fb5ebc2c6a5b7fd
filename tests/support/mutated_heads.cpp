/*
 * Builds malformed HTTP/1.1 requests and sends them to a server from many loopback clients at
 * once, then checks each exchange against rules the server's answers must keep. HeadMutator starts
 * from a fixed list of well-formed requests and applies 1 + pick(3) random edits, each written
 * into a readable description. Its random stream comes from a seed, so a failing request can be
 * built again. MutatedHeadLoad's client threads share one counter that hands out request numbers.
 * Each client sends every request on its own connection, reads until the server closes or the wait
 * runs out, and judges the bytes with mutated_exchange_fault; fault texts are shared under mu_.
 */
#include "tests/support/mutated_heads.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/loopback_peer.hpp"
#include "tests/support/page_load.hpp"

namespace qx::test {

namespace {

using namespace std::chrono_literals;
using MutationClock = std::chrono::steady_clock;

// Where the first head of `bytes` ends (past its empty line), skipping
// empty lines before it; npos when it does not end. A lone LF ends a line.
size_t mutation_head_end(std::string_view bytes) {
    // Trace: for "A\n\nB" the line "A" sets seen_line, then the empty line at index 2 ends the
    // head, and 3, the index of B, is returned. Empty lines before any other line are skipped
    // rather than ending the head.
    size_t at = 0;
    bool seen_line = false;
    while (at < bytes.size()) {
        const size_t lf = bytes.find('\n', at);
        if (lf == std::string_view::npos) return std::string_view::npos;
        std::string_view line = bytes.substr(at, lf - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = lf + 1;
        if (!line.empty()) seen_line = true;
        else if (seen_line) return at;
    }
    return std::string_view::npos;
}

// How many heads `bytes` could hold (each ends with an empty line after a
// line that is not), and whether bytes other than empty lines follow the
// last of them.
std::pair<size_t, bool> mutation_head_count(std::string_view bytes) {
    // Unlike mutation_head_end, a last line with no LF is still looked at, so trailing bytes set
    // tail. Trace: "A\r\n\r\nB" counts one head at the empty line, then B sets tail, giving {1,
    // true}.
    size_t heads = 0;
    bool seen_line = false, tail = false;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t lf = bytes.find('\n', at);
        const bool last = lf == std::string_view::npos;
        if (last) lf = bytes.size();
        std::string_view line = bytes.substr(at, lf - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // On the last line lf is size(), so at moves past the end and the loop stops.
        at = lf + 1;
        if (!line.empty()) {
            seen_line = true;
            tail = true;
        } else if (seen_line) {
            ++heads;
            seen_line = false;
            tail = false;
        }
    }
    return {heads, tail};
}

bool mutation_control_byte(unsigned char c) {
    // Tab, CR and LF are left out because a head normally holds them; DEL counts along with the C0
    // bytes.
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}

}  // namespace

// The bases cover a closed and a kept connection, a body framed by Content-Length and a chunked
// one with an extension and a trailer, a Range, an HTTP/1.0 request without Host, and an
// absolute-form target. Their positions are the numbers shown in each description.
std::vector<std::string> HeadMutator::base_requests(const std::string& host) {
    const std::string h = "Host: " + host + "\r\n";
    return {
        "GET /partial HTTP/1.1\r\n" + h + "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n",
        "GET /api/ping?x=1 HTTP/1.1\r\n" + h + "User-Agent: probe/1\r\nAccept: */*\r\n\r\n",
        "GET / HTTP/1.1\r\n" + h + "Accept-Language: de, en;q=0.5\r\nCookie: a=b; c=d\r\nConnection: close\r\n\r\n",
        "POST /api/speedtest/up HTTP/1.1\r\n" + h +
            "Content-Length: 5\r\nContent-Type: application/octet-stream\r\n\r\nhello",
        "POST /api/speedtest/up HTTP/1.1\r\n" + h +
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n",
        "GET /static/local-status.js HTTP/1.1\r\n" + h + "Range: bytes=0-9\r\nConnection: close\r\n\r\n",
        "GET /partial HTTP/1.0\r\n\r\n",
        "GET http://" + host + "/api/ping HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
    };
}

HeadMutator::HeadMutator(uint64_t seed, std::string host)
    : rng_(seed), host_(std::move(host)), bases_(base_requests(host_)) {}

size_t HeadMutator::head_position(const std::string& bytes) {
    const size_t end = mutation_head_end(bytes);
    // When the head ends, positions mostly fall inside it. When pick(4) gives 0, or there is no
    // head end, any byte can be chosen, body included. Empty bytes give 0, which only an insert
    // can use.
    const size_t span = end == std::string::npos || pick(4) == 0 ? bytes.size() : end;
    return span == 0 ? 0 : pick(span);
}

void HeadMutator::mutate(std::string& b, std::string& how) {
    // kInserts and kInsertNames pair up by index, so the two must keep the same length and order.
    static constexpr std::string_view kInserts[] = {std::string_view("\0", 1), "\r", "\n", " ", "\t", "\r\n"};
    static const char* const kInsertNames[] = {"NUL", "CR", "LF", "SP", "HTAB", "CRLF"};
    static const char* const kCounts[] = {"18446744073709551616", "18446744073709551615", "99999999999999999999999",
                                          "4294967296", "-1", "0x10", "1e3", "", " 5", "+5", "5, 5"};
    static const char* const kChunkSizes[] = {"ffffffffffffffff", "10000000000000000", "fffffffffffffffff0",
                                              "-5", "zz", "5 ", " 5", "", "0x5", "5;a=\"b"};
    // The lines of the head, as [start, end) of each, without the request line.
    auto field_lines = [&] {
        // Trace on "GET / HTTP/1.1\r\nA: 1\r\n\r\n": the request line's LF is at 15, so the first
        // field is [16, 22) with its CRLF. The next line is only CR and LF, the empty line, so the
        // scan stops there. A line with no LF also stops it.
        std::vector<std::pair<size_t, size_t>> lines;
        const size_t end = mutation_head_end(b);
        size_t at = b.find('\n');
        while (at != std::string::npos && at + 1 < (end == std::string::npos ? b.size() : end)) {
            const size_t start = at + 1;
            const size_t lf = b.find('\n', start);
            if (lf == std::string::npos || lf == start || (lf == start + 1 && b[start] == '\r')) break;
            lines.emplace_back(start, lf + 1);
            at = lf;
        }
        return lines;
    };
    auto replace_field = [&](std::string_view name, const std::string& value) {
        // The name is matched in exact case with its colon. When it is missing, or found only in
        // the body, a new field goes right after the request line; otherwise the old value up to
        // the next CRLF, or to the end, is replaced.
        const size_t at = b.find(std::string(name) + ":");
        const size_t head_end = mutation_head_end(b);
        if (at == std::string::npos || (head_end != std::string::npos && at > head_end)) {
            b.insert(b.find('\n') + 1, std::string(name) + ": " + value + "\r\n");
            return;
        }
        const size_t eol = b.find("\r\n", at);
        b.replace(at, (eol == std::string::npos ? b.size() : eol) - at, std::string(name) + ": " + value);
    };
    // Bit flips and byte inserts each hold two of the switch's slots and the other edits one each;
    // the last slot splits into three oversize forms.
    switch (pick(15)) {
    case 0:
    case 1: {
        if (b.empty()) return;
        const size_t at = head_position(b);
        // XOR flips one of the byte's low eight bits: 'G' (0x47) becomes 'g' (0x67) when pick(8)
        // gives 5.
        b[at] = static_cast<char>(b[at] ^ (1 << pick(8)));
        how += " flip@" + std::to_string(at);
        break;
    }
    case 2:
    case 3: {
        const size_t k = pick(std::size(kInsertNames));
        const size_t at = head_position(b);
        b.insert(at, kInserts[k]);
        how += fmt::format(" insert-{}@{}", kInsertNames[k], at);
        break;
    }
    case 4: {
        // A line of a lone NUL among the fields.
        const auto lines = field_lines();
        // With no field lines the NUL line goes right after the request line; when there is no LF
        // at all, b.find('\n') + 1 wraps to 0.
        const size_t at = lines.empty() ? b.find('\n') + 1 : lines[pick(lines.size())].first;
        b.insert(at, pick(2) ? std::string("\0\n", 2) : std::string("\0\r\n", 3));
        how += " nul-line";
        break;
    }
    case 5: {
        const auto lines = field_lines();
        if (lines.empty()) return;
        const auto [start, end] = lines[pick(lines.size())];
        const size_t colon = b.find(':', start);
        // A break right after the colon turns the value into an obs-fold continuation line; when
        // the line has no colon, the break lands mid-line.
        const size_t at = colon != std::string::npos && colon < end ? colon + 1 : start + (end - start) / 2;
        b.insert(at, pick(2) ? "\r\n " : "\r\n\t");
        how += " fold";
        break;
    }
    case 6: {
        static const char* const kRepeats[] = {"Content-Length: 5", "Content-Length: 0", "Transfer-Encoding: chunked",
                                               "Transfer-Encoding: identity", "Host: 127.0.0.1", "Host: elsewhere"};
        const auto lines = field_lines();
        // The repeat goes after a chosen field, past its LF, so it can clash with a framing field
        // or a Host field already there.
        const size_t at = lines.empty() ? b.find('\n') + 1 : lines[pick(lines.size())].second;
        const char* line = kRepeats[pick(std::size(kRepeats))];
        b.insert(at, std::string(line) + "\r\n");
        how += fmt::format(" repeat[{}]", line);
        break;
    }
    case 7: {
        const auto lines = field_lines();
        if (lines.empty()) return;
        const auto [start, end] = lines[pick(lines.size())];
        // The description is taken before the erase, since the range is gone afterwards; it shows
        // at most 20 bytes.
        how += " drop[" + printable(std::string_view(b).substr(start, std::min<size_t>(end - start, 20)), 20) + "]";
        b.erase(start, end - start);
        break;
    }
    case 8: {
        const char* count = kCounts[pick(std::size(kCounts))];
        replace_field("Content-Length", count);
        how += fmt::format(" length[{}]", count);
        break;
    }
    case 9: {
        // A chunked body whose first size is not a size.
        const char* size = kChunkSizes[pick(std::size(kChunkSizes))];
        const size_t head_end = mutation_head_end(b);
        // Without a head end there is no body start to rewrite, so the bytes stay as they are.
        if (head_end == std::string::npos) return;
        if (b.find("Transfer-Encoding: chunked") == std::string::npos) {
            replace_field("Transfer-Encoding", "chunked");
            const size_t cl = b.find("Content-Length:");
            // Content-Length is removed only when it lies in the head, LF included, so chunked
            // alone frames the body.
            if (cl != std::string::npos && cl < mutation_head_end(b)) b.erase(cl, b.find('\n', cl) + 1 - cl);
        }
        // The head end is found again because the edits above shift it.
        const size_t body = mutation_head_end(b);
        if (body == std::string::npos) return;
        // Everything after the head becomes a chunk whose size line holds the bad value, followed
        // by five bytes of data and the last chunk.
        b.replace(body, std::string::npos, std::string(size) + "\r\nhello\r\n0\r\n\r\n");
        how += fmt::format(" chunk-size[{}]", size);
        break;
    }
    case 10: {
        const size_t end = mutation_head_end(b);
        // The cut lands before the head's end, so the server gets a head that never finishes; with
        // no head end, any length of the bytes can be kept.
        const size_t cut = pick(end == std::string::npos ? b.size() : end);
        b.resize(cut);
        how += " cut@" + std::to_string(cut);
        break;
    }
    case 11: {
        // The first space follows the method. Inserting there doubles it ("GET  /"), and inserting
        // at sp + 2 splits the target after its first byte ("GET / api/ping").
        const size_t sp = b.find(' ');
        if (sp == std::string::npos) return;
        if (pick(2)) {
            b.insert(sp, " ");
            how += " two-spaces";
        } else {
            b.insert(sp + 2, " ");
            how += " space-in-target";
        }
        break;
    }
    case 12: {
        const size_t at = b.find("Host: ");
        if (at == std::string::npos || b.find("\r\n", at) == std::string::npos) return;
        // Whitespace goes before the value and, searching again from the same start, before its
        // CRLF, so the Host value is padded on both sides.
        b.insert(at + 6, " \t");
        b.insert(b.find("\r\n", at), pick(2) ? " " : "\t ");
        how += " host-white-space";
        break;
    }
    case 13: {
        if (pick(2)) {
            // Each pass removes a CR and goes on from the LF that took its place, so every CRLF
            // becomes a lone LF, body included.
            for (size_t at = b.find("\r\n"); at != std::string::npos; at = b.find("\r\n", at)) b.erase(at, 1);
            how += " lone-lf";
        } else {
            // Dropping the LF of a CRLF at or after a random spot leaves a CR with no LF after it.
            const size_t at = b.find("\r\n", head_position(b));
            if (at == std::string::npos) return;
            b.erase(at + 1, 1);
            how += " bare-cr";
        }
        break;
    }
    default: {
        switch (pick(3)) {
        case 0: {
            // The padding goes after the target's first byte, as in the space-in-target case.
            const size_t q = b.find(' ') + 2;
            b.insert(q, std::string(pick(2) ? 8'200 : 32'600, 'q'));
            how += " long-target";
            break;
        }
        case 1:
            b.insert(b.find('\n') + 1, "X-Long: " + std::string(20'000, 'v') + "\r\n");
            how += " long-field";
            break;
        default: {
            std::string many;
            // Adds 70 short fields, X-F0 through X-F69.
            for (int i = 0; i < 70; ++i) many += fmt::format("X-F{}: v\r\n", i);
            b.insert(b.find('\n') + 1, many);
            how += " many-fields";
        }
        }
    }
    }
}

MutatedRequest HeadMutator::next() {
    const size_t base = pick(bases_.size());
    // how starts with the base's index, so "base 4: fold" names the chunked upload with a folded
    // line.
    MutatedRequest r{bases_[base], fmt::format("base {}:", base)};
    for (size_t n = 1 + pick(3); n > 0; --n) {
        // A mutation that finds nothing of what it changes leaves the
        // bytes as they are.
        std::string before = r.bytes;
        try {
            // std::string throws std::out_of_range for a position past the end, and the copy then
            // puts back the bytes as they were before that edit.
            mutate(r.bytes, r.how);
        } catch (const std::out_of_range&) {
            r.bytes = std::move(before);
        }
    }
    return r;
}

std::string mutated_exchange_fault(std::string_view sent, std::string_view got) {
    // Checks run in order, and the first fault found is returned; an empty string means the
    // exchange passed.
    const AnswerRun run = split_answers(got);
    if (!run.fault.empty()) return run.fault;
    // Shows the last answer's head when there is one, and otherwise the raw bytes that came back.
    if (run.cut) return "an answer cut short: " + printable(run.answers.empty() ? got : run.answers.back().head, 200);
    const auto& answers = run.answers;
    for (size_t i = 0; i + 1 < answers.size(); ++i)
        if (answers[i].close)
            return fmt::format("an answer after one that said Connection: close: {}", printable(answers[i + 1].head, 120));
    const auto [heads, tail] = mutation_head_count(sent);
    // Trailing bytes that do not finish a head can still be read as one more request, so they
    // raise the limit by one: two full heads and a partial third allow three answers.
    const size_t most = heads + (tail ? 1 : 0);
    if (answers.size() > most)
        return fmt::format("{} answers to bytes that hold at most {} requests", answers.size(), most);
    // A head with a NUL or another control byte in it is refused, once.
    const size_t head_end = mutation_head_end(sent);
    // Only the first head is checked; with no head end, all the sent bytes count as its head.
    const std::string_view head = sent.substr(0, head_end == std::string_view::npos ? sent.size() : head_end);
    if (std::any_of(head.begin(), head.end(), [](char c) { return mutation_control_byte(static_cast<unsigned char>(c)); })) {
        if (answers.size() > 1) return fmt::format("{} answers to a head holding a control byte", answers.size());
        // Such a head must get no answer or a refusal; a status below 400, or a 403 or 404, counts
        // as a fault.
        if (!answers.empty() && (answers[0].status < 400 || answers[0].status == 403 || answers[0].status == 404))
            return fmt::format("a head holding a control byte was answered {}", answers[0].status);
    }
    return "";
}

MutatedHeadLoad::MutatedHeadLoad(Options options) : options_(std::move(options)) {
    // Each client thread starts at once and runs run() with its own index.
    for (size_t i = 0; i < options_.clients; ++i)
        clients_.emplace_back([this, i](std::stop_token stop) { run(stop, i); });
}

MutatedHeadLoad::~MutatedHeadLoad() {
    // Every client is asked to stop before any is cleared. A client checks for a stop only between
    // exchanges, so this can take up to one exchange's wait.
    for (auto& c : clients_) c.request_stop();
    clients_.clear();
}

bool MutatedHeadLoad::wait(std::chrono::milliseconds timeout) {
    const auto end = MutationClock::now() + timeout;
    // Connections that never opened count as finished, so the total can reach count even when some
    // connects fail.
    while (done_.load() + not_connected_.load() < options_.count) {
        if (MutationClock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::string> MutatedHeadLoad::faults() const {
    // Returns a copy taken under mu_, since clients may append at the same time.
    std::lock_guard g(mu_);
    return faults_;
}

void MutatedHeadLoad::run(std::stop_token stop, size_t index) {
    // Client 0 connects from the prefix followed by 1, client 1 from the prefix followed by 2, and
    // so on.
    const std::string source = options_.source_prefix + std::to_string(index + 1);
    // Each client gets its own sequence, and that sequence can be built again from options_.seed
    // and the index.
    HeadMutator mutator(options_.seed * 1'000'003 + index, options_.target);
    const std::string clean =
        "GET /api/ping HTTP/1.1\r\nHost: " + options_.target + "\r\nConnection: close\r\n\r\n";
    char buf[65536];
    while (!stop.stop_requested()) {
        // next_ is shared by all clients, so each request number is taken only once; numbers at or
        // past count end the client.
        const uint64_t k = next_++;
        if (k >= options_.count) break;
        const MutatedRequest r = mutator.next();
        // Every other one has a clean request after it, which runs when
        // the mutated one is read as a request and kept the connection.
        const std::string sent = k % 2 ? r.bytes + clean : r.bytes;
        // tcp_connect waits for the connection by default and returns it blocking. The sends below
        // use MSG_DONTWAIT after a POLLOUT poll, so a server that stops reading holds a client for
        // at most 5 s per stall.
        auto fd = tcp_connect(options_.port, {.from = source, .to = options_.target});
        if (!fd) {
            ++not_connected_;
            std::this_thread::sleep_for(5ms);
            continue;
        }
        // The server may refuse and close before it has all of it.
        std::string_view left = sent;
        while (!left.empty()) {
            pollfd p{fd.get(), POLLOUT, 0};
            if (::poll(&p, 1, 5000) != 1) break;
            const ssize_t n = ::send(fd.get(), left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            // EAGAIN after a writable poll just goes back to polling.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            left.remove_prefix(static_cast<size_t>(n));
        }
        ::shutdown(fd.get(), SHUT_WR);
        std::string got;
        bool closed = false;
        const auto end = MutationClock::now() + options_.wait;
        while (!closed) {
            const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - MutationClock::now());
            if (left_ms.count() <= 0) break;
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left_ms.count())) != 1) break;
            const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR) closed = true;
        }
        // Exchanges where the server had not closed within options_.wait are counted apart from
        // the others.
        if (!closed) ++waited_out_;
        const AnswerRun run = split_answers(got);
        ++(run.answers.empty() ? unanswered_ : answered_);
        if (std::string fault = mutated_exchange_fault(sent, got); !fault.empty()) {
            ++fault_count_;
            std::lock_guard g(mu_);
            // fault_count_ counts every fault, but only the first 20 texts are kept, each with the
            // mutation and up to 400 printable bytes of what was sent and what came back.
            if (faults_.size() < 20)
                faults_.push_back(fmt::format("{}\n  [{}]\n  sent: {}\n  got: {}", fault, r.how, printable(sent, 400),
                                              printable(got, 400)));
        }
        // done_ goes up only after the judging, so once wait() returns true the fault of every
        // finished exchange has already been recorded.
        ++done_;
    }
}

}  // namespace qx::test
