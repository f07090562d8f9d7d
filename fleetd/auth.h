// Enrollment: the device asks the controller to sign its certificate request and learns its
// tenant and MQTT brokers from the answer.
#pragma once

#include <optional>
#include <string>

namespace fleetd {

enum class EnrollOutcome { success, not_authorised, error };

// Evaluates one answer of the controller. On success stores the tenant id and broker host in
// agent() and writes the tenant id and each broker's address, client certificate and CA under
// mqtt_dir.
[[nodiscard]] EnrollOutcome evaluate_enrollment_response(long status,
                                                         const std::optional<std::string>& body,
                                                         const std::string& mqtt_dir);

// One enrollment cycle against the controller, with the MAC address and the base64 of the
// certificate request's PEM: retried every 10 s while the controller answers "not authorised",
// at most 101 attempts, ended early by SIGTERM or SIGINT. 0 on success, -1 on failure.
[[nodiscard]] int enrollment_cycle(const std::string& mac, const std::string& csr_base64);

}  // namespace fleetd
