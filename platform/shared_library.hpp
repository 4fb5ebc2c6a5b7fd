// A shared library opened by the program at run time instead of linked:
// a library some features need and most processes never use costs nothing
// (no mapping, no relocations at start) until its first use. Opened once
// and never closed, so the functions taken from it stay valid for the
// life of the process.
//
// Thread contract: open and take may be called from any thread. A
// LibraryOnFirstUse opens its library once, under its own lock, whichever
// thread asks first; its table is only read after that.
#pragma once

#include <mutex>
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

// A table of a library's functions (a struct of function pointers, T),
// filled when get() is first called. What that first attempt found holds
// for the life of the process: a library that could not be opened is not
// tried again.
template <class T>
class LibraryOnFirstUse {
public:
    // Takes T's functions from the opened library (and does any one-time
    // set-up); the reason when one is missing, empty when all went well.
    using Fill = std::string (*)(const SharedLibrary&, T&);

    LibraryOnFirstUse(std::string soname, Fill fill) : soname_(std::move(soname)), fill_(fill) {}

    // The table; null when the library could not be opened or filled, with
    // the file tried in `soname` and the reason in `error`.
    const T* get(std::string& soname, std::string& error) {
        std::lock_guard lock(mutex_);
        if (!tried_) {
            tried_ = true;
            SharedLibrary so;
            if (SharedLibrary::open(soname_, so, error_)) error_ = fill_(so, table_);
        }
        if (error_.empty()) return &table_;
        soname = soname_;
        error = error_;
        return nullptr;
    }

    // The table of a library get() has opened: for code that holds
    // something only the library could have made.
    const T& opened() const { return table_; }

    // The file the first get() opens instead; after that first get() it
    // changes nothing. For tests of a missing library.
    void open_instead(std::string soname) {
        std::lock_guard lock(mutex_);
        if (!tried_) soname_ = std::move(soname);
    }

private:
    std::mutex mutex_;
    std::string soname_;
    const Fill fill_;
    bool tried_ = false;
    T table_;
    std::string error_;  // empty: opened
};

}  // namespace qx::platform
