; The per-user Windows installer: no administrator rights, installed under
; %LOCALAPPDATA%\Programs, a Start-menu entry, and an uninstaller registered in
; the user's Apps list. Uninstalling removes exactly the files installed here;
; the user's settings (%APPDATA%\gadri-nadiro-connector) and cookie file
; (.gadri-nadiro-cookie in the profile) are never touched.
;
; makensis -DVERSION=3.0 -DSTAGE=<folder with the files> -DICON=<.ico> -DOUTFILE=<installer.exe> installer.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define PRODUCT "gadri-nadiro-connector"
!define DISPLAY_NAME "Gadri Nadiro 连接器"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${DISPLAY_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
Icon "${ICON}"
UninstallIcon "${ICON}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${STAGE}/gadri_nadiro_connector_app.exe"
  File "${STAGE}/nadiro_connector_server.exe"
  File "${STAGE}/nadiro_create_instrumental_draft.exe"
  File "${STAGE}/settings.example.toml"
  File "${STAGE}/README.md"
  File "${STAGE}/copyright.txt"
  File "${STAGE}/gadri-nadiro-connector.ico"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${DISPLAY_NAME}.lnk" "$INSTDIR\gadri_nadiro_connector_app.exe" "" \
    "$INSTDIR\gadri-nadiro-connector.ico" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Gadri"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\gadri-nadiro-connector.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${DISPLAY_NAME}.lnk"
  Delete "$INSTDIR\gadri_nadiro_connector_app.exe"
  Delete "$INSTDIR\nadiro_connector_server.exe"
  Delete "$INSTDIR\nadiro_create_instrumental_draft.exe"
  Delete "$INSTDIR\settings.example.toml"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\copyright.txt"
  Delete "$INSTDIR\gadri-nadiro-connector.ico"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when nothing else is left in it.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
