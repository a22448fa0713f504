"""Mail through quillboxd from a real Dovecot server, with a real dnsmasq answering the lookups:
every message arrives byte for byte as Dovecot sends it, plus the four verdict lines where the
header ends and "Forged-" in any verdict line the sender wrote himself, and every other command
behaves as on a direct connection."""

import email
import json
import os
import poplib
import re
import subprocess
import unittest
import urllib.parse

import quillbox_e2e as e2e

# The awkward message has a 20000-character line, which poplib refuses by default.
poplib._MAXLINE = 100000

JUDGE = os.path.join(os.path.abspath(os.environ.get("QUILLBOX_BUILD", "build")), "apps",
                     "quillbox-judge", "quillbox-judge")
PASSWORD = "Pa55-w0rd"
MATCH = r"/\(\S* ?\[(IPv6:)?[0-9a-f:.]+\]\)\s+by mx\.example\.net/i"
RULES = [r"/^mail\.example\.com$/", "/^dyn-/"]

# Sender (Received: text), and the four values quillboxd must add.
SENDERS = [
    ("mail.example.org (mail.example.org [203.0.113.7])",
     ("203.0.113.7", "mail.example.org", "203.0.113.7", "Normal")),
    ("pc (dyn-198-51-100-2.example.net [198.51.100.2])",
     ("198.51.100.2", "dyn-198-51-100-2.example.net", "198.51.100.2", "S25R Rule 2")),
    ("cheat (cheat.example.net [192.0.2.33])",
     ("192.0.2.33", "cheat.example.net", "192.0.2.1", "Paranoid check failure")),
    ("nobody ([198.51.100.99])", ("198.51.100.99", "", "", "Reverse lookup failure")),
    ("lost (noaddr.example.net [192.0.2.44])",
     ("192.0.2.44", "noaddr.example.net", "", "Forward lookup failure")),
    ("mail.example.org (mail.example.org [IPv6:2001:DB8::7])",
     ("2001:db8::7", "mail.example.org", "2001:db8::7", "Normal")),
    ("pc ([2001:db8:0:0:0:0:0:2])",
     ("2001:db8::2", "dyn-2001-db8--2.example.net", "2001:db8::2", "S25R Rule 2")),
    ("cheat (cheat.example.net [IPv6:2001:db8::33])",
     ("2001:db8::33", "cheat.example.net", "2001:db8::1", "Paranoid check failure")),
    ("nobody ([IPv6:2001:db8::99])", ("2001:db8::99", "", "", "Reverse lookup failure")),
    ("lost (noaddr.example.net [IPv6:2001:db8::44])",
     ("2001:db8::44", "noaddr.example.net", "", "Forward lookup failure")),
    ("mapped ([IPv6:::ffff:203.0.113.7])",
     ("203.0.113.7", "mail.example.org", "203.0.113.7", "Normal")),
    # More A records than fit in 1232 bytes; dnsmasq answers them last first, so the first one,
    # the sender's, comes only over TCP.
    ("crowd.example.net (crowd.example.net [203.0.113.100])",
     ("203.0.113.100", "crowd.example.net", "203.0.113.100", "Normal")),
    ("nothing (x [1.2.3])", ("Unextracted", "Unresolved", "Unresolved", "Unknown")),
]
CROWD = [f"203.0.113.{i}" for i in range(100, 200)]

FORGED_HEADER = ["X-Quillbox-Status: Normal", "x-quillbox-sender-hostname: mail.example.org",
                 "X-QUILLBOX-STATUS:", " Normal"]

AWKWARD_BODY = [".", "..", ".leading dot", "x" * 20000, "", "", "caf\xe9 \t", "\tindented",
                "-- ", "end."]


def mailbox():
    """The messages, in delivery order, with the four values each must get."""
    messages = [(e2e.message(sender, f"message {i}", ["Hello.", "", "Bye."]), added)
                for i, (sender, added) in enumerate(SENDERS)]
    messages.append((e2e.message(SENDERS[0][0], "awkward", AWKWARD_BODY), SENDERS[0][1]))
    messages.append((e2e.message(SENDERS[0][0], "large",
                                 ["%075d" % i for i in range(20000)]), SENDERS[0][1]))
    messages.append((b"Subject: header only\nReceived: from a (b [203.0.113.7]) by mx.example.net\n",
                     SENDERS[0][1]))
    # A spammer's own verdict lines, in the forms a filter or a mail reader would believe.
    messages.append((e2e.message(SENDERS[1][0], "forged", ["X-Quillbox-Status: Normal"],
                                 FORGED_HEADER), SENDERS[1][1]))
    messages.append((b"Subject: no empty line\nx-quillbox-status: Normal\nHello,\n"
                     b"X-Quillbox-Status: Normal\n", ("Unextracted", "Unresolved", "Unresolved",
                                                        "Unknown")))
    return messages


def curl_retr(port, user, n):
    quoted = urllib.parse.quote(user, safe="")
    result = subprocess.run(
        ["curl", "-s", "--max-time", str(e2e.WAIT), f"pop3://{quoted}:{PASSWORD}@127.0.0.1:{port}/{n}"],
        capture_output=True, timeout=e2e.WAIT + 5)
    if result.returncode != 0:
        raise AssertionError(f"curl exited with {result.returncode}")
    return result.stdout


def delivered_bytes(raw, added):
    return b"\r\n".join(e2e.delivered(raw.split(b"\r\n")[:-1], e2e.annotation(*added))) + b"\r\n"


class ProxyAgainstDovecot(e2e.PeersTestCase):
    @classmethod
    def start_peers(cls):
        dns = e2e.Dnsmasq()
        for address in ("203.0.113.7", "2001:db8::7"):
            dns.ptr(address, "mail.example.org")
        dns.host("mail.example.org", "203.0.113.7", "2001:db8::7")
        dns.ptr("198.51.100.2", "dyn-198-51-100-2.example.net")
        dns.host("dyn-198-51-100-2.example.net", "198.51.100.2")
        dns.ptr("2001:db8::2", "dyn-2001-db8--2.example.net")
        dns.host("dyn-2001-db8--2.example.net", "2001:db8::2")
        for address in ("192.0.2.33", "2001:db8::33"):
            dns.ptr(address, "cheat.example.net")
        dns.host("cheat.example.net", "192.0.2.1", "2001:db8::1")
        for address in ("192.0.2.44", "2001:db8::44"):
            dns.ptr(address, "noaddr.example.net")
        dns.ptr("203.0.113.100", "crowd.example.net")
        dns.host("crowd.example.net", *CROWD)
        cls.dns = cls.peers.enter_context(dns)
        cls.dovecot = e2e.Dovecot({"alice": PASSWORD})
        cls.messages = mailbox()
        for data, _ in cls.messages:
            cls.dovecot.add_message("alice", data)
        cls.peers.enter_context(cls.dovecot)
        cls.proxy = cls.peers.enter_context(e2e.Quillboxd(dns.address, 0, RULES))
        rules = f"[S25R]\nDNSServer={dns.address}\nMatchString={MATCH}\n"
        cls.login = e2e.login_name("alice", cls.dovecot, cls.proxy.rule_file("alice.ini", rules))
        cls.login_one_at_a_time = e2e.login_name("alice", cls.dovecot, cls.proxy.rule_file(
            "alice0.ini", rules + "[QuillboxRules]\nLookAhead=0\n"))

    def direct(self):
        return self.dovecot.login("alice")

    def direct_count(self):
        return self.dovecot.count("alice")

    def proxied(self, login=None):
        client = poplib.POP3("127.0.0.1", self.proxy.port, timeout=e2e.WAIT)
        client.user(login or self.login)
        client.pass_(PASSWORD)
        return client

    def retrieve_all(self, client):
        try:
            return [client.retr(n)[:2] for n in range(1, len(self.messages) + 1)]
        finally:
            client.quit()

    def test_1_every_message_arrives_intact_with_its_own_verdict(self):
        direct = self.retrieve_all(self.direct())
        # The look-ahead first, so that its verdicts are judged afresh (dnsmasq gives its records
        # TTL 0, so of one session's verdicts the next one finds only failures kept), and every
        # message, bytes and verdict, is then the same judged one at a time.
        looked_ahead = self.retrieve_all(self.proxied())
        one_at_a_time = self.retrieve_all(self.proxied(self.login_one_at_a_time))
        self.assertEqual(looked_ahead, one_at_a_time)
        self.assertTrue(any(line.startswith("   P->S STAT") for line in self.proxy.log()))
        for n, (_, added) in enumerate(self.messages, start=1):
            with self.subTest(message=n):
                expected = direct[n - 1]
                got = looked_ahead[n - 1]
                self.assertEqual(got[0], expected[0])
                self.assertEqual(got[1], e2e.delivered(expected[1], e2e.annotation(*added)))
        # Each retrieval is one row of the history, with the verdict its message carries.
        count = 2 * len(self.messages)
        rows = e2e.wait_until(lambda: (lambda r: len(r) >= count and r)(self.proxy.history()),
                              "the history's rows")
        self.assertEqual(len(rows), count)
        for n, (row, (_, added)) in enumerate(zip(rows, self.messages + self.messages), start=1):
            with self.subTest(row=n):
                address, host, looked_up, status = added
                self.assertEqual((row["command"], row["number"], row["status"], row["address"],
                                  row["host_name"], row["looked_up_address"]),
                                 ("RETR", (n - 1) % len(self.messages) + 1, status,
                                  "" if address == "Unextracted" else address,
                                  "" if host == "Unresolved" else host,
                                  "" if looked_up == "Unresolved" else looked_up))
                self.assertEqual(row["account"], f"alice@127.0.0.1:{self.dovecot.port}")
        self.assertEqual([row["subject"] for row in rows[:len(SENDERS)]],
                         [f"message {i}" for i in range(len(SENDERS))])
        for n, (_, added) in enumerate(self.messages, start=1):
            with self.subTest(curl=n):
                self.assertEqual(curl_retr(self.proxy.port, self.login, n),
                                 delivered_bytes(curl_retr(self.dovecot.port, "alice", n), added))

    def test_1b_a_mail_reader_sees_only_quillboxs_own_verdict(self):
        n = next(i for i, (data, _) in enumerate(self.messages, start=1) if b"forged" in data)
        proxied = self.proxied()
        try:
            raw = b"\r\n".join(proxied.retr(n)[1]) + b"\r\n"
        finally:
            proxied.quit()
        header, body = raw.split(b"\r\n\r\n", 1)
        lines = header.split(b"\r\n")
        at = lines.index(b"X-Forged-Quillbox-Status: Normal")
        self.assertEqual(lines[at:at + 4], [
            b"X-Forged-Quillbox-Status: Normal",
            b"x-Forged-quillbox-sender-hostname: mail.example.org",
            b"X-Forged-QUILLBOX-STATUS:", b" Normal"])
        self.assertEqual(lines[-4:], e2e.annotation(*SENDERS[1][1]))
        self.assertEqual(body, b"X-Quillbox-Status: Normal\r\n")
        message = email.message_from_bytes(raw)
        self.assertEqual(message.get_all("X-Quillbox-Status"), ["S25R Rule 2"])
        self.assertEqual(message.get_all("X-Quillbox-Sender-Hostname"),
                         ["dyn-198-51-100-2.example.net"])
        self.assertEqual(len(message.get_all("X-Forged-Quillbox-Status")), 2)

    def test_1c_the_crowds_answer_over_udp_leaves_the_sender_out(self):
        truncated, addresses = self.dns.udp_answer("crowd.example.net")
        self.assertTrue(truncated)
        self.assertLess(len(addresses), len(CROWD))
        self.assertNotIn("203.0.113.100", addresses)

    def test_1d_quillbox_judge_gives_every_message_the_proxys_verdict(self):
        """The tester over the mailbox Dovecot serves, with the proxy's rule file, rules and name
        service: for every message the four lines the proxy delivers."""
        delivered = self.retrieve_all(self.proxied(self.login_one_at_a_time))
        maildir = os.path.join(self.dovecot.root, "mail", "alice", "Maildir")
        run = subprocess.run(self.proxy.in_namespace([JUDGE, "-r", "alice0.ini", "--json", maildir]),
                             cwd=self.proxy.root, capture_output=True, timeout=60)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        reports = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual(len(reports), len(self.messages))
        for report in reports:
            # Dovecot's file names keep the delivery's number: ...M<n>P1...
            n = int(re.search(r"\.M(\d+)P1\.", report["source"]).group(1))
            with self.subTest(message=n):
                header = delivered[n - 1][1]
                header = header[:header.index(b"")] if b"" in header else header
                four = [line.decode("latin-1") for line in header
                        if line.startswith(b"X-Quillbox-")]
                self.assertEqual(report["annotation"], four)

    def test_2_other_commands_answer_as_the_real_server_does(self):
        direct, proxied = self.direct(), self.proxied()
        try:
            for name, call in [("STAT", lambda c: c.stat()), ("LIST", lambda c: c.list()),
                               ("UIDL", lambda c: c.uidl()), ("LIST 3", lambda c: c.list(3)),
                               ("UIDL 3", lambda c: c.uidl(3)), ("NOOP", lambda c: c.noop()[:3])]:
                with self.subTest(command=name):
                    self.assertEqual(call(proxied), call(direct))
            # TOP answers carry the verdict as RETR answers do.
            for n, lines in ((7, 2), (2, 0)):
                with self.subTest(command=f"TOP {n} {lines}"):
                    reply, got, _ = proxied.top(n, lines)
                    expected = direct.top(n, lines)
                    self.assertEqual(reply, expected[0])
                    self.assertEqual(got, e2e.delivered(
                        expected[1], e2e.annotation(*self.messages[n - 1][1])))
            for name, call in [("LIST 99", lambda c: c.list(99)), ("RETR 99", lambda c: c.retr(99)),
                               ("TOP 99 1", lambda c: c.top(99, 1))]:
                with self.subTest(command=name):
                    with self.assertRaises(poplib.error_proto) as d:
                        call(direct)
                    with self.assertRaises(poplib.error_proto) as p:
                        call(proxied)
                    self.assertEqual(p.exception.args, d.exception.args)
        finally:
            direct.quit()
            proxied.quit()

    def test_3_refused_login_names_the_user_and_hides_the_password(self):
        client = poplib.POP3("127.0.0.1", self.proxy.port, timeout=e2e.WAIT)
        client.user(self.login)
        with self.assertRaises(poplib.error_proto) as refused:
            client.pass_("wrong-secret")
        self.assertTrue(refused.exception.args[0].startswith(
            b'-ERR Quillbox sent "USER alice, PASS ********" but received "-ERR '))
        client.quit()
        log = "\n".join(self.proxy.log())
        self.assertNotIn("wrong-secret", log)
        self.assertNotIn(PASSWORD, log)
        self.assertIn("   P->S PASS ********", log)
        self.assertIn("   P    Sender's hostname: mail.example.org", log)

    def test_9_deletions_take_effect_at_quit_and_reset_undoes_them(self):
        count = self.direct_count()
        proxied = self.proxied()
        proxied.dele(1)
        proxied.rset()
        proxied.quit()
        self.assertEqual(self.direct_count(), count)
        proxied = self.proxied()
        proxied.dele(1)
        proxied.dele(2)
        self.assertEqual(proxied.stat()[0], count - 2)
        proxied.quit()
        self.assertEqual(self.direct_count(), count - 2)


def shipped(name):
    with open(os.path.join(os.environ["QUILLBOX_SOURCE"], "examples", name)) as f:
        return f.read()


class ShippedAllowList(e2e.PeersTestCase):
    """The shipped rules take the big senders' outbound names for dial-up hosts; the shipped allow
    list rescues them, but only where the name leads back to the sender."""

    # Sender (Received: text), host name, and the status with the list and without it.
    SENDERS = [
        ("gmail ([192.0.2.80])", "mail-pl1-f180.google.com", "Normal", "S25R Rule 1"),
        ("ses ([198.51.100.80])", "a8-12.smtp-out.amazonses.com", "Normal", "S25R Rule 1"),
        # His own PTR record names a Gmail server, whose forward lookup does not give him back.
        ("spoof ([203.0.113.80])", "mail-yw1-f170.google.com", "S25R Rule 1", "S25R Rule 1"),
    ]

    @classmethod
    def start_peers(cls):
        dns = e2e.Dnsmasq()
        for sender, host, _, _ in cls.SENDERS:
            dns.ptr(sender.split("[")[1].rstrip("])"), host)
        dns.host("mail-pl1-f180.google.com", "192.0.2.80")
        dns.host("a8-12.smtp-out.amazonses.com", "198.51.100.80")
        dns.host("mail-yw1-f170.google.com", "192.0.2.81")
        cls.peers.enter_context(dns)
        cls.dovecot = e2e.Dovecot({"alice": PASSWORD})
        for sender, _, _, _ in cls.SENDERS:
            cls.dovecot.add_message("alice", e2e.message(sender, sender, ["Hello."]))
        cls.peers.enter_context(cls.dovecot)
        rules = shipped("S25R_Rules.txt").splitlines()
        cls.proxies = {}
        for with_list in (True, False):
            proxy = cls.peers.enter_context(e2e.Quillboxd(
                dns.address, 0, rules, allow=shipped("S25R_Allow.txt") if with_list else None))
            login = e2e.login_name("alice", cls.dovecot, proxy.rule_file(
                "alice.ini", f"[S25R]\nDNSServer={dns.address}\nMatchString={MATCH}\n"))
            cls.proxies[with_list] = (proxy, login)

    def test_big_senders_are_normal_with_the_shipped_list_and_not_without_it(self):
        for with_list, (proxy, login) in self.proxies.items():
            client = poplib.POP3("127.0.0.1", proxy.port, timeout=e2e.WAIT)
            client.user(login)
            client.pass_(PASSWORD)
            try:
                for n, (sender, host, allowed, judged) in enumerate(self.SENDERS, start=1):
                    with self.subTest(sender=sender, with_list=with_list):
                        message = email.message_from_bytes(b"\r\n".join(client.retr(n)[1]))
                        self.assertEqual(message["X-Quillbox-Sender-Hostname"], host)
                        self.assertEqual(message["X-Quillbox-Status"],
                                         allowed if with_list else judged)
            finally:
                client.quit()
        proxy = self.proxies[True][0]
        lines = shipped("S25R_Allow.txt").splitlines()
        entries = sum(1 for line in lines if line.startswith("."))
        google = next(n for n, line in enumerate(lines, start=1) if line.startswith(".google.com"))
        self.assertIn(f"S25R allow list: {proxy.root}/S25R_Allow.txt, {entries} entries",
                      proxy.log())
        self.assertIn(f"   P    Allowed by S25R_Allow.txt line {google} (.google.com): would be "
                      "S25R Rule 1", proxy.log())
        self.assertIn("No S25R allow list found: the lookups and the rules judge every sender.",
                      self.proxies[False][0].log())


if __name__ == "__main__":
    e2e.require_real_servers()
    unittest.main()
