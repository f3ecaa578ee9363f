; The Windows installer kalvreth-setup.exe (Debian's makensis builds it):
; both programs into Program Files, a Start-menu entry for the desktop
; program, and an uninstaller registered with Windows. The firewall rules
; stay the program's own job; the user's configuration folder is left alone.
;
;   makensis -DBUILD_DIR=<folder with the .exe files> -DOUT_FILE=<setup.exe> -DVERSION=<x.y.z> kalvreth.nsi
; A 64-bit installer, as the programs are: it runs where they run (also under
; a Wine without 32-bit support) and writes the 64-bit registry view.
Target amd64-unicode
SetCompressor /SOLID lzma

!define PRODUCT "Kalvreth"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef BUILD_DIR
  !error "BUILD_DIR is not defined"
!endif
!ifndef OUT_FILE
  !define OUT_FILE "kalvreth-setup.exe"
!endif

Name "${PRODUCT} ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BUILD_DIR}/kalvreth.exe"
  File "${BUILD_DIR}/kalvreth-node.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\kalvreth.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kalvreth.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$INSTDIR\kalvreth.exe"
  Delete "$INSTDIR\kalvreth-node.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
