#pragma once

// Resource ids of the Windows dialog, shared by the resource script and the
// code. Plain numbers only: windres reads this file too.

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_UPDATER_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_PORT 1001
#define IDC_FILENAME 1002
#define IDC_OPEN 1003
#define IDC_BROWSE 1005
#define IDC_UPDATE 1007
#define IDC_STATUS 1013
#define IDC_EXIT 1014
#define IDC_INFO_GROUP 1015
#define IDC_HDR_APPLICATION 1016
#define IDC_HDR_STATUS 1017
#define IDC_HDR_PROGRESS 1018
#define IDC_SIGNER 1019
// Row i's progress bar has the id IDC_FIRST_PROGRESS + i.
#define IDC_FIRST_PROGRESS 1020

// The system menu's about item.
#define IDM_ABOUTBOX 0x0010

// The list entries of a dialog's controls, added when the dialog starts:
// a resource of this type with the dialog's id (see DialogInitWin32.cpp).
#define RT_DIALOG_INIT 240

// Display name and version, for the captions and the version resource.
#define UPDATER_DISPLAY_NAME "Firmware Updater"
#define UPDATER_VERSION_TEXT "1.0"
