// The Chromium switches the web sheet's engine needs on this system, set before the program makes
// its QApplication (WebEngine reads them once, when it starts).
#pragma once

#include <string>

namespace nimbrel::websheet {

// `userFlags` (what QTWEBENGINE_CHROMIUM_FLAGS held, possibly empty) with the sheet's switches
// appended, each only when not already there:
//  - no GPU for the pages: the sheet shows static help pages, and a machine without a working GPU
//    driver (a virtual display, a server) would otherwise lose them to a crashing GPU process;
//  - no sandbox when the program runs as root: Chromium cannot start its sandbox for root and
//    refuses to run at all, so the pages there are shown without it (a normal user keeps it).
std::string webEngineChromiumFlags(const std::string& userFlags, bool runningAsRoot);

// Sets QTWEBENGINE_CHROMIUM_FLAGS to webEngineChromiumFlags() of its current value and of the
// effective user, and the variable Chromium itself sets later on its GPU thread (force_s3tc_enable,
// to the value it sets), and quiets WebEngine's start-up report. Call in main before any thread.
void prepareWebEngineSwitches();

}  // namespace nimbrel::websheet
