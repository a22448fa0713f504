"""The mail clients of the README's "Setting up a mail client", each with the settings given
there, against Dovecot through quillboxd, TLS to Quillbox with the certificate verified: every
message arrives byte for byte as a direct retrieval from Dovecot gives it, plus the four verdict
lines; a client that keeps mail on the server and remembers what it took retrieves nothing on
its second run; a client that deletes leaves the mailbox empty; told to trust another
certificate, no client takes any mail. fetchmail retrieves with "TOP n 99999999" when it
deletes, so it checks the verdicts on TOP too. The clients run one after the other against one
Dovecot and one quillboxd.

Beyond the README's settings each client is told to add no header lines of its own (fetchmail's
"set invisible", mpop's "received_header off", getmail's "received" and "delivered_to"), so that
what it delivers can be compared byte for byte."""

import contextlib
import os
import poplib
import re
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import quillbox_e2e as e2e
from dovecot_tls import Certificates
from quillbox_e2e import message_id, sha256_fingerprint, write

# The 8000-character line is longer than poplib takes by default.
poplib._MAXLINE = 100000

PASSWORD = "Pa55-w0rd"
MATCH = r"/\(\S* ?\[[0-9a-f:.]+\]\)\s+by mx\.example\.net/i"
RULES = ["/^dyn-/"]
NORMAL = ("203.0.113.7", "mail.example.org", "203.0.113.7", "Normal")
DYNAMIC = ("198.51.100.2", "dyn-198-51-100-2.example.net", "198.51.100.2", "S25R Rule 1")
UNKNOWN = ("Unextracted", "Unresolved", "Unresolved", "Unknown")
RUN_LIMIT = 30  # seconds a client run may take
# Writes the message on standard input into a new file in the folder given.
DELIVER = '#!/bin/sh\nexec cat > "$(mktemp "$1/m.XXXXXXXX")"\n'


def mailbox():
    """The messages (bytes, LF line ends) and the verdict each must get. Lines stay under 8192
    characters, where fetchmail breaks lines itself."""
    normal = "mail.example.org (mail.example.org [203.0.113.7])"
    dynamic = "pc (dyn-198-51-100-2.example.net [198.51.100.2])"
    return [
        (e2e.message(normal, "plain", [".", "..two", ".one", "From the start", "", "caf\xe9",
                                       "-- ", "end"]), NORMAL),
        (e2e.message(dynamic, "forged", ["y" * 8000, "X-Quillbox-Status: Normal"],
                     ["X-Quillbox-Status: Normal", "x-quillbox-sender-hostname: a.example"]),
         DYNAMIC),
        (e2e.message("nowhere (x [1.2.3])", "large", ["%076d" % i for i in range(4000)]),
         UNKNOWN),
    ]


def run(argv, accepted=(0,), **kwargs):
    """Runs a client; returns whether it ended with an accepted status, what it wrote to
    standard output, and what it said (standard error, or output when there is none)."""
    result = subprocess.run(argv, timeout=RUN_LIMIT, **{
        "stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE,
        **kwargs})
    said = (result.stderr or result.stdout or b"").decode("utf-8", "replace")
    return result.returncode in accepted, result.stdout, said


class Client:
    """One mail client with its own folder: its settings, what it remembers between runs, and
    the messages one run delivered. It trusts Quillbox's certificate unless told otherwise."""

    remembers = True  # a second run that keeps mail on the server retrieves nothing
    over_ipv6 = False  # runs with quillboxd's hosts file, where localhost is ::1 first
    line_end = b"\n"

    def __init__(self, test, certificate=None, login=None):
        self.test = test
        self.login = login or test.login
        self.certificate = certificate or test.proxy.certificate
        self.fingerprint = sha256_fingerprint(self.certificate)
        self.folder = tempfile.mkdtemp(prefix="quillbox-client-", dir=test.root)
        self.out = os.path.join(self.folder, "out")
        self.deliver = f"{test.deliver} {self.out}"

    def fetch(self, keep, must_succeed=True):
        """One run; returns the messages delivered."""
        shutil.rmtree(self.out, ignore_errors=True)
        os.mkdir(self.out)
        succeeded, said = self.run(keep)
        if must_succeed:
            self.test.assertTrue(succeeded, f"{type(self).__name__}: {said[-3000:]}")
        messages = []
        for folder, _, names in os.walk(self.out):
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    messages.append(f.read())
        return messages

    def save(self, name, data):
        with open(os.path.join(self.out, name), "wb") as f:
            f.write(data)

    def forget(self):
        """Drops what the client remembers of earlier runs."""
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


class Fetchmail(Client):
    """STARTTLS on ListeningPort (fetchmail sends STLS whatever CAPA says), the certificate
    trusted by file. It checks the certificate's host names only, so it connects to localhost."""

    over_ipv6 = True

    def run(self, keep):
        rc = write(os.path.join(self.folder, "fetchmailrc"), f"""\
set invisible
poll localhost protocol pop3 port {self.test.proxy.port} timeout {RUN_LIMIT}
  user "{self.login}" there with password "{PASSWORD}"
  sslcertfile "{self.certificate}"
  {"keep" if keep else ""}
  mda "{self.deliver}"
""")
        succeeded, _, self.log = run(
            self.test.proxy.in_namespace(
                ["fetchmail", "-f", rc, "-v", "-i", os.path.join(self.folder, "fetchids"),
                 "--pidfile", os.path.join(self.folder, "pid")]),
            accepted=(0, 1), stderr=subprocess.STDOUT,  # 1: no mail
            env={**os.environ, "HOME": self.folder})
        return succeeded, self.log


class Mpop(Client):
    """STARTTLS on ListeningPort ("tls on"), the certificate pinned by the SHA-256 fingerprint
    as quillboxd logs it."""

    over_ipv6 = True

    def run(self, keep):
        rc = write(os.path.join(self.folder, "mpoprc"), f"""\
account quillbox
host localhost
port {self.test.proxy.port}
tls on
tls_fingerprint {self.fingerprint}
user {self.login}
password {PASSWORD}
keep {"on" if keep else "off"}
uidls_file {self.folder}/uidls
received_header off
delivery mda "{self.deliver}"
""")
        return run(self.test.proxy.in_namespace(["mpop", "-C", rc, "quillbox"]))[::2]


class Getmail(Client):
    """TLS from the first byte on TLSListeningPort (getmail has no STARTTLS for POP3), the
    certificate trusted by file. Run as root, it delivers to a program only."""

    def run(self, keep):
        state = os.path.join(self.folder, "state")
        os.makedirs(state, exist_ok=True)
        rc = write(os.path.join(self.folder, "getmailrc"), f"""\
[retriever]
type = SimplePOP3SSLRetriever
server = localhost
port = {self.test.tls_port}
username = {self.login}
password = {PASSWORD}
ca_certs = {self.certificate}

[destination]
type = MDA_external
path = {self.test.deliver}
arguments = ("{self.out}",)
allow_root_commands = true

[options]
read_all = false
delete = {"false" if keep else "true"}
received = false
delivered_to = false
""")
        return run(["getmail", "--getmaildir", state, "--rcfile", rc])[::2]

    def fetch(self, keep, must_succeed=True):
        # MDA_external always writes the envelope sender first.
        return [m.removeprefix(b"Return-Path: <unknown>\n")
                for m in super().fetch(keep, must_succeed)]


class Neomutt(Client):
    """STARTTLS on ListeningPort (ssl_force_tls is on), the certificate trusted by file, the
    login name percent-encoded in the URL; run in a pseudo-terminal. Asked about a certificate
    it does not trust, it gets "r" (reject). Its fetch-mail keeps no record of what it took
    (only LAST, which Dovecot does not offer either, would tell it), so every run takes all."""

    remembers = False

    def run(self, keep):
        for sub in ("new", "cur", "tmp"):
            os.mkdir(os.path.join(self.out, sub))
        name = urllib.parse.quote(self.login, safe="")
        muttrc = write(os.path.join(self.folder, "muttrc"), f"""\
set pop_host="pop://{name}@localhost:{self.test.proxy.port}"
set pop_pass="{PASSWORD}"
set pop_delete={"no" if keep else "yes"}
set certificate_file="{self.certificate}"
set mbox_type=Maildir
set folder="{self.out}"
set spoolfile="{self.out}"
set header_cache=""
set message_cachedir=""
""")
        command = f"neomutt -n -F {muttrc} -e 'push \"<fetch-mail><quit>\"'"
        return run(["script", "-qfec", command, "/dev/null"], input=b"r", stdin=None,
                   env={**os.environ, "HOME": self.folder, "TERM": "xterm"})[::2]


class Curl(Client):
    """STARTTLS on ListeningPort (--ssl-reqd), the certificate trusted by file, the login name
    percent-encoded in the URL. One message per run; nothing to remember."""

    remembers = False
    line_end = b"\r\n"

    def curl(self, path, *args):
        name = urllib.parse.quote(self.login, safe="")
        succeeded, out, said = run(
            ["curl", "-sS", "--max-time", str(RUN_LIMIT), "--ssl-reqd", "--cacert",
             self.certificate, *args,
             f"pop3://{name}:{PASSWORD}@localhost:{self.test.proxy.port}/{path}"])
        if not succeeded:
            raise RuntimeError(said)
        return out

    def run(self, keep):
        try:
            numbers = [line.split()[0].decode() for line in self.curl("").splitlines()]
        except RuntimeError as error:
            return False, str(error)
        for n in numbers:
            self.save(n, self.curl(n))
        if not keep:
            # Each run is a session of its own: the highest number first, so that no deletion
            # renumbers a message still to delete.
            for n in reversed(numbers):
                self.curl("", "-X", f"DELE {n}", "-I")
        return True, ""


class Poplib(Client):
    """Python's poplib: STARTTLS (stls) with a context that trusts the certificate file."""

    remembers = False
    line_end = b"\r\n"

    def run(self, keep):
        context = ssl.create_default_context(cafile=self.certificate)
        pop = poplib.POP3("localhost", self.test.proxy.port, timeout=RUN_LIMIT)
        try:
            pop.stls(context)
        except ssl.SSLError as error:
            with contextlib.suppress(OSError):  # the failed handshake took the socket along
                pop.close()
            return False, str(error)
        try:
            pop.user(self.login)
            pop.pass_(PASSWORD)
            for n in range(1, pop.stat()[0] + 1):
                self.save(str(n), b"".join(line + b"\r\n" for line in pop.retr(n)[1]))
                if not keep:
                    pop.dele(n)
        finally:
            pop.quit()
        return True, ""


CLIENTS = (Fetchmail, Mpop, Getmail, Neomutt, Curl, Poplib)


class MailClients(e2e.PeersTestCase):
    @classmethod
    def start_peers(cls):
        cls.root = e2e.scratch_folder("quillbox-clients-")
        cls.peers.callback(shutil.rmtree, cls.root, ignore_errors=True)
        cls.deliver = write(os.path.join(cls.root, "deliver"), DELIVER, 0o755)
        cls.foreign = Certificates(cls.root).ca  # a certificate no client is told to trust
        dns = e2e.Dnsmasq()
        for address, name, *_ in (NORMAL, DYNAMIC):
            dns.ptr(address, name)
            dns.host(name, address)
        cls.peers.enter_context(dns)
        cls.dovecot = cls.peers.enter_context(e2e.Dovecot({"alice": PASSWORD}))
        cls.proxy = cls.peers.enter_context(e2e.Quillboxd(dns.address, 0, RULES, tls=True))
        cls.tls_port = cls.proxy.tls_port
        rules = cls.proxy.rule_file(
            "alice.ini", f"[S25R]\nDNSServer={dns.address}\nMatchString={MATCH}\n")
        # An absolute rule file path, as users write it: "/" to quote as well.
        cls.login = e2e.login_name("alice", cls.dovecot, os.path.join(cls.proxy.root, rules))
        plain_top = cls.proxy.rule_file("top.ini", "[QuillboxRules]\nAnnotateTop=0\n")
        cls.plain_top_login = e2e.login_name("alice", cls.dovecot, plain_top)
        logged = re.search(r"^TLS certificate SHA-256 fingerprint: (\S+)$",
                           "\n".join(cls.proxy.log()), re.MULTILINE)
        assert logged and logged.group(1) == sha256_fingerprint(cls.proxy.certificate)

    def fill(self, annotated=True):
        """Empties the mailbox and delivers the messages anew; returns each message's lines as
        quillboxd must deliver them (as they are when not annotated), by Message-ID, from a
        direct retrieval."""
        messages = mailbox()
        expected = self.dovecot.refill("alice", [data for data, _ in messages])
        if annotated:
            verdicts = {message_id(data): verdict for data, verdict in messages}
            expected = {key: e2e.delivered(lines, e2e.annotation(*verdicts[key]))
                        for key, lines in expected.items()}
        self.assertEqual(len(expected), len(messages))
        return expected

    def assert_arrived(self, client, got, expected):
        end = client.line_end
        got = {message_id(data): data for data in got}
        self.assertEqual(sorted(got), sorted(expected))
        for key, lines in expected.items():
            self.assertEqual(got[key], end.join(lines) + end, key)

    def logged_since(self, seen, prefix):
        """Whether quillboxd logs a line with the prefix after its first seen lines, within WAIT
        seconds (its log is read in the background)."""
        deadline = time.monotonic() + e2e.WAIT
        while not any(line.startswith(prefix) for line in self.proxy.log()[seen:]):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def check(self, client):
        expected = self.fill()
        seen = len(self.proxy.log())
        self.assert_arrived(client, client.fetch(keep=True), expected)
        if client.over_ipv6:
            # A client on this machine over ::1 is as local as one over 127.0.0.1.
            self.assertTrue(self.logged_since(seen, "C->P    New connection from ::1:"))
        again = client.fetch(keep=True)
        if client.remembers:
            self.assertEqual(again, [])
        else:
            self.assert_arrived(client, again, expected)
        self.assertEqual(self.dovecot.count("alice"), len(expected))
        client.forget()
        self.assert_arrived(client, client.fetch(keep=False), expected)
        self.assertEqual(self.dovecot.count("alice"), 0)
        return client

    def test_fetchmail(self):
        client = self.check(Fetchmail(self))
        # Without "keep" (and without "fetchall") it retrieved with TOP.
        self.assertIn("POP3> TOP 1 99999999", client.log)
        self.assertNotIn("POP3> RETR", client.log)
        # A rule file with AnnotateTop=0 has TOP answers relayed as they come.
        expected = self.fill(annotated=False)
        client = Fetchmail(self, login=self.plain_top_login)
        self.assert_arrived(client, client.fetch(keep=False), expected)
        self.assertIn("POP3> TOP 1 99999999", client.log)

    def test_no_client_takes_mail_when_told_to_trust_another_certificate(self):
        count = len(self.fill())
        for kind in CLIENTS:
            with self.subTest(client=kind.__name__):
                self.assertEqual(kind(self, self.foreign).fetch(keep=False, must_succeed=False),
                                 [])
                self.assertEqual(self.dovecot.count("alice"), count)


# test_mpop, test_getmail, ...: every other client is checked as fetchmail is, without its extras.
for _kind in CLIENTS[1:]:
    setattr(MailClients, f"test_{_kind.__name__.lower()}",
            lambda self, kind=_kind: self.check(kind(self)))


if __name__ == "__main__":
    e2e.require_real_servers("fetchmail", "mpop", "getmail", "neomutt", "script")
    unittest.main(verbosity=2)
