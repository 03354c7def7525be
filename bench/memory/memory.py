#!/usr/bin/env python3
"""Resident memory of a streaming sender and receiver.

Two `quellora serve` nodes, each in a network namespace of its own joined by a veth pair, paired
(both hold the same pair key in paired.json, as after a PIN pairing) and streaming one 640x480
window at 30 fps, encrypted, from the sender to the receiver (a saved source of the receiver).
Every interval (a minute by default, for ten minutes) it prints each node's:

    rss MB   resident set (VmRSS)
    anon     its anonymous part (RssAnon), file   its file-backed part (RssFile: libraries)
    heap     the [heap] mapping (the main malloc arena)
    mmap     anonymous mappings outside it (other arenas, thread stacks, large blocks, codec pools)
    maps     number of mappings, thr   number of threads
and for the receiver the frames per second it shows, the link's Mbit/s and the packets lost.

Needs root (namespaces), Xvfb, xwininfo, iproute2 and, for the moving picture, ffplay (ffmpeg).
`--loss P` puts a relay namespace between the nodes that drops P % of the media datagrams (this
kernel may have neither netem nor netfilter). `--wrap-sender 'heaptrack -o /tmp/send'` runs a
node under a profiler.

    bench/memory/memory.py [--minutes 10] [--interval 60] [--loss 5] [--content video|pattern]
                           [--bitrate 4] [--env NAME=VALUE ...] [--build build]
"""

import argparse
import base64
import json
import os
import secrets
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SENDER_IP = "10.77.0.2"
RECEIVER_IP = "10.77.0.1"
# With loss a relay namespace sits between the two (this kernel may have no netem or netfilter):
# the receiver reaches the sender's control port through it, so the sender's media comes to it
# too, and it forwards each datagram to the receiver unless it drops it.
RELAY_SENDER_SIDE = "10.77.0.1"
RELAY_RECEIVER_SIDE = "10.77.1.2"
RECEIVER_BEHIND_RELAY = "10.77.1.1"
CONTROL_PORT, MEDIA_PORT = 47800, 47801
WIDTH, HEIGHT, FPS = 640, 480, 30
TITLE = "Memory Window"
WINDOW_CLASS = "TestWindow"  # the application the source picks


def run(*args, check=True):
    return subprocess.run(args, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)


def mib(kib):
    return kib / 1024.0


def status_fields(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    return fields


def smaps(pid):
    """Rss (KiB) of the heap, of anonymous mappings outside it, and the number of mappings."""
    heap = anon = mappings = 0
    name = ""
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                parts = line.split()
                name = parts[5] if len(parts) > 5 else ""
                mappings += 1
            elif first == "Rss:":
                kib = int(line.split()[1])
                if name == "[heap]":
                    heap += kib
                elif name == "":
                    anon += kib
    return heap, anon, mappings


def sample(pid):
    st = status_fields(pid)
    heap, anon, mappings = smaps(pid)
    return {
        "rss": mib(int(st["VmRSS"])),
        "anon": mib(int(st["RssAnon"])),
        "file": mib(int(st["RssFile"])),
        "heap": mib(heap),
        "mmap": mib(anon),
        "maps": mappings,
        "threads": int(st["Threads"]),
    }


def rx_bytes(ns, dev):
    out = run("ip", "netns", "exec", ns, "cat", f"/sys/class/net/{dev}/statistics/rx_bytes").stdout
    return int(out.strip())


def route_status(seconds=4.0):
    """The first source's state and stats from this node's control server (run inside its
    namespace, as a trusted local client), or None."""
    statuses = source_statuses(seconds)
    return statuses[0] if statuses else None


def source_statuses(seconds=4.0):
    """Every source's state and stats from this node's control server (run inside its
    namespace, as a trusted local client): the first `source_configs` push that has them."""
    sock = socket.create_connection(("127.0.0.1", 47800), timeout=2)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:47800\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        got = sock.recv(4096)
        if not got:
            return []
        buf += got
    buf = buf.partition(b"\r\n\r\n")[2]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while len(buf) >= 2:  # server frames are unmasked
            n, off = buf[1] & 0x7F, 2
            if n == 126:
                n, off = struct.unpack(">H", buf[2:4])[0], 4
            elif n == 127:
                n, off = struct.unpack(">Q", buf[2:10])[0], 10
            if len(buf) < off + n:
                break
            payload, buf = buf[off:off + n], buf[off + n:]
            try:
                event = json.loads(payload)
            except ValueError:
                continue
            if event.get("type") == "source_configs" and event.get("status"):
                return event["status"]
        try:
            got = sock.recv(65536)
        except socket.timeout:
            continue
        if not got:
            return []
        buf += got
    return []


def node_below(pid, timeout=20.0):
    """The pid of the `quellora` process started somewhere below `pid`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        parents = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            parents[int(entry)] = (ppid, comm)
        for candidate, (_, comm) in parents.items():
            if comm != "quellora":
                continue
            up = candidate
            while up in parents and up != pid:
                up = parents[up][0]
            if up == pid:
                return candidate
        time.sleep(0.2)
    raise RuntimeError("the wrapped node did not start")


def relay(loss_percent):
    """In the relay namespace: the receiver's control connections go on to the sender, and the
    sender's media datagrams to the receiver, each dropped with the given chance (seeded)."""
    import random
    import threading
    chance = random.Random(1234)

    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def control():
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((RELAY_RECEIVER_SIDE, CONTROL_PORT))
        listener.listen(16)
        while True:
            client, _ = listener.accept()
            try:
                server = socket.create_connection((SENDER_IP, CONTROL_PORT), timeout=5)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=pump, args=(a, b), daemon=True).start()

    threading.Thread(target=control, daemon=True).start()
    media_in = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    media_in.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    media_in.bind((RELAY_SENDER_SIDE, MEDIA_PORT))
    media_out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    media_out.bind((RELAY_RECEIVER_SIDE, 0))
    while True:
        data = media_in.recv(65536)
        if chance.random() * 100 < loss_percent:
            continue
        media_out.sendto(data, (RECEIVER_BEHIND_RELAY, MEDIA_PORT))


def free_display():
    for n in range(700 + os.getpid() % 2000, 3000):
        if not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    raise RuntimeError("no free display number")


def write(path, text, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)


class Bench:
    def __init__(self, args):
        self.args = args
        tag = f"qm{os.getpid()}"
        self.ns_recv, self.ns_send, self.ns_relay = tag + "r", tag + "s", tag + "m"
        self.veth_recv, self.veth_send = tag + "a", tag + "b"
        self.tmp = tempfile.mkdtemp(prefix="quellora-memory-")
        self.children = []
        self.namespaces = []

    def cleanup(self):
        for child in reversed(self.children):
            node = getattr(child, "node_pid", child.pid)
            if node != child.pid:  # a wrapped node ends first, so its wrapper can finish
                try:
                    os.kill(node, signal.SIGTERM)
                    child.wait(timeout=60)
                except (OSError, subprocess.TimeoutExpired):
                    pass
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        for ns in self.namespaces:
            run("ip", "netns", "del", ns, check=False)
        if not self.args.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def link(self, ns_a, dev_a, ip_a, ns_b, dev_b, ip_b):
        run("ip", "link", "add", dev_a, "netns", ns_a, "type", "veth", "peer", "name", dev_b,
            "netns", ns_b)
        for ns, dev, ip in ((ns_a, dev_a, ip_a), (ns_b, dev_b, ip_b)):
            run("ip", "-n", ns, "addr", "add", ip + "/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")

    def network(self):
        spaces = [self.ns_recv, self.ns_send] + ([self.ns_relay] if self.args.loss else [])
        for ns in spaces:
            run("ip", "netns", "add", ns)
            self.namespaces.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        if not self.args.loss:
            self.link(self.ns_recv, self.veth_recv, RECEIVER_IP, self.ns_send, self.veth_send,
                      SENDER_IP)
            self.sender_address = SENDER_IP
            return
        self.link(self.ns_recv, self.veth_recv, RECEIVER_BEHIND_RELAY, self.ns_relay,
                  self.veth_recv + "m", RELAY_RECEIVER_SIDE)
        self.link(self.ns_relay, self.veth_send + "m", RELAY_SENDER_SIDE, self.ns_send,
                  self.veth_send, SENDER_IP)
        self.sender_address = RELAY_RECEIVER_SIDE
        log = open(os.path.join(self.tmp, "relay.log"), "w")
        self.relay = subprocess.Popen(
            ["ip", "netns", "exec", self.ns_relay, sys.executable, os.path.abspath(__file__),
             "--relay", str(self.args.loss)], stdout=log, stderr=log)
        self.children.append(self.relay)

    def display(self):
        number = free_display()
        log = open(os.path.join(self.tmp, "xvfb.log"), "w")
        self.children.append(subprocess.Popen(
            ["Xvfb", f":{number}", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-br",
             "+extension", "Composite"], stdout=log, stderr=log))
        self.env = dict(os.environ, DISPLAY=f":{number}")
        for _ in range(100):
            if subprocess.run(["xwininfo", "-root"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("Xvfb did not start")
        if self.args.content == "pattern":
            # The capture tests' window: a still pattern with a moving counter (a small stream).
            window = subprocess.Popen(
                [os.path.join(self.args.build, "quellora-capture", "quellora_test_window"), TITLE,
                 str(WIDTH), str(HEIGHT), "pattern", str(FPS)], env=self.env,
                stdout=subprocess.PIPE, text=True)
            self.children.append(window)
            if not window.stdout.readline().strip().isdigit():
                raise RuntimeError("the test window did not start")
            return
        # A moving, noisy picture that fills the bitrate like a video does.
        log = open(os.path.join(self.tmp, "window.log"), "w")
        self.children.append(subprocess.Popen(
            ["ffplay", "-loglevel", "error", "-nostats", "-an", "-window_title", TITLE, "-f",
             "lavfi", "-i", f"testsrc2=size={WIDTH}x{HEIGHT}:rate={FPS},noise=alls=24:allf=t"],
            env=dict(self.env, SDL_VIDEO_X11_WMCLASS=WINDOW_CLASS, SDL_AUDIODRIVER="dummy"),
            stdin=subprocess.DEVNULL, stdout=log, stderr=log))
        for _ in range(100):
            found = subprocess.run(["xwininfo", "-name", TITLE], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if found.returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("the video window did not start")

    def configure(self):
        key = secrets.token_hex(32)
        self.dirs = {}
        pairs = (("recv-a", "send-b", "Send B"), ("send-b", "recv-a", "Recv A"))
        for node, peer, peer_name in pairs:
            d = os.path.join(self.tmp, node)
            os.makedirs(d, mode=0o700)
            write(os.path.join(d, "paired.json"),
                  json.dumps([{"id": peer, "name": peer_name, "key": key}], indent=2))
            self.dirs[node] = d
        recv = self.dirs["recv-a"]
        write(os.path.join(recv, "manual_peers.json"), json.dumps(
            [{"id": "send-b", "name": "Send B", "os": "linux", "host": self.sender_address,
              "port": CONTROL_PORT}], indent=2), 0o644)
        write(os.path.join(recv, "sources.json"), json.dumps([{
            "id": "memory", "name": "Window of send-b", "enabled": True, "from": "send-b",
            "kind": {"type": "app", "process": WINDOW_CLASS, "title": TITLE,
                     "include_audio": False},
            "video_out": {"kind": "window"}, "audio_out": None,
            "bitrate_mbps": self.args.bitrate, "fps": FPS, "sync_offset_ms": 0}], indent=2),
            0o644)

    def node(self, name, ns):
        env = dict(self.env, QUELLORA_NODE_ID=name, QUELLORA_CONFIG_DIR=self.dirs[name],
                   HOME=self.dirs[name], SDL_AUDIODRIVER="dummy", XDG_RUNTIME_DIR=self.dirs[name])
        for pair in self.args.env:
            k, _, v = pair.partition("=")
            env[k] = v
        log = open(os.path.join(self.tmp, name + ".log"), "w")
        wrap = shlex.split(self.args.wrap_sender if name == "send-b" else self.args.wrap_receiver)
        child = subprocess.Popen(
            ["ip", "netns", "exec", ns] + wrap +
            [os.path.join(self.args.build, "quellora-core", "quellora"), "serve"], env=env,
            stdout=log, stderr=subprocess.STDOUT)
        self.children.append(child)
        # `ip netns exec` execs the node itself; a wrapper (a profiler) starts it as a child.
        child.node_pid = child.pid if not wrap else node_below(child.pid)
        return child

    def status(self):
        """The receiver's view of the source: (state, video fps, packets lost, error)."""
        out = run("ip", "netns", "exec", self.ns_recv, sys.executable, os.path.abspath(__file__),
                  "--status", check=False).stdout
        try:
            st = json.loads(out)
        except ValueError:
            return ("unknown", 0.0, 0, None)
        stats = st.get("stats", {})
        return (st.get("state"), float(stats.get("video_fps", 0.0)),
                int(stats.get("packets_lost", 0)), st.get("error"))

    def logs(self):
        out = ""
        for name in ("send-b", "recv-a"):
            with open(os.path.join(self.tmp, name + ".log"), errors="replace") as f:
                out += f"--- {name} ---\n" + f.read()[-3000:]
        return out

    def main(self):
        self.network()
        self.display()
        self.configure()
        sender = self.node("send-b", self.ns_send)
        receiver = self.node("recv-a", self.ns_recv)
        # Streaming has begun when the receiver reports the source running with pictures.
        deadline = time.monotonic() + 60
        while True:
            state, fps, _, error = self.status()
            if state == "running" and fps > 0:
                break
            if time.monotonic() > deadline or sender.poll() is not None or \
                    receiver.poll() is not None:
                raise RuntimeError(f"no stream within 60 s (state {state}, error {error})\n" +
                                   self.logs())
            time.sleep(1)
        loss = f", {self.args.loss}% loss" if self.args.loss else ""
        print(f"streaming {WIDTH}x{HEIGHT} at {FPS} fps, {self.args.bitrate} Mbit/s, "
              f"encrypted{loss}; {self.args.minutes} min, a line every {self.args.interval} s")
        print(f"{'min':>5}  {'node':<8}{'rss MB':>8}{'anon':>8}{'file':>8}{'heap':>8}"
              f"{'mmap':>8}{'maps':>6}{'thr':>5}  {'fps':>5}{'Mbit/s':>8}{'lost':>6}")
        start = time.monotonic()
        bytes_before, t_before = rx_bytes(self.ns_recv, self.veth_recv), start
        steps = int(self.args.minutes * 60 / self.args.interval)
        for step in range(steps + 1):
            if step:
                time.sleep(max(0.0, start + step * self.args.interval - time.monotonic()))
            for proc in (sender, receiver):
                if proc.poll() is not None:
                    raise RuntimeError("a node ended\n" + self.logs())
            minute = (time.monotonic() - start) / 60
            samples = [(name, sample(proc.node_pid)) for name, proc in
                       (("sender", sender), ("receiver", receiver))]
            # The link's own rate (datagrams and headers) beside the receiver's count of frames.
            now_bytes, now_t = rx_bytes(self.ns_recv, self.veth_recv), time.monotonic()
            rate = (now_bytes - bytes_before) * 8 / 1e6 / max(now_t - t_before, 1e-3)
            bytes_before, t_before = now_bytes, now_t
            state, fps, lost, _ = self.status()
            for name, s in samples:
                shown = f"{fps:5.1f}{rate:8.2f}{lost:6d}" if name == "receiver" else ""
                print(f"{minute:5.1f}  {name:<8}{s['rss']:8.1f}{s['anon']:8.1f}{s['file']:8.1f}"
                      f"{s['heap']:8.1f}{s['mmap']:8.1f}{s['maps']:6d}{s['threads']:5d}  {shown}",
                      flush=True)
        if self.args.keep:
            print(f"logs and configuration kept in {self.tmp}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p.add_argument("--build", default=os.path.join(root, "build"),
                   help="the build folder (default: build/ of this checkout)")
    p.add_argument("--minutes", type=float, default=10, help="how long to stream (default 10)")
    p.add_argument("--interval", type=float, default=60, help="seconds between lines (default 60)")
    p.add_argument("--loss", type=float, default=0,
                   help="percent of media datagrams dropped on the way (default 0)")
    p.add_argument("--content", choices=("video", "pattern"), default="video",
                   help="video: moving noise filling the bitrate (ffplay, default); pattern: the "
                   "capture tests' window, a still pattern with a counter")
    p.add_argument("--bitrate", type=int, default=4, help="video Mbit/s (default 4)")
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                   help="an environment variable for both nodes (repeatable)")
    p.add_argument("--wrap-sender", default="", metavar="COMMAND",
                   help="run the sender under this command, e.g. 'heaptrack -o /tmp/send'")
    p.add_argument("--wrap-receiver", default="", metavar="COMMAND",
                   help="the same for the receiver")
    p.add_argument("--keep", action="store_true", help="keep the logs and configuration")
    p.add_argument("--status", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--relay", type=float, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.relay is not None:
        relay(args.relay)
        return
    if args.status:  # inside a node's namespace: print its first source's status
        print(json.dumps(route_status() or {}))
        return
    if os.geteuid() != 0:
        sys.exit("needs root: network namespaces")
    args.build = os.path.abspath(args.build)
    bench = Bench(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        bench.main()
    except (RuntimeError, subprocess.CalledProcessError) as e:
        detail = e.stderr if isinstance(e, subprocess.CalledProcessError) else ""
        sys.exit(f"memory bench: {e} {detail or ''}")
    except KeyboardInterrupt:
        pass
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
