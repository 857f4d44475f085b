// Pieces of the HTTP status report that do not need a running service.
#pragma once

#include <cstddef>
#include <string>

#include "platform/clock.h"

// Only the reply's ninth byte decides; a few bytes are kept, whatever the server sends.
constexpr size_t kReplyBytesKept = 16;
// libcurl write callback: appends the bytes to the std::string behind userdata, up to
// kReplyBytesKept in all, and takes every byte.
size_t CurlWriteCallback(void* data, size_t size, size_t nmemb, void* userdata);

// The bytes a text has outside the program (GBK).
std::string CStringToStdString(const std::string& text);

// A text inserted into the report URL: its GBK bytes, with those a URL query value cannot
// carry as they stand (blank, '&', '#', '%', '+', '=', non-ASCII, controls ...)
// percent-encoded. Letters, digits and "-._~!$'()*,:@/" are kept.
std::string EncodeUrlField(const std::string& text);

// The report URL: prefix, project, the station's ID in both station parameters, status
// ("Online" or "Offline"), the tick's local time and the GPS and BeiDou counts. Empty when
// one of the texts has no GBK form (or the GBK tables could not be made): with '?' in its
// place the report would name another project or station.
std::string BuildReportUrl(const std::string& prefix, const std::string& project,
                           const std::string& stationId, const char* status,
                           const vclock::DateTime& t, int gps, int bds);

// The platform accepted the report when the ninth byte of the reply is '1'.
bool ReportAccepted(const std::string& body);
