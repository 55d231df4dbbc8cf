/*
 * Starts a Windows child process in a suspended state, letting it inherit only the standard
 * handles named in the request. An attribute list carrying those handles is built first, then
 * passed to CreateProcessW. On success the process and thread handles go to the caller, who must
 * resume the thread before the child runs.
 */
#include "common/win_child.hpp"

#include <algorithm>
#include <vector>

namespace tavolin::platform {

bool create_suspended(ChildStart& c, StartedChild& out) {
    // The handle list holds each handle once (standard error may be standard output).
    std::vector<HANDLE> inherit;
    for (HANDLE h : {c.std_in, c.std_out, c.std_err})
        if (h && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);

    SIZE_T attr_size = 0;
    // This first call is expected to fail: with no buffer it only reports the size that attr_buf
    // needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return false;
    BOOL created = FALSE;
    if (UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                  inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = c.std_in;
        si.StartupInfo.hStdOutput = c.std_out;
        si.StartupInfo.hStdError = c.std_err;
        si.lpAttributeList = attrs;
        PROCESS_INFORMATION pi{};
        // The inherit flag must be TRUE for the handle list to work; the list then narrows
        // inheritance to its entries. CreateProcessW may write into the command line, hence data()
        // on a mutable string.
        created = CreateProcessW(c.exe.c_str(), c.command_line.data(), nullptr, nullptr, TRUE,
                                 c.flags | CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                                 c.environment, c.folder, &si.StartupInfo, &pi);
        if (created) {
            out.process = Handle(pi.hProcess);
            out.thread = Handle(pi.hThread);
        }
    }
    // Saved before the cleanup, which could overwrite it, so the caller can still read why the
    // start failed.
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    SetLastError(error);
    return created != FALSE;
}

}  // namespace tavolin::platform
