/*
 * Runs a loopback TLS server that plays an enrolment endpoint for tests: each POST is recorded,
 * checked against the request shape the client must send, and answered by the next scripted Step.
 * Setters, readers and handlers share state under mu_: the script and its cursor, recorded
 * requests and problems, answer overrides, spent tokens and the released flag. Hang, StallBody and
 * SlowAnswer block on cv_ until release() or kHangLimit, and the destructor releases before
 * stopping the server and joining its thread.
 */
#include "tests/support/enrol_peer.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/fs.hpp"
#include "core/keys/csr.hpp"
#include "core/text.hpp"
#include "tests/support/httplib_serving.hpp"

namespace qx::test {

namespace {

// Bounds every blocked handler, so a test that never calls release() still gets an answer or a cut
// connection after 20 seconds.
constexpr std::chrono::seconds kHangLimit{20};

// Returns a new X509 the caller must free, or null for bad PEM; the memory BIO is only needed
// while parsing.
X509* x509_of(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x;
}

EVP_PKEY* key_of(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return k;
}

// The order request keys must follow; display_name is the one key that may be left out.
const char* const kRequestKeys[] = {"token", "csr", "hostname", "arch", "version", "device_id", "display_name"};

}  // namespace

// A presented credential replaces only the leaf and its key; the chain always carries the server
// intermediate.
EnrolPeer::EnrolPeer(const TestPki& pki, uint16_t port_wanted, const Credential* presented) : pki_(pki) {
    const Credential* shown = presented ? presented : &pki_.server;
    server_ = std::make_unique<httplib::SSLServer>([this, shown](SSL_CTX& ctx) {
        X509* leaf = x509_of(shown->cert_pem);
        X509* intermediate = x509_of(pki_.server_intermediate.cert_pem);
        EVP_PKEY* key = key_of(shown->key_pem);
        // The SSL_CTX calls take their own references, so the local objects are freed whether
        // set-up succeeded or not.
        bool ok = leaf && intermediate && key && SSL_CTX_use_certificate(&ctx, leaf) == 1 &&
                  SSL_CTX_add1_chain_cert(&ctx, intermediate) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
        X509_free(leaf);
        X509_free(intermediate);
        EVP_PKEY_free(key);
        return ok;
    });
    if (!server_->is_valid()) throw std::runtime_error("enrol peer: TLS set-up failed");
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        handle({req.path, req.get_header_value("Content-Type"), req.body, req.get_header_value("Authorization")},
               &res);
    });
    // Port 0 means any free port; a failed bind of either kind leaves port at or below zero and
    // throws.
    int port = port_wanted;
    if (port_wanted == 0) port = server_->bind_to_any_port("127.0.0.1");
    else if (!server_->bind_to_port("127.0.0.1", port_wanted)) port = -1;
    if (port <= 0) throw std::runtime_error("enrol peer: bind failed");
    port_ = static_cast<uint16_t>(port);
    thread_ = serve_bound(*server_);
}

EnrolPeer::~EnrolPeer() {
    // Releasing first lets handlers blocked in wait_released return at once rather than after
    // kHangLimit.
    release();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string EnrolPeer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void EnrolPeer::script(std::vector<Step> steps) {
    std::lock_guard g(mu_);
    steps_ = std::move(steps);
    // Resets the cursor only; recorded requests, problems and spent tokens carry over.
    next_step_ = 0;
}

void EnrolPeer::set_collector_id(std::string id) {
    std::lock_guard g(mu_);
    collector_id_ = std::move(id);
}

void EnrolPeer::set_field(const std::string& key, nlohmann::json value) {
    std::lock_guard g(mu_);
    overrides_[key] = std::move(value);
    // Erasing from removed_ lets set_field undo an earlier remove_field for the same key, and
    // remove_field undoes a set_field.
    std::erase(removed_, key);
}

void EnrolPeer::remove_field(const std::string& key) {
    std::lock_guard g(mu_);
    overrides_.erase(key);
    removed_.push_back(key);
}

void EnrolPeer::tokens_good_once() {
    std::lock_guard g(mu_);
    tokens_good_once_ = true;
}

void EnrolPeer::expect_device_id_of(std::filesystem::path data_dir) {
    std::lock_guard g(mu_);
    device_dir_ = std::move(data_dir);
}

std::vector<EnrolPeer::Request> EnrolPeer::requests() const {
    std::lock_guard g(mu_);
    return requests_;
}

std::vector<std::string> EnrolPeer::problems() const {
    std::lock_guard g(mu_);
    return problems_;
}

void EnrolPeer::release() {
    {
        std::lock_guard g(mu_);
        released_ = true;
    }
    cv_.notify_all();
}

bool EnrolPeer::wait_released(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    // False means the limit passed unreleased; released_ is never cleared, so every wait after
    // release() returns true at once.
    return cv_.wait_for(lk, limit, [&] { return released_; });
}

nlohmann::json EnrolPeer::answer_for(const std::string& csr, bool foreign) const {
    std::string request_csr = csr;
    // Signs a fresh request under another name, so the returned certificate does not carry the
    // enrolling client's key.
    if (foreign) request_csr = generate_key_and_csr("someone-else")->csr_pem;
    nlohmann::ordered_json a = {
        {"collector_id", collector_id_},
        {"signed_cert", pki_.sign_collector_csr(request_csr, collector_id_) + pki_.org_intermediate.cert_pem},
        {"ca_cert", pki_.org_root.cert_pem},
        {"transport_root", pki_.transport_root.cert_pem},
        {"poll_interval", 60},
        {"stream_url", "https://127.0.0.1:1"},
    };
    for (const auto& key : removed_) a.erase(key);
    for (const auto& [key, value] : overrides_.items()) a[key] = value;
    return a;
}

void EnrolPeer::handle(Request request, void* res_ptr) {
    auto& res = *static_cast<httplib::Response*>(res_ptr);
    const std::string& path = request.path;
    const std::string& content_type = request.content_type;
    const std::string& body = request.body;
    Step step;
    std::string csr;
    std::string token;
    {
        std::lock_guard g(mu_);
        requests_.push_back(request);
        // Problems are numbered by request count from 1, e.g. a wrong path on the second request
        // notes "request 2: path /x".
        auto note = [&](std::string what) { problems_.push_back("request " + std::to_string(requests_.size()) + ": " + what); };
        if (path != "/api/enrol") note("path " + path);
        if (content_type != "application/json") note("content type " + content_type);
        // Parsing without exceptions turns bad JSON into a discarded value, which fails the
        // is_object check.
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(body, nullptr, false);
        if (!j.is_object()) {
            note("body is not a JSON object");
        } else {
            // ordered_json keeps key order, so any white space or reordering makes the compact
            // dump differ from the body.
            if (j.dump() != body) note("body is not compact JSON");
            size_t i = 0;
            for (const auto& [key, value] : j.items()) {
                while (i < std::size(kRequestKeys) && key != kRequestKeys[i]) ++i;
                if (i == std::size(kRequestKeys)) note("key out of order or unknown: " + key);
                if (!value.is_string()) note("key not text: " + key);
            }
            for (const char* k : {"token", "csr", "hostname", "arch", "version", "device_id"})
                if (!j.contains(k)) note(std::string("missing ") + k);
            if (j.contains("csr") && j["csr"].is_string()) csr = j["csr"].get<std::string>();
            if (j.contains("token") && j["token"].is_string()) token = j["token"].get<std::string>();
            // The device id on disk is trimmed before comparing, so a trailing newline in
            // device.id is not a mismatch.
            if (device_dir_) {
                auto id = fs::read_file(*device_dir_ / "device.id");
                if (!id || !j.contains("device_id") || j["device_id"] != std::string(text::trim(*id)))
                    note("device_id differs from device.id");
            }
        }
        // The step is consumed whether or not the request had problems.
        if (next_step_ < steps_.size()) step = steps_[next_step_++];
        const bool enrols = step.kind == Answer || step.kind == ForeignCert || step.kind == SlowAnswer;
        // A token's first enrolling use is recorded; any later enrolling use of it becomes a 410,
        // whatever the script said.
        if (tokens_good_once_ && enrols) {
            if (std::ranges::find(spent_tokens_, token) != spent_tokens_.end())
                step = Step{.kind = Status, .status = 410, .body = "token expired or exhausted"};
            else
                spent_tokens_.push_back(token);
        }
    }

    switch (step.kind) {
        case Answer:
        case ForeignCert: {
            // The answer is built under the lock because it reads collector_id_, overrides_ and
            // removed_.
            nlohmann::json a;
            {
                std::lock_guard g(mu_);
                a = answer_for(csr, step.kind == ForeignCert);
            }
            res.status = 200;
            res.set_content(a.dump(), "application/json");
            return;
        }
        case Status:
            res.status = step.status;
            res.set_content(step.body, "text/plain");
            return;
        case Hang:
            wait_released(kHangLimit);
            // A Hang scripted with status 200 answers 503 with no body; any other status is sent
            // with its body.
            if (step.status == 200) {
                res.status = 503;
            } else {
                res.status = step.status;
                res.set_content(step.body, "text/plain");
            }
            return;
        case CutBody: {
            res.status = 200;
            auto text = std::make_shared<std::string>(R"({"collector_id": "cut", "signed_cert": ")" + std::string(4000, 'x'));
            // Twice the written length is declared and the provider returns false after one copy,
            // so the client gets a truncated body on a closed connection.
            res.set_content_provider(text->size() * 2, "application/json",
                                     [text](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) sink.write(text->data(), text->size());
                                         return false;  // and the connection is closed
                                     });
            return;
        }
        case StallBody: {
            res.status = 200;
            // Sends 17 bytes of a declared 1000, then the next call waits for release and ends the
            // response short.
            res.set_content_provider(1000, "application/json", [this](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0) {
                    sink.write("{\"collector_id\": ", 17);
                    return true;
                }
                wait_released(kHangLimit);
                return false;
            });
            return;
        }
        case SlowAnswer: {
            std::string text;
            {
                std::lock_guard g(mu_);
                text = answer_for(csr, false).dump();
            }
            auto answer = std::make_shared<std::string>(std::move(text));
            const size_t half = answer->size() / 2;
            res.status = 200;
            res.set_content_provider(answer->size(), "application/json",
                                     [this, answer, half](size_t offset, size_t, httplib::DataSink& sink) {
                                         // Sends half at once; the rest goes only after release,
                                         // and a timeout ends the response with the body cut at
                                         // half.
                                         if (offset == 0) return sink.write(answer->data(), half);
                                         if (!wait_released(kHangLimit)) return false;
                                         return sink.write(answer->data() + offset, answer->size() - offset);
                                     });
            return;
        }
        case Oversized: {
            // A good answer, padded with white space to one byte over 4 MiB.
            std::string text;
            {
                std::lock_guard g(mu_);
                text = answer_for(csr, false).dump();
            }
            // Pads to 4,194,305 bytes; since the dump is compact, only trailing spaces are added.
            text.resize((4u << 20) + 1, ' ');
            res.status = 200;
            res.set_content(text, "application/json");
            return;
        }
    }
}

}  // namespace qx::test
