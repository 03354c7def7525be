# Announces, with python3-zeroconf on one address until killed, a good
# _quellora._tcp.local. service next to hostile ones: texts that are not
# valid UTF-8, and a claim of the receiving node's own id (argv[2]).
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

address = socket.inet_aton(sys.argv[1])
services = [
    ("good", {b"id": b"good-node", b"name": b"Good PC", b"os": b"linux", b"version": b"9"}),
    ("bad", {b"id": b"bad-\xc3", b"name": b"Bad \xff\xfe PC", b"os": b"\xed\xa0\x80",
             b"version": b"\xc0\xaf"}),
    ("self", {b"id": sys.argv[2].encode(), b"name": b"Impostor", b"os": b"linux"}),
]
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
for label, properties in services:
    zc.register_service(ServiceInfo("_quellora._tcp.local.", label + "._quellora._tcp.local.",
                                    port=45678, properties=properties,
                                    server="pyhost.local.", addresses=[address]))
print("announced", flush=True)
while True:
    time.sleep(1)
