#pragma once
// A Windows handle that is closed with its owner. `h` stays public: the Win32 calls that
// create pipes and processes write into it.
#include <windows.h>

namespace tavolin::platform {

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
    Handle& operator=(Handle&& o) noexcept {
        reset();
        h = o.h;
        o.h = nullptr;
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
};

}  // namespace tavolin::platform
