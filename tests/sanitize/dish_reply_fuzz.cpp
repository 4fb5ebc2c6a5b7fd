// Feeds arbitrary bytes to the dish client's reply decoding: the bytes of a
// Response read with the embedded descriptor set, as the client reads what
// the dish sends, then rendered as JSON. The rendering must be JSON that the
// strict reader accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "core/json.hpp"
#include "source/dish/dish_proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qx::DishDescriptors* descriptors = [] {
        // The runtime logs each refusal (a string field that is not
        // UTF-8, ...) to stderr; that would only slow the run.
        google::protobuf::SetLogHandler(nullptr);
        auto pool = qx::dish_descriptor_pool();
        if (!pool) std::abort();
        return *pool;
    }();
    static const google::protobuf::Descriptor* response =
        descriptors->pool().FindMessageTypeByName("SpaceX.API.Device.Response");
    if (!response) std::abort();

    std::unique_ptr<google::protobuf::Message> reply(descriptors->prototype(response)->New());
    if (!reply->ParseFromArray(data, static_cast<int>(size))) return 0;
    const std::string rendered = qx::render_dish_json(*reply);
    auto value = qx::json::parse_strict(rendered);
    if (!value.ok() || !value->is_object()) std::abort();
    return 0;
}
