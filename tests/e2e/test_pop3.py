"""The POP3 proxy between real clients (poplib, curl, fetchmail) and a real Dovecot:
what a client gets must be exactly what it was told (every RETR at its announced
size, every TOP with exactly its lines, one reply per command), whatever shape the
message has and however the server sends it."""

import base64
import poplib
import signal
import socket
import subprocess
import time
import unittest

from dnsbl_servers import Rbldnsd, SilentUdpPort
from kestrel import run_kestrel, wait_for
from peers import (CLEAN, EIGHT_BIT, HEADERS_ONLY, SPAM_RELAY, SPAM_SENDER, Dovecot, ScriptedPop3,
                   big_message, fetchmail, free_port, free_ports, pop3_login, read_line, relayed_by,
                   split_message)

EMPTY_BODY = b"From: a@example.org\nSubject: empty body\n\n"
ONE_EMPTY_LINE = b"From: a@example.org\nSubject: one empty line\n\n\n"
FIRST_LINE_EMPTY = b"From: a@example.org\nSubject: first line empty\n\n\nsecond line\nthird\n"
NO_HEADERS = b"\nA body without any header lines.\n"


def talk(port, *lines):
    """Sends lines on a fresh connection; returns the greeting and one reply line
    per command."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        replies = [read_line(conn)]
        for line in lines:
            conn.sendall(line)
            replies.append(read_line(conn))
        return replies


def read_answer(conn):
    """Bytes up to and including the end of a multi-line answer."""
    data = b""
    while not data.endswith(b"\r\n.\r\n"):
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class Pop3ProxyCase(unittest.TestCase):
    """Dovecot with a mailbox, and Kestrelmail with a generic, a specific and an
    APOP-attempting generic POP3 port."""

    messages = [CLEAN, SPAM_SENDER, SPAM_RELAY, EIGHT_BIT, HEADERS_ONLY, big_message(3),
                EMPTY_BODY, ONE_EMPTY_LINE, FIRST_LINE_EMPTY, NO_HEADERS]

    @classmethod
    def setUpClass(cls):
        cls.dovecot = Dovecot().started(cls, cls.messages)
        cls.generic_port, cls.specific_port, cls.apop_port = free_ports(3)
        cls.server = "127.0.0.1:%d" % cls.dovecot.pop3_port
        cls.ws, cls.kestrel = run_kestrel(
            cls, "TAG_SUBJECT TRUE\nPORT %d\nPORT_TYPE POP3_GENERIC\n\n"
                 "PORT %d\nPORT_TYPE POP3_SPECIFIC\nPORT_POP3_SERVERNAME %s\n\n"
                 "PORT %d\nPORT_TYPE POP3_GENERIC\nPORT_POP3_ATTEMPT_APOP YES\n"
                 % (cls.generic_port, cls.specific_port, cls.server, cls.apop_port),
            files={"blist_email.dat": "*@spam.example\n", "blist_ip.dat": "198.51.100.0/24\n"},
            ports=(cls.generic_port, cls.specific_port, cls.apop_port))

    def proxied(self, port=None):
        return pop3_login(port or self.generic_port, "alice@" + self.server)

    def direct(self):
        return pop3_login(self.dovecot.pop3_port, "alice")

    def assert_judged_at_announced_size(self, pop, n, what):
        announced = int(pop.list(n).split()[2])
        _, lines, octets = pop.retr(n)
        self.assertEqual(octets, announced, "%s: message %d" % (what, n))
        self.assertTrue(any(h.startswith(b"X-Kestrelmail: ") for h in split_message(lines)[0]),
                        "%s: message %d carries its verdict" % (what, n))
        return lines


class RetrievalTest(Pop3ProxyCase):
    def test_every_message_arrives_whole_and_judged_at_exactly_the_announced_size(self):
        direct = self.direct()
        proxy = self.proxied()
        count, total = direct.stat()
        self.assertEqual(count, len(self.messages))
        # The sizes allow for what tagging adds.
        sizes = [int(entry.split()[1]) for entry in proxy.list()[1]]
        self.assertEqual(proxy.stat(), (count, sum(sizes)))
        for n, (entry, size) in enumerate(zip(direct.list()[1], sizes), 1):
            self.assertGreater(size, int(entry.split()[1]), "the allowance of message %d" % n)
        for n in range(1, count + 1):
            original_headers, original_body = split_message(direct.retr(n)[1])
            received = self.assert_judged_at_announced_size(proxy, n, "whole")
            headers, body = split_message(received)
            self.assertEqual(body, original_body, "message %d" % n)
            # Every header the server sent is still there, in order (tagging may add
            # to the Subject, padding adds trailing blanks).
            position = 0
            for line in original_headers:
                while position < len(headers) and not (
                        headers[position].rstrip() == line.rstrip() or
                        (line.lower().startswith(b"subject:") and
                         headers[position].lower().startswith(b"subject:"))):
                    position += 1
                self.assertLess(position, len(headers), "header %r of message %d" % (line, n))
                position += 1

        def header(n, name):
            return next(h for h in split_message(proxy.retr(n)[1])[0] if h.startswith(name))

        self.assertEqual(header(1, b"Subject:").rstrip(), b"Subject: Lunch on Friday")
        self.assertEqual(header(1, b"X-Kestrelmail:").rstrip(), b"X-Kestrelmail: PASS")
        self.assertIn(b"**SPAM**", header(2, b"Subject:"))
        self.assertEqual(header(2, b"X-Kestrelmail:").rstrip(), b"X-Kestrelmail: SPAM BLIST EMAIL")
        self.assertIn(b"**SPAM**", header(3, b"Subject:"))
        self.assertIn(b"198.51.100.77", header(3, b"X-Kestrelmail:"))
        proxy.quit()
        direct.quit()

    def test_top_uidl_and_the_other_commands(self):
        direct = self.direct()
        proxy = self.proxied()
        for n, k in [(7, 1), (8, 1), (9, 1), (9, 2), (5, 0), (5, 2), (1, 3), (1, 2), (6, 0)]:
            expected = direct.top(n, k)[1]
            first = proxy.top(n, k)[1]
            self.assertEqual(split_message(first)[1], split_message(expected)[1], "TOP %d %d" % (n, k))
            self.assertEqual(b"" in first, b"" in expected,
                             "TOP %d %d has a blank line exactly when the server's has" % (n, k))
            self.assertEqual(proxy.top(n, k)[1], first, "TOP %d %d from the cache" % (n, k))
        self.assertTrue(any(h.startswith(b"Subject: Big") for h in proxy.top(6, 0)[1]))
        # A deleted message is not served from the cache.
        proxy.dele(6)
        with self.assertRaises(poplib.error_proto):
            proxy.top(6, 0)
        proxy.rset()
        self.assertEqual(proxy.uidl()[1], direct.uidl()[1])
        self.assertEqual(proxy.uidl(2).split()[1:], direct.uidl(2).split()[1:])
        self.assertTrue(proxy.noop().startswith(b"+OK"))
        with self.assertRaises(poplib.error_proto) as refused:
            proxy._shortcmd("CAPA")
        self.assertIn(b"Command Not Recognised", refused.exception.args[0])
        # A message beyond the mailbox gets the server's own answer.
        with self.assertRaises(poplib.error_proto) as refused:
            proxy.retr(99)
        self.assertTrue(refused.exception.args[0].startswith(b"-ERR"))
        proxy.quit()
        direct.quit()

    def test_curl_and_fetchmail_read_through_the_proxy(self):
        user = ("alice%%40127.0.0.1%%3A%d" % self.dovecot.pop3_port)
        url = "pop3://%s:secret@127.0.0.1:%d/2" % (user, self.generic_port)
        result = subprocess.run(["curl", "-s", "--max-time", "60", url], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"Subject: **SPAM** You have won", result.stdout)
        # curl never sends STAT: a specific port still judges at the announced size.
        pop = pop3_login(self.specific_port, "alice")
        announced = int(pop.list(1).split()[2])
        pop.quit()
        url = "pop3://alice:secret@127.0.0.1:%d/1" % self.specific_port
        result = subprocess.run(["curl", "-s", "--max-time", "60", url], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"\r\nX-Kestrelmail: PASS", result.stdout)
        self.assertEqual(len(result.stdout), announced)

        text = fetchmail(self.ws.root, self.generic_port, "pop3", "alice@" + self.server)
        self.assertEqual(text.count(b"\nX-Kestrelmail: "), len(self.messages))
        self.assertIn(b"Subject: **SPAM** You have won", text)
        self.assertIn(b"Subject: Caf\xe9 cr\xe8me", text)


class FrontEndTest(Pop3ProxyCase):
    messages = [CLEAN, EMPTY_BODY]

    def test_what_the_proxy_answers_itself_and_every_way_of_logging_in(self):
        replies = talk(self.generic_port, b"STAT\r\n", b"APOP alice 0123\r\n", b"AUTH PLAIN\r\n",
                       b"USER alice\r\n", b"QUIT\r\n")
        self.assertEqual(replies, [
            b"+OK POP3 (Kestrelmail) server ready (USER command must include mailserver name)\r\n",
            b"-ERR Cannot accept command; mailserver not yet specified.\r\n",
            b"-ERR Kestrelmail must be reconfigured to use APOP\r\n",
            b"-ERR Kestrelmail needs to be reconfigured to use Secure Password "
            b"Authentication/SASL\r\n",
            b"-ERR Username does not include name of incoming POP3 mailserver\r\n",
            b"+OK Logged off without ever really logging in.\r\n"])
        # The last separator names the server.
        replies = talk(self.generic_port, ("USER alice%%%s\r\n" % self.server).encode(),
                       b"PASS secret\r\n", b"QUIT\r\n")
        self.assertTrue(replies[1].startswith(b"+OK") and replies[2].startswith(b"+OK"), replies)
        replies = talk(self.generic_port, ("USER alice@example.net/%s\r\n" % self.server).encode(),
                       b"PASS secret\r\n")
        self.assertTrue(replies[2].startswith(b"-ERR"), "alice@example.net is no user there")
        for user, answer in [
                (b"alice@127.0.0.1:%d" % free_port(),
                 b"-ERR Unable to connect to POP3 server (error 10061)\r\n"),
                (b"alice@no-such-host.invalid", b"-ERR Unable to resolve server name\r\n"),
                (b"alice@127.0.0.1:%d" % self.generic_port,
                 b"-ERR The mailserver in the user name is this Kestrelmail itself\r\n")]:
            self.assertEqual(talk(self.generic_port, b"USER " + user + b"\r\n")[1], answer)
        self.assertIn("names Kestrelmail itself", self.kestrel.stderr())
        # The specific port greets with the server's own greeting.
        pop = poplib.POP3("127.0.0.1", self.specific_port, timeout=30)
        self.assertTrue(pop.getwelcome().startswith(b"+OK Dovecot"))
        pop.quit()

        # Every way of logging in learns the mailbox: clients that never send STAT
        # (curl, scripts) still get judged messages.
        def user_pass(pop):
            pop.user("alice")
            pop.pass_("secret")

        def apop(pop):
            pop.apop("alice", "secret")

        def auth_plain(pop):
            pop._shortcmd("AUTH PLAIN " + base64.b64encode(b"\0alice\0secret").decode())

        for login in (user_pass, apop, auth_plain):
            pop = poplib.POP3("127.0.0.1", self.specific_port, timeout=30)
            login(pop)
            for n in (1, 2):
                self.assert_judged_at_announced_size(pop, n, login.__name__)
            pop.quit()
        # A second log-in on a generic port, after a wrong password.
        pop = poplib.POP3("127.0.0.1", self.generic_port, timeout=30)
        pop.user("alice@" + self.server)
        with self.assertRaises(poplib.error_proto):
            pop.pass_("wrong")
        pop.user("alice@" + self.server)
        pop.pass_("secret")
        self.assert_judged_at_announced_size(pop, 1, "second log-in")
        pop.quit()
        # An AUTH exchange is relayed both ways.
        with socket.create_connection(("127.0.0.1", self.specific_port), timeout=30) as conn:
            self.assertTrue(read_line(conn).startswith(b"+OK"))
            for line, answer in [(b"AUTH PLAIN", b"+"),
                                 (base64.b64encode(b"\0alice\0secret"), b"+OK"),
                                 (b"STAT", b"+OK %d " % len(self.messages)), (b"QUIT", b"+OK")]:
                conn.sendall(line + b"\r\n")
                self.assertTrue(read_line(conn).startswith(answer), line)
        # A port that attempts APOP holds the user name back until the password.
        proxy = poplib.POP3("127.0.0.1", self.apop_port, timeout=30)
        self.assertTrue(proxy.user("alice@" + self.server).startswith(
            b"+OK Connection established; will send username after password received."))
        self.assertTrue(proxy.pass_("secret").startswith(b"+OK"))
        self.assertEqual(proxy.stat()[0], 2)
        proxy.quit()
        wait_for(lambda: "method=APOP" in self.dovecot.log(), what="an APOP log-in at the server")
        # A wrong password falls back to USER/PASS, which the server refuses.
        proxy = poplib.POP3("127.0.0.1", self.apop_port, timeout=30)
        proxy.user("alice@" + self.server)
        with self.assertRaises(poplib.error_proto):
            proxy.pass_("wrong")
        proxy.quit()


class UnfilteredTest(unittest.TestCase):
    def test_without_filtering_messages_pass_byte_for_byte_and_a_quiet_port_plays_offline(self):
        dovecot = Dovecot().started(self, [CLEAN, SPAM_SENDER])
        generic, quiet, dead = free_ports(3)
        ws, kestrel = run_kestrel(
            self, "FILTERING_DISABLED YES\nPORT %d\nPORT_TYPE POP3_GENERIC\n\n"
                  "PORT %d\nPORT_TYPE POP3_SPECIFIC\nPORT_POP3_SERVERNAME 127.0.0.1:%d\n"
                  "PORT_POP3_SUPPRESS_CLIENT_ERRORS YES\n" % (generic, quiet, dead),
            files={"blist_email.dat": "*@spam.example\n"}, ports=(generic, quiet))
        direct = pop3_login(dovecot.pop3_port, "alice")
        proxy = pop3_login(generic, "alice@127.0.0.1:%d" % dovecot.pop3_port)
        self.assertEqual(proxy.stat(), direct.stat())
        self.assertEqual(proxy.list()[1], direct.list()[1])
        for n in (1, 2):
            self.assertEqual(proxy.retr(n)[1], direct.retr(n)[1])
        proxy.quit()
        direct.quit()
        # An unreachable server behind a quiet port looks like an empty mailbox.
        pop = poplib.POP3("127.0.0.1", quiet, timeout=30)
        self.assertEqual(pop.getwelcome(), b"+OK Kestrelmail Dummy POP3 server (offline)")
        self.assertEqual(pop.user("anyone"), b"+OK Anything accepted")
        self.assertEqual(pop.pass_("anything"), b"+OK Anything accepted")
        self.assertEqual(pop.stat(), (0, 0))
        self.assertEqual(pop.list()[1], [])
        for command, answer in [(lambda: pop.list(1), b"-ERR No such message (offline)"),
                                (pop.uidl, b"-ERR Command unrecognised.")]:
            with self.assertRaises(poplib.error_proto) as refused:
                command()
            self.assertEqual(refused.exception.args[0], answer)
        self.assertEqual(pop.quit(), b"+OK Bye-bye")
        self.assertEqual(kestrel.stop(), 0)


class TlsUpstreamTest(unittest.TestCase):
    def test_each_port_checks_certificates_its_own_way_and_says_why_it_refused(self):
        dovecot = Dovecot(ssl=True).started(self, [CLEAN])
        checking, trusting, private_ca, implicit = free_ports(4)
        ws, kestrel = run_kestrel(
            self, "PORT %d\nPORT_TYPE POP3_GENERIC\nPORT_UPSTREAM_TLS IMPLICIT\n\n"
                  "PORT %d\nPORT_TYPE POP3_GENERIC\nPORT_UPSTREAM_TLS IMPLICIT\nPORT_TLS_VERIFY NO\n\n"
                  "PORT %d\nPORT_TYPE POP3_SPECIFIC\nPORT_POP3_SERVERNAME localhost:%d\n"
                  "PORT_UPSTREAM_TLS STARTTLS\nPORT_TLS_CA_FILE %s\n\n"
                  "PORT %d\nPORT_TYPE POP3_GENERIC\nPORT_UPSTREAM_TLS IMPLICIT\nPORT_TLS_CA_FILE %s\n"
                  % (checking, trusting, private_ca, dovecot.pop3_port, dovecot.cert, implicit,
                     dovecot.cert), ports=(checking, trusting, private_ca, implicit))
        implicit_user = "alice@localhost:%d" % dovecot.pop3s_port
        pop = poplib.POP3("127.0.0.1", checking, timeout=30)
        with self.assertRaises(poplib.error_proto) as refused:
            pop.user(implicit_user)
        self.assertEqual(refused.exception.args[0],
                         b"-ERR Unable to connect to POP3 server (error 10053): "
                         b"certificate verify failed: self-signed certificate")
        for port, user in ((trusting, implicit_user), (private_ca, "alice"), (implicit, implicit_user)):
            pop = pop3_login(port, user)
            self.assertEqual(pop.stat()[0], 1)
            self.assertIn(b"Lunch on Friday", b"\n".join(pop.retr(1)[1]))
            pop.quit()
        wait_for(lambda: dovecot.log().count("TLS") >= 3, what="TLS log-ins at the server")
        # A certificate for another name is refused.
        pop = poplib.POP3("127.0.0.1", implicit, timeout=30)
        with self.assertRaises(poplib.error_proto) as refused:
            pop.user("alice@127.0.0.2:%d" % dovecot.pop3s_port)
        self.assertTrue(refused.exception.args[0].startswith(b"-ERR"))
        self.assertIn("PORT_TLS_VERIFY NO\n", ws.read("config.dat"))


class ScriptedServersTest(unittest.TestCase):
    """Servers that send their answers in ways Dovecot never does, or break the
    protocol, and clients that break it: the proxy serves on and ends normally."""

    @classmethod
    def setUpClass(cls):
        cls.names = SilentUdpPort(delay=0.8)
        cls.addClassCleanup(cls.names.close)
        cls.port, cls.apop_port = free_ports(2)
        cls.ws, cls.kestrel = run_kestrel(
            cls, "DNSBL TESTBL Test\nDNSBL_NAMESERVER %s\nDNSBL_TIME_OUT 20\n"
                 "PORT %d\nPORT_TYPE POP3_GENERIC\n\n"
                 "PORT %d\nPORT_TYPE POP3_GENERIC\nPORT_POP3_ATTEMPT_APOP YES\n"
                 % (cls.names.nameserver, cls.port, cls.apop_port),
            files={"extra_dnsbl.txt": "LIST TESTBL\nNAME Test\nZONE bl.test\n"},
            ports=(cls.port, cls.apop_port))

    @classmethod
    def tearDownClass(cls):
        code = cls.kestrel.stop()
        assert code == 0, "kestrelmail must end normally after hostile peers, not %r" % code

    def talk(self, port, server, user, *lines):
        """One reply line per command after USER user@server."""
        return talk(port, b"USER %s@127.0.0.1:%d\r\n" % (user, server.port),
                    *(line + b"\r\n" for line in lines))[1:]

    def retrieved(self, server):
        """The proxy's answer to RETR 1 after logging in."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=15) as conn:
            read_line(conn)
            conn.sendall(b"USER alice@127.0.0.1:%d\r\nPASS secret\r\n" % server.port)
            self.assertEqual(read_line(conn), b"+OK user alice\r\n")
            self.assertEqual(read_line(conn), b"+OK logged in\r\n")
            conn.sendall(b"RETR 1\r\n")
            answer = read_answer(conn)
            self.assertIn(b"\r\nX-Kestrelmail: PASS", answer)
            conn.sendall(b"DELE 1\r\nQUIT\r\n")
            self.assertEqual(read_line(conn) + read_line(conn), b"+OK dele\r\n+OK bye\r\n")
            return answer

    def test_answers_split_or_ended_in_bare_line_feeds_reach_the_client_whole(self):
        def split_end(conn, command, line):  # the end line in two pieces, around the DNSBL wait
            if command != b"RETR":
                return None
            conn.sendall(b"+OK\r\n" + server.wire(1) + b".")
            time.sleep(2.0)
            conn.sendall(b"\r\n")
            return True
        server = ScriptedPop3(self, [relayed_by("203.0.113.9", "relayed")], script=split_end)
        answer = self.retrieved(server)
        self.assertTrue(answer.endswith(b"The body.\r\n.\r\n"), answer)
        message = b"From: a@example.org\nSubject: bare\n\nfirst\n.dotted\nlast\n"
        for eol, message_eol in ((b"\n", b"\n"), (b"\r\n", b"\n")):
            answer = self.retrieved(ScriptedPop3(self, [message], eol=eol, message_eol=message_eol))
            self.assertTrue(answer.startswith(b"+OK Message follows\r\nFrom: a@example.org\r\n"
                                              b"Subject: bare\r\n"), answer)
            self.assertTrue(answer.endswith(b"\r\nfirst\r\n..dotted\r\nlast\r\n.\r\n"), answer)

    def test_a_held_back_user_name_gets_one_reply_and_after_a_failure_the_next_goes_through(self):
        server = ScriptedPop3(self, [CLEAN])
        self.assertEqual(self.talk(self.apop_port, server, b"nobody", b"PASS secret", b"NOOP"), [
            b"+OK Connection established; will send username after password received.\r\n",
            b"-ERR no such user\r\n", b"+OK noop\r\n"])
        server.commands.clear()
        replies = self.talk(self.apop_port, server, b"alice", b"PASS wrong",
                            b"USER alice@127.0.0.1:%d" % server.port, b"PASS secret", b"NOOP")
        self.assertEqual(replies[1:], [b"-ERR bad password\r\n", b"+OK user alice\r\n",
                                       b"+OK logged in\r\n", b"+OK noop\r\n"])
        self.assertEqual([c for c in server.commands if c.startswith(b"USER")],
                         [b"USER alice", b"USER alice"])

    def hostile(self, script):
        """A server that greets with an unterminated time stamp, logs anybody in,
        then answers by `script`."""
        return ScriptedPop3(self, greeting=b"+OK hostile server <1.2@host", anyone=True,
                            script=script)

    def test_hostile_servers_hurt_nobody(self):
        # STAT and LIST without numbers; APOP refused.
        server = self.hostile(lambda conn, command, line: conn.sendall(
            {b"STAT": b"+OK\r\n", b"LIST": b"+OK\r\nnonsense\r\n7\r\n.\r\n"}.get(command, b"-ERR\r\n"))
            or True)
        replies = self.talk(self.port, server, b"alice", b"PASS x", b"STAT", b"QUIT")
        self.assertEqual(replies[1], b"+OK\r\n")
        self.assertTrue(replies[2].startswith(b"+OK"), replies)
        for port in (self.port, self.apop_port):
            self.assertEqual(self.talk(port, server, b"alice", b"PASS x", b"QUIT")[1], b"+OK\r\n")

        def script(conn, command, line):
            if command == b"LIST":
                conn.sendall(b"+OK\r\n1 10\r\n2 10\r\n.\r\n")
            elif command == b"RETR" and line.strip().endswith(b"1"):
                conn.sendall(b"+OK\r\nSubject: long\r\n\r\n" + b"x" * 100000 + b"\r\n.\r\n")
            elif command == b"RETR":
                conn.sendall(b"+OK\r\nSubject: cut\r\n\r\npartial body")
                return False
            else:
                conn.sendall(b"+OK 2 20\r\n" if command == b"STAT" else b"-ERR\r\n")
            return True
        server = self.hostile(script)
        for number, whole in ((1, True), (2, False)):
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as conn:
                read_line(conn)
                conn.sendall(b"USER a@127.0.0.1:%d\r\nPASS x\r\nRETR %d\r\n" % (server.port, number))
                self.assertEqual(read_line(conn) + read_line(conn), b"+OK\r\n+OK\r\n")
                if whole:
                    self.assertEqual(read_line(conn), b"+OK Message follows\r\n")
                conn.settimeout(10)
                rest = b""
                try:
                    while chunk := conn.recv(65536):
                        rest += chunk
                except socket.timeout:
                    pass
                self.assertEqual(rest.endswith(b"\r\n.\r\n"), whole,
                                 "a message longer than announced arrives whole; an unfinished "
                                 "one must not look whole")
        self.assertTrue(talk(self.port)[0].startswith(b"+OK POP3 (Kestrelmail)"))

    def test_a_client_with_a_huge_line_pipelined_commands_and_a_vanishing_act(self):
        def script(conn, command, line):
            if command == b"RETR":
                conn.sendall(b"+OK\r\nSubject: slow\r\n\r\n")
                time.sleep(1)
                conn.sendall(b"body\r\n.\r\n")
            else:
                conn.sendall({b"STAT": b"+OK 1 50\r\n", b"LIST": b"+OK\r\n1 50\r\n.\r\n"}
                             .get(command, b"-ERR\r\n"))
            return True
        server = self.hostile(script)
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as conn:
            read_line(conn)
            # No command is a megabyte long: the session ends instead of storing it.
            try:
                conn.sendall(b"X" * (1024 * 1024) + b"\r\n")
                self.assertEqual(conn.recv(100), b"")
            except ConnectionError:
                pass  # the proxy closed while the line was still arriving
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as conn:
            read_line(conn)
            conn.sendall(b"USER a@127.0.0.1:%d\r\nPASS x\r\nSTAT\r\nNOOP\r\n" % server.port)
            self.assertTrue(read_line(conn).startswith(b"+OK"))
            self.assertTrue(read_line(conn).startswith(b"+OK"))
            self.assertTrue(read_line(conn).startswith(b"+OK 1 "))
            read_line(conn)
            conn.sendall(b"RETR 1\r\n")
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.assertTrue(talk(self.port)[0].startswith(b"+OK POP3 (Kestrelmail)"))


class DnsblTest(unittest.TestCase):
    """DNS blacklists answered by a real rbldnsd, or by a server that never answers."""

    def start(self, nameserver, messages, timeout=30):
        """The port's number once it listens; with messages, a session logged in to
        Dovecot through it."""
        port = free_port()
        self.ws, self.kestrel = run_kestrel(
            self, "TAG_SUBJECT TRUE\nDNSBL TESTBL Test Blacklist\nDNSBL_NAMESERVER %s\n"
                  "DNSBL_TIME_OUT %d\nPORT %d\nPORT_TYPE POP3_GENERIC\n" % (nameserver, timeout, port),
            files={"extra_dnsbl.txt": "LIST TESTBL\nNAME Test Blacklist\nZONE bl.test\n"
                                      "RESULT_CODE 127.0.0.2\n"}, ports=(port,))
        if not messages:
            return port
        self.dovecot = Dovecot().started(self, messages)
        return pop3_login(port, "alice@127.0.0.1:%d" % self.dovecot.pop3_port, timeout=120)

    def test_a_relay_listed_by_an_enabled_list_makes_the_message_spam(self):
        with Rbldnsd({"bl.test": ":127.0.0.2:\n203.0.113.0/24\n"}) as rbldnsd:
            pop = self.start(rbldnsd.nameserver, [relayed_by("203.0.113.9", "listed"),
                                                  relayed_by("192.0.2.9", "not listed")])
            listed = b"\n".join(pop.retr(1)[1])
            self.assertIn(b"Subject: **SPAM** listed", listed)
            self.assertIn(b"X-Kestrelmail: SPAM Test Blacklist 203.0.113.9", listed)
            self.assertIn(b"Subject: not listed", b"\n".join(pop.retr(2)[1]))
            pop.quit()

    def test_slow_answers_let_the_following_messages_be_read_ahead(self):
        with SilentUdpPort() as silent:
            messages = [relayed_by("203.0.113.%d" % n, "message %d" % n) for n in range(1, 6)]
            pop = self.start(silent.nameserver, messages, timeout=2)
            self.assertIn(b"X-Kestrelmail: PASS TIME-OUT", b"\n".join(pop.top(1, 0)[1]))
            # The next ones were read ahead while the first waited: the cache answers.
            for n in (2, 3):
                self.assertIn(b"Subject: message %d" % n, b"\n".join(pop.top(n, 0)[1]))
            pop.quit()
            wait_for(lambda: "top=" in self.dovecot.log(), what="the server's session summary")
            tops = int(self.dovecot.log().split("top=")[1].split("/")[0])
            self.assertEqual(tops, 4, "TOP 1 by the client, then 2, 3 and 4 read ahead (never the last)")

    def test_at_the_exit_a_message_held_for_the_dnsbls_goes_out_judged_as_a_time_out(self):
        server = ScriptedPop3(self, [relayed_by("203.0.113.9", "relayed")])
        with SilentUdpPort() as silent:
            port = self.start(silent.nameserver, [], timeout=60)
            pop = pop3_login(port, "alice@127.0.0.1:%d" % server.port)
            announced = int(pop.list(1).split()[2])
            waiting = socket.create_connection(("127.0.0.1", port), timeout=30)
            self.addCleanup(waiting.close)
            read_line(waiting)
            pop._putcmd("RETR 1")
            self.assertEqual(pop._getline()[0], b"+OK Message follows")
            # The header filters ask the DNSBL; the small message is read whole by
            # then, and the session waits for the answer a moment later.
            self.assertTrue(silent.asked.wait(20))
            time.sleep(0.3)
            self.kestrel.process.send_signal(signal.SIGTERM)
            lines, octets = [], 0
            while (line := pop._getline()[0]) != b".":
                lines.append(line)
                octets += len(line) + 2
            self.assertIn(b"X-Kestrelmail: PASS TIME-OUT 1", [l.rstrip() for l in lines])
            self.assertEqual(octets, announced)
            self.assertEqual(pop._getline()[0], b"-ERR Kestrelmail exited.")
            # A session that waits for its user name hears it too.
            self.assertEqual(read_line(waiting), b"-ERR Kestrelmail exited.\r\n")
            self.assertEqual(self.kestrel.wait(), 0)


if __name__ == "__main__":
    unittest.main()
