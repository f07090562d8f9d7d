"""A LAN behind a simulated router with SNMP devices on it: a node wired to the router's `lan0`,
running Debian's snmpd on one of its addresses with a configuration of the caller's; further
addresses of the node answer ping only."""

import os
import subprocess
import time

from routersim import node


class SnmpLan:
    """router_address/24 on the router's lan0; snmpd (-f, log to standard output, only the given
    configuration, no MIB files, its persistent files in out_dir) listens where conf says."""

    def __init__(self, lab, router, out_dir, router_address, agent_address, conf, extra_addresses=()):
        self.node = lab.cloud()
        node.wire(node.Link(router.name, "lan0", router_address + "/24"),
                  node.Link(self.node.name, "eth0", agent_address + "/24"))
        for address in extra_addresses:
            self.node.exec(["ip", "address", "add", address + "/24", "dev", "eth0"], check=True)
        conf_path = os.path.join(out_dir, "snmpd.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        self.log = open(os.path.join(out_dir, "snmpd.out"), "w")
        self.snmpd = self.node.spawn(["snmpd", "-f", "-Lo", "-C", "-c", conf_path, "-M", "", "-m", ""],
                                     env={"SNMP_PERSISTENT_DIR": os.path.join(out_dir, "snmpd-state")},
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.started = time.monotonic()

    def stop(self):
        self.snmpd.terminate()
        self.snmpd.wait(10)
        self.log.close()
