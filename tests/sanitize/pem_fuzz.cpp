// Feeds arbitrary bytes to the PEM reader: every section gives a section or
// an error, and reading always comes to the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/keys/pem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qx::pem::Reader reader(text);
    // Each section takes at least one byte of the text.
    for (size_t turns = 0; turns <= size + 1; ++turns) {
        auto section = reader.next();
        if (section.ok() && !*section) return 0;
    }
    std::abort();
}
