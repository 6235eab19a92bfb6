; The Windows installer of Brantel, built by scripts/package-win.sh.
;
; Installs for the current user, without administrator rights, into
; %LOCALAPPDATA%\Programs\Brantel: the program, a Start menu entry, the entry
; in the user's list of installed apps, and (unless left out) the user's Run
; entry that starts Brantel at sign-in. An install over an earlier one closes
; the running program first and starts it again afterwards. The data folder
; (%LOCALAPPDATA%\Brantel: Jobs, settings, history) is never touched, by the
; installer or the uninstaller.
;
; Command line (besides NSIS's own /S and /D=<folder>):
;   /NOAUTOSTART  no Run entry: Brantel does not start at sign-in
;
; Defines that package-win.sh passes: EXE (brantel.exe to install), OUTFILE,
; PRODUCT_NSH (the product facts from the CMake build), WIN_DIR (the icon).

; Debian's makensis builds 32-bit installers by default; this one is 64-bit
; like the program, and Unicode.
Target amd64-unicode

!ifndef EXE | OUTFILE | PRODUCT_NSH | WIN_DIR
  !error "EXE, OUTFILE, PRODUCT_NSH and WIN_DIR must be defined"
!endif
!include "${PRODUCT_NSH}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Brantel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Brantel"
; The program's data folder ("Brantel" under LOCALAPPDATA) and the file that
; a running instance keeps there.
!define DATA_DIR "$LOCALAPPDATA\Brantel"
!define SESSION "${DATA_DIR}\session.json"
; How long to wait, in half seconds, for a closed program's file to be free.
!define FREE_TRIES 40

Name "Brantel"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Brantel"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
ManifestDPIAware true
BrandingText "Brantel ${PRODUCT_VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var AutoStart       ; 1: write the Run entry
Var AutoStartBox    ; the check box of the options page
Var PreviousVersion ; the version installed before, empty on a first install
Var WasRunning      ; 1: this install closed a running instance

;---------------------------------------------------------------- pages

!define MUI_ICON "${WIN_DIR}/brantel.ico"
!define MUI_UNICON "${WIN_DIR}/brantel.ico"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipOnUpgrade
!insertmacro MUI_PAGE_DIRECTORY
Page custom OptionsShow OptionsLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartBrantel
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "$(KeepData)"
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The program's languages; Windows' display language chooses, English when
; it is none of them.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Turkish"
!insertmacro MUI_LANGUAGE "German"

LangString OptionsTitle ${LANG_ENGLISH} "Options"
LangString OptionsTitle ${LANG_TURKISH} "Seçenekler"
LangString OptionsTitle ${LANG_GERMAN} "Optionen"
LangString OptionsSubtitle ${LANG_ENGLISH} "Choose when Brantel starts."
LangString OptionsSubtitle ${LANG_TURKISH} "Brantel'in ne zaman başlayacağını seçin."
LangString OptionsSubtitle ${LANG_GERMAN} "Wählen Sie, wann Brantel startet."
LangString AutoStartBox ${LANG_ENGLISH} "Start Brantel when I sign in"
LangString AutoStartBox ${LANG_TURKISH} "Oturum açtığımda Brantel'i başlat"
LangString AutoStartBox ${LANG_GERMAN} "Brantel bei der Anmeldung starten"
LangString AutoStartNote ${LANG_ENGLISH} "Jobs copy files only while Brantel runs. With this option Brantel starts in the notification area each time you sign in to Windows."
LangString AutoStartNote ${LANG_TURKISH} "Job'lar dosyaları yalnızca Brantel çalışırken kopyalar. Bu seçenekle Brantel, Windows'ta her oturum açtığınızda bildirim alanında başlar."
LangString AutoStartNote ${LANG_GERMAN} "Jobs kopieren Dateien nur, während Brantel läuft. Mit dieser Option startet Brantel bei jeder Anmeldung an Windows im Infobereich."
LangString Closing ${LANG_ENGLISH} "Closing Brantel..."
LangString Closing ${LANG_TURKISH} "Brantel kapatılıyor..."
LangString Closing ${LANG_GERMAN} "Brantel wird beendet..."
LangString StillRunning ${LANG_ENGLISH} "Brantel is still running, so its files cannot be changed. Quit it from its icon in the notification area, then choose Retry."
LangString StillRunning ${LANG_TURKISH} "Brantel hâlâ çalıştığı için dosyaları değiştirilemiyor. Bildirim alanındaki simgesinden kapatın, ardından Yeniden Dene'yi seçin."
LangString StillRunning ${LANG_GERMAN} "Brantel läuft noch, daher können seine Dateien nicht geändert werden. Beenden Sie es über sein Symbol im Infobereich und wählen Sie dann Wiederholen."
LangString CannotWrite ${LANG_ENGLISH} "Brantel could not be written to $INSTDIR."
LangString CannotWrite ${LANG_TURKISH} "Brantel $INSTDIR klasörüne yazılamadı."
LangString CannotWrite ${LANG_GERMAN} "Brantel konnte nicht nach $INSTDIR geschrieben werden."
LangString KeepData ${LANG_ENGLISH} "Your Jobs, settings and activity history in ${DATA_DIR} are kept. To remove them too, delete that folder after the removal."
LangString KeepData ${LANG_TURKISH} "${DATA_DIR} klasöründeki Job'larınız, ayarlarınız ve işlem geçmişiniz korunur. Bunları da silmek için kaldırmadan sonra bu klasörü silin."
LangString KeepData ${LANG_GERMAN} "Ihre Jobs, Einstellungen und der Verlauf in ${DATA_DIR} bleiben erhalten. Um auch sie zu entfernen, löschen Sie diesen Ordner nach der Deinstallation."

VIProductVersion "${PRODUCT_VERSION_QUAD}"
VIFileVersion "${PRODUCT_VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Brantel"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${PRODUCT_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${PRODUCT_VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Brantel Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PRODUCT_PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PRODUCT_COPYRIGHT}"

;---------------------------------------------------------------- shared

; Deletes FILE, the program, once the instance that ran from it has ended.
; Retries for a while, then asks the user (Retry or Cancel; a silent run
; cancels), and aborts on Cancel. Uses $R9.
!macro DeleteWhenFree FILE
  StrCpy $R9 0
  ${Do}
    ClearErrors
    Delete "${FILE}"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $R9 $R9 + 1
    ${If} $R9 < ${FREE_TRIES}
      Sleep 500
    ${ElseIf} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDCANCEL`
      DetailPrint "$(StillRunning)"
      Abort
    ${Else}
      StrCpy $R9 0
    ${EndIf}
  ${Loop}
!macroend

;---------------------------------------------------------------- install

Function .onInit
  ReadRegStr $PreviousVersion HKCU "${UNINST_KEY}" "DisplayVersion"
  ; A first install starts at sign-in by default; an upgrade keeps the
  ; choice made before.
  StrCpy $AutoStart 1
  ${If} $PreviousVersion != ""
    ClearErrors
    ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${If} ${Errors}
      StrCpy $AutoStart 0
    ${EndIf}
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOAUTOSTART" $1
  ${IfNot} ${Errors}
    StrCpy $AutoStart 0
  ${EndIf}
FunctionEnd

; An upgrade goes where the earlier version is.
Function SkipOnUpgrade
  ${If} $PreviousVersion != ""
    Abort
  ${EndIf}
FunctionEnd

Function OptionsShow
  !insertmacro MUI_HEADER_TEXT "$(OptionsTitle)" "$(OptionsSubtitle)"
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateCheckbox} 0 0 100% 12u "$(AutoStartBox)"
  Pop $AutoStartBox
  ${If} $AutoStart == 1
    ${NSD_Check} $AutoStartBox
  ${EndIf}
  ${NSD_CreateLabel} 12u 18u -12u 40u "$(AutoStartNote)"
  Pop $0
  nsDialogs::Show
FunctionEnd

Function OptionsLeave
  ${NSD_GetState} $AutoStartBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $AutoStart 1
  ${Else}
    StrCpy $AutoStart 0
  ${EndIf}
FunctionEnd

Function StartBrantel
  Exec '"$INSTDIR\brantel.exe"'
FunctionEnd

; Asks a running instance to quit through its own API and waits until the
; installed program file is free. The new program makes the request, so an
; earlier version that has no quit switch is closed all the same. An
; instance counts as closed by this install when its session.json was there
; before and is gone after (a crashed instance's file stays).
Function CloseBrantel
  DetailPrint "$(Closing)"
  StrCpy $WasRunning 0
  InitPluginsDir
  File "/oname=$PLUGINSDIR\brantel.exe" "${EXE}"
  ${If} ${FileExists} "${SESSION}"
    StrCpy $1 1
  ${Else}
    StrCpy $1 0
  ${EndIf}
  ExecWait '"$PLUGINSDIR\brantel.exe" --quit' $0
  DetailPrint "brantel.exe --quit: $0"
  ${If} $1 == 1
  ${AndIfNot} ${FileExists} "${SESSION}"
    StrCpy $WasRunning 1
  ${EndIf}
  Delete "$PLUGINSDIR\brantel.exe"
  !insertmacro DeleteWhenFree "$INSTDIR\brantel.exe"
FunctionEnd

Section "-Brantel"
  SetOutPath "$INSTDIR"
  Call CloseBrantel
  ; A file that cannot be written stops the install before anything is
  ; registered (NSIS would otherwise skip it quietly in a silent install).
  SetOverwrite try
  ClearErrors
  File "/oname=brantel.exe" "${EXE}"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "$(CannotWrite)" /SD IDOK
    DetailPrint "$(CannotWrite)"
    Abort
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Brantel.lnk" "$INSTDIR\brantel.exe"

  ${If} $AutoStart == 1
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\brantel.exe"'
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Brantel"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${PRODUCT_VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PRODUCT_PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" '"$INSTDIR\brantel.exe",0'
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0

  ; An interactive install starts the program from its last page; a silent
  ; one starts it again only when it closed it.
  ${If} ${Silent}
  ${AndIf} $WasRunning == 1
    Call StartBrantel
  ${EndIf}
SectionEnd

;---------------------------------------------------------------- uninstall

Section "Uninstall"
  DetailPrint "$(KeepData)"
  ${If} ${FileExists} "$INSTDIR\brantel.exe"
    DetailPrint "$(Closing)"
    ExecWait '"$INSTDIR\brantel.exe" --quit' $0
    DetailPrint "brantel.exe --quit: $0"
    !insertmacro DeleteWhenFree "$INSTDIR\brantel.exe"
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Brantel.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
