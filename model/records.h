// Records of a project: reference and monitoring stations, sensors and relay pairs.
// All are plain value types; copies share only the connection handles.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/relay_list.h"  // also the connection handles' declarations
#include "model/upload_records.h"

// A monitoring station: one end of a baseline.
struct RovStation {
    int iNoDataTicks = 9999;
    std::string strId;
    double dSampleInterval = 0.0;
    int iComPort = 0;
    int iCutoffAngle = 0;
    std::string strMountpoint;
    std::string strPassword;
    std::string strAntenna;
    int iAntennaIndex = 0;
    std::string strFormat;
    int iFormat = 0;
    std::string strReceiver;
    int iReceiverIndex = 0;
    std::string strPhaseOffset;
    double dSaveInterval = 0.0;
    std::string strDataDir;
    std::string strPhone;
    bool bGps = false;
    bool bBds = false;
    bool bGalileo = false;
    bool bSbas = false;
    bool bGlonass = false;
    double dAntennaDelta[3] = {0.0, 0.0, 0.0};
    std::string strLastTime;
    int iSatCount[4] = {0, 0, 0, 0};  // G, C, R, E
    NtripUpload ntrip;
    double dDataKB = 0.0;
    int iFileStartHour = 0;
    int iSignal = 99;
    ChannelPtr channel;
    int iReportState = 9999;
    std::string strRawFile;     // raw data file the last stored block went to (run time)
    bool bStoreFailed = false;  // the last block could not be stored (run time)
};

// A reference station with its monitoring stations.
struct RefStation {
    int iReportState = 9999;
    int iNoDataTicks = 9999;
    std::string strId;
    double dSampleInterval = 0.0;
    int iComPort = 2;
    int iCutoffAngle = 0;
    std::string strMountpoint;
    std::string strPassword;
    std::string strAntenna;
    int iAntennaIndex = 0;
    std::string strFormat;
    int iFormat = 0;
    std::string strReceiver;
    int iReceiverIndex = 0;
    std::string strPhaseOffset;
    double dSaveInterval = 0.0;
    std::string strDataDir;
    std::string strPhone;
    bool bGps = false;
    bool bBds = false;
    bool bGalileo = false;
    bool bSbas = false;
    bool bGlonass = false;
    double dAntennaDelta[3] = {0.0, 0.0, 0.0};
    double dXyz[3] = {0.0, 0.0, 0.0};
    std::vector<RovStation> vecRovers;
    int iRoverCount = 0;
    std::string strLastTime;
    int iSatCount[4] = {0, 0, 0, 0};  // G, C, R, E
    double dDataKB = 0.0;
    NtripUpload ntrip;
    int iFileStartHour = 0;
    ChannelPtr channel;
    std::string strRawFile;     // raw data file the last stored block went to (run time)
    bool bStoreFailed = false;  // the last block could not be stored (run time)
};

struct SensorInfo {
    std::string strId;
    int iNoDataTicks = 9999;
    std::string strDtuId;
    std::string strPassword;
    std::string strFile;
    std::string strLastTime;
    std::string strValue;
    int iSignal = 0;
    int iAddress = 1;
};

struct ProjectInfo {
    int bServiceRunning = 0;
    std::vector<SensorInfo> vecTempSensors;
    std::vector<SensorInfo> vecRainSensors;
    std::vector<SensorInfo> vecSoilSensors;
    std::vector<RefStation> vecRefStations;
    RelayList vecRelays;
    int iRefStationCount = 0;
    std::string strName;
    std::string strFolder;   // ends in the path separator; empty: no project held
    int iPort = 12345;
    int iRelayPort = 123456;
};

