#pragma once

// Puts the settings kept in the browser's storage where LoadSettings reads
// them (ProgramDirectory() + "update.cfg"); call before OnInitDialog.
void LoadWebSettings();
