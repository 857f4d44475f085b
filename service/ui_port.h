// What the station service needs of the window. The main window implements it; tests
// implement it to watch the service without widgets.
#pragma once

#include <string>

#include "service/status_view.h"

class UiPort {
public:
    virtual ~UiPort() = default;
    // Any thread. Adds one row to the event-log list, emptying the list first when asked.
    // Rows appear in the order of the calls.
    virtual void OnLogRow(bool clearFirst, const std::string& time, const std::string& msg) = 0;
    // Any thread. Shows the view; must not block on the UI thread.
    virtual void OnStatusView(const StatusView& view) = 0;
    // Any thread. Appends text to the send-command page's receive box and scrolls to its end.
    virtual void AppendReceive(const std::string& text) = 0;
    // UI thread. A message box with an OK button.
    virtual void ShowMessage(const std::string& text) = 0;
    // UI thread. Replaces the text of the menu item with this command id.
    virtual void SetMenuItemText(int cmd, const std::string& text) = 0;
    // UI thread. Window timers by id.
    virtual void SetTimer(int id, int ms) = 0;
    virtual void KillTimer(int id) = 0;
};
