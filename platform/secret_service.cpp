#include "platform/secret_service.hpp"

#if defined(__linux__)

#include <libsecret/secret.h>

namespace qx::platform {

namespace {

// Items carry the two attributes "service" and "account"; the schema name
// is not used for matching, so items written by other tools with the same
// two attributes are found too.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Runs asynchronous libsecret calls on a main context of this call's own,
// so that a call never depends on (or disturbs) any other GLib loop in the
// process, and cancels the pending call once the deadline has passed.
class Call {
public:
    explicit Call(std::chrono::milliseconds timeout)
        : ctx_(g_main_context_new()), cancel_(g_cancellable_new()) {
        g_main_context_push_thread_default(ctx_);
        auto ms = timeout.count() < 0 ? 0 : static_cast<guint>(timeout.count());
        timer_ = g_timeout_source_new(ms);
        g_source_set_callback(
            timer_,
            [](gpointer c) -> gboolean {
                g_cancellable_cancel(static_cast<GCancellable*>(c));
                return G_SOURCE_REMOVE;
            },
            cancel_, nullptr);
        g_source_attach(timer_, ctx_);
    }
    ~Call() {
        if (result_) g_object_unref(result_);
        g_source_destroy(timer_);
        g_source_unref(timer_);
        g_object_unref(cancel_);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return cancel_; }
    static void ready(GObject*, GAsyncResult* res, gpointer self) {
        static_cast<Call*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(res));
    }

    // Iterates until the pending call has finished; it always finishes, with
    // a cancellation error once the timer has fired.
    GAsyncResult* wait() {
        while (!result_) g_main_context_iteration(ctx_, TRUE);
        GAsyncResult* r = result_;
        result_ = nullptr;
        return r;
    }
    bool timed_out() const { return g_cancellable_is_cancelled(cancel_); }

private:
    GMainContext* ctx_;
    GCancellable* cancel_;
    GSource* timer_ = nullptr;
    GAsyncResult* result_ = nullptr;
};

// The text of a failed call; frees the error.
std::string error_text(const Call& call, GError* err, std::chrono::milliseconds timeout) {
    std::string text = call.timed_out()
                           ? "the Secret Service did not answer within " + std::to_string(timeout.count()) + " ms"
                           : (err && err->message ? err->message : "unknown error");
    if (err) g_error_free(err);
    return text;
}

// Connects to the service (the connection is shared by later calls).
SecretService* connect(Call& call, SecretReply& reply, std::chrono::milliseconds timeout) {
    secret_service_get(SECRET_SERVICE_NONE, call.cancellable(), &Call::ready, &call);
    GAsyncResult* res = call.wait();
    GError* err = nullptr;
    SecretService* svc = secret_service_get_finish(res, &err);
    g_object_unref(res);
    if (!svc) {
        reply.status = SecretReply::Status::NoService;
        reply.error = error_text(call, err, timeout);
    }
    return svc;
}

SecretReply failed(const Call& call, GError* err, std::chrono::milliseconds timeout) {
    SecretReply r;
    r.status = SecretReply::Status::Failed;
    r.error = error_text(call, err, timeout);
    return r;
}

}  // namespace

SecretReply secret_lookup(const std::string& service, const std::string& account,
                          std::chrono::milliseconds timeout) {
    SecretReply reply;
    Call call(timeout);
    SecretService* svc = connect(call, reply, timeout);
    if (!svc) return reply;
    GHashTable* attrs =
        secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
    secret_service_lookup(svc, schema(), attrs, call.cancellable(), &Call::ready, &call);
    GAsyncResult* res = call.wait();
    GError* err = nullptr;
    SecretValue* value = secret_service_lookup_finish(svc, res, &err);
    g_object_unref(res);
    g_hash_table_unref(attrs);
    g_object_unref(svc);
    if (err) return failed(call, err, timeout);
    if (!value) {
        reply.status = SecretReply::Status::NotFound;
        return reply;
    }
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    reply.secret.assign(bytes, len);
    secret_value_unref(value);  // libsecret keeps secrets in memory it wipes on release
    reply.status = SecretReply::Status::Ok;
    return reply;
}

SecretReply secret_store(const std::string& service, const std::string& account, const std::string& label,
                         std::string_view secret, std::chrono::milliseconds timeout) {
    SecretReply reply;
    Call call(timeout);
    SecretService* svc = connect(call, reply, timeout);
    if (!svc) return reply;
    GHashTable* attrs =
        secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    secret_service_store(svc, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                         call.cancellable(), &Call::ready, &call);
    GAsyncResult* res = call.wait();
    GError* err = nullptr;
    gboolean ok = secret_service_store_finish(svc, res, &err);
    g_object_unref(res);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    g_object_unref(svc);
    if (!ok) return failed(call, err, timeout);
    reply.status = SecretReply::Status::Ok;
    return reply;
}

}  // namespace qx::platform

#else

namespace qx::platform {

SecretReply secret_lookup(const std::string&, const std::string&, std::chrono::milliseconds) {
    return {SecretReply::Status::NoService, {}, "no OS keystore is available in this build"};
}

SecretReply secret_store(const std::string&, const std::string&, const std::string&, std::string_view,
                         std::chrono::milliseconds) {
    return {SecretReply::Status::NoService, {}, "no OS keystore is available in this build"};
}

}  // namespace qx::platform

#endif
