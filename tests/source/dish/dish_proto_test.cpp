/*
 * Tests the dish protobuf layer. build_dish_request maps snake_case command names to a Request
 * message, and dish_descriptor_pool decodes the embedded descriptor set once and shares it across
 * calls and threads. decode_dish_descriptors reports any broken set with a fixed prefix, and
 * render_dish_json writes messages as JSON. Expected bytes are hand-written hex, compared with
 * SerializeToString output or parsed through the pool's prototypes before rendering.
 */
#include "source/dish/dish_proto.hpp"

#include <thread>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "tests/support/dish_bytes.hpp"

namespace qx {
namespace {

namespace gp = google::protobuf;
using test::from_hex;

// A serialization failure is recorded, but whatever was written is still returned.
std::string encode(const gp::Message& m) {
    std::string out;
    EXPECT_TRUE(m.SerializeToString(&out));
    return out;
}

// Decodes a hand-encoded Response with the embedded descriptors and renders it.
std::string render_response(std::string_view hex) {
    auto pool = dish_descriptor_pool();
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions that
    // return void.
    EXPECT_TRUE(pool.ok());
    const gp::Descriptor* type = (*pool)->pool().FindMessageTypeByName("SpaceX.API.Device.Response");
    EXPECT_NE(type, nullptr);
    std::unique_ptr<gp::Message> m((*pool)->prototype(type)->New());
    std::string bytes = from_hex(hex);
    EXPECT_TRUE(m->ParseFromString(bytes)) << hex;
    return render_dish_json(*m);
}

TEST(DishRequest, EncodesEachCommand) {
    struct Case {
        const char* command;
        const char* hex;
    };
    const Case cases[] = {
        {"get_status", "e2 3e 00"},
        {"get_history", "fa 3e 00"},
        {"get_location", "ca 3f 00"},
        {"get_diagnostics", "82 f7 02 00"},
        {"dish_get_obstruction_map", "c2 7d 00"},
        {"get_ping", "8a 3f 00"},
        {"reboot", "ca 3e 00"},
        {"start_speedtest", "9a 40 00"},
        {"get_speedtest_status", "a2 40 00"},
    };
    for (const auto& c : cases) {
        auto r = build_dish_request(c.command);
        ASSERT_TRUE(r.ok()) << c.command << ": " << r.error().compact();
        // The result points to a message, which is serialized and compared byte for byte with the
        // hex.
        EXPECT_EQ(encode(**r), from_hex(c.hex)) << c.command;
    }
}

TEST(DishRequest, RefusesWhatIsNoCommand) {
    // JSON names, other cases, plain fields of the Request and other members are no commands.
    for (const char* command : {"getStatus", "GET_STATUS", "id", "target_id", "epoch_id", "", "get_status ",
                                "dish_get_status", "factory_reset"}) {
        auto r = build_dish_request(command);
        ASSERT_FALSE(r.ok()) << command;
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{fmt::format("unknown dish command '{}'", command)});
    }
}

TEST(DishDescriptors, EmbeddedSetHoldsTheMessagesInUse) {
    auto pool = dish_descriptor_pool();
    ASSERT_TRUE(pool.ok()) << pool.error().compact();
    for (const char* name : {"SpaceX.API.Device.Request", "SpaceX.API.Device.Response", "SpaceX.API.Status.Status",
                             "SpaceX.API.Device.DishGetStatusResponse", "SpaceX.API.Device.GetPingResponse",
                             "SpaceX.API.Device.SpeedtestStatus.Direction", "SpaceX.API.Device.DishAlerts",
                             "SpaceX.API.Device.DishReadyStates"})
        EXPECT_NE((*pool)->pool().FindMessageTypeByName(name), nullptr) << name;
    // The Device service's Handle method must resolve as well as the message types.
    EXPECT_NE((*pool)->pool().FindMethodByName("SpaceX.API.Device.Device.Handle"), nullptr);
    // Decoded once: later calls share the same pool.
    EXPECT_EQ(*dish_descriptor_pool(), *pool);
}

TEST(DishDescriptors, FirstUseFromManyThreadsDecodesOnce) {
    std::vector<const DishDescriptors*> seen(8);
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = *dish_descriptor_pool(); });
    // Clearing the vector destroys the jthreads, which joins them before seen is read.
    threads.clear();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(DishDescriptors, BrokenSetFailsWithItsCause) {
    struct Case {
        std::string bytes;
        const char* cause_part;
    };
    // A file importing one that is not in the set: parses, but does not resolve.
    gp::FileDescriptorProto orphan;
    orphan.set_name("a.proto");
    orphan.set_syntax("proto3");
    orphan.add_dependency("missing.proto");
    gp::FileDescriptorSet set;
    *set.add_file() = orphan;
    const Case cases[] = {
        {"\xff\xff\xff", "not a FileDescriptorSet"},
        {set.SerializeAsString(), "a.proto"},
        {std::string(kDishProtoset.substr(0, kDishProtoset.size() / 2)), ""},
    };
    for (const auto& c : cases) {
        auto r = decode_dish_descriptors(c.bytes);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().message().starts_with("bundled dish.protoset failed to decode: ")) << r.error().message();
        EXPECT_NE(r.error().message().find(c.cause_part), std::string::npos) << r.error().message();
    }
    // The embedded set itself decodes on its own as well.
    EXPECT_TRUE(decode_dish_descriptors(kDishProtoset).ok());
}

TEST(DishJson, RendersHandEncodedReplies) {
    struct Case {
        const char* what;
        const char* hex;
        const char* json;
    };
    const Case cases[] = {
        {"64-bit integers are strings", "b2 7d 02 08 05", R"({"dishGetHistory":{"current":"5"}})"},
        {"an empty member is an object", "ca 3e 00", R"({"reboot":{}})"},
        {"status reply: zero absent, unknown field and unnamed enum, non-finite floats, shortest float text",
         "a2 7d 37 12 04 08 81 a9 18 d5 3e a3 79 eb 4c dd 3e 00 00 00 00 ea 3e 00 fd 3e 9a 99 b1 40 85 3f 00 00 "
         "80 7f 8d 3f 00 00 c0 7f 9d 3f 00 00 80 ff c0 3f e8 07 80 40 05 f8 7c 07",
         R"({"dishGetStatus":{"deviceState":{"uptimeS":"398465"},"secondsToFirstNonemptySlot":123456790,)"
         R"("alerts":{},"downlinkThroughputBps":5.55,"uplinkThroughputBps":"Infinity","popPingLatencyMs":"NaN",)"
         R"("boresightAzimuthDeg":"-Infinity","ethSpeedMbps":1000,"disablementCode":5}})"},
        {"repeated enum with an unnamed number", "8a f7 02 04 5a 02 01 63",
         R"({"dishGetDiagnostics":{"hardwareSelfTestCodes":["BOOT_UP",99]}})"},
        {"unpacked repeated enum", "8a f7 02 04 58 01 58 11",
         R"({"dishGetDiagnostics":{"hardwareSelfTestCodes":["BOOT_UP","SCP_ERROR"]}})"},
        {"status and api version appear as sent", "12 06 08 07 12 02 6e 6f 18 25 ca 3f 00",
         R"({"status":{"code":7,"message":"no"},"apiVersion":"37","getLocation":{}})"},
        {"speed test not running: running absent, enum zero absent, named enum",
         "a2 40 0d 0a 0b 08 00 ca 3e 06 0a 00 10 00 10 05",
         R"({"getSpeedtestStatus":{"status":{"down":{"err":"SPEEDTEST_ERROR_OFFLINE"}}}})"},
        {"map of ping results", "8a 3f 11 0a 0f 0a 04 77 61 6e 31 12 07 0d 00 00 80 3e 1a 00",
         R"({"getPing":{"results":{"wan1":{"dropRate":0.25,"target":{}}}}})"},
        {"a negative int32 is a 10-byte varint", "8a f7 02 0b 20 81 9f fe ff ff ff ff ff ff 01",
         R"({"dishGetDiagnostics":{"utcOffsetS":-28799}})"},
        {"text is escaped", "8a f7 02 08 0a 06 22 5c 0a 01 c3 a9",
         "{\"dishGetDiagnostics\":{\"id\":\"\\\"\\\\\\n\\u0001\xc3\xa9\"}}"},
    };
    // Each rendering rule is named by the case's what text and printed when that case fails.
    for (const auto& c : cases) EXPECT_EQ(render_response(c.hex), c.json) << c.what;
}

TEST(DishJson, FloatsReadBackAsTheSameFloat) {
    auto pool = dish_descriptor_pool();
    ASSERT_TRUE(pool.ok());
    // A float field is set through reflection and rendered, so the text comes from the same path
    // as real replies.
    const gp::Descriptor* type = (*pool)->pool().FindMessageTypeByName("SpaceX.API.Device.DishObstructionStats");
    ASSERT_NE(type, nullptr);
    const gp::FieldDescriptor* f = type->FindFieldByName("fraction_obstructed");
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {5.55f, "5.55"},           {123456789.0f, "123456790"}, {0.1f, "0.1"},
        {1e-45f, "1e-45"},         {3.4028235e38f, "3.4028235e+38"}, {-7.25f, "-7.25"},
        {1.0f / 3.0f, "0.33333334"}, {1e21f, "1e+21"}, {1e20f, "100000000000000000000"},
        {2e-6f, "0.000002"},       {2e-7f, "2e-7"},             {-0.0f, "-0"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<gp::Message> m((*pool)->prototype(type)->New());
        m->GetReflection()->SetFloat(m.get(), f, c.value);
        std::string json = render_dish_json(*m);
        // Takes the text between the first colon and the closing brace of the single-field object.
        std::string number = json.substr(json.find(':') + 1, json.size() - json.find(':') - 2);
        EXPECT_EQ(number, c.text);
        // strtof must read the text back as the same float; since −0 compares equal to 0, the sign
        // of zero is checked only by the text compare above.
        EXPECT_EQ(std::strtof(number.c_str(), nullptr), c.value) << json;
    }
}

}  // namespace
}  // namespace qx
