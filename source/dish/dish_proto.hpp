// The dish's message definitions at run time: the embedded descriptor set
// (assets/dish, compiled by the build), the descriptor pool decoded from it at
// first use, requests built by command name, and replies rendered as compact
// proto3 JSON.
//
// Thread contract: dish_descriptor_pool() may be called from any number of
// threads; the first call decodes the set once, the others wait for it, and
// the result (pool or error) is then immutable and shared without locking.
// Messages returned by build_dish_request belong to the caller. The renderer
// keeps no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include "core/error.hpp"

namespace qx {

// The embedded FileDescriptorSet (every file after those it imports).
extern const std::string_view kDishProtoset;

// A decoded descriptor set and the factory of dynamic messages of its types.
class DishDescriptors {
public:
    const google::protobuf::DescriptorPool& pool() const { return pool_; }
    // Prototype of a message type of the pool; thread-safe.
    const google::protobuf::Message* prototype(const google::protobuf::Descriptor* type) const {
        return factory_.GetPrototype(type);
    }

private:
    friend Result<std::unique_ptr<DishDescriptors>> decode_dish_descriptors(std::string_view);
    google::protobuf::DescriptorPool pool_;
    mutable google::protobuf::DynamicMessageFactory factory_{&pool_};
};

// Decodes a serialised FileDescriptorSet and resolves every type reference
// between its files. Errors read "bundled dish.protoset failed to decode: {}".
Result<std::unique_ptr<DishDescriptors>> decode_dish_descriptors(std::string_view set_bytes);

// The process's pool, decoded from kDishProtoset at the first call; a failed
// decode is remembered and returned to every later call.
Result<const DishDescriptors*> dish_descriptor_pool();

// A SpaceX.API.Device.Request with exactly the member named `command` (the
// proto field name, matched exactly) set to an empty message. Fails with
// "unknown dish command '{}'" for any other text, including a Request field
// that is not a message.
Result<std::unique_ptr<google::protobuf::Message>> build_dish_request(std::string_view command);
Result<std::unique_ptr<google::protobuf::Message>> build_dish_request(const DishDescriptors& descriptors,
                                                                      std::string_view command);

// Appends the compact proto3 JSON form of `message` to `out`: JSON names as
// keys, only present fields, 64-bit integers as strings, floats in their
// shortest round-trip text ("NaN", "Infinity", "-Infinity" as strings), bytes
// in Base64, enums by name (a number the enum does not name as a number),
// maps as objects, unknown fields left out. Never fails.
void render_dish_json(const google::protobuf::Message& message, std::string& out);
std::string render_dish_json(const google::protobuf::Message& message);

}  // namespace qx
