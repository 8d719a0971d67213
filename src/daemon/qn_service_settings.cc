/*
 * Turns the daemon's preferences into the settings its services are built with. Apart from the
 * bare duration of the shared-key sweep, each function starts from a default-constructed struct,
 * sets some of its values and returns it, so a field not assigned here keeps the default of its
 * own type. Larger structs are composed from smaller builders: TransportSettingsFrom feeds the
 * connection, relay and download settings, and ConnectionSettingsFrom also takes in the port
 * mapper. Nothing is kept between calls, so a preference changed later does not reach a struct
 * already returned.
 */
#include "daemon/qn_service_settings.h"

#include <sstream>

#include "daemon/qn_preferences.h"

// ThumbStackOptionsFrom nests this result in its own options, so a timing field added here reaches
// the thumbnail stack without a change there.
QNHelperProcessTiming HelperProcessTimingFrom(const QNPreferences& preferences) {
  QNHelperProcessTiming timing;
  timing.stopGrace = preferences.helper_stop_grace();
  timing.connectTimeout = preferences.helper_connect_timeout();
  timing.receiveTimeout = preferences.helper_receive_timeout();
  timing.readyWait = preferences.helper_ready_wait();
  timing.restartBackoffCap = preferences.helper_restart_backoff_max();
  return timing;
}

QNThumbStackManager::Options ThumbStackOptionsFrom(const QNPreferences& preferences) {
  QNThumbStackManager::Options options;
  options.maxAge = preferences.thumb_max_age();
  options.maxProcessingTime = preferences.thumb_processing_limit();
  // The manager's limit is unsigned, hence the explicit cast; 50 stays 50.
  options.maxQueuedJobs = static_cast<unsigned>(preferences.thumb_max_queued_jobs());
  options.evictorPeriod = preferences.thumb_evictor_period();
  options.helperTiming = HelperProcessTimingFrom(preferences);
  return options;
}

QNThumbnailService::Options ThumbnailServiceOptionsFrom(const QNPreferences& preferences) {
  QNThumbnailService::Options options;
  options.refreshWait = preferences.thumb_generator_wait();
  return options;
}

QNScanningService::Settings ScannerSettingsFrom(const QNPreferences& preferences) {
  QNScanningService::Settings settings;
  settings.batch_pause = preferences.scanner_pause();
  return settings;
}

QNNotificationService::Settings WatcherSettingsFrom(const QNPreferences& preferences) {
  QNNotificationService::Settings settings;
  settings.watch_limit_file = preferences.inotify_limit_file();
  settings.select_period = preferences.watcher_select_timeout();
  return settings;
}

// Used by ConnectionSettingsFrom, DownloadSettingsFrom and RelayServerConnectionSettingsFrom, so a
// field changed here changes for all three. Apart from the TLS version, which is converted from
// text, the values go through as the preferences give them, with no clamping and no comparison of
// related limits.
QNTransportSettings TransportSettingsFrom(const QNPreferences& preferences) {
  QNTransportSettings settings;
  settings.certificate_path = preferences.ssl_certificate_path();
  settings.certificate_password = preferences.ssl_certificate_password();
  // The settings accept only a version the transport knows.
  settings.min_tls_version = QNTlsVersionFromText(preferences.tls_minimum_version());
  settings.ca_file = preferences.tls_ca_file();
  settings.handshake_timeout = preferences.tls_handshake_timeout();
  settings.io_timeout = preferences.network_timeout();
  settings.max_frame_size = preferences.max_client_frame_size();
  // The client port against peers that have signed nothing yet.
  settings.max_request_size = preferences.max_client_request_size();
  settings.request_buffer_budget = preferences.client_request_buffer_budget();
  settings.first_request_timeout = preferences.client_first_request_timeout();
  settings.frame_timeout = preferences.client_frame_timeout();
  settings.upload_idle_timeout = preferences.client_upload_idle_timeout();
  settings.max_client_connections = preferences.max_client_connections();
  settings.max_connections_per_address = preferences.max_client_connections_per_address();
  settings.thread_stack_size = preferences.connection_thread_stack_size();
  settings.max_unsigned_connections = preferences.max_unsigned_client_connections();
  settings.unsigned_drop_start = preferences.unsigned_client_drop_start();
  settings.upload_min_rate = preferences.client_upload_min_rate();
  settings.upload_rate_window = preferences.client_upload_rate_window();
  return settings;
}

QNConnectionSettings ConnectionSettingsFrom(const QNPreferences& preferences) {
  QNConnectionSettings settings;
  // Has to come first: the protocol's stack size and the relay agent's transport are copied from
  // this struct below and would hold mere defaults if it were filled later.
  settings.transport = TransportSettingsFrom(preferences);
  settings.protocol.get_file_abort_pause = preferences.get_file_abort_pause();
  settings.protocol.thread_stack_size = settings.transport.thread_stack_size;
  // Reachability: router, relay agent, relay servers and the monitors.
  settings.port_mapper = PortMapperSettingsFrom(preferences);
  // A copy, so changing settings.transport after this line would not reach the agent.
  settings.agent.connection.transport = settings.transport;
  settings.agent.shared_text = preferences.relay_agent_shared_text();
  settings.agent.dialogue_timeout = preferences.relay_agent_timeout();
  settings.relay_agent_host = preferences.relay_agent_host();
  settings.relay_agent_port = preferences.relay_agent_port();
  // Builds its own transport from the same preferences instead of taking settings.transport; the
  // relay server's port and the backup host stay in the outer struct.
  settings.relay = RelayServerConnectionSettingsFrom(preferences);
  settings.relay_server_port = preferences.relay_server_port();
  settings.backup_relay_host = preferences.backup_relay_host();
  settings.relay_setup_timeout = preferences.relay_setup_timeout();
  settings.address_check_period = preferences.external_ip_check_period();
  settings.reachability_period = preferences.reachability_monitor_period();
  settings.self_ping_wait = preferences.self_ping_wait();
  return settings;
}

QNDownloadSettings DownloadSettingsFrom(const QNPreferences& preferences) {
  QNDownloadSettings settings;
  settings.ping_spacing = preferences.endpoint_ping_spacing();
  settings.max_copies = preferences.max_concurrent_copies();
  settings.transport = TransportSettingsFrom(preferences);
  return settings;
}

QNPortMapperSettings PortMapperSettingsFrom(const QNPreferences& preferences) {
  QNPortMapperSettings settings;
  settings.route_file = preferences.route_file();
  // Splits the comma-separated text in order and drops empty pieces: "u1,,u2," gives u1 and u2,
  // and an empty text leaves the list empty. Nothing is trimmed, so a space after a comma stays
  // part of its entry.
  std::istringstream urls(preferences.upnp_gateway_urls());
  for (std::string url; std::getline(urls, url, ',');) {
    if (!url.empty()) settings.gateway_description_urls.push_back(url);
  }
  settings.discovery_timeout = preferences.upnp_discovery_timeout();
  settings.exchange_deadline = preferences.upnp_exchange_deadline();
  settings.removal_deadline = preferences.upnp_removal_deadline();
  settings.max_reply_size = preferences.upnp_max_reply_size();
  return settings;
}

QNRelayServerConnectionSettings RelayServerConnectionSettingsFrom(const QNPreferences& preferences) {
  QNRelayServerConnectionSettings settings;
  // The transport sits one level down, inside the connection settings, as it does for the relay
  // agent.
  settings.connection.transport = TransportSettingsFrom(preferences);
  settings.refresh_interval = preferences.relay_refresh_interval();
  settings.port_wait = preferences.relay_port_wait();
  return settings;
}

QNServiceControl::Limits ControlPortLimitsFrom(const QNPreferences& preferences) {
  QNServiceControl::Limits limits;
  limits.read_timeout = preferences.control_port_read_timeout();
  return limits;
}

// Should the preference hold a coarser whole unit, std::chrono converts it exactly on return, 2
// seconds becoming 2000 milliseconds.
std::chrono::milliseconds SharedKeySweepPeriodFrom(const QNPreferences& preferences) {
  return preferences.shared_key_sweep_period();
}

QNRequestSettings CloudRequestSettingsFrom(const QNPreferences& preferences) {
  QNRequestSettings settings;
  settings.set_connect_timeout(preferences.cws_connect_timeout());
  settings.set_total_timeout(preferences.cws_total_timeout());
  return settings;
}
