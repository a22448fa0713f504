#!/usr/bin/env python3
"""What quillboxd costs a mail client: a Dovecot mailbox of 20 messages of 5 MB (76-character
lines) retrieved in full, directly, through quillboxd and through socat (a plain byte relay, for
scale), interleaved, with a raw socket (no parsing, the least a client can cost), with curl and
with Python's poplib; quillboxd's peak resident memory; and the time quillboxd adds per message
for 200 messages of 10 KB whose sender it looks up at a local DNS server (dnsmasq).

Usage: QUILLBOX_BUILD=build python3 bench/bench_proxy.py [--rounds N] [--clients raw,poplib]
                                                          [--history on|off]
Needs root (dnsmasq on port 53, the mount namespace of quillboxd)."""

import argparse
import base64
import contextlib
import os
import poplib
import random
import socket
import statistics
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import quillbox_e2e as e2e  # noqa: E402

LARGE_COUNT, LARGE_SIZE = 20, 5 * 1000 * 1000
SMALL_COUNT, SMALL_SIZE = 200, 10 * 1000
PASSWORD = "bench"
MATCH = r"/\(\S* ?\[[0-9.]+\]\)\s+by mx\.example\.net/"
SENDER = "mail.example.org (mail.example.org [203.0.113.7])"


def body(size, rng):
    """Base64-looking text in 76-character lines, about size bytes."""
    raw = base64.b64encode(rng.randbytes(size * 3 // 4 * 76 // 78)).decode()
    return [raw[i:i + 76] for i in range(0, len(raw), 76)]


def curl_all(port, user, count):
    quoted = urllib.parse.quote(user, safe="")
    args = ["curl", "-s", "--max-time", "600"]
    for n in range(1, count + 1):
        args += ["-o", "/dev/null", f"pop3://{quoted}:{PASSWORD}@127.0.0.1:{port}/{n}"]
    started = time.perf_counter()
    subprocess.run(args, check=True, timeout=600)
    return time.perf_counter() - started


def raw_all(port, user, count):
    """RETR of every message on a plain socket, each read up to its terminating line."""
    started = time.perf_counter()
    buffer = bytearray(1 << 20)
    with socket.create_connection(("127.0.0.1", port), timeout=600) as connection:
        def read_to(end):
            tail = b""
            while not tail.endswith(end):
                n = connection.recv_into(buffer)
                if not n:
                    raise EOFError("connection closed")
                tail = (tail + buffer[max(0, n - len(end)):n])[-len(end):]

        read_to(b"\r\n")
        for command in (f"USER {user}", f"PASS {PASSWORD}"):
            connection.sendall(command.encode() + b"\r\n")
            read_to(b"\r\n")
        for n in range(1, count + 1):
            connection.sendall(b"RETR %d\r\n" % n)
            read_to(b"\r\n.\r\n")
        connection.sendall(b"QUIT\r\n")
        read_to(b"\r\n")
    return time.perf_counter() - started


def poplib_all(port, user, count):
    started = time.perf_counter()
    client = poplib.POP3("127.0.0.1", port, timeout=600)
    client.user(user)
    client.pass_(PASSWORD)
    for n in range(1, count + 1):
        client.retr(n)
    client.quit()
    return time.perf_counter() - started


def in_own_process(run):
    """run(port, user, count) in a Python process of its own, timed there: in this one, the
    thread that reads quillboxd's log takes the interpreter's lock at every log line, which only
    the path through quillboxd would pay for, and only a client that runs Python code (poplib)."""
    def timed(port, user, count):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--client", run.__name__,
                              str(port), user, str(count)], check=True, capture_output=True,
                             text=True, timeout=600).stdout
        return float(out)
    return timed


def interleaved(rounds, run, paths, count):
    """The median time of each (port, user) path, the paths taken in turn in every round."""
    times = [[] for _ in paths]
    for _ in range(rounds):
        for (port, user), taken in zip(paths, times):
            taken.append(run(port, user, count))
    return [statistics.median(taken) for taken in times]


class Socat:
    """socat relaying every connection to a port, on a free port of 127.0.0.1 (it cannot be
    handed a listening socket, so a port taken meanwhile is tried again on another)."""

    def __init__(self, target_port):
        self.target_port = target_port

    def __enter__(self):
        for _ in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            self.process = subprocess.Popen(
                ["socat", f"TCP-LISTEN:{self.port},bind=127.0.0.1,reuseaddr,fork",
                 f"TCP:127.0.0.1:{self.target_port}"], stderr=subprocess.PIPE)
            deadline = time.monotonic() + 5
            while self.process.poll() is None and time.monotonic() < deadline:
                with contextlib.suppress(OSError), socket.create_connection(
                        ("127.0.0.1", self.port), timeout=1):
                    return self
                time.sleep(0.05)
            self.__exit__()
        raise RuntimeError("socat did not start: " + self.process.stderr.read().decode())

    def __exit__(self, *_):
        self.process.terminate()
        self.process.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--small-only", action="store_true", help="skip the 5 MB messages")
    parser.add_argument("--clients", default="raw,curl,poplib",
                        help="clients for the 5 MB messages, of raw, curl, poplib")
    parser.add_argument("--no-small", action="store_true", help="skip the 10 KB messages")
    parser.add_argument("--client", nargs=4, metavar=("RUN", "PORT", "USER", "COUNT"),
                        help=argparse.SUPPRESS)  # one timed client run, for in_own_process
    parser.add_argument("--history", choices=("on", "off"), default="on",
                        help="whether quillboxd writes its history ([History] Days=0 for off)")
    options = parser.parse_args()
    if options.client:
        run, port, user, count = options.client
        print(globals()[run](int(port), user, int(count)))
        return
    rounds = options.rounds
    rng = random.Random(1)
    with contextlib.ExitStack() as stack:
        dns = e2e.Dnsmasq()
        dns.ptr("203.0.113.7", "mail.example.org")
        dns.host("mail.example.org", "203.0.113.7")
        stack.enter_context(dns)
        dovecot = e2e.Dovecot({"large": PASSWORD, "small": PASSWORD})
        for i in range(0 if options.small_only else LARGE_COUNT):
            dovecot.add_message("large", e2e.message(SENDER, f"large {i}", body(LARGE_SIZE, rng)))
        for i in range(SMALL_COUNT):
            dovecot.add_message("small", e2e.message(SENDER, f"small {i}", body(SMALL_SIZE, rng)))
        stack.enter_context(dovecot)
        proxy = stack.enter_context(e2e.Quillboxd(
            dns.address, 0, general="" if options.history == "on" else "[History]\nDays=0\n"))
        relay = stack.enter_context(Socat(dovecot.port))
        rules = proxy.rule_file("bench.ini",
                                f"[S25R]\nDNSServer={dns.address}\nMatchString={MATCH}\n")
        large = e2e.login_name("large", dovecot, rules)
        small = e2e.login_name("small", dovecot, rules)

        if not options.small_only:
            new = os.path.join(dovecot.root, "mail", "large", "Maildir", "new")
            largest = max(os.path.getsize(os.path.join(new, f)) for f in os.listdir(new))
            print(f"{LARGE_COUNT} x {LARGE_SIZE // 1000000} MB, {rounds} interleaved rounds, "
                  "medians:")
            clients = {"raw": (raw_all, 1.10), "curl": (curl_all, 2.0), "poplib": (poplib_all, 1.05)}
            for name in options.clients.split(","):
                run, limit = clients[name]
                run = in_own_process(run)
                cpu = proxy.cpu_seconds()
                d, p, s = interleaved(rounds, run, [(dovecot.port, "large"), (proxy.port, large),
                                                    (relay.port, "large")], LARGE_COUNT)
                cpu = (proxy.cpu_seconds() - cpu) / rounds
                print(f"  {name:7} direct {d:7.3f} s  through quillboxd {p:7.3f} s  "
                      f"ratio {p / d:5.2f} (target <= {limit}); through socat {s:7.3f} s  "
                      f"ratio {s / d:5.2f}; quillboxd CPU {cpu:.3f} s a round")
            rss = proxy.peak_rss_kib() / 1024
            budget = 1.5 * largest / 1024 / 1024 + 32
            print(f"  quillboxd peak RSS {rss:.1f} MiB (target <= {budget:.1f} MiB: 1.5 x "
                  f"largest message {largest / 1024 / 1024:.2f} MiB + 32)")

        if options.no_small:
            return
        d, p = interleaved(rounds, in_own_process(poplib_all), [(dovecot.port, "small"), (proxy.port, small)],
                           SMALL_COUNT)
        added = (p - d) / SMALL_COUNT * 1000
        print(f"{SMALL_COUNT} x {SMALL_SIZE // 1000} KB with lookups at a local DNS server, "
              f"poplib, medians: direct {d:.3f} s  through quillboxd {p:.3f} s  "
              f"added {added:.2f} ms per message (target <= 2)")


if __name__ == "__main__":
    main()
