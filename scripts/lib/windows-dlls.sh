# Sourced by scripts/windows-deploy and scripts/build-installer: the DLLs that programs of the
# Windows cross-build load and Windows does not bring.
#
#   dll_search_dirs DIR...   the folders to take DLLs from, in this order (missing ones are
#                            skipped); the MinGW runtime's folders come last
#   needed_dlls FILE...      the paths of the DLLs the files load, transitively, once each;
#                            fails naming a DLL that is neither found nor part of Windows

DLL_HOST=x86_64-w64-mingw32
WINE_SYSTEM_DLLS=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
DLL_SEARCH=()

dll_search_dirs() {
  local d
  DLL_SEARCH=()
  # The posix thread model's libstdc++, libgcc and winpthread.
  for d in "$@" "$(dirname "$($DLL_HOST-g++-posix -print-libgcc-file-name)")" /usr/$DLL_HOST/lib /usr/$DLL_HOST/bin; do
    [ -d "$d" ] && DLL_SEARCH+=("$d")
  done
  return 0
}

find_dll() {
  local d hit
  for d in "${DLL_SEARCH[@]}"; do
    hit=$(find "$d" -maxdepth 1 -iname "$1" -print -quit)
    [ -n "$hit" ] && { echo "$hit"; return 0; }
  done
  return 1
}

# Windows' own DLLs are never shipped: the usual ones by name, and every one Wine provides.
is_system_dll() {
  case "${1,,}" in
    api-ms-win-*|ext-ms-win-*|kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|shell32.dll|ole32.dll|\
    oleaut32.dll|comdlg32.dll|comctl32.dll|ws2_32.dll|crypt32.dll|secur32.dll|bcrypt.dll|ncrypt.dll|\
    netapi32.dll|userenv.dll|version.dll|winmm.dll|imm32.dll|dwmapi.dll|uxtheme.dll|shlwapi.dll|\
    mpr.dll|msvcrt.dll|setupapi.dll|wtsapi32.dll|d3d9.dll|d3d11.dll|dxgi.dll|dwrite.dll|d2d1.dll|\
    authz.dll|iphlpapi.dll|dnsapi.dll|winhttp.dll|wintrust.dll|normaliz.dll|rpcrt4.dll|mswsock.dll|\
    wldap32.dll|shcore.dll|ntdll.dll|ucrtbase.dll|oleacc.dll|winspool.drv|usp10.dll|dbghelp.dll|\
    psapi.dll|powrprof.dll|cfgmgr32.dll|propsys.dll|runtimeobject.dll|synchronization.dll|wininet.dll)
      return 0 ;;
  esac
  [ -n "$(find "$WINE_SYSTEM_DLLS" -maxdepth 1 -iname "$1" -print -quit 2>/dev/null)" ]
}

needed_dlls() {
  declare -A seen=()
  local queue=("$@") f name path
  while [ ${#queue[@]} -gt 0 ]; do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r name; do
      [ -n "$name" ] || continue
      [ -z "${seen[${name,,}]:-}" ] || continue
      seen[${name,,}]=1
      if path=$(find_dll "$name"); then
        echo "$path"
        queue+=("$path")
      elif ! is_system_dll "$name"; then
        echo "$name (gebraucht von $(basename "$f")) nicht gefunden" >&2
        return 1
      fi
    done < <($DLL_HOST-objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
  done
}
