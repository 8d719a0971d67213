#include "net/qn_transport_settings.h"

#include "common/qn_constants.h"
#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_preferences.h"

int QNTlsVersionFromText(const std::string& text) {
  if (text == "1.0") return TLS1_VERSION;
  if (text == "1.1") return TLS1_1_VERSION;
  if (text == "1.2") return TLS1_2_VERSION;
  if (text == "1.3") return TLS1_3_VERSION;
  return 0;
}

QNTransportSettings QNTransportSettingsFromPreferences() {
  QNTransportSettings settings;
  auto preferences = QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName);
  if (!preferences) {
    QN_LOG_ERROR("Transport settings: preferences system not initialized, using defaults.");
    return settings;
  }
  settings.certificate_path = preferences->ssl_certificate_path();
  settings.certificate_password = preferences->ssl_certificate_password();
  const std::string minimum = preferences->tls_minimum_version();
  if (const int version = QNTlsVersionFromText(minimum); version != 0) {
    settings.min_tls_version = version;
  } else {
    QN_LOG_WARN("Transport settings: unknown minimum TLS version \"" << minimum << "\", using 1.2.");
  }
  settings.ca_file = preferences->tls_ca_file();
  settings.handshake_timeout = preferences->tls_handshake_timeout();
  settings.io_timeout = preferences->network_timeout();
  settings.max_frame_size = preferences->max_client_frame_size();
  return settings;
}
