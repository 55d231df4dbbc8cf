; Tavolin_Setup.exe: the programs into Program Files (64-bit), a start-menu folder and an
; uninstaller registered with Windows. The Profiles folder beside the programs holds the users'
; profiles and is never removed with its contents.
;
; Built by scripts/build-installer, which collects the files into STAGE and writes the lists
; install_files.nsh and uninstall_files.nsh there:
;   makensis -DVERSION=1.20 -DVIVERSION=1.20.0.0 -DSTAGE=… -DOUTFILE=… [-DHAVE_GUI] tavolin.nsi

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; A file that cannot be replaced ends the installation with an error; it is never skipped.
AllowSkipFiles off

!ifndef VERSION | VIVERSION | STAGE | OUTFILE
  !error "VERSION, VIVERSION, STAGE und OUTFILE müssen gesetzt sein (scripts/build-installer)"
!endif

!define PRODUCT "Tavolin"
!define PUBLISHER "Korvandt GmbH"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavolin"
!define STARTMENU "$SMPROGRAMS\Tavolin"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tavolin"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VIVERSION}"
VIFileVersion "${VIVERSION}"
VIAddVersionKey /LANG=1031 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1031 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1031 "FileDescription" "Tavolin – Installation"
VIAddVersionKey /LANG=1031 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN_UNINSTALLER
  ; The uninstaller is signed like the installer (scripts/build-installer does the signing).
  !uninstfinalize '${SIGN_UNINSTALLER} "%1"' = 0
!endif

!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TITLE "Willkommen bei der Installation von Tavolin ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "Tavolin archiviert ältere E-Mails aus IMAP-Postfächern als .eml-Dateien und verkleinert so die Postfächer.$\r$\n$\r$\nEine bestehende Installation wird aktualisiert; Profile und Archive bleiben erhalten.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; No "start now" box: started from here, Tavolin would run with the installer's administrator
; rights, and the profiles it created would belong to the administrators, not to the user.
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "Tavolin wird von diesem Computer entfernt. Der Ordner „Profiles“ mit allen Profilen und alle Archivordner bleiben erhalten."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "German"

; The update hand-off starts the installer with the switches of the update check
; (/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-); /S is the installer's own.
Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP|MB_OK "Tavolin benötigt ein 64-Bit-Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

; The program that handed off to the installer may still be ending: wait up to 60 s until its
; file can be replaced, so the update does not stop half-way over a file still in use (and the
; uninstaller does not leave it behind).
!macro WaitUntilReplaceable FILE
  ${If} ${FileExists} "${FILE}"
    StrCpy $R9 0
    ${Do}
      ClearErrors
      FileOpen $R8 "${FILE}" a
      ${IfNot} ${Errors}
        FileClose $R8
        ${Break}
      ${EndIf}
      ${If} $R9 = 0
        DetailPrint "Warte, bis ${FILE} beendet ist …"
      ${EndIf}
      IntOp $R9 $R9 + 1
      ${IfThen} $R9 >= 120 ${|} ${Break} ${|}
      Sleep 500
    ${Loop}
  ${EndIf}
!macroend

Section "Tavolin" SecMain
  SectionIn RO
  !insertmacro WaitUntilReplaceable "$INSTDIR\tavolin.exe"
  !insertmacro WaitUntilReplaceable "$INSTDIR\tavolin-engine.exe"
  !insertmacro WaitUntilReplaceable "$INSTDIR\tavolin-cli.exe"
  !include "${STAGE}\install_files.nsh"
  SetOutPath "$INSTDIR"

  ; Each user creates profiles here and owns what they create; no user reads another's.
  ; Only a new folder gets these rights: an update leaves the existing ones alone.
  ${IfNot} ${FileExists} "$INSTDIR\Profiles\*.*"
    CreateDirectory "$INSTDIR\Profiles"
    nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$INSTDIR\Profiles" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-3-0:(OI)(CI)(IO)F *S-1-5-32-545:(RD,AD,X,RA,REA,RC,S)'
    Pop $0
    ${If} $0 != 0
      DetailPrint "Zugriffsrechte für $INSTDIR\Profiles nicht gesetzt (icacls: $0)."
    ${EndIf}
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateDirectory "${STARTMENU}"
!ifdef HAVE_GUI
  CreateShortcut "${STARTMENU}\Tavolin.lnk" "$INSTDIR\tavolin.exe" "" "$INSTDIR\tavolin.exe" 0
!endif
  CreateShortcut "${STARTMENU}\Tavolin deinstallieren.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
!ifdef HAVE_GUI
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\tavolin.exe"
!endif
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Uninstall"
  !insertmacro WaitUntilReplaceable "$INSTDIR\tavolin.exe"
  !insertmacro WaitUntilReplaceable "$INSTDIR\tavolin-engine.exe"
  !insertmacro WaitUntilReplaceable "$INSTDIR\tavolin-cli.exe"
  ; Only the files this version installed, by name; folders only when empty, so Profiles and
  ; anything a user put beside the programs stay.
  !include "${STAGE}\uninstall_files.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR\Profiles"
  RMDir "$INSTDIR"

  SetShellVarContext all
  Delete "${STARTMENU}\Tavolin.lnk"
  Delete "${STARTMENU}\Tavolin deinstallieren.lnk"
  RMDir "${STARTMENU}"

  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
