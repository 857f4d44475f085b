// A window that shows nothing, for fuzz targets that run the data centre.
#pragma once

#include <string>

#include "service/ui_port.h"

class QuietUi : public UiPort {
public:
    void OnLogRow(bool, const std::string&, const std::string&) override {}
    void OnStatusView(const StatusView&) override {}
    void AppendReceive(const std::string&) override {}
    void ShowMessage(const std::string&) override {}
    void SetMenuItemText(int, const std::string&) override {}
    void SetTimer(int, int) override {}
    void KillTimer(int) override {}
};
