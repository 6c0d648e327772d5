"""What a POP3 client gets through the proxy must be exactly what it was told: every
RETR at its announced size, every TOP with exactly its lines, one reply per command,
whatever shape the message has and however the server sends it."""

import base64
import poplib
import signal
import socket
import subprocess
import threading
import time
import unittest

from kestrel import Kestrel, Workspace
from peers import Dovecot, ScriptedServer, free_port, read_line, wait_for_port

EMPTY_BODY = b"From: a@example.org\nSubject: empty body\n\n"
ONE_EMPTY_LINE = b"From: a@example.org\nSubject: one empty line\n\n\n"
FIRST_LINE_EMPTY = b"From: a@example.org\nSubject: first line empty\n\n\nsecond line\nthird\n"
NO_HEADERS = b"\nA body without any header lines.\n"
HEADERS_ONLY = b"From: terse@example.org\nSubject: Nothing to say\n"
ORDINARY = (b"From: Friend <friend@example.org>\nTo: alice@example.net\nSubject: Lunch\n\n"
            b"Shall we meet at noon?\n.A line that starts with a dot\n\nSee you.\n")

RELAYED = (b"Received: from relay.example (relay.example [203.0.113.9])\n"
           b"\tby mx.example.net; Sun, 6 Dec 2026 10:00:00 +0000\n"
           b"From: someone@example.com\nSubject: relayed\n\nThe body.\n")


def split_message(lines):
    blank = lines.index(b"") if b"" in lines else len(lines)
    return lines[:blank], lines[blank + 1:]


def read_answer(conn):
    """Bytes up to and including the end of a multi-line answer."""
    data = b""
    while not data.endswith(b"\r\n.\r\n"):
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class DovecotCase(unittest.TestCase):
    """Dovecot with a mailbox, and a generic and a specific port to it."""

    messages = []

    @classmethod
    def setUpClass(cls):
        cls.dovecot = Dovecot().start()
        for message in cls.messages:
            cls.dovecot.deliver("alice", message)
            time.sleep(0.01)  # keep the delivery order
        cls.ws = Workspace()
        cls.generic_port = free_port()
        cls.specific_port = free_port()
        cls.server = "127.0.0.1:%d" % cls.dovecot.pop3_port
        cls.ws.write("config.dat",
                     "IS_FIRST_RUN NO\nCREATE_DEFAULT_IMAP4_PORT NO\n"
                     "PORT %d\nPORT_TYPE POP3_GENERIC\n\n"
                     "PORT %d\nPORT_TYPE POP3_SPECIFIC\nPORT_POP3_SERVERNAME %s\n"
                     % (cls.generic_port, cls.specific_port, cls.server))
        cls.kestrel = Kestrel(cls.ws)
        wait_for_port(cls.generic_port)
        wait_for_port(cls.specific_port)

    @classmethod
    def tearDownClass(cls):
        cls.kestrel.stop()
        cls.dovecot.stop()
        cls.ws.remove()

    def proxied(self):
        pop = poplib.POP3("127.0.0.1", self.generic_port, timeout=30)
        pop.user("alice@" + self.server)
        pop.pass_("secret")
        return pop

    def direct(self):
        pop = poplib.POP3("127.0.0.1", self.dovecot.pop3_port, timeout=30)
        pop.user("alice")
        pop.pass_("secret")
        return pop

    def assert_judged_at_announced_size(self, pop, n, what):
        announced = int(pop.list(n).split()[2])
        _, lines, octets = pop.retr(n)
        self.assertEqual(octets, announced, "%s: message %d" % (what, n))
        headers = split_message(lines)[0]
        self.assertTrue(any(h.startswith(b"X-Kestrelmail: ") for h in headers),
                        "%s: message %d carries its verdict" % (what, n))
        return lines


class MessageShapesTest(DovecotCase):
    messages = [EMPTY_BODY, ONE_EMPTY_LINE, FIRST_LINE_EMPTY, NO_HEADERS, HEADERS_ONLY, ORDINARY]

    def test_every_shape_of_message_arrives_judged_at_exactly_its_announced_size(self):
        direct = self.direct()
        proxy = self.proxied()
        for n in range(1, len(self.messages) + 1):
            lines = self.assert_judged_at_announced_size(proxy, n, "shape")
            self.assertEqual(split_message(lines)[1], split_message(direct.retr(n)[1])[1],
                             "the body of message %d" % n)
        proxy.quit()
        direct.quit()

    def test_top_gives_exactly_the_lines_asked_for_again_from_the_cache(self):
        direct = self.direct()
        proxy = self.proxied()
        for n, k in [(1, 1), (2, 1), (3, 1), (3, 2), (5, 0), (5, 2), (6, 3)]:
            expected = split_message(direct.top(n, k)[1])
            first = proxy.top(n, k)[1]
            self.assertEqual(split_message(first)[1], expected[1], "TOP %d %d" % (n, k))
            self.assertEqual(b"" in first, b"" in direct.top(n, k)[1],
                             "TOP %d %d has a blank line exactly when the server's has" % (n, k))
            self.assertEqual(proxy.top(n, k)[1], first, "TOP %d %d from the cache" % (n, k))
        proxy.quit()
        direct.quit()

    def test_a_deleted_message_is_not_served_from_the_cache(self):
        proxy = self.proxied()
        proxy.top(6, 0)
        proxy.dele(6)
        with self.assertRaises(poplib.error_proto):
            proxy.top(6, 0)
        proxy.rset()
        proxy.quit()

    def test_a_server_named_as_the_proxy_itself_is_refused_clearly(self):
        with socket.create_connection(("127.0.0.1", self.generic_port), timeout=30) as conn:
            read_line(conn)
            conn.sendall(b"USER alice@127.0.0.1:%d\r\n" % self.generic_port)
            self.assertEqual(read_line(conn),
                             b"-ERR The mailserver in the user name is this Kestrelmail "
                             b"itself\r\n")
        self.assertIn("names Kestrelmail itself", self.kestrel.stderr())


class LoginWithoutStatTest(DovecotCase):
    """Clients that never send STAT (curl, scripts) still get judged messages."""
    messages = [ORDINARY, EMPTY_BODY]

    def test_every_way_of_logging_in_learns_the_mailbox(self):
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

    def test_curl_gets_the_judged_message_at_its_announced_size(self):
        pop = poplib.POP3("127.0.0.1", self.specific_port, timeout=30)
        pop.user("alice")
        pop.pass_("secret")
        announced = int(pop.list(1).split()[2])
        pop.quit()
        url = "pop3://alice:secret@127.0.0.1:%d/1" % self.specific_port
        result = subprocess.run(["curl", "-s", "--max-time", "60", url], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"\r\nX-Kestrelmail: PASS", result.stdout)
        self.assertEqual(len(result.stdout), announced)


class ScriptedPop3:
    """A POP3 server on loopback that serves `messages` (their lines separated by
    "\\n"), ending every line it sends with `eol`, its message lines with
    `message_eol`. It knows the user alice with the password secret and records
    the commands it gets. `retr` may send a RETR answer its own way."""

    def __init__(self, messages, eol=b"\r\n", message_eol=None, greeting=b"+OK scripted",
                 retr=None):
        self.messages = messages
        self.eol = eol
        self.message_eol = message_eol or eol
        self.greeting = greeting
        self.retr = retr
        self.commands = []
        self.server = ScriptedServer(self._serve)
        self.port = self.server.port

    def wire(self, n):
        text = self.messages[n - 1]
        lines = text.split(b"\n")[:-1] if text.endswith(b"\n") else text.split(b"\n")
        return b"".join((b"." + l if l.startswith(b".") else l) + self.message_eol
                        for l in lines)

    def _read_line(self, conn):
        data = b""
        while not data.endswith(b"\n"):
            byte = conn.recv(1)
            if not byte:
                return b""
            data += byte
        return data.rstrip(b"\r\n")

    def _serve(self, conn):
        def send(*lines):
            conn.sendall(b"".join(line + self.eol for line in lines))
        send(self.greeting)
        user = None
        while True:
            line = self._read_line(conn)
            if not line:
                return
            self.commands.append(line)
            words = line.split()
            command = words[0].upper()
            if command == b"USER":
                user = words[1] if words[1] == b"alice" else None
                send(b"+OK user alice" if user else b"-ERR no such user")
            elif command == b"PASS":
                ok = user is not None and words[1:] == [b"secret"]
                send(b"+OK logged in" if ok else
                     b"-ERR no USER given" if user is None else b"-ERR bad password")
            elif command == b"STAT":
                total = sum(len(self.wire(n)) for n in range(1, len(self.messages) + 1))
                send(b"+OK %d %d" % (len(self.messages), total))
            elif command == b"LIST" and len(words) > 1:
                send(b"+OK %d %d" % (int(words[1]), len(self.wire(int(words[1])))))
            elif command == b"LIST":
                send(b"+OK", *[b"%d %d" % (n, len(self.wire(n)))
                                for n in range(1, len(self.messages) + 1)], b".")
            elif command == b"RETR" and self.retr:
                self.retr(conn, self.wire(int(words[1])))
            elif command == b"RETR":
                conn.sendall(b"+OK" + self.eol + self.wire(int(words[1])) + b"." + self.eol)
            elif command == b"QUIT":
                send(b"+OK bye")
                return
            else:
                send(b"+OK %s" % command.lower())


class SlowNameServer:
    """Answers every DNS query with "no such name", `delay` seconds late."""

    def __init__(self, delay):
        self.delay = delay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.nameserver = "127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                query, client = self.sock.recvfrom(4096)
            except OSError:
                return
            end = 12
            while query[end] != 0:
                end += query[end] + 1
            answer = query[:2] + b"\x81\x83\x00\x01\x00\x00\x00\x00\x00\x00" + query[12:end + 5]
            threading.Timer(self.delay, self._reply, (answer, client)).start()

    def _reply(self, answer, client):
        try:
            self.sock.sendto(answer, client)
        except OSError:
            pass

    def close(self):
        self.sock.close()


def split_end(conn, wire):
    """Sends a RETR answer whose end line arrives in two pieces, a while apart."""
    conn.sendall(b"+OK\r\n" + wire + b".")
    time.sleep(2.0)
    conn.sendall(b"\r\n")


class ScriptedServersTest(unittest.TestCase):
    """Servers that send their answers in ways Dovecot never does."""

    @classmethod
    def setUpClass(cls):
        cls.names = SlowNameServer(0.8)
        cls.ws = Workspace()
        cls.port = free_port()
        cls.apop_port = free_port()
        cls.ws.write("extra_dnsbl.txt", "LIST TESTBL\nNAME Test\nZONE bl.test\n")
        cls.ws.write("config.dat",
                     "IS_FIRST_RUN NO\nCREATE_DEFAULT_IMAP4_PORT NO\n"
                     "DNSBL TESTBL Test\nDNSBL_NAMESERVER %s\nDNSBL_TIME_OUT 20\n"
                     "PORT %d\nPORT_TYPE POP3_GENERIC\n\n"
                     "PORT %d\nPORT_TYPE POP3_GENERIC\nPORT_POP3_ATTEMPT_APOP YES\n"
                     % (cls.names.nameserver, cls.port, cls.apop_port))
        cls.kestrel = Kestrel(cls.ws)
        wait_for_port(cls.port)
        wait_for_port(cls.apop_port)

    @classmethod
    def tearDownClass(cls):
        cls.kestrel.stop()
        cls.ws.remove()
        cls.names.close()

    def talk(self, port, server, *lines):
        """One reply line per command, on a fresh connection to the proxy."""
        with socket.create_connection(("127.0.0.1", port), timeout=15) as conn:
            read_line(conn)
            replies = []
            for line in (b"USER %s@127.0.0.1:%d" % (line, server.port) if i == 0 else line
                         for i, line in enumerate(lines)):
                conn.sendall(line + b"\r\n")
                replies.append(read_line(conn))
            return replies

    def test_an_end_of_answer_split_across_the_dnsbl_wait_still_ends_the_message(self):
        server = ScriptedPop3([RELAYED], retr=split_end)
        with socket.create_connection(("127.0.0.1", self.port), timeout=15) as conn:
            read_line(conn)
            conn.sendall(b"USER alice@127.0.0.1:%d\r\nPASS secret\r\n" % server.port)
            read_line(conn)
            read_line(conn)
            conn.sendall(b"RETR 1\r\n")
            answer = read_answer(conn)
            self.assertTrue(answer.endswith(b"The body.\r\n.\r\n"), answer)
            self.assertIn(b"\r\nX-Kestrelmail: PASS", answer)
            conn.sendall(b"DELE 1\r\nQUIT\r\n")
            self.assertEqual(read_line(conn), b"+OK dele\r\n")
            self.assertEqual(read_line(conn), b"+OK bye\r\n")
        server.server.close()

    def test_lines_that_end_in_a_bare_line_feed_reach_the_client_as_lines(self):
        expected = (b"From: a@example.org\r\nSubject: bare\r\n", b"\r\nfirst\r\n..dotted\r\nlast\r\n.\r\n")
        message = b"From: a@example.org\nSubject: bare\n\nfirst\n.dotted\nlast\n"
        for eol, message_eol in ((b"\n", b"\n"), (b"\r\n", b"\n")):
            server = ScriptedPop3([message], eol=eol, message_eol=message_eol)
            with socket.create_connection(("127.0.0.1", self.port), timeout=15) as conn:
                read_line(conn)
                conn.sendall(b"USER alice@127.0.0.1:%d\r\nPASS secret\r\n" % server.port)
                self.assertEqual(read_line(conn), b"+OK user alice\r\n")
                self.assertEqual(read_line(conn), b"+OK logged in\r\n")
                conn.sendall(b"RETR 1\r\n")
                answer = read_answer(conn)
                self.assertTrue(answer.startswith(b"+OK Message follows\r\n" + expected[0]), answer)
                self.assertIn(b"\r\nX-Kestrelmail: PASS", answer)
                self.assertTrue(answer.endswith(expected[1]), answer)
            server.server.close()

    def test_a_refused_held_back_user_name_is_the_one_reply_to_the_password(self):
        server = ScriptedPop3([ORDINARY])
        replies = self.talk(self.apop_port, server, b"nobody", b"PASS secret", b"NOOP")
        self.assertEqual(replies, [
            b"+OK Connection established; will send username after password received.\r\n",
            b"-ERR no such user\r\n", b"+OK noop\r\n"])
        server.server.close()

    def test_after_a_failed_log_in_the_next_user_name_reaches_the_server(self):
        server = ScriptedPop3([ORDINARY])
        replies = self.talk(self.apop_port, server, b"alice", b"PASS wrong",
                            b"USER alice@127.0.0.1:%d" % server.port, b"PASS secret", b"NOOP")
        self.assertEqual(replies[1:], [b"-ERR bad password\r\n", b"+OK user alice\r\n",
                                       b"+OK logged in\r\n", b"+OK noop\r\n"])
        self.assertEqual([c for c in server.commands if c.startswith(b"USER")],
                         [b"USER alice", b"USER alice"])
        server.server.close()


class TlsPerPortTest(unittest.TestCase):
    def test_each_port_checks_certificates_its_own_way_and_says_why_it_refused(self):
        dovecot = Dovecot(ssl=True).start()
        dovecot.deliver("alice", ORDINARY)
        ws = Workspace()
        checking, trusting, private_ca = free_port(), free_port(), free_port()
        ws.write("config.dat",
                 "IS_FIRST_RUN NO\nCREATE_DEFAULT_IMAP4_PORT NO\n"
                 "PORT %d\nPORT_TYPE POP3_GENERIC\nPORT_UPSTREAM_TLS IMPLICIT\n\n"
                 "PORT %d\nPORT_TYPE POP3_GENERIC\nPORT_UPSTREAM_TLS IMPLICIT\nPORT_TLS_VERIFY NO\n\n"
                 "PORT %d\nPORT_TYPE POP3_SPECIFIC\nPORT_POP3_SERVERNAME localhost:%d\n"
                 "PORT_UPSTREAM_TLS STARTTLS\nPORT_TLS_CA_FILE %s\n"
                 % (checking, trusting, private_ca, dovecot.pop3_port, dovecot.cert))
        kestrel = Kestrel(ws)
        try:
            wait_for_port(private_ca)
            pop = poplib.POP3("127.0.0.1", checking, timeout=30)
            with self.assertRaises(poplib.error_proto) as refused:
                pop.user("alice@localhost:%d" % dovecot.pop3s_port)
            self.assertEqual(refused.exception.args[0],
                             b"-ERR Unable to connect to POP3 server (error 10053): "
                             b"certificate verify failed: self-signed certificate")
            for port, user in ((trusting, "alice@localhost:%d" % dovecot.pop3s_port),
                               (private_ca, "alice")):
                pop = poplib.POP3("127.0.0.1", port, timeout=30)
                pop.user(user)
                pop.pass_("secret")
                self.assertEqual(pop.stat()[0], 1)
                pop.quit()
            self.assertIn("PORT_TLS_VERIFY NO\n", ws.read("config.dat"))
        finally:
            kestrel.kill()
            dovecot.stop()
            ws.remove()


class UnansweredQueries:
    """A name server that takes every query and never answers; `asked` is set by
    the first query."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.nameserver = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.asked = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            while self.sock.recvfrom(4096):
                self.asked.set()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()


class ShutdownDuringDnsblWaitTest(unittest.TestCase):
    def test_a_message_held_for_the_dnsbls_goes_out_judged_as_a_time_out(self):
        server = ScriptedPop3([RELAYED])
        ws = Workspace()
        port = free_port()
        with UnansweredQueries() as silent:
            ws.write("extra_dnsbl.txt", "LIST TESTBL\nNAME Test\nZONE bl.test\n")
            ws.write("config.dat",
                     "IS_FIRST_RUN NO\nCREATE_DEFAULT_IMAP4_PORT NO\n"
                     "DNSBL TESTBL Test\nDNSBL_NAMESERVER %s\nDNSBL_TIME_OUT 60\n"
                     "PORT %d\nPORT_TYPE POP3_GENERIC\n" % (silent.nameserver, port))
            kestrel = Kestrel(ws)
            try:
                wait_for_port(port)
                pop = poplib.POP3("127.0.0.1", port, timeout=30)
                pop.user("alice@127.0.0.1:%d" % server.port)
                pop.pass_("secret")
                announced = int(pop.list(1).split()[2])
                pop._putcmd("RETR 1")
                self.assertEqual(pop._getline()[0], b"+OK Message follows")
                # The header filters ask the DNSBL; the small message is read whole by
                # then, and the session waits for the answer a moment later.
                self.assertTrue(silent.asked.wait(20))
                time.sleep(0.3)
                kestrel.process.send_signal(signal.SIGTERM)
                lines, octets = [], 0
                while (line := pop._getline()[0]) != b".":
                    lines.append(line)
                    octets += len(line) + 2
                self.assertIn(b"X-Kestrelmail: PASS TIME-OUT 1", [l.rstrip() for l in lines])
                self.assertEqual(octets, announced)
                self.assertEqual(pop._getline()[0], b"-ERR Kestrelmail exited.")
                self.assertEqual(kestrel.wait(), 0)
            finally:
                kestrel.kill()
                ws.remove()
                server.server.close()


if __name__ == "__main__":
    unittest.main()
