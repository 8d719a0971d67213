#pragma once
// The values the daemon makes its services with, built from its settings.
// The only place where a tunable of QNPreferences reaches a service: each
// service takes its value at construction and never looks the settings up
// for one, and each default lives once, in the member initialisers of the
// service's own settings struct (QNPreferences takes its defaults from
// there too).
//
// Plain functions of a settings object; they read copies, so any thread may
// call them.

#include <chrono>

#include "daemon/qn_request_settings.h"
#include "daemon/qn_service_control.h"
#include "library/qn_helper_process_timing.h"
#include "library/qn_notification_service.h"
#include "library/qn_scanning_service.h"
#include "library/qn_thumb_stack_manager.h"
#include "library/qn_thumbnail_service.h"
#include "net/qn_connection_settings.h"
#include "net/qn_port_mapper_settings.h"
#include "net/qn_relay_server_connection_handler.h"
#include "net/qn_transport_settings.h"
#include "protocol/qn_download_settings.h"

class QNPreferences;

QNHelperProcessTiming HelperProcessTimingFrom(const QNPreferences& preferences);
QNThumbStackManager::Options ThumbStackOptionsFrom(const QNPreferences& preferences);
QNThumbnailService::Options ThumbnailServiceOptionsFrom(const QNPreferences& preferences);
QNScanningService::Settings ScannerSettingsFrom(const QNPreferences& preferences);
QNNotificationService::Settings WatcherSettingsFrom(const QNPreferences& preferences);
QNTransportSettings TransportSettingsFrom(const QNPreferences& preferences);
QNConnectionSettings ConnectionSettingsFrom(const QNPreferences& preferences);
QNDownloadSettings DownloadSettingsFrom(const QNPreferences& preferences);
QNPortMapperSettings PortMapperSettingsFrom(const QNPreferences& preferences);
QNRelayServerConnectionSettings RelayServerConnectionSettingsFrom(const QNPreferences& preferences);
QNServiceControl::Limits ControlPortLimitsFrom(const QNPreferences& preferences);
std::chrono::milliseconds SharedKeySweepPeriodFrom(const QNPreferences& preferences);
// The bounds of one cloud call; the request fills in address and body.
QNRequestSettings CloudRequestSettingsFrom(const QNPreferences& preferences);
