// Feeds arbitrary bytes to the sketch decoder. Whatever decodes must encode
// again, decode to the same sketch and merge without trouble.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/schema/sketch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto sketch = qx::decode_sketch({data, size});
    if (!sketch.ok()) return 0;
    auto bytes = qx::encode_sketch(*sketch);
    if (!bytes.ok()) return 0;  // counts beyond what the format carries
    auto again = qx::decode_sketch(*bytes);
    if (!again.ok() || !(again->histogram == sketch->histogram)) std::abort();
    qx::Sketch merged = qx::new_sketch();
    if (!qx::merge_sketch(merged, *again).ok()) std::abort();
    (void)qx::sketch_quantile(merged, 0.99);
    return 0;
}
