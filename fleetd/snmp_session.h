// net-snmp as the agent uses it: the library set up once, one lock around it, single sessions to
// one device each, and the blocking request/answer exchange.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct snmp_pdu;

namespace fleetd {

// Debian's and OpenWrt's net-snmp are built without its own locking: the id counters, the error
// number and the session set-up are process-wide. Every library call but the blocking exchange
// holds this lock, so requests to several devices still wait for their answers in parallel.
[[nodiscard]] std::unique_lock<std::mutex> lock_snmp_library();

struct SnmpSessionCloser {
    void operator()(void* session) const;
};
// A single session (net-snmp's snmp_sess_* interface); closing it takes the library lock.
using SnmpSession = std::unique_ptr<void, SnmpSessionCloser>;

struct SnmpPduFree {
    void operator()(snmp_pdu* pdu) const;
};
using SnmpPdu = std::unique_ptr<snmp_pdu, SnmpPduFree>;

// The library's version number for "1", "2c" or "3"; none for any other text.
[[nodiscard]] std::optional<long> snmp_version(const std::string& text);

// A session to the address with the version and community; time-out and retries are the
// library's defaults. Called with the library lock held, so that on failure (null) the library's
// error number is still the caller's to print.
[[nodiscard]] SnmpSession open_snmp_session(const std::unique_lock<std::mutex>& held,
                                            const std::string& address, long version,
                                            const std::string& community);

// Sends the request and waits for its answer, without the library lock; the result is the
// library's status (STAT_SUCCESS, STAT_ERROR, STAT_TIMEOUT).
[[nodiscard]] int snmp_exchange(void* session, SnmpPdu request, SnmpPdu& response);

}  // namespace fleetd
