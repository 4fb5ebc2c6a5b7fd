/*
 * Looks up and stores generic password items in the Secret Service through libsecret. On the first
 * call, libsecret's functions and the GLib ones it needs are loaded at run time into a Library
 * table. Each lookup or store builds a Call, which pushes a private GLib main context as the
 * thread default and arms a timer that cancels the pending request. The call then connects, issues
 * the asynchronous request with Call::ready as its callback, and spins the context in wait() until
 * a result arrives. Failures become NoService when libsecret or the service cannot be reached, and
 * Failed otherwise, naming the timeout when the timer fired. Builds without __linux__ answer
 * NoService from both calls.
 */
#include "platform/secret_service.hpp"

#if defined(__linux__)

#include <libsecret/secret.h>

#include "platform/shared_library.hpp"

namespace qx::platform {

namespace {

// libsecret is not linked: only the keystore modes use it, and linked it
// brought GLib, GIO and their family into every process. Its headers give
// the types and constants; the functions, libsecret's and the GLib ones it
// brings along, come from this table.
struct Library {
    // Every pointer starts null; a table is only handed out once fill has set all of them.
    GMainContext* (*main_context_new)() = nullptr;
    void (*main_context_push_thread_default)(GMainContext*) = nullptr;
    void (*main_context_pop_thread_default)(GMainContext*) = nullptr;
    void (*main_context_unref)(GMainContext*) = nullptr;
    gboolean (*main_context_iteration)(GMainContext*, gboolean) = nullptr;
    GSource* (*timeout_source_new)(guint) = nullptr;
    void (*source_set_callback)(GSource*, GSourceFunc, gpointer, GDestroyNotify) = nullptr;
    guint (*source_attach)(GSource*, GMainContext*) = nullptr;
    void (*source_destroy)(GSource*) = nullptr;
    void (*source_unref)(GSource*) = nullptr;
    GCancellable* (*cancellable_new)() = nullptr;
    void (*cancellable_cancel)(GCancellable*) = nullptr;
    gboolean (*cancellable_is_cancelled)(GCancellable*) = nullptr;
    gpointer (*object_ref)(gpointer) = nullptr;
    void (*object_unref)(gpointer) = nullptr;
    void (*error_free)(GError*) = nullptr;
    void (*hash_table_unref)(GHashTable*) = nullptr;
    void (*service_get)(SecretServiceFlags, GCancellable*, GAsyncReadyCallback, gpointer) = nullptr;
    SecretService* (*service_get_finish)(GAsyncResult*, GError**) = nullptr;
    // Variadic like the C function: attribute name and value pairs ending with a null pointer.
    GHashTable* (*attributes_build)(const SecretSchema*, ...) = nullptr;
    void (*service_lookup)(SecretService*, const SecretSchema*, GHashTable*, GCancellable*, GAsyncReadyCallback,
                           gpointer) = nullptr;
    SecretValue* (*service_lookup_finish)(SecretService*, GAsyncResult*, GError**) = nullptr;
    void (*service_store)(SecretService*, const SecretSchema*, GHashTable*, const gchar*, const gchar*, SecretValue*,
                          GCancellable*, GAsyncReadyCallback, gpointer) = nullptr;
    gboolean (*service_store_finish)(SecretService*, GAsyncResult*, GError**) = nullptr;
    SecretValue* (*value_new)(const gchar*, gssize, const gchar*) = nullptr;
    const gchar* (*value_get)(SecretValue*, gsize*) = nullptr;
    void (*value_unref)(gpointer) = nullptr;
};

// Takes each symbol in turn and stops at the first one missing, since && short-circuits. e then
// holds the loader's text for that symbol and is returned; an empty string tells LibraryOnFirstUse
// the table is complete.
std::string fill(const SharedLibrary& so, Library& l) {
    std::string e;
    const bool ok = so.take(l.main_context_new, "g_main_context_new", e) &&
                    so.take(l.main_context_push_thread_default, "g_main_context_push_thread_default", e) &&
                    so.take(l.main_context_pop_thread_default, "g_main_context_pop_thread_default", e) &&
                    so.take(l.main_context_unref, "g_main_context_unref", e) &&
                    so.take(l.main_context_iteration, "g_main_context_iteration", e) &&
                    so.take(l.timeout_source_new, "g_timeout_source_new", e) &&
                    so.take(l.source_set_callback, "g_source_set_callback", e) &&
                    so.take(l.source_attach, "g_source_attach", e) &&
                    so.take(l.source_destroy, "g_source_destroy", e) &&
                    so.take(l.source_unref, "g_source_unref", e) &&
                    so.take(l.cancellable_new, "g_cancellable_new", e) &&
                    so.take(l.cancellable_cancel, "g_cancellable_cancel", e) &&
                    so.take(l.cancellable_is_cancelled, "g_cancellable_is_cancelled", e) &&
                    so.take(l.object_ref, "g_object_ref", e) && so.take(l.object_unref, "g_object_unref", e) &&
                    so.take(l.error_free, "g_error_free", e) &&
                    so.take(l.hash_table_unref, "g_hash_table_unref", e) &&
                    so.take(l.service_get, "secret_service_get", e) &&
                    so.take(l.service_get_finish, "secret_service_get_finish", e) &&
                    so.take(l.attributes_build, "secret_attributes_build", e) &&
                    so.take(l.service_lookup, "secret_service_lookup", e) &&
                    so.take(l.service_lookup_finish, "secret_service_lookup_finish", e) &&
                    so.take(l.service_store, "secret_service_store", e) &&
                    so.take(l.service_store_finish, "secret_service_store_finish", e) &&
                    so.take(l.value_new, "secret_value_new", e) && so.take(l.value_get, "secret_value_get", e) &&
                    so.take(l.value_unref, "secret_value_unref", e);
    return ok ? std::string() : e;
}

// One opener for the whole process: the first call opens the file and fills the table, and every
// later call gets that same outcome, success or the stored reason.
LibraryOnFirstUse<Library>& libsecret() {
    static LibraryOnFirstUse<Library> lib(kSecretLibraryName, fill);
    return lib;
}

// The library, opened by the first call of the process; nothing, with the
// reply made NoService and the reason in it, when it cannot be.
const Library* library(SecretReply& reply) {
    std::string soname, why;
    // soname and why are only written when get fails; on success the reply is left untouched.
    if (const Library* lib = libsecret().get(soname, why)) return lib;
    reply.status = SecretReply::Status::NoService;
    reply.error = "the OS keystore needs libsecret (" + soname +
                  ", of the libsecret-1-0 package), which could not be loaded: " + why;
    return nullptr;
}

// Items carry the two attributes "service" and "account"; the schema name
// is not used for matching, so items written by other tools with the same
// two attributes are found too.
const SecretSchema* schema() {
    // Static, so the pointer passed to libsecret stays valid for every call; the entry with a null
    // name ends the attribute list, and the trailing zero and null members fill the rest of the
    // struct.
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
    Call(const Library& lib, std::chrono::milliseconds timeout)
        : lib_(lib), ctx_(lib.main_context_new()), cancel_(lib.cancellable_new()) {
        // With ctx_ as the thread default, requests started on this thread deliver their callbacks
        // to ctx_, so only wait() on this thread runs them; the Call must also be destroyed on
        // this thread, where the pop happens.
        lib_.main_context_push_thread_default(ctx_);
        // A negative timeout becomes 0 ms, so the request is cancelled as soon as the context is
        // first iterated.
        auto ms = timeout.count() < 0 ? 0 : static_cast<guint>(timeout.count());
        timer_ = lib_.timeout_source_new(ms);
        // this is the timer's data, so the Call must keep one address while the timer is attached,
        // which is why copying is deleted.
        lib_.source_set_callback(timer_, &Call::fire, this, nullptr);
        lib_.source_attach(timer_, ctx_);
    }
    // Undoes the constructor in reverse order, destroying the timer before the context it is
    // attached to is released; result_ is only set here if a result arrived that wait() never
    // took.
    ~Call() {
        if (result_) lib_.object_unref(result_);
        lib_.source_destroy(timer_);
        lib_.source_unref(timer_);
        lib_.object_unref(cancel_);
        lib_.main_context_pop_thread_default(ctx_);
        lib_.main_context_unref(ctx_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return cancel_; }
    // Completion callback for every request: it takes its own reference to the result, which is
    // the one wait() hands to its caller to unref.
    static void ready(GObject*, GAsyncResult* res, gpointer self) {
        auto* call = static_cast<Call*>(self);
        call->result_ = static_cast<GAsyncResult*>(call->lib_.object_ref(res));
    }

    // Iterates until the pending call has finished; it always finishes, with
    // a cancellation error once the timer has fired.
    GAsyncResult* wait() {
        while (!result_) lib_.main_context_iteration(ctx_, TRUE);
        // The reference passes to the caller, and clearing result_ keeps the destructor from
        // releasing it a second time.
        GAsyncResult* r = result_;
        result_ = nullptr;
        return r;
    }
    // Only fire cancels cancel_, so this is true exactly when the deadline passed; error_text uses
    // it to tell a timeout from the store's own error.
    bool timed_out() const { return lib_.cancellable_is_cancelled(cancel_); }

private:
    // Cancelling makes the pending request finish with a cancellation error, which ends wait();
    // G_SOURCE_REMOVE keeps the timer from firing again.
    static gboolean fire(gpointer self) {
        auto* call = static_cast<Call*>(self);
        call->lib_.cancellable_cancel(call->cancel_);
        return G_SOURCE_REMOVE;
    }

    const Library& lib_;
    GMainContext* ctx_;
    GCancellable* cancel_;
    GSource* timer_ = nullptr;
    GAsyncResult* result_ = nullptr;
};

// The text of a failed call; frees the error.
std::string error_text(const Library& lib, const Call& call, GError* err, std::chrono::milliseconds timeout) {
    // A fired timer takes precedence over whatever message the cancelled request carries, for
    // example "did not answer within 5000 ms".
    std::string text = call.timed_out()
                           ? "the Secret Service did not answer within " + std::to_string(timeout.count()) + " ms"
                           : (err && err->message ? err->message : "unknown error");
    if (err) lib.error_free(err);
    return text;
}

// Connects to the service (the connection is shared by later calls).
SecretService* connect(const Library& lib, Call& call, SecretReply& reply, std::chrono::milliseconds timeout) {
    // Uses the caller's Call, so connecting and the following request share one deadline: with
    // 2000 ms and 1500 spent connecting, the lookup or store has 500 ms left.
    lib.service_get(SECRET_SERVICE_NONE, call.cancellable(), &Call::ready, &call);
    GAsyncResult* res = call.wait();
    GError* err = nullptr;
    SecretService* svc = lib.service_get_finish(res, &err);
    lib.object_unref(res);
    // Any failed connection, a timed-out one included, becomes NoService.
    if (!svc) {
        reply.status = SecretReply::Status::NoService;
        reply.error = error_text(lib, call, err, timeout);
    }
    return svc;
}

// For a request that reached the service but failed; error_text frees err.
SecretReply failed(const Library& lib, const Call& call, GError* err, std::chrono::milliseconds timeout) {
    SecretReply r;
    r.status = SecretReply::Status::Failed;
    r.error = error_text(lib, call, err, timeout);
    return r;
}

}  // namespace

// The order is fixed: library, then a Call whose timer starts now, then the connection, then the
// lookup on that same Call. The result, attributes and service are released before the outcome is
// examined.
SecretReply secret_lookup(const std::string& service, const std::string& account,
                          std::chrono::milliseconds timeout) {
    SecretReply reply;
    const Library* lib = library(reply);
    if (!lib) return reply;
    Call call(*lib, timeout);
    SecretService* svc = connect(*lib, call, reply, timeout);
    if (!svc) return reply;
    // The attribute names match the schema's two entries; the list ends with nullptr.
    GHashTable* attrs =
        lib->attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
    lib->service_lookup(svc, schema(), attrs, call.cancellable(), &Call::ready, &call);
    GAsyncResult* res = call.wait();
    GError* err = nullptr;
    SecretValue* value = lib->service_lookup_finish(svc, res, &err);
    lib->object_unref(res);
    lib->hash_table_unref(attrs);
    lib->object_unref(svc);
    // An error, including one caused by the timer, means Failed; no error and no value means the
    // service answered but holds no matching item.
    if (err) return failed(*lib, call, err, timeout);
    if (!value) {
        reply.status = SecretReply::Status::NotFound;
        return reply;
    }
    gsize len = 0;
    const gchar* bytes = lib->value_get(value, &len);
    // Copies exactly len bytes, so the secret is not cut at an embedded zero.
    reply.secret.assign(bytes, len);
    lib->value_unref(value);  // libsecret keeps secrets in memory it wipes on release
    reply.status = SecretReply::Status::Ok;
    return reply;
}

// Same sequence as the lookup; the secret goes in with its exact length as text/plain, into the
// default collection under `label`.
SecretReply secret_store(const std::string& service, const std::string& account, const std::string& label,
                         std::string_view secret, std::chrono::milliseconds timeout) {
    SecretReply reply;
    const Library* lib = library(reply);
    if (!lib) return reply;
    Call call(*lib, timeout);
    SecretService* svc = connect(*lib, call, reply, timeout);
    if (!svc) return reply;
    GHashTable* attrs =
        lib->attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
    SecretValue* value = lib->value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    lib->service_store(svc, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value, call.cancellable(),
                       &Call::ready, &call);
    GAsyncResult* res = call.wait();
    GError* err = nullptr;
    gboolean ok = lib->service_store_finish(svc, res, &err);
    lib->object_unref(res);
    lib->value_unref(value);
    lib->hash_table_unref(attrs);
    lib->object_unref(svc);
    // Only the boolean decides; err may still be null, and error_text then falls back to "unknown
    // error".
    if (!ok) return failed(*lib, call, err, timeout);
    reply.status = SecretReply::Status::Ok;
    return reply;
}

// Has effect only before the first lookup or store has opened the library.
void secret_library_instead(std::string soname) { libsecret().open_instead(std::move(soname)); }

}  // namespace qx::platform

#else

namespace qx::platform {

// Both calls answer NoService with a fixed reason and an empty secret, without trying anything.
SecretReply secret_lookup(const std::string&, const std::string&, std::chrono::milliseconds) {
    return {SecretReply::Status::NoService, {}, "no OS keystore is available in this build"};
}

SecretReply secret_store(const std::string&, const std::string&, const std::string&, std::string_view,
                         std::chrono::milliseconds) {
    return {SecretReply::Status::NoService, {}, "no OS keystore is available in this build"};
}

void secret_library_instead(std::string) {}

}  // namespace qx::platform

#endif
