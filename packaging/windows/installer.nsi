; The per-user Windows installer (no administrator rights). Built on Linux
; by scripts/windows-package.sh, which stages the packaged layout and passes
;   /DVERSION=2.6.0 /DSTAGE=<staged layout> /DOUTFILE=<setup.exe> /DICON=<app.ico>
; The layout goes to %LOCALAPPDATA%\Zelor Fenwa: bin\ and share\zelor-fenwa\
; are replaced on every install; the data beside them (database, Telegram
; session, logs) is never touched by the installer.
;
; The update installer starts this program with /VERYSILENT
; /SUPPRESSMSGBOXES /CLOSEAPPLICATIONS; NSIS's own /S works as well.
Target amd64-unicode
Unicode true
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include FileFunc.nsh
!include LogicLib.nsh
!include WinMessages.nsh

!ifndef VERSION | STAGE | OUTFILE | ICON
  !error "VERSION, STAGE, OUTFILE and ICON must be defined"
!endif

; /DSIGN_COMMAND=<command> signs the uninstaller and the installer as they
; are written (the command is given the file's path).
!ifdef SIGN_COMMAND
  !uninstfinalize '${SIGN_COMMAND} "%1"'
  !finalize '${SIGN_COMMAND} "%1"'
!endif

!define APP_NAME "Zelor Fenwa"
!define APP_EXE "zelor-fenwa.exe"
!define UNINSTALLER "Desinstalar ${APP_NAME}.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_NAME}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The tray icon's hidden window: WM_CLOSE ends the tray as its menu's
; "Sair" does (with its dashboard and monitor, should the quit route below
; have missed them).
!define TRAY_WINDOW_CLASS "ZelorFenwaTrayWindow"

Name "${APP_NAME}"
Caption "${APP_NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\${APP_NAME}"
ShowInstDetails nevershow
ShowUninstDetails nevershow
AllowSkipFiles off
BrandingText "${APP_NAME} ${VERSION}"
Icon "${ICON}"
UninstallIcon "${ICON}"
LoadLanguageFile "${NSISDIR}\Contrib\Language files\PortugueseBR.nlf"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "Instalador do ${APP_NAME}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${APP_NAME}"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; "1" when the update installer (or the user) asked for it.
Var CloseApplications
Var SuppressMessageBoxes
Var RemoveData

; The running application: the dashboard's quit route first (it stops the
; monitor and ends itself), then the tray's window, then, once a bounded wait
; has not freed the program files, termination. Defined twice because the
; uninstaller may only call functions whose names begin with "un.".
!macro CLOSE_APPLICATION prefix
Function ${prefix}ProgramFree
  ; $0 = "1" once the executable and the library beside it can be opened for
  ; writing: Windows refuses that while a process has them loaded.
  StrCpy $0 1
  ${If} ${FileExists} "$INSTDIR\bin\${APP_EXE}"
    ClearErrors
    FileOpen $1 "$INSTDIR\bin\${APP_EXE}" a
    ${If} ${Errors}
      StrCpy $0 0
    ${Else}
      FileClose $1
    ${EndIf}
  ${EndIf}
  ${If} $0 == 1
  ${AndIf} ${FileExists} "$INSTDIR\bin\tdjson.dll"
    ClearErrors
    FileOpen $1 "$INSTDIR\bin\tdjson.dll" a
    ${If} ${Errors}
      StrCpy $0 0
    ${Else}
      FileClose $1
    ${EndIf}
  ${EndIf}
FunctionEnd

Function ${prefix}WaitProgramFree
  ; $0 = "1" when the program files were freed within $2 tenths of a second.
  ${Do}
    Call ${prefix}ProgramFree
    ${If} $0 == 1
    ${OrIf} $2 <= 0
      ${Break}
    ${EndIf}
    Sleep 100
    IntOp $2 $2 - 1
  ${Loop}
FunctionEnd

Function ${prefix}TerminateProgram
  ; Ends every process whose image is this installation's executable, and
  ; nothing else: another copy elsewhere keeps running.
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p.r1'
  ${If} $1 == -1
    Return
  ${EndIf}
  ; PROCESSENTRY32W as laid out on x64: dwSize, cntUsage, th32ProcessID,
  ; padding, th32DefaultHeapID, four more fields, szExeFile (with tail
  ; padding to 568 bytes).
  System::Call '*(i 568, i, i, i, p, i, i, i, i, i, &w262) p.r2'
  System::Call 'kernel32::Process32FirstW(p r1, p r2) i.r3'
  ${DoWhile} $3 != 0
    System::Call '*$2(i, i, i .r4)'
    ; PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION
    System::Call 'kernel32::OpenProcess(i 0x1001, i 0, i r4) p.r5'
    ${If} $5 != 0
      System::Call 'kernel32::QueryFullProcessImageNameW(p r5, i 0, w .r6, *i ${NSIS_MAX_STRLEN}) i.r7'
      ${If} $7 != 0
      ${AndIf} $6 == "$INSTDIR\bin\${APP_EXE}"
        System::Call 'kernel32::TerminateProcess(p r5, i 1)'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r5)'
    ${EndIf}
    System::Call 'kernel32::Process32NextW(p r1, p r2) i.r3'
  ${Loop}
  System::Free $2
  System::Call 'kernel32::CloseHandle(p r1)'
FunctionEnd

Function ${prefix}OwnDashboard
  ; $0 = "1" when GET /status on the connection $2 names
  ; "$INSTDIR\bin\${APP_EXE}" (as JSON writes it: each "\" doubled).
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  StrCpy $0 0
  System::Call 'winhttp::WinHttpOpenRequest(p r2, w "GET", w "/status", p 0, p 0, p 0, i 0) p.R0'
  ${If} $R0 != 0
    System::Call 'winhttp::WinHttpSendRequest(p R0, p 0, i 0, p 0, i 0, i 0, p 0) i.R1'
    ${If} $R1 != 0
      System::Call 'winhttp::WinHttpReceiveResponse(p R0, p 0) i.R1'
    ${EndIf}
    ${If} $R1 != 0
      ; The body, at most 4 KB, UTF-8, zero-terminated by the zeroed buffer.
      System::Alloc 4097
      Pop $R2
      StrCpy $R3 0
      ${Do}
        IntPtrOp $R4 $R2 + $R3
        IntOp $R5 4096 - $R3
        System::Call 'winhttp::WinHttpReadData(p R0, p R4, i R5, *i .R6) i.R1'
        ${If} $R1 == 0
        ${OrIf} $R6 == 0
          ${Break}
        ${EndIf}
        IntOp $R3 $R3 + $R6
      ${LoopUntil} $R3 >= 4096
      System::Call 'kernel32::MultiByteToWideChar(i 65001, i 0, p R2, i -1, w .R4, i ${NSIS_MAX_STRLEN}) i.R1'
      System::Free $R2
      ${If} $R1 != 0
        ; The executable's path as a JSON string.
        StrCpy $R2 "$INSTDIR\bin\${APP_EXE}"
        StrCpy $R5 '"executable":"'
        StrCpy $R3 0
        ${Do}
          StrCpy $R6 $R2 1 $R3
          ${If} $R6 == ""
            ${Break}
          ${EndIf}
          ${If} $R6 == "\"
            StrCpy $R6 "\\"
          ${EndIf}
          StrCpy $R5 "$R5$R6"
          IntOp $R3 $R3 + 1
        ${Loop}
        StrCpy $R5 '$R5"'
        System::Call 'shlwapi::StrStrIW(w R4, w R5) p.R1'
        ${If} $R1 != 0
          StrCpy $0 1
        ${EndIf}
      ${EndIf}
    ${EndIf}
    System::Call 'winhttp::WinHttpCloseHandle(p R0)'
  ${EndIf}
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

Function ${prefix}CloseApplication
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  ReadEnvStr $5 ZELOR_PORT
  ${If} $5 == ""
    StrCpy $5 8765
  ${EndIf}
  ; WinHTTP without a proxy: the dashboard listens on the loopback only.
  ; Every user of the computer shares the loopback: only a dashboard whose
  ; /status names this installation's executable is asked to quit.
  System::Call 'winhttp::WinHttpOpen(w "ZelorFenwa (Setup)", i 1, p 0, p 0, i 0) p.r1'
  ${If} $1 != 0
    System::Call 'winhttp::WinHttpSetTimeouts(p r1, i 2000, i 2000, i 2000, i 3000)'
    System::Call 'winhttp::WinHttpConnect(p r1, w "127.0.0.1", i r5, i 0) p.r2'
    ${If} $2 != 0
      Call ${prefix}OwnDashboard
      ${If} $0 == 1
        System::Call 'winhttp::WinHttpOpenRequest(p r2, w "POST", w "/sistema/sair", p 0, p 0, p 0, i 0) p.r3'
        ${If} $3 != 0
          System::Call 'winhttp::WinHttpSendRequest(p r3, p 0, i 0, p 0, i 0, i 0, p 0) i.r4'
          ${If} $4 != 0
            System::Call 'winhttp::WinHttpReceiveResponse(p r3, p 0) i.r4'
          ${EndIf}
          System::Call 'winhttp::WinHttpCloseHandle(p r3)'
        ${EndIf}
      ${EndIf}
      System::Call 'winhttp::WinHttpCloseHandle(p r2)'
    ${EndIf}
    System::Call 'winhttp::WinHttpCloseHandle(p r1)'
  ${EndIf}

  FindWindow $1 "${TRAY_WINDOW_CLASS}"
  ${If} $1 != 0
    SendMessage $1 ${WM_CLOSE} 0 0 /TIMEOUT=3000
  ${EndIf}

  ; The dashboard ends 0.2 s after answering and gives a monitor it started
  ; 5 s; the tray waits 3 s for its dashboard.
  StrCpy $2 100
  Call ${prefix}WaitProgramFree
  ${If} $0 != 1
    Call ${prefix}TerminateProgram
    StrCpy $2 50
    Call ${prefix}WaitProgramFree
  ${EndIf}
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function ${prefix}ReadOptions
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SUPPRESSMSGBOXES" $R1
  ${IfNot} ${Errors}
    StrCpy $SuppressMessageBoxes 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CLOSEAPPLICATIONS" $R1
  ${IfNot} ${Errors}
    StrCpy $CloseApplications 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${EndIf}
  ${If} ${Silent}
    StrCpy $SuppressMessageBoxes 1
  ${EndIf}
FunctionEnd
!macroend
!insertmacro CLOSE_APPLICATION ""
!insertmacro CLOSE_APPLICATION "un."

Function .onInit
  Call ReadOptions
FunctionEnd

Function un.onInit
  Call un.ReadOptions
FunctionEnd

Section "Install"
  ${If} $CloseApplications != 1
  ${AndIf} $SuppressMessageBoxes != 1
    Call ProgramFree
    ${If} $0 != 1
      MessageBox MB_OKCANCEL|MB_ICONINFORMATION \
        "O ${APP_NAME} está aberto e será fechado para a instalação. Seus dados serão mantidos." \
        IDOK close_running
      Abort
    ${EndIf}
  ${EndIf}
  close_running:
  Call CloseApplication

  ; Only the program is replaced; the data directory around it stays.
  RMDir /r "$INSTDIR\share\zelor-fenwa"
  RMDir /r "$INSTDIR\bin"
  SetOutPath "$INSTDIR\bin"
  File /r "${STAGE}/bin/*"
  SetOutPath "$INSTDIR\share\zelor-fenwa"
  File /r "${STAGE}/share/zelor-fenwa/*"

  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\bin\${APP_EXE}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR\bin" "/S=0K" $0 $1 $2
  ${GetSize} "$INSTDIR\share" "/S=0K" $3 $1 $2
  IntOp $0 $0 + $3
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  CreateShortCut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\bin\${APP_EXE}" "" "$INSTDIR\bin\${APP_EXE}" 0
SectionEnd

; The new copy starts as a plain start after an installation (a first
; install registers start at login, then becomes the tray), once the wizard
; has closed ("Fechar"), so that its tray and browser do not open over it;
; a silent installation gets here at once.
Function .onInstSuccess
  SetOutPath "$INSTDIR\bin"
  Exec '"$INSTDIR\bin\${APP_EXE}" --after-install'
FunctionEnd

Section "Uninstall"
  ; Asked before anything is removed: the history, the Telegram session and
  ; the settings stay unless asked.
  ${If} $RemoveData != 1
  ${AndIf} $SuppressMessageBoxes != 1
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Remover também o histórico de alertas, a sessão do Telegram e as configurações deste computador?" \
      IDNO keep_data
    StrCpy $RemoveData 1
  ${EndIf}
  keep_data:
  Call un.CloseApplication
  ; Start at login, when it starts this installation (the form the
  ; application writes); a registration of another copy stays.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${APP_NAME}"
  ${If} $0 == '"$INSTDIR\bin\${APP_EXE}" "--tray"'
    DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  RMDir /r "$INSTDIR\bin"
  RMDir /r "$INSTDIR\share\zelor-fenwa"
  RMDir "$INSTDIR\share"
  Delete "$INSTDIR\${UNINSTALLER}"

  ${If} $RemoveData == 1
    SetOutPath "$TEMP"
    RMDir /r "$INSTDIR"
  ${Else}
    RMDir "$INSTDIR"
    ; The data stays: the next installation reads this mark and starts as a
    ; first one (start at login registered again), not as an update.
    ${If} ${FileExists} "$INSTDIR\*.*"
      FileOpen $0 "$INSTDIR\.uninstalled" w
      FileClose $0
    ${EndIf}
  ${EndIf}
SectionEnd
