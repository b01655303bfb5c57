#pragma once

// The page runs its events (a press of "Cancel Update", a port that goes
// away) only while the core is suspended in one of its asynchronous calls into
// page.js, so what the page has to tell the core can change only across such
// a call. Each of them counts itself here.
unsigned WebSuspensions();
void CountWebSuspension();
