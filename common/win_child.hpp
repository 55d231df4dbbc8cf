#pragma once
// Starting a child on Windows with exactly the handles it is given as its standard handles:
// nothing else the program holds open (pipes and files of other threads) leaks into it.
#include <windows.h>

#include <string>

#include "common/win_handle.hpp"

namespace tavolin::platform {

struct ChildStart {
    std::wstring exe;
    std::wstring command_line;  // CreateProcessW may write into it
    HANDLE std_in = nullptr;    // null: the child has none
    HANDLE std_out = nullptr;
    HANDLE std_err = nullptr;
    DWORD flags = 0;                // besides CREATE_SUSPENDED, CREATE_NO_WINDOW and the attribute list
    void* environment = nullptr;    // null: this process's
    const wchar_t* folder = nullptr;  // null: this process's working folder
};

struct StartedChild {
    Handle process;
    Handle thread;
};

// Creates the child suspended, so the caller can put it into its job before it runs, then
// resume it. False, with GetLastError() saying why, when it could not be created.
bool create_suspended(ChildStart& c, StartedChild& out);

}  // namespace tavolin::platform
