#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace qx::platform {

bool SharedLibrary::open(const std::string& soname, SharedLibrary& out, std::string& error) {
    // RTLD_LOCAL: the library's symbols stay out of the global scope, so
    // nothing else in the process binds to them by accident.
    void* h = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = ::dlerror();
        error = why ? why : soname + ": cannot be opened";
        return false;
    }
    out.handle_ = h;
    return true;
}

void* SharedLibrary::symbol(const char* name, std::string& error) const {
    ::dlerror();
    void* p = handle_ ? ::dlsym(handle_, name) : nullptr;
    if (!p) {
        const char* why = ::dlerror();
        error = why ? why : std::string("no function ") + name;
    }
    return p;
}

}  // namespace qx::platform
