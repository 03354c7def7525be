# Browses for _quellora._tcp.local. on one address with python3-zeroconf and
# prints the first service it resolves as one JSON line.
import json
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceListener, Zeroconf

TYPE = "_quellora._tcp.local."
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
found = []


class Listener(ServiceListener):
    def add_service(self, zc, type_, name):
        found.append(name)

    def update_service(self, zc, type_, name):
        found.append(name)

    def remove_service(self, zc, type_, name):
        pass


browser = ServiceBrowser(zc, TYPE, Listener())
deadline = time.time() + 10
while time.time() < deadline:
    for name in list(found):
        info = zc.get_service_info(TYPE, name, timeout=1500)
        if info:
            props = {k.decode(): (v.decode() if v is not None else None)
                     for k, v in info.properties.items()}
            print(json.dumps({"name": name, "port": info.port, "server": info.server,
                              "addresses": info.parsed_addresses(), "properties": props},
                             sort_keys=True), flush=True)
            zc.close()
            sys.exit(0)
    time.sleep(0.1)
zc.close()
sys.exit(1)
