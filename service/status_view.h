// What the window shows of the project: title, menu states, list rows, station choosers.
// Built under the project lock from the records; applied by the window on the UI thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model/records.h"
#include "model/settings.h"

struct ListRow {
    std::vector<std::string> cells;
    int colour = 0;  // row colour: 0 white, 1 light blue, 2 red
};

struct StatusView {
    std::string title;
    std::vector<std::pair<int, bool>> menuStates;  // command id, enabled
    std::vector<ListRow> refRows;
    std::vector<ListRow> baselineRows;
    std::vector<ListRow> sensorRows;
    int chooserTab = -1;                    // 3, 4 or 5: the chooser that gets items
    std::vector<std::string> chooserIds;    // station IDs, in station order
    std::vector<std::string> chooserPhones; // tab 4 only: phone of each station
};

StatusView BuildStatusView(const ProjectInfo& project, const AppSettings& settings,
                           bool projectOpen, int currentTab);
