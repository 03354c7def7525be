# Announces one _quellora._tcp.local. service with python3-zeroconf on one
# address until killed.
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
info = ServiceInfo("_quellora._tcp.local.", "py-zc._quellora._tcp.local.", port=45678,
                   properties={"id": "py-node", "name": "Python Node", "os": "linux",
                               "version": "9"},
                   server="pyhost.local.", addresses=[socket.inet_aton(sys.argv[1])])
zc.register_service(info)
while True:
    time.sleep(1)
