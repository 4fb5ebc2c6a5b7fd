#include "core/json.hpp"

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace qx::json {

namespace {

struct DuplicateKey {
    std::string key;
};

// A reader that accepts every value and stops at the first error, keeping
// its byte offset (the library's out-of-range errors carry no position).
struct FirstError final : nlohmann::json_sax<Value> {
    std::optional<size_t> offset;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) override {
        offset = at;
        return false;
    }
};

// "parse error at line L, column C: <what>" at the first error of `text`,
// counted as the library counts the lines and columns of its syntax errors.
// Nothing of the text is quoted.
Error error_at_first_fault(std::string_view text, std::string_view what) {
    FirstError sax;
    (void)Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
    if (!sax.offset) return Error(std::string(what));
    size_t line = 1, column = 0;
    for (size_t i = 0; i < *sax.offset && i < text.size(); ++i) {
        ++column;
        if (text[i] == '\n') {
            ++line;
            column = 0;
        }
    }
    return make_error("parse error at line {}, column {}: {}", line, column, what);
}

}  // namespace

Result<Value> parse_strict(std::string_view text) {
    // The JSON library would pass over a leading byte-order mark; a JSON
    // text is the value and white space only.
    if (text.starts_with("\xEF\xBB\xBF")) return Error("expected a JSON value, found a byte-order mark");
    std::vector<std::set<std::string, std::less<>>> seen;
    auto cb = [&](int /*depth*/, Value::parse_event_t ev, Value& parsed) -> bool {
        switch (ev) {
            case Value::parse_event_t::object_start:
                seen.emplace_back();
                break;
            case Value::parse_event_t::object_end:
                seen.pop_back();
                break;
            case Value::parse_event_t::key: {
                const auto& k = parsed.get_ref<const std::string&>();
                if (!seen.back().insert(k).second) throw DuplicateKey{k};
                break;
            }
            default:
                break;
        }
        return true;
    };
    try {
        return Value::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
    } catch (const DuplicateKey& d) {
        return make_error("duplicate field `{}`", text::shown_visibly(d.key));
    } catch (const Value::parse_error& e) {
        // nlohmann's text starts with "[json.exception.parse_error.101] "; keep what follows.
        std::string_view what = e.what();
        if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
        // nlohmann quotes the text it was reading ("; last read: '...'"): that
        // may be part of a secret, and error messages reach logs and support
        // bundles. The position it gives is enough to find the fault.
        std::string msg(what);
        constexpr std::string_view kLastRead = "; last read: '";
        if (auto start = msg.find(kLastRead); start != std::string::npos) {
            auto end = msg.rfind("'; expected ");
            msg.erase(start, end == std::string::npos || end < start + kLastRead.size()
                                 ? std::string::npos
                                 : end + 1 - start);
        }
        return Error(std::move(msg));
    } catch (const Value::out_of_range&) {
        // A number beyond the range of a double; the library's message
        // quotes it.
        return error_at_first_fault(text, "number out of range");
    } catch (const Value::exception&) {
        return error_at_first_fault(text, "invalid JSON");
    }
}

namespace {

// The library escapes only the characters below U+0020. DEL and the C1
// controls (U+0080..U+009F) are escaped too, so that a value a terminal
// would act on (U+009B alone starts a control sequence on many) reaches a
// reader of the text as an escape. The dump is valid UTF-8, where the byte
// 0x7F and the pair C2 80..C2 9F are those characters and nothing else, and
// the only place they can be is inside a string.
std::string with_controls_escaped(const std::string& dumped) {
    std::string out;
    out.reserve(dumped.size());
    for (size_t i = 0; i < dumped.size(); ++i) {
        const auto c = static_cast<unsigned char>(dumped[i]);
        const bool c1 = c == 0xC2 && i + 1 < dumped.size() && static_cast<unsigned char>(dumped[i + 1]) < 0xA0;
        if (c != 0x7F && !c1) {
            out += dumped[i];
            continue;
        }
        out += fmt::format("\\u{:04x}", c1 ? static_cast<unsigned char>(dumped[++i]) : c);
    }
    return out;
}

}  // namespace

std::string write_compact(const Value& v) {
    return with_controls_escaped(v.dump(-1, ' ', false, Value::error_handler_t::replace));
}

std::string write_pretty(const Value& v) {
    return with_controls_escaped(v.dump(2, ' ', false, Value::error_handler_t::replace));
}

const Value* find(const Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

Result<const Value*> member(const Value& obj, std::string_view key) {
    if (!obj.is_object()) return make_error("expected an object holding `{}`", key);
    if (const Value* v = find(obj, key)) return v;
    return make_error("missing field `{}`", key);
}

static const char* kind_name(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return "a boolean";
        case Value::value_t::string: return "a string";
        case Value::value_t::array: return "an array";
        case Value::value_t::object: return "an object";
        case Value::value_t::number_float: return "a floating-point number";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return "an integer";
        default: return "an unsupported value";
    }
}

Result<std::string> as_string(const Value& v, std::string_view what) {
    if (!v.is_string()) return make_error("`{}`: expected a string, found {}", what, kind_name(v));
    return v.get<std::string>();
}

Result<bool> as_bool(const Value& v, std::string_view what) {
    if (!v.is_boolean()) return make_error("`{}`: expected a boolean, found {}", what, kind_name(v));
    return v.get<bool>();
}

Result<uint64_t> as_u64(const Value& v, std::string_view what) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer())
        return make_error("`{}`: expected an unsigned integer, found {}", what, v.get<int64_t>());
    return make_error("`{}`: expected an unsigned integer, found {}", what, kind_name(v));
}

Result<int64_t> as_i64(const Value& v, std::string_view what) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX))
            return make_error("`{}`: integer {} out of range", what, u);
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return make_error("`{}`: expected an integer, found {}", what, kind_name(v));
}

Result<double> as_f64(const Value& v, std::string_view what) {
    if (v.is_number()) return v.get<double>();
    return make_error("`{}`: expected a number, found {}", what, kind_name(v));
}

}  // namespace qx::json
