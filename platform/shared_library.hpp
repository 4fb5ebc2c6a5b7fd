// A shared library opened by the program at run time instead of linked:
// a library some features need and most processes never use costs nothing
// (no mapping, no relocations at start) until its first use. Opened once
// and never closed, so the functions taken from it stay valid for the
// life of the process.
//
// Thread contract: open and take may be called from any thread; callers
// that share one library open it once (a function-local static or a
// std::call_once) and then only read the function pointers.
#pragma once

#include <string>

namespace qx::platform {

class SharedLibrary {
public:
    // Opens `soname` (a versioned name such as "libcurl.so.4", looked up
    // as the dynamic loader looks up a linked library) with every symbol
    // resolved now. On failure: nothing, with the loader's own text in
    // `error`.
    static bool open(const std::string& soname, SharedLibrary& out, std::string& error);

    // Sets `fn` to the function `name` of the library or one it depends
    // on; false, with the loader's text in `error`, when there is none.
    template <class F>
    bool take(F*& fn, const char* name, std::string& error) const {
        void* p = symbol(name, error);
        fn = reinterpret_cast<F*>(p);
        return p != nullptr;
    }

private:
    void* symbol(const char* name, std::string& error) const;
    void* handle_ = nullptr;
};

}  // namespace qx::platform
