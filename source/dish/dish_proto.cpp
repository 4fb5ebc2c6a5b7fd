/*
 * Loads the bundled descriptor set once into a pool and builds Request messages that select one
 * command through reflection. It renders any message as compact JSON in the proto3 mapping:
 * json_name keys, 64-bit integers and non-finite floats quoted, enums by name, bytes as base64,
 * and unset fields left out. The writer walks the set fields, dispatches each value on its C++
 * type, and writes maps as objects keyed by the entry's key text. Building a request needs the
 * pool, so dish_descriptor_pool decodes it on first use and every later call shares it.
 */
#include "source/dish/dish_proto.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>

#include <google/protobuf/descriptor.pb.h>

namespace qx {

namespace gp = google::protobuf;

namespace {

constexpr std::string_view kRequestType = "SpaceX.API.Device.Request";

// Keeps only the first error the pool reports, as "file: element: message"; any later errors are
// dropped.
class FirstError final : public gp::DescriptorPool::ErrorCollector {
public:
    void AddError(const std::string& filename, const std::string& element_name, const gp::Message*,
                  ErrorLocation, const std::string& message) override {
        if (text.empty()) text = fmt::format("{}: {}: {}", filename, element_name, message);
    }
    std::string text;
};

}  // namespace

Result<std::unique_ptr<DishDescriptors>> decode_dish_descriptors(std::string_view set_bytes) {
    auto fail = [](std::string_view why) {
        return Error(fmt::format("bundled dish.protoset failed to decode: {}", why));
    };
    gp::FileDescriptorSet set;
    // ParseFromArray takes an int size, so sets larger than INT32_MAX bytes are refused before
    // parsing.
    if (set_bytes.size() > static_cast<size_t>(INT32_MAX) ||
        !set.ParseFromArray(set_bytes.data(), static_cast<int>(set_bytes.size())))
        return fail("not a FileDescriptorSet");
    auto d = std::unique_ptr<DishDescriptors>(new DishDescriptors());
    // Files are built in set order, so a file's imports must already be in the pool when it is
    // built. The first file that fails ends the decode.
    for (const auto& file : set.file()) {
        FirstError errors;
        if (!d->pool_.BuildFileCollectingErrors(file, &errors))
            return fail(errors.text.empty() ? fmt::format("file {} does not build", file.name()) : errors.text);
    }
    return d;
}

Result<const DishDescriptors*> dish_descriptor_pool() {
    static std::once_flag once;
    static std::optional<Result<std::unique_ptr<DishDescriptors>>> decoded;
    // call_once runs the decode at most once, even when threads race. A failure is cached like a
    // success, so every later call returns the same error without retrying.
    std::call_once(once, [] { decoded.emplace(decode_dish_descriptors(kDishProtoset)); });
    if (!decoded->ok()) return decoded->error();
    // The pointer is owned by the function's static and stays valid for the rest of the program.
    return decoded->value().get();
}

Result<std::unique_ptr<gp::Message>> build_dish_request(const DishDescriptors& d, std::string_view command) {
    const gp::Descriptor* request = d.pool().FindMessageTypeByName(std::string(kRequestType));
    if (!request) return make_error("descriptor {} missing", kRequestType);
    // The prototype gives a dynamic message of the pool's own Request type.
    std::unique_ptr<gp::Message> msg(d.prototype(request)->New());
    const gp::FieldDescriptor* field = request->FindFieldByName(std::string(command));
    // id, target_id and epoch_id are fields too, but no command.
    if (!field || field->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated())
        return make_error("unknown dish command '{}'", command);
    // Creating the empty submessage marks the field as set, which is what names the command; the
    // request carries nothing else.
    msg->GetReflection()->MutableMessage(msg.get(), field, nullptr);
    return msg;
}

Result<std::unique_ptr<gp::Message>> build_dish_request(std::string_view command) {
    auto pool = dish_descriptor_pool();
    if (!pool) return std::move(pool).error();
    return build_dish_request(**pool, command);
}

namespace {

// Quote, backslash and control characters are escaped, other ASCII is copied, and the remaining
// bytes are checked as UTF-8.
void put_json_string(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            ++i;
            continue;
        }
        // A well-formed multi-byte sequence is copied; anything else becomes U+FFFD.
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        bool ok = len != 0 && c <= 0xF4 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && len == 3) {
            auto c1 = static_cast<unsigned char>(s[i + 1]);
            // Rejects overlong three-byte forms (E0 followed by a byte below A0) and UTF-16
            // surrogates (ED followed by A0–BF).
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && len == 4) {
            auto c1 = static_cast<unsigned char>(s[i + 1]);
            // Rejects overlong four-byte forms (F0 followed by a byte below 90) and code points
            // past U+10FFFF (F4 followed by 90 or more).
            ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // Only one byte is consumed, so each byte of a bad or truncated sequence becomes its
            // own U+FFFD. A cut-off E2 82 gives two.
            out += "\\ufffd";
            ++i;
        }
    }
    out.push_back('"');
}

// Standard padded base64 in quotes, the proto3 JSON form of bytes. Each three bytes make four
// characters; two leftover bytes "Ma" give "TWE=".
void put_base64(const std::string& s, std::string& out) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.push_back('"');
    size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(s[i])) << 16) | (uint32_t(uint8_t(s[i + 1])) << 8) | uint8_t(s[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    if (size_t rest = s.size() - i; rest != 0) {
        uint32_t v = uint32_t(uint8_t(s[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(s[i + 1])) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    out.push_back('"');
}

template <typename T>
void put_number(T v, std::string& out) {
    char buf[32];
    // to_chars writes the plain integer text; 32 bytes hold any 64-bit value.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The fewest significant digits that read back as the same value of its own
// type (float or double), laid out as JavaScript writes numbers: plain
// decimals from 1e-6 up to 1e21, an exponent outside.
template <typename F>
void put_shortest(F v, std::string& out) {
    char buf[64];
    // The scientific form yields the shortest round-trip digits with a separate exponent; for
    // example, 1234.5 gives "1.2345e+03".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));  // [-]d[.ddd]e(+|-)dd
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    size_t e = s.find('e');
    std::string_view exp_text = s.substr(e + 1);
    // from_chars rejects a leading plus sign, so it is dropped before the exponent is parsed.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    char digits[32];
    size_t n = 0;
    for (char c : s.substr(0, e))
        if (c != '.') digits[n++] = c;
    // Example: 1.2345e+03 gives digits 12345, exp 3 and k 4, so the second branch writes 1234.5.
    const int k = exp + 1;  // the value is 0.digits × 10^k
    const int len = static_cast<int>(n);
    // Whole numbers up to 21 digits are padded with zeros: 1e+20 gives digits 1 and k 21, written
    // as 1 followed by 20 zeros. 1e+21 has k 22 and goes to the exponent form.
    if (k >= len && k <= 21) {
        out.append(digits, n);
        out.append(static_cast<size_t>(k - len), '0');
    } else if (k > 0 && k <= 21) {
        out.append(digits, static_cast<size_t>(k));
        out.push_back('.');
        out.append(digits + k, n - static_cast<size_t>(k));
    } else if (k > -6 && k <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-k), '0');
        out.append(digits, n);
    } else {
        // Writes d[.ddd]e±x with an unpadded exponent, so 1.5e-07 becomes 1.5e-7 and 1e+21 becomes
        // 1e+21.
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits + 1, n - 1);
        }
        out.push_back('e');
        out.push_back(k - 1 < 0 ? '-' : '+');
        put_number(k - 1 < 0 ? 1 - k : k - 1, out);
    }
}

template <typename F>
void put_floating(F v, std::string& out) {
    // JSON has no NaN or infinity, so these go out as the quoted names the reply readers accept.
    if (std::isnan(v)) out += "\"NaN\"";
    else if (std::isinf(v)) out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    else put_shortest(v, out);
}

template <typename T>
void put_quoted_number(T v, std::string& out) {
    out.push_back('"');
    put_number(v, out);
    out.push_back('"');
}

void put_message(const gp::Message& m, std::string& out);

// One value of `field`: element `index` of a repeated field, or the field itself.
void put_value(const gp::Message& m, const gp::FieldDescriptor* f, int index, std::string& out) {
    const gp::Reflection* r = m.GetReflection();
    const bool rep = f->is_repeated();
    using F = gp::FieldDescriptor;
    switch (f->cpp_type()) {
    case F::CPPTYPE_INT32: put_number(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f), out); break;
    case F::CPPTYPE_UINT32: put_number(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f), out); break;
    // 64-bit integers are quoted as in proto3 JSON, since JSON readers that hold numbers as
    // doubles lose precision past 2^53.
    case F::CPPTYPE_INT64: put_quoted_number(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f), out); break;
    case F::CPPTYPE_UINT64:
        put_quoted_number(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f), out);
        break;
    case F::CPPTYPE_FLOAT: put_floating(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), out); break;
    case F::CPPTYPE_DOUBLE: put_floating(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), out); break;
    case F::CPPTYPE_BOOL: out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false"; break;
    case F::CPPTYPE_ENUM: {
        int n = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
        // A number with no named enum value, which an open enum can carry, falls back to the bare
        // number.
        if (const gp::EnumValueDescriptor* v = f->enum_type()->FindValueByNumber(n)) put_json_string(v->name(), out);
        else put_number(n, out);
        break;
    }
    case F::CPPTYPE_STRING: {
        // Reflection writes into scratch only when it cannot return a reference into the message.
        // Since s may refer to scratch, scratch must live as long as s.
        std::string scratch;
        const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                   : r->GetStringReference(m, f, &scratch);
        if (f->type() == F::TYPE_BYTES) put_base64(s, out);
        else put_json_string(s, out);
        break;
    }
    case F::CPPTYPE_MESSAGE:
        put_message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), out);
        break;
    }
}

// A map entry's key as the text of a JSON object key.
void put_map_key(const gp::Message& entry, const gp::FieldDescriptor* key, std::string& out) {
    if (key->cpp_type() == gp::FieldDescriptor::CPPTYPE_STRING) {
        // String keys go through put_value so they are escaped like values; index -1 selects the
        // key field itself.
        put_value(entry, key, -1, out);
        return;
    }
    if (key->cpp_type() == gp::FieldDescriptor::CPPTYPE_BOOL) {
        // Bool keys are written as the quoted words, since object keys must be strings.
        out += entry.GetReflection()->GetBool(entry, key) ? "\"true\"" : "\"false\"";
        return;
    }
    // Integer keys are quoted for the same reason: key 7 is written as "7".
    out.push_back('"');
    const gp::Reflection* r = entry.GetReflection();
    switch (key->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32: put_number(r->GetInt32(entry, key), out); break;
    case gp::FieldDescriptor::CPPTYPE_UINT32: put_number(r->GetUInt32(entry, key), out); break;
    case gp::FieldDescriptor::CPPTYPE_INT64: put_number(r->GetInt64(entry, key), out); break;
    case gp::FieldDescriptor::CPPTYPE_UINT64: put_number(r->GetUInt64(entry, key), out); break;
    default: break;  // no other key types exist
    }
    out.push_back('"');
}

void put_message(const gp::Message& m, std::string& out) {
    std::vector<const gp::FieldDescriptor*> fields;
    // For proto3 scalars only non-default values count as set, which is how defaults are left out.
    m.GetReflection()->ListFields(m, &fields);  // present fields, by number; unknown fields are not listed
    out.push_back('{');
    bool first = true;
    for (const gp::FieldDescriptor* f : fields) {
        if (!first) out.push_back(',');
        first = false;
        put_json_string(f->json_name(), out);
        out.push_back(':');
        // A map is a repeated field of entry messages underneath, so the map check must come
        // before the repeated one.
        if (f->is_map()) {
            const gp::Descriptor* entry_type = f->message_type();
            const gp::FieldDescriptor* key = entry_type->map_key();
            const gp::FieldDescriptor* value = entry_type->map_value();
            out.push_back('{');
            int n = m.GetReflection()->FieldSize(m, f);
            for (int i = 0; i < n; ++i) {
                const gp::Message& entry = m.GetReflection()->GetRepeatedMessage(m, f, i);
                if (i) out.push_back(',');
                put_map_key(entry, key, out);
                out.push_back(':');
                // The value goes through put_value, so a message value nests as an object and an
                // enum value is written by name.
                put_value(entry, value, -1, out);
            }
            out.push_back('}');
        } else if (f->is_repeated()) {
            out.push_back('[');
            int n = m.GetReflection()->FieldSize(m, f);
            for (int i = 0; i < n; ++i) {
                if (i) out.push_back(',');
                put_value(m, f, i, out);
            }
            out.push_back(']');
        } else {
            put_value(m, f, -1, out);
        }
    }
    out.push_back('}');
}

}  // namespace

// Appends to out without clearing it, so several messages can be written into one buffer.
void render_dish_json(const gp::Message& message, std::string& out) { put_message(message, out); }

std::string render_dish_json(const gp::Message& message) {
    std::string out;
    // The reserve is only a starting size; put_message grows the string as needed.
    out.reserve(128);
    put_message(message, out);
    return out;
}

}  // namespace qx
