#!/usr/bin/env bash
# scripts/build-installer on a small stand-in of a Windows build with the desktop program: the
# DLLs it collects (through a Qt DLL into the dependency prefix), Qt's plugins, the file lists
# of installer and uninstaller, a missing DLL and a certificate of another publisher.
#
#   build_installer_test.sh <Quellordner>
set -euo pipefail
SRC=$1
T=$(mktemp -d /tmp/tavolin-installer-test-XXXXXX)
trap 'rm -rf "$T"' EXIT
fail() { echo "FEHLER: $*" >&2; exit 1; }
CC=x86_64-w64-mingw32-gcc
cd "$T"

mkdir -p deps/bin qt/bin qt/lib/cmake/Qt6 qt/plugins/platforms qt/plugins/tls build/gui build/engine build/cli
printf '__declspec(dllexport) int dep(void) { return 1; }\n' >dep.c
printf '__declspec(dllimport) int dep(void);\n__declspec(dllexport) int qt(void) { return dep(); }\n' >qtcore.c
printf '__declspec(dllimport) int qt(void);\n__declspec(dllexport) int plugin(void) { return qt(); }\n' >plugin.c
printf '__declspec(dllimport) int qt(void);\nint main(void) { return qt(); }\n' >gui.c
printf 'int main(void) { return 0; }\n' >plain.c
$CC -shared -o deps/bin/libfake_dep.dll dep.c
$CC -shared -o qt/bin/Qt6Core.dll qtcore.c deps/bin/libfake_dep.dll
$CC -shared -o qt/plugins/platforms/qwindows.dll plugin.c qt/bin/Qt6Core.dll
$CC -shared -o qt/plugins/tls/qschannelbackend.dll plugin.c qt/bin/Qt6Core.dll
$CC -o build/gui/tavolin.exe gui.c qt/bin/Qt6Core.dll
$CC -o build/engine/tavolin-engine.exe plain.c
$CC -o build/cli/tavolin-cli.exe plain.c
cat >build/CMakeCache.txt <<CACHE
TAVOLIN_WINDOWS_PREFIX:PATH=$T/deps
Qt6_DIR:PATH=$T/qt/lib/cmake/Qt6
CACHE

"$SRC/scripts/build-installer" build --unsigned >out.log 2>&1 || { cat out.log; fail "build-installer"; }
[ -s build/Tavolin_Setup.exe ] || fail "kein Tavolin_Setup.exe"
got=$(cd build/installer-stage/files && find . -type f | sort | tr '\n' ' ')
want="./Qt6Core.dll ./assets/header_logo.png ./assets/help_logo.png ./assets/icon_square.png ./libfake_dep.dll ./platforms/qwindows.dll ./tavolin-cli.exe ./tavolin-engine.exe ./tavolin.exe ./tls/qschannelbackend.dll "
[ "$got" = "$want" ] || fail "gesammelt: $got"
grep -qF 'SetOutPath "$INSTDIR\platforms"' build/installer-stage/install_files.nsh || fail "Plugin-Ordner fehlt"
grep -qF 'Delete "$INSTDIR\platforms\qwindows.dll"' build/installer-stage/uninstall_files.nsh || fail "Delete fehlt"
grep -qF 'RMDir "$INSTDIR\platforms"' build/installer-stage/uninstall_files.nsh || fail "RMDir fehlt"
grep -q 'nicht signiert' out.log || fail "keine Warnung für ein unsigniertes Installationsprogramm"

# A DLL that is neither in a prefix nor part of Windows.
printf '__declspec(dllexport) int gone(void) { return 1; }\n' >gone.c
$CC -shared -o libgone.dll gone.c
printf '__declspec(dllimport) int gone(void);\nint main(void) { return gone(); }\n' >uses_gone.c
$CC -o build/cli/tavolin-cli.exe uses_gone.c libgone.dll
if "$SRC/scripts/build-installer" build --unsigned >out.log 2>&1; then fail "fehlende DLL nicht bemerkt"; fi
grep -q 'libgone.dll (gebraucht von tavolin-cli.exe) nicht gefunden' out.log || { cat out.log; fail "Meldung"; }
$CC -o build/cli/tavolin-cli.exe plain.c

# Signing needs the publisher's certificate.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/O=Korvandt GmbH/CN=Fremde Firma AG" -keyout k.pem \
  -out c.pem >/dev/null 2>&1
if "$SRC/scripts/build-installer" build --cert c.pem --key k.pem >out.log 2>&1; then fail "fremdes Zertifikat angenommen"; fi
grep -q 'commonName: Fremde Firma AG' out.log || { cat out.log; fail "Meldung"; }
if "$SRC/scripts/build-installer" build >out.log 2>&1; then fail "ohne Zertifikat gebaut"; fi
echo "ok"
