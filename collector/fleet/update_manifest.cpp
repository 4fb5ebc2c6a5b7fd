/*
 * Turns a manifest body into the package to fetch: the body is made valid UTF-8 and parsed
 * strictly, its "version" is checked against the commanded one, and one ".pkg" member of its
 * "artifacts" object is picked and checked for a url and a 64-character digest. The helpers read
 * members leniently, so a member of the wrong type reads as "" and then fails the later checks.
 */
#include "collector/fleet/update_manifest.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {


// A string member, or "" when it is missing or not a string.
std::string text_member(const json::Value& obj, std::string_view key) {
    const json::Value* v = json::find(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The artefact chosen from `artifacts`: the first ".pkg" name in byte order.
const json::Value* find_artefact(const json::Value& artifacts) {
    const std::string* best = nullptr;
    const json::Value* found = nullptr;
    for (const auto& [name, value] : artifacts.items()) {
        if (!name.ends_with(kArtefactSuffix)) continue;
        // Byte-order comparison makes the pick independent of member order: given "b.pkg" and
        // "a.pkg", "a.pkg" wins.
        if (!best || name < *best) {
            best = &name;
            found = &value;
        }
    }
    return found;
}

}  // namespace

Result<UpdateArtefact> read_update_manifest(std::string_view body, std::string_view version) {
    auto manifest = json::parse_strict(text::lossy_utf8(body));
    if (!manifest) return std::move(manifest).error().context("manifest is not JSON");

    const std::string announced = text_member(*manifest, "version");
    if (announced != version)
        return make_error("manifest version {} does not match the commanded {} - racing a publish?", announced,
                          version);

    const json::Value* artifacts = json::find(*manifest, "artifacts");
    if (!artifacts || !artifacts->is_object()) return Error("manifest has no artifacts");
    const json::Value* artefact = find_artefact(*artifacts);
    if (!artefact) return make_error("no {} artefact in the manifest", kArtefactSuffix);

    // The digest is stored lower-cased, as UpdateArtefact documents, whatever case the manifest
    // used.
    UpdateArtefact out{text_member(*artefact, "url"), ascii_lower(text_member(*artefact, "sha256"))};
    if (out.url.empty() || out.sha256.size() != 64) return Error("artefact entry is missing url or sha256");
    return out;
}

}  // namespace qx::collector
