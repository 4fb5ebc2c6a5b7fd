/*
 * Turns a record of the daemon's run phase into pretty JSON and back, and stores it as a file in
 * the data directory. One table maps each phase to its word for both directions. Serializing
 * writes the optional fields only when they are set, and cuts the error text to a byte limit.
 * Parsing rejects the whole record if any field it knows is malformed, and reading checks that the
 * text is valid UTF-8 before parsing.
 */
#include "collector/service/run_record.hpp"

#include <array>
#include <utility>

#include "collector/data_dir/data_files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

// This one table serves both directions, so a word written by run_phase_word parses back to the
// same phase.
constexpr std::array<std::pair<RunPhase, std::string_view>, 6> kPhaseWords = {{
    {RunPhase::Starting, "starting"},
    {RunPhase::SetupPage, "setup_page"},
    {RunPhase::Enrolling, "enrolling"},
    {RunPhase::Running, "running"},
    {RunPhase::StartFailed, "start_failed"},
    {RunPhase::Stopped, "stopped"},
}};

std::optional<RunPhase> phase_of_word(std::string_view word) {
    for (const auto& [p, w] : kPhaseWords)
        if (w == word) return p;
    return std::nullopt;
}

// At most `max` bytes of `s`, never ending inside a character.
std::string cut_text(std::string_view s, size_t max) {
    if (s.size() <= max) return std::string(s);
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return std::string(s.substr(0, end)) + "…";
}

}  // namespace

std::string_view run_phase_word(RunPhase phase) {
    for (const auto& [p, word] : kPhaseWords)
        if (p == phase) return word;
    // This is reached only for a phase missing from kPhaseWords.
    return "starting";
}

std::string serialize_run_record(const RunRecord& r) {
    json::Value v = json::Value::object();
    v["phase"] = run_phase_word(r.phase);
    v["pid"] = static_cast<int64_t>(r.pid);
    v["since_ms"] = r.since_ms;
    if (r.setup_page) v["setup_page"] = *r.setup_page;
    // The ellipsis is appended after the cut, so the stored error can run up to three bytes past
    // kRunRecordErrorMaxBytes.
    if (r.error) v["error"] = cut_text(*r.error, kRunRecordErrorMaxBytes);
    if (r.attempts) v["attempts"] = *r.attempts;
    if (r.was) v["was"] = run_phase_word(*r.was);
    if (r.was_since_ms) v["was_since_ms"] = *r.was_since_ms;
    return json::write_pretty(v);
}

std::optional<RunRecord> parse_run_record(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value& obj = *doc;
    RunRecord r;
    const json::Value* phase = json::find(obj, "phase");
    if (!phase || !phase->is_string()) return std::nullopt;
    const auto known = phase_of_word(phase->get<std::string>());
    if (!known) return std::nullopt;
    r.phase = *known;
    const json::Value* pid = json::find(obj, "pid");
    const json::Value* since = json::find(obj, "since_ms");
    if (!pid || !since) return std::nullopt;
    auto pid_value = json::as_i64(*pid, "pid");
    auto since_value = json::as_i64(*since, "since_ms");
    // A pid must lie between 1 and INT32_MAX, so the cast to pid_t keeps its value.
    if (!pid_value || !since_value || *pid_value <= 0 || *pid_value > INT32_MAX) return std::nullopt;
    r.pid = static_cast<pid_t>(*pid_value);
    r.since_ms = *since_value;
    // If either field is absent, it stays unset; if it is present but not a string, the whole
    // record is rejected.
    for (auto [key, field] : {std::pair{"setup_page", &r.setup_page}, std::pair{"error", &r.error}}) {
        const json::Value* v = json::find(obj, key);
        if (!v) continue;
        if (!v->is_string()) return std::nullopt;
        *field = v->get<std::string>();
    }
    if (const json::Value* was = json::find(obj, "was")) {
        if (!was->is_string()) return std::nullopt;
        r.was = phase_of_word(was->get<std::string>());
        if (!r.was) return std::nullopt;
    }
    if (const json::Value* attempts = json::find(obj, "attempts")) {
        auto value = json::as_i64(*attempts, "attempts");
        // A negative count of attempts rejects the record.
        if (!value || *value < 0) return std::nullopt;
        r.attempts = *value;
    }
    if (const json::Value* was_since = json::find(obj, "was_since_ms")) {
        auto value = json::as_i64(*was_since, "was_since_ms");
        if (!value) return std::nullopt;
        r.was_since_ms = *value;
    }
    return r;
}

Status write_run_record(const std::filesystem::path& data_dir, const RunRecord& record) {
    return write_data_file(data_dir, DataFile::RunRecord, serialize_run_record(record) + "\n");
}

std::optional<RunRecord> read_run_record(const std::filesystem::path& data_dir) {
    auto text = read_data_file(data_dir, DataFile::RunRecord, kRunRecordMaxBytes);
    // A missing file, an oversized file, or text that is not valid UTF-8 each give nothing, the
    // same as a malformed record.
    if (!text || !text::valid_utf8(*text)) return std::nullopt;
    return parse_run_record(*text);
}

}  // namespace qx::collector
