// The model reaches the UI thread through the app's one mailbox (app/ui-thread): background
// readings post their results (the poster never waits); steps hop with the tasks library's awaited
// CallerThread. Once the model closes it (it is being destroyed) nothing more runs on it.
#pragma once

#include "app/ui-thread/ui_thread.h"

namespace nimbrel::model {

using UiThreadMailbox = uithread::Mailbox;
using QtCallerThread = uithread::QtCallerThread;

}  // namespace nimbrel::model
