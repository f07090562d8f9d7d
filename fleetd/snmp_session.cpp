#include "snmp_session.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace fleetd {
namespace {

std::mutex& library_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Once per process, before the first session, under the library lock. A router carries no MIB
// files and the controller sends numeric OIDs, so no MIB is loaded and no MIB directory scanned
// (which also keeps strings printed in quotes rather than by a MIB's display hint); no snmp.conf
// or persistent file is read or written in the agent's name.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "");
        // Without a configuration file the library would load its default module list.
        static char no_mibs[] = "mibs :";
        netsnmp_config_remember(no_mibs);
        init_snmp("fleetd");
    });
}

}  // namespace

std::unique_lock<std::mutex> lock_snmp_library() {
    return std::unique_lock(library_mutex());
}

void SnmpSessionCloser::operator()(void* session) const {
    std::lock_guard lock(library_mutex());
    snmp_sess_close(session);
}

void SnmpPduFree::operator()(snmp_pdu* pdu) const {
    snmp_free_pdu(pdu);
}

std::optional<long> snmp_version(const std::string& text) {
    if (text == "1") return SNMP_VERSION_1;
    if (text == "2c") return SNMP_VERSION_2c;
    if (text == "3") return SNMP_VERSION_3;
    return std::nullopt;
}

SnmpSession open_snmp_session(const std::unique_lock<std::mutex>&, const std::string& address,
                              long version, const std::string& community) {
    init_library();
    netsnmp_session settings;
    snmp_sess_init(&settings);
    settings.peername = const_cast<char*>(address.c_str());
    settings.version = version;
    settings.community = reinterpret_cast<u_char*>(const_cast<char*>(community.c_str()));
    settings.community_len = community.size();
    return SnmpSession(snmp_sess_open(&settings));  // copies what it keeps of the settings
}

int snmp_exchange(void* session, SnmpPdu request, SnmpPdu& response) {
    netsnmp_pdu* answer = nullptr;
    // The library frees the request whatever the outcome.
    int status = snmp_sess_synch_response(session, request.release(), &answer);
    response.reset(answer);
    return status;
}

}  // namespace fleetd
