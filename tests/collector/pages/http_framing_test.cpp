// The reader of the chunked bodies the library passes through, fed whole
// and a byte at a time.
#include <string>

#include <gtest/gtest.h>

#include "collector/pages/http_framing.hpp"

namespace qx::collector::http {
namespace {

// Each case feeds its body to a ChunkedReader built with 128, the limit that the two "past the
// limit" cases exceed: a size line of 202 bytes before its CRLF, and trailers of 221 bytes in all,
// though each trailer line alone is under 128.
TEST(HttpFraming, ChunkedReaderTable) {
    using Step = ChunkedReader::Step;
    struct Case {
        std::string name;
        std::string body;
        Step step;
        // The decoded bytes the reader has appended by the time it returns `step`; for a malformed
        // body, what came before the fault, such as "hello" before the extra X.
        std::string data;
    };
    const Case cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", Step::done, "hello world"},
        {"lone line feeds", "5\nhello\n0\n\n", Step::done, "hello"},
        {"extensions and trailers", "5;a=b\r\nhello\r\n0;x\r\nX-A: 1\r\nX-B: 2\r\n\r\n", Step::done, "hello"},
        {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", Step::done, "0123456789"},
        {"bytes after the body are not read", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", Step::done, "x"},
        {"a body still coming", "5\r\nhel", Step::more, "hel"},
        {"the largest size", "FFFFFFFFFFFFFFFF\r\nab", Step::more, "ab"},
        {"a size past 64 bits", "10000000000000000\r\n", Step::too_large, ""},
        {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", Step::malformed, "hello"},
        {"no size", "\r\nhello\r\n", Step::malformed, ""},
        {"a space after the size", "5 \r\nhello\r\n", Step::malformed, ""},
        {"a size not in hexadecimal", "zz\r\nhello\r\n", Step::malformed, ""},
        {"a trailer line without a colon", "0\r\nnot a field\r\n\r\n", Step::malformed, ""},
        {"a size line past the limit", "5;" + std::string(200, 'x') + "\r\nhello\r\n", Step::malformed, ""},
        {"trailers past the limit", "0\r\n" + std::string(10, 'X') + ": " + std::string(100, 'v') + "\r\nX-B: " +
                                        std::string(100, 'v') + "\r\n\r\n",
         Step::malformed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkedReader whole(128);
        std::string data;
        // The whole body in one call: FFFFFFFFFFFFFFFF (2^64-1) still fits and waits for more,
        // while 17 hex digits overflow to too_large.
        EXPECT_EQ(whole.read(c.body, data), c.step);
        EXPECT_EQ(data, c.data);
        // The same a byte at a time, up to the first step that ends it.
        ChunkedReader bytes(128);
        std::string data_bytes;
        Step step = Step::more;
        // Feeding stops at the first step other than more, so the request after a done body is
        // never given to the reader.
        for (size_t i = 0; i < c.body.size() && step == Step::more; ++i)
            step = bytes.read(std::string_view(c.body).substr(i, 1), data_bytes);
        EXPECT_EQ(step, c.step) << "a byte at a time";
        EXPECT_EQ(data_bytes, c.data) << "a byte at a time";
    }
}

}  // namespace
}  // namespace qx::collector::http
