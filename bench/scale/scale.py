#!/usr/bin/env python3
"""Several sources at once: what one sender and one receiver spend on 1, 2 and 4 of them.

Two `quellora serve` nodes, each in a network namespace of its own joined by a veth pair, each
with an Xvfb and a PulseAudio of its own, paired (both hold the same pair key in paired.json, as
after a PIN pairing). On the sender, one window per source (bench/scale/scale_window) shows a
second of ffmpeg's moving 1280x720 test picture over and over at a steady 60 fps (`--content
noise` adds moving noise), and plays a tone; each runs from its own copy of the program, so that each is an
application of its own. (A video player paces its picture by its sound and draws fewer; the
capture sends the pictures a window draws.) The receiver saves one source per window (picture and sound, encrypted)
and shows and plays them. For 1, 2 and 4 sources in turn, once all run, it measures over
`--seconds`:

    fps        each source's frames per second as the receiver shows them (lowest and highest)
    X %        the sender's X server's CPU (one thread: the windows' drawing and every grab)
    send %     the sender's CPU, in % of one core; ms/frame: its CPU per delivered frame
    recv %     the same for the receiver
    MB         each node's resident memory
and last the goal's figures: the sender's CPU per delivered frame at 4 sources against 1
(at most 1.1), the receiver's the same, and the memory each added source costs (at most
100 MB on each node).

Needs root (namespaces), Xvfb, xwininfo, ffmpeg, pulseaudio, iproute2 and the build's
scale_window.

    bench/scale/scale.py [--counts 1,2,4] [--seconds 20] [--settle 10] [--bitrate 10]
                         [--content moving|noise] [--build build] [--keep]
"""

import argparse
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "memory"))
import memory  # noqa: E402  (the namespaces, the status client and the /proc readers)

SENDER_IP, RECEIVER_IP = "10.78.0.2", "10.78.0.1"
WIDTH, HEIGHT, FPS = 1280, 720, 60
WINDOW_CLASS = "ScaleWindow"


def title(i):
    return f"Scale Source {i + 1}"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def statuses(ns):
    """Every source's status as the receiver pushes it (run inside its namespace)."""
    out = memory.run("ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__),
                     "--statuses", check=False).stdout
    try:
        return json.loads(out)
    except ValueError:
        return []


class Side:
    """One computer: its namespace, display, sound server and configuration folder."""

    def __init__(self, bench, name, ns):
        self.bench, self.name, self.ns = bench, name, ns
        self.dir = os.path.join(bench.tmp, name)
        os.makedirs(self.dir, mode=0o700)

    def start(self):
        number = memory.free_display()
        self.xvfb = self.bench.spawn(["Xvfb", f":{number}", "-screen", "0", "2560x1440x24",
                                      "-nolisten", "tcp", "-br", "+extension", "Composite"],
                                     self.name + "-xvfb")
        self.env = dict(os.environ, DISPLAY=f":{number}", HOME=self.dir, XDG_RUNTIME_DIR=self.dir,
                        PULSE_RUNTIME_PATH=self.dir)
        for _ in range(100):
            if subprocess.run(["xwininfo", "-root"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("Xvfb did not start")
        socket_path = os.path.join(self.dir, "pulse.sock")
        script = os.path.join(self.dir, "default.pa")
        memory.write(script, "load-module module-null-sink sink_name=out\nset-default-sink out\n"
                     f"load-module module-native-protocol-unix socket={socket_path} "
                     "auth-anonymous=1\n", 0o644)
        self.bench.spawn(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                          "--disable-shm=yes", "--use-pid-file=no", "-F", script],
                         self.name + "-pulse", env=self.env)
        for _ in range(100):
            if os.path.exists(socket_path):
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("PulseAudio did not start")
        self.env["PULSE_SERVER"] = "unix:" + socket_path


class Bench:
    def __init__(self, args):
        self.args = args
        tag = f"qs{os.getpid()}"
        self.ns_recv, self.ns_send = tag + "r", tag + "s"
        self.tmp = tempfile.mkdtemp(prefix="quellora-scale-")
        self.children = []
        self.namespaces = []
        self.windows = []

    def spawn(self, argv, log, env=None, **kw):
        out = open(os.path.join(self.tmp, log + ".log"), "w")
        child = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, **kw)
        self.children.append(child)
        return child

    def cleanup(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        for ns in self.namespaces:
            memory.run("ip", "netns", "del", ns, check=False)
        if not self.args.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def network(self):
        for ns in (self.ns_recv, self.ns_send):
            memory.run("ip", "netns", "add", ns)
            self.namespaces.append(ns)
            memory.run("ip", "-n", ns, "link", "set", "lo", "up")
        a, b = self.ns_recv + "a", self.ns_send + "b"
        memory.run("ip", "link", "add", a, "netns", self.ns_recv, "type", "veth", "peer", "name",
                   b, "netns", self.ns_send)
        for ns, dev, ip in ((self.ns_recv, a, RECEIVER_IP), (self.ns_send, b, SENDER_IP)):
            memory.run("ip", "-n", ns, "addr", "add", ip + "/24", "dev", dev)
            memory.run("ip", "-n", ns, "link", "set", dev, "up")

    def window(self, i):
        """A moving 720p60 picture with a tone, from a program of its own."""
        program = os.path.join(self.tmp, f"scaleplay{i + 1}")
        shutil.copy(os.path.join(self.args.build, "bench", "scale", "scale_window"), program)
        self.windows.append(self.spawn(
            [program, title(i), WINDOW_CLASS, str(300 + 200 * i), self.pictures()],
            f"window{i + 1}", env=self.send.env))

    def pictures(self):
        """A second of ffmpeg's moving test picture (with moving noise for `--content noise`),
        made once, raw, for every window to show."""
        path = os.path.join(self.tmp, "pictures.bgr0")
        if not os.path.exists(path):
            noise = ",noise=alls=24:allf=t" if self.args.content == "noise" else ""
            subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                            f"testsrc2=size={WIDTH}x{HEIGHT}:rate={FPS}{noise}", "-frames:v",
                            str(FPS), "-pix_fmt", "bgr0", "-f", "rawvideo", path], check=True)
        return path
        for _ in range(100):
            if subprocess.run(["xwininfo", "-name", title(i)], env=self.send.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("a source window did not start")

    def configure(self, count):
        key = secrets.token_hex(32)
        for side, peer, peer_name in ((self.recv, "send-b", "Send B"),
                                      (self.send, "recv-a", "Recv A")):
            memory.write(os.path.join(side.dir, "paired.json"),
                         json.dumps([{"id": peer, "name": peer_name, "key": key}], indent=2))
        memory.write(os.path.join(self.recv.dir, "manual_peers.json"), json.dumps(
            [{"id": "send-b", "name": "Send B", "os": "linux", "host": SENDER_IP,
              "port": memory.CONTROL_PORT}], indent=2), 0o644)
        memory.write(os.path.join(self.recv.dir, "sources.json"), json.dumps([{
            "id": f"scale{i + 1}", "name": title(i), "enabled": True, "from": "send-b",
            "kind": {"type": "app", "process": WINDOW_CLASS, "title": title(i),
                     "include_audio": True},
            "video_out": {"kind": "window"}, "audio_out": {"kind": "default"},
            "bitrate_mbps": self.args.bitrate, "fps": FPS, "sync_offset_ms": 0}
            for i in range(count)], indent=2), 0o644)

    def node(self, side, name, audio):
        env = dict(side.env, QUELLORA_NODE_ID=name, QUELLORA_CONFIG_DIR=side.dir,
                   SDL_AUDIODRIVER=audio)
        return self.spawn(["ip", "netns", "exec", side.ns,
                           os.path.join(self.args.build, "quellora-core", "quellora"), "serve"],
                          f"{name}-{len(self.children)}", env=env)

    def measure(self, count):
        self.configure(count)
        sender = self.node(self.send, "send-b", "dummy")
        receiver = self.node(self.recv, "recv-a", "pulseaudio")
        try:
            deadline = time.monotonic() + 90
            while True:
                st = statuses(self.ns_recv)
                running = [s for s in st if s.get("state") == "running"]
                if len(running) == count and all(s["stats"]["video_fps"] > 0 for s in running):
                    break
                if time.monotonic() > deadline or sender.poll() is not None or \
                        receiver.poll() is not None:
                    raise RuntimeError(f"{count} sources did not all run within 90 s: {st}")
                time.sleep(1)
            time.sleep(self.args.settle)
            cpu0 = (cpu_seconds(sender.pid), cpu_seconds(receiver.pid))
            x0 = cpu_seconds(self.send.xvfb.pid)
            t0 = time.monotonic()
            fps = []
            end = t0 + self.args.seconds
            while time.monotonic() < end:
                time.sleep(2)
                fps.append([s["stats"]["video_fps"] for s in statuses(self.ns_recv)
                            if s.get("state") == "running"])
            elapsed = time.monotonic() - t0
            cpu1 = (cpu_seconds(sender.pid), cpu_seconds(receiver.pid))
            x1 = cpu_seconds(self.send.xvfb.pid)
            per_source = [sum(f[i] for f in fps if len(f) == count) /
                          max(1, sum(1 for f in fps if len(f) == count)) for i in range(count)]
            frames = sum(per_source) * elapsed
            result = {
                "count": count, "fps": per_source,
                "send_cpu": (cpu1[0] - cpu0[0]) / elapsed,
                "recv_cpu": (cpu1[1] - cpu0[1]) / elapsed,
                "send_ms": (cpu1[0] - cpu0[0]) * 1000 / max(frames, 1),
                "recv_ms": (cpu1[1] - cpu0[1]) * 1000 / max(frames, 1),
                "send_mb": memory.sample(sender.pid)["rss"],
                "recv_mb": memory.sample(receiver.pid)["rss"],
                "send_thr": memory.sample(sender.pid)["threads"],
                "xvfb_cpu": (x1 - x0) / elapsed,
            }
        finally:
            for proc in (receiver, sender):
                proc.terminate()
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        return result

    def main(self):
        self.network()
        self.recv = Side(self, "recv", self.ns_recv)
        self.send = Side(self, "send", self.ns_send)
        self.recv.start()
        self.send.start()
        counts = [int(c) for c in self.args.counts.split(",")]
        for i in range(max(counts)):
            self.window(i)
        print(f"{WIDTH}x{HEIGHT} at {FPS} fps with sound, HEVC {self.args.bitrate} Mbit/s, "
              f"encrypted, {os.cpu_count()} cores; {self.args.seconds} s after "
              f"{self.args.settle} s")
        print(f"{'sources':>7} {'fps low-high':>13} {'send %':>7} {'ms/frame':>9} {'recv %':>7} "
              f"{'ms/frame':>9} {'send MB':>8} {'recv MB':>8} {'send thr':>9} {'X %':>5}")
        results = []
        for count in counts:
            r = self.measure(count)
            results.append(r)
            print(f"{count:7d} {min(r['fps']):6.1f}-{max(r['fps']):<6.1f} "
                  f"{100 * r['send_cpu']:7.0f} {r['send_ms']:9.2f} {100 * r['recv_cpu']:7.0f} "
                  f"{r['recv_ms']:9.2f} {r['send_mb']:8.0f} {r['recv_mb']:8.0f} "
                  f"{r['send_thr']:9d} {100 * r['xvfb_cpu']:5.0f}", flush=True)
        first, last = results[0], results[-1]
        added = max(1, last["count"] - first["count"])
        print(f"\nat {last['count']} sources against {first['count']}:")
        print(f"  sender CPU per frame   {last['send_ms'] / first['send_ms']:.2f} "
              "(goal at most 1.1)")
        print(f"  receiver CPU per frame {last['recv_ms'] / first['recv_ms']:.2f} (goal flat)")
        print(f"  memory per added source: sender "
              f"{(last['send_mb'] - first['send_mb']) / added:.0f} MB, receiver "
              f"{(last['recv_mb'] - first['recv_mb']) / added:.0f} MB (goal at most 100)")
        if self.args.keep:
            print(f"logs and configuration kept in {self.tmp}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p.add_argument("--build", default=os.path.join(root, "build"),
                   help="the build folder (default: build/ of this checkout)")
    p.add_argument("--counts", default="1,2,4", help="numbers of sources, in turn (default 1,2,4)")
    p.add_argument("--seconds", type=float, default=20, help="measured span (default 20)")
    p.add_argument("--settle", type=float, default=10,
                   help="seconds after all sources run before measuring (default 10)")
    p.add_argument("--bitrate", type=int, default=10, help="video Mbit/s a source (default 10)")
    p.add_argument("--content", choices=("moving", "noise"), default="moving",
                   help="moving: ffmpeg's moving test picture (default); noise: the same under "
                   "moving noise, which no encoder can compress (several times the work)")
    p.add_argument("--keep", action="store_true", help="keep the logs and configuration")
    p.add_argument("--statuses", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.statuses:
        print(json.dumps(memory.source_statuses()))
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
        sys.exit(f"scale bench: {e} {detail or ''}\nlogs in {bench.tmp}")
    except KeyboardInterrupt:
        pass
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
