// The tests' HTTP client library (cpp-httplib) used from two threads of one
// process, as the tests that send a request while another waits do. The
// library keeps some of its regular expressions as function-local statics:
// the first thread to need one makes it, and the next uses it. Under
// ThreadSanitizer that use must not look like a race, whatever else orders
// the two threads. A test program that uses std::regex itself, as this file
// does, holds the instrumented copies of the templates the library runs.
#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace qx::test {
namespace {

// The second client's thread starts before the first client sends anything
// and waits for it on a relaxed flag only, which orders nothing for the
// tool: what the first request made inside the library is then used by the
// second with no synchronisation the tool sees but the library's own guard.
TEST(HttpClientThreads, SecondThreadUsesWhatTheFirstMadeInTheLibrary) {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0) << "no loopback port to listen on";
    std::thread serving([&] { server.listen_after_bind(); });

    std::atomic<bool> first_done{false};
    std::string first_body = "<no reply>";
    std::string second_body = "<no reply>";
    std::thread second([&] {
        while (!first_done.load(std::memory_order_relaxed)) std::this_thread::yield();
        httplib::Client c("127.0.0.1", port);
        if (auto r = c.Get("/")) second_body = r->body;
    });
    std::thread first([&] {
        httplib::Client c("127.0.0.1", port);
        if (auto r = c.Get("/")) first_body = r->body;
        first_done.store(true, std::memory_order_relaxed);
    });
    first.join();
    second.join();
    server.stop();
    serving.join();
    EXPECT_EQ(first_body, "ok");
    EXPECT_EQ(second_body, "ok");
    EXPECT_TRUE(std::regex_match(second_body, std::regex("[a-z]+")));
}

}  // namespace
}  // namespace qx::test
