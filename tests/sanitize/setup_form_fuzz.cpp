// Feeds arbitrary bytes to the setup page's form decoder as a request body.
// Decoding never makes text longer than it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collector/pages/setup/setup_form.hpp"
#include "core/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (qx::url::percent_decode(body, true).size() > size) std::abort();
    auto form = qx::collector::decode_setup_form(body);
    if (form.ok() && form->server.size() + form->token.size() > size) std::abort();
    return 0;
}
