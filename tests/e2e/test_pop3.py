"""The POP3 proxy between real clients (poplib, curl, fetchmail) and a real Dovecot."""

import os
import poplib
import signal
import socket
import subprocess
import time
import unittest

from dnsbl_servers import Rbldnsd, SilentUdpPort
from kestrel import Kestrel, Workspace, wait_for
from peers import Dovecot, ScriptedServer, free_port, read_line, wait_for_port

CLEAN = (b"Received: from mail.example.org (mail.example.org [192.0.2.10])\n"
         b"\tby mx.example.net; Sun, 6 Dec 2026 10:00:00 +0000\n"
         b"From: Friend <friend@example.org>\n"
         b"To: alice@example.net\n"
         b"Subject: Lunch on Friday\n"
         b"Message-ID: <clean-1@example.org>\n"
         b"\n"
         b"Shall we meet at noon?\n"
         b".A line that starts with a dot\n"
         b"\n"
         b"See you.\n")

SPAM_SENDER = (b"From: Offers <deals@spam.example>\n"
               b"To: alice@example.net\n"
               b"Subject: You have won\n"
               b"\n"
               b"Click here.\n")

SPAM_RELAY = (b"Received: from relay.example (relay.example [198.51.100.77])\n"
              b"\tby mx.example.net; Sun, 6 Dec 2026 10:00:00 +0000\n"
              b"From: someone@example.com\n"
              b"Subject: Hello\n"
              b"\n"
              b"Body.\n")

EIGHT_BIT = (b"From: =?iso-8859-1?q?Ren=E9?= <rene@example.fr>\n"
             b"Subject: Caf\xe9 cr\xe8me\n"
             b"Content-Type: text/plain; charset=iso-8859-1\n"
             b"\n"
             b"Une tasse de caf\xe9, s'il vous pla\xeet.\n\xff\xfe\x80\n")

HEADERS_ONLY = (b"From: terse@example.org\n"
                b"Subject: Nothing to say\n")


def big_message(megabytes=3):
    line = b"0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ\n"
    body = line * (megabytes * 1024 * 1024 // len(line))
    return (b"From: archive@example.org\nSubject: Big attachment\n\n" + body)


def split_message(lines):
    """(header lines, body lines) of a message as poplib returns it."""
    blank = lines.index(b"") if b"" in lines else len(lines)
    return lines[:blank], lines[blank + 1:]


class Pop3ProxyCase(unittest.TestCase):
    """Dovecot with a mailbox, and Kestrelmail with a generic and a specific POP3 port."""

    messages = [CLEAN, SPAM_SENDER, SPAM_RELAY, EIGHT_BIT, HEADERS_ONLY, big_message()]
    extra_config = ""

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
                     "IS_FIRST_RUN NO\nCREATE_DEFAULT_IMAP4_PORT NO\nTAG_SUBJECT TRUE\n"
                     "PORT %d\nPORT_TYPE POP3_GENERIC\n\n"
                     "PORT %d\nPORT_TYPE POP3_SPECIFIC\nPORT_POP3_SERVERNAME %s\n\n%s"
                     % (cls.generic_port, cls.specific_port, cls.server, cls.extra_config))
        cls.ws.write("blist_email.dat", "*@spam.example\n")
        cls.ws.write("blist_ip.dat", "198.51.100.0/24\n")
        cls.kestrel = Kestrel(cls.ws)
        wait_for_port(cls.generic_port)
        wait_for_port(cls.specific_port)

    @classmethod
    def tearDownClass(cls):
        cls.kestrel.stop()
        cls.dovecot.stop()
        cls.ws.remove()

    def proxied(self):
        pop = poplib.POP3("127.0.0.1", self.generic_port, timeout=60)
        pop.user("alice@" + self.server)
        pop.pass_("secret")
        return pop

    def direct(self):
        pop = poplib.POP3("127.0.0.1", self.dovecot.pop3_port, timeout=60)
        pop.user("alice")
        pop.pass_("secret")
        return pop


class RetrievalTest(Pop3ProxyCase):
    def test_every_message_arrives_whole_at_exactly_the_announced_size(self):
        direct = self.direct()
        proxy = self.proxied()
        count, _ = proxy.stat()
        self.assertEqual(count, len(self.messages))
        announced = {int(n): int(size) for n, size in
                     (entry.split() for entry in proxy.list()[1])}
        for n in range(1, count + 1):
            _, original, _ = direct.retr(n)
            _, received, octets = proxy.retr(n)
            self.assertEqual(octets, announced[n], "message %d" % n)
            original_headers, original_body = split_message(original)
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
        proxy.quit()
        direct.quit()

    def test_spam_is_tagged_and_clean_mail_is_not(self):
        proxy = self.proxied()

        def header(n, name):
            return next(h for h in split_message(proxy.retr(n)[1])[0] if h.startswith(name))

        self.assertEqual(header(1, b"Subject:").rstrip(), b"Subject: Lunch on Friday")
        self.assertEqual(header(1, b"X-Kestrelmail:").rstrip(), b"X-Kestrelmail: PASS")
        self.assertIn(b"**SPAM**", header(2, b"Subject:"))
        self.assertEqual(header(2, b"X-Kestrelmail:").rstrip(), b"X-Kestrelmail: SPAM BLIST EMAIL")
        self.assertIn(b"**SPAM**", header(3, b"Subject:"))
        self.assertIn(b"198.51.100.77", header(3, b"X-Kestrelmail:"))
        proxy.quit()

    def test_top_returns_the_header_block_and_the_lines_asked_for(self):
        direct = self.direct()
        proxy = self.proxied()
        _, lines, _ = proxy.top(1, 2)
        headers, body = split_message(lines)
        self.assertEqual(body, split_message(direct.retr(1)[1])[1][:2])
        _, lines, _ = proxy.top(6, 0)
        headers, body = split_message(lines)
        self.assertEqual(body, [])
        self.assertTrue(any(h.startswith(b"Subject: Big") for h in headers))
        # A second TOP of the same message is answered from the session's cache.
        first = proxy.top(1, 2)[1]
        self.assertEqual(proxy.top(1, 2)[1], first)
        proxy.quit()
        direct.quit()

    def test_uidl_and_other_commands_pass_through(self):
        direct = self.direct()
        proxy = self.proxied()
        self.assertEqual(proxy.uidl()[1], direct.uidl()[1])
        self.assertEqual(proxy.uidl(2).split()[1:], direct.uidl(2).split()[1:])
        self.assertTrue(proxy.noop().startswith(b"+OK"))
        self.assertTrue(proxy.rset().startswith(b"+OK"))
        with self.assertRaises(poplib.error_proto) as refused:
            proxy._shortcmd("CAPA")
        self.assertIn(b"Command Not Recognised", refused.exception.args[0])
        proxy.quit()
        direct.quit()

    def test_a_message_beyond_the_mailbox_gets_the_servers_own_answer(self):
        proxy = self.proxied()
        with self.assertRaises(poplib.error_proto) as refused:
            proxy.retr(99)
        self.assertTrue(refused.exception.args[0].startswith(b"-ERR"))
        proxy.quit()

    def test_the_specific_port_greets_with_the_servers_greeting(self):
        pop = poplib.POP3("127.0.0.1", self.specific_port, timeout=30)
        # The server's own greeting (its time stamp differs per connection).
        self.assertTrue(pop.getwelcome().startswith(b"+OK Dovecot"))
        pop.user("alice")
        pop.pass_("secret")
        self.assertEqual(pop.stat()[0], len(self.messages))
        pop.quit()


class FrontEndTest(Pop3ProxyCase):
    messages = [CLEAN]

    def talk(self, *lines):
        """Sends lines on a fresh generic-port connection; returns the greeting and
        one reply line per command."""
        with socket.create_connection(("127.0.0.1", self.generic_port), timeout=30) as conn:
            replies = [read_line(conn)]
            for line in lines:
                conn.sendall(line)
                replies.append(read_line(conn))
            return replies

    def test_the_generic_greeting_and_commands_before_the_server_is_known(self):
        replies = self.talk(b"STAT\r\n", b"APOP alice 0123\r\n", b"AUTH PLAIN\r\n",
                            b"USER alice\r\n", b"QUIT\r\n")
        self.assertEqual(replies[0], b"+OK POP3 (Kestrelmail) server ready "
                                     b"(USER command must include mailserver name)\r\n")
        self.assertEqual(replies[1], b"-ERR Cannot accept command; mailserver not yet specified.\r\n")
        self.assertEqual(replies[2], b"-ERR Kestrelmail must be reconfigured to use APOP\r\n")
        self.assertEqual(replies[3], b"-ERR Kestrelmail needs to be reconfigured to use Secure "
                                     b"Password Authentication/SASL\r\n")
        self.assertEqual(replies[4], b"-ERR Username does not include name of incoming POP3 "
                                     b"mailserver\r\n")
        self.assertEqual(replies[5], b"+OK Logged off without ever really logging in.\r\n")

    def test_the_last_separator_names_the_server(self):
        replies = self.talk(("USER alice%%%s\r\n" % self.server).encode(), b"PASS secret\r\n",
                            b"QUIT\r\n")
        self.assertTrue(replies[1].startswith(b"+OK"), replies)
        self.assertTrue(replies[2].startswith(b"+OK"), replies)
        replies = self.talk(("USER alice@example.net/%s\r\n" % self.server).encode(),
                            b"PASS secret\r\n")
        self.assertTrue(replies[2].startswith(b"-ERR"), "alice@example.net is no user there")

    def test_stat_and_list_allow_for_what_tagging_adds(self):
        direct = self.direct()
        proxy = self.proxied()
        count, total = direct.stat()
        proxied_count, proxied_total = proxy.stat()
        _, _, size = proxy.list(1).partition(b" ")[2].partition(b" ")
        allowance = int(size) - int(direct.list(1).split()[2])
        self.assertGreater(allowance, 0)
        self.assertEqual(proxied_count, count)
        self.assertEqual(proxied_total, total + count * allowance)
        proxy.quit()
        direct.quit()

    def test_an_unreachable_server_is_reported(self):
        dead = free_port()
        replies = self.talk(b"USER alice@127.0.0.1:%d\r\n" % dead)
        self.assertEqual(replies[1], b"-ERR Unable to connect to POP3 server (error 10061)\r\n")
        replies = self.talk(b"USER alice@no-such-host.invalid\r\n")
        self.assertEqual(replies[1], b"-ERR Unable to resolve server name\r\n")


class ApopTest(Pop3ProxyCase):
    messages = [CLEAN]

    def test_the_proxy_logs_in_with_apop_when_the_port_asks_for_it(self):
        self.kestrel.stop()
        text = self.ws.read("config.dat").replace(
            "PORT_POP3_ATTEMPT_APOP NO", "PORT_POP3_ATTEMPT_APOP YES", 1)
        self.ws.write("config.dat", text)
        type(self).kestrel = Kestrel(self.ws)
        wait_for_port(self.generic_port)
        proxy = poplib.POP3("127.0.0.1", self.generic_port, timeout=30)
        self.assertTrue(proxy.user("alice@" + self.server).startswith(
            b"+OK Connection established; will send username after password received."))
        self.assertTrue(proxy.pass_("secret").startswith(b"+OK"))
        self.assertEqual(proxy.stat()[0], 1)
        proxy.quit()
        wait_for(lambda: "method=APOP" in self.dovecot.log(), what="an APOP log-in at the server")
        # A wrong password falls back to USER/PASS, which the server refuses.
        proxy = poplib.POP3("127.0.0.1", self.generic_port, timeout=30)
        proxy.user("alice@" + self.server)
        with self.assertRaises(poplib.error_proto):
            proxy.pass_("wrong")
        proxy.quit()


class OfflineTest(unittest.TestCase):
    def test_an_unreachable_server_behind_a_quiet_port_looks_like_an_empty_mailbox(self):
        ws = Workspace()
        port = free_port()
        dead = free_port()
        ws.write("config.dat", "IS_FIRST_RUN NO\nCREATE_DEFAULT_IMAP4_PORT NO\n"
                               "PORT %d\nPORT_TYPE POP3_SPECIFIC\nPORT_POP3_SERVERNAME 127.0.0.1:%d\n"
                               "PORT_POP3_SUPPRESS_CLIENT_ERRORS YES\n" % (port, dead))
        kestrel = Kestrel(ws)
        try:
            wait_for_port(port)
            pop = poplib.POP3("127.0.0.1", port, timeout=30)
            self.assertEqual(pop.getwelcome(), b"+OK Kestrelmail Dummy POP3 server (offline)")
            self.assertEqual(pop.user("anyone"), b"+OK Anything accepted")
            self.assertEqual(pop.pass_("anything"), b"+OK Anything accepted")
            self.assertEqual(pop.stat(), (0, 0))
            self.assertEqual(pop.list()[1], [])
            with self.assertRaises(poplib.error_proto) as refused:
                pop.list(1)
            self.assertEqual(refused.exception.args[0], b"-ERR No such message (offline)")
            with self.assertRaises(poplib.error_proto) as refused:
                pop.uidl()
            self.assertEqual(refused.exception.args[0], b"-ERR Command unrecognised.")
            self.assertEqual(pop.quit(), b"+OK Bye-bye")
            self.assertEqual(kestrel.stop(), 0)
        finally:
            kestrel.kill()
            ws.remove()


class ClientProgramsTest(Pop3ProxyCase):
    messages = [CLEAN, SPAM_SENDER, EIGHT_BIT]

    def test_curl_reads_a_message_through_the_proxy(self):
        user = ("alice%%40127.0.0.1%%3A%d" % self.dovecot.pop3_port)
        url = "pop3://%s:secret@127.0.0.1:%d/2" % (user, self.generic_port)
        result = subprocess.run(["curl", "-s", "--max-time", "60", url], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"Subject: **SPAM** You have won", result.stdout)

    def test_fetchmail_delivers_every_message_into_an_mbox(self):
        mbox = os.path.join(self.ws.root, "mbox")
        rc = os.path.join(self.ws.root, "fetchmailrc")
        with open(rc, "w") as f:
            f.write('poll 127.0.0.1 port %d proto pop3 auth password\n'
                    '  user "alice@%s" password "secret" keep\n'
                    '  sslproto "" mda "/bin/sh -c \'cat >> %s\'"\n'
                    % (self.generic_port, self.server, mbox))
        os.chmod(rc, 0o600)
        env = dict(os.environ, HOME=self.ws.root, FETCHMAILHOME=self.ws.root)
        result = subprocess.run(["fetchmail", "-f", rc, "--nodetach", "-v"], capture_output=True,
                                env=env, timeout=120)
        self.assertIn(result.returncode, (0, 1), result.stderr.decode(errors="replace"))
        with open(mbox, "rb") as f:
            text = f.read()
        self.assertEqual(text.count(b"\nSubject: "), 3)
        self.assertIn(b"Subject: **SPAM** You have won", text)
        self.assertIn(b"Subject: Caf\xe9 cr\xe8me", text)


class FilteringDisabledTest(Pop3ProxyCase):
    messages = [CLEAN, SPAM_SENDER]
    extra_config = "FILTERING_DISABLED YES\n"

    def test_messages_pass_byte_for_byte(self):
        direct = self.direct()
        proxy = self.proxied()
        self.assertEqual(proxy.stat(), direct.stat())
        self.assertEqual(proxy.list()[1], direct.list()[1])
        for n in (1, 2):
            self.assertEqual(proxy.retr(n)[1], direct.retr(n)[1])
        proxy.quit()
        direct.quit()


class TlsUpstreamTest(unittest.TestCase):
    def test_implicit_and_starttls_connections_to_the_server(self):
        dovecot = Dovecot(ssl=True).start()
        dovecot.deliver("alice", CLEAN)
        ws = Workspace()
        implicit = free_port()
        starttls = free_port()
        ws.write("config.dat",
                 "IS_FIRST_RUN NO\nCREATE_DEFAULT_IMAP4_PORT NO\nTLS_CA_FILE %s\n"
                 "PORT %d\nPORT_TYPE POP3_GENERIC\nPORT_UPSTREAM_TLS IMPLICIT\n\n"
                 "PORT %d\nPORT_TYPE POP3_SPECIFIC\nPORT_POP3_SERVERNAME localhost:%d\n"
                 "PORT_UPSTREAM_TLS STARTTLS\n"
                 % (dovecot.cert, implicit, starttls, dovecot.pop3_port))
        kestrel = Kestrel(ws)
        try:
            wait_for_port(starttls)
            pop = poplib.POP3("127.0.0.1", implicit, timeout=30)
            pop.user("alice@localhost:%d" % dovecot.pop3s_port)
            pop.pass_("secret")
            self.assertEqual(pop.stat()[0], 1)
            self.assertIn(b"Lunch on Friday", b"\n".join(pop.retr(1)[1]))
            pop.quit()
            pop = poplib.POP3("127.0.0.1", starttls, timeout=30)
            pop.user("alice")
            pop.pass_("secret")
            self.assertEqual(pop.stat()[0], 1)
            pop.quit()
            wait_for(lambda: dovecot.log().count("TLS") >= 2, what="TLS log-ins at the server")
            # A certificate for another name is refused.
            pop = poplib.POP3("127.0.0.1", implicit, timeout=30)
            with self.assertRaises(poplib.error_proto) as refused:
                pop.user("alice@127.0.0.2:%d" % dovecot.pop3s_port)
            self.assertTrue(refused.exception.args[0].startswith(b"-ERR"))
        finally:
            kestrel.kill()
            dovecot.stop()
            ws.remove()


class HostilePeersTest(unittest.TestCase):
    """Servers and clients that break the protocol must not hurt the proxy."""

    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()
        cls.port = free_port()
        cls.ws.write("config.dat", "IS_FIRST_RUN NO\nCREATE_DEFAULT_IMAP4_PORT NO\n"
                                   "PORT %d\nPORT_TYPE POP3_GENERIC\n" % cls.port)
        cls.kestrel = Kestrel(cls.ws)
        wait_for_port(cls.port)

    @classmethod
    def tearDownClass(cls):
        code = cls.kestrel.stop()
        cls.ws.remove()
        assert code == 0, "kestrelmail must end normally after hostile peers, not %r" % code

    def session(self, server_port, *lines, read_all=False):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as conn:
            read_line(conn)
            conn.sendall(b"USER alice@127.0.0.1:%d\r\n" % server_port)
            replies = [read_line(conn)]
            for line in lines:
                conn.sendall(line)
                replies.append(read_line(conn))
            if read_all:
                conn.settimeout(10)
                rest = b""
                try:
                    while chunk := conn.recv(65536):
                        rest += chunk
                except socket.timeout:
                    pass
                replies.append(rest)
            return replies

    def scripted(self, script):
        """A server that greets, accepts USER and PASS, then answers by `script`."""
        def handler(conn):
            conn.sendall(b"+OK hostile server <1.2@host\r\n")
            while True:
                line = read_line(conn)
                if not line:
                    return
                command = line[:4].upper()
                if command in (b"USER", b"PASS"):
                    conn.sendall(b"+OK\r\n")
                elif command == b"QUIT":
                    conn.sendall(b"+OK bye\r\n")
                    return
                elif not script(conn, command, line):
                    return
        return ScriptedServer(handler)

    def assert_proxy_alive(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as conn:
            self.assertTrue(read_line(conn).startswith(b"+OK POP3 (Kestrelmail)"))

    def test_stat_and_list_without_numbers(self):
        def script(conn, command, line):
            conn.sendall({b"STAT": b"+OK\r\n", b"LIST": b"+OK\r\nnonsense\r\n7\r\n.\r\n"}
                         .get(command, b"-ERR\r\n"))
            return True
        server = self.scripted(script)
        replies = self.session(server.port, b"PASS x\r\n", b"STAT\r\n", b"QUIT\r\n")
        self.assertEqual(replies[1], b"+OK\r\n")
        self.assertTrue(replies[2].startswith(b"+OK"))
        server.close()
        self.assert_proxy_alive()

    def test_a_message_longer_than_announced_and_an_answer_cut_off(self):
        def script(conn, command, line):
            if command == b"STAT":
                conn.sendall(b"+OK 2 20\r\n")
            elif command == b"LIST":
                conn.sendall(b"+OK\r\n1 10\r\n2 10\r\n.\r\n")
            elif command == b"RETR" and line.strip().endswith(b"1"):
                conn.sendall(b"+OK\r\nSubject: long\r\n\r\n" + b"x" * 100000 + b"\r\n.\r\n")
            elif command == b"RETR":
                conn.sendall(b"+OK\r\nSubject: cut\r\n\r\npartial body")
                return False
            else:
                conn.sendall(b"-ERR\r\n")
            return True
        server = self.scripted(script)
        replies = self.session(server.port, b"PASS x\r\n", b"RETR 1\r\n", read_all=True)
        self.assertEqual(replies[2], b"+OK Message follows\r\n")
        self.assertTrue(replies[3].endswith(b"\r\n.\r\n"))
        replies = self.session(server.port, b"PASS x\r\n", b"RETR 2\r\n", read_all=True)
        self.assertFalse(replies[-1].endswith(b"\r\n.\r\n"), "an unfinished message must not look whole")
        server.close()
        self.assert_proxy_alive()

    def test_a_client_with_a_huge_line_pipelined_commands_and_a_vanishing_act(self):
        def script(conn, command, line):
            if command == b"STAT":
                conn.sendall(b"+OK 1 50\r\n")
            elif command == b"LIST":
                conn.sendall(b"+OK\r\n1 50\r\n.\r\n")
            elif command == b"RETR":
                conn.sendall(b"+OK\r\nSubject: slow\r\n\r\n")
                time.sleep(1)
                conn.sendall(b"body\r\n.\r\n")
            else:
                conn.sendall(b"-ERR\r\n")
            return True
        server = self.scripted(script)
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
        server.close()
        self.assert_proxy_alive()

    def test_a_greeting_with_an_unterminated_time_stamp_and_apop(self):
        def script(conn, command, line):
            conn.sendall(b"-ERR\r\n" if command == b"APOP" else b"+OK 0 0\r\n")
            return True
        server = self.scripted(script)
        replies = self.session(server.port, b"PASS x\r\n", b"QUIT\r\n")
        self.assertEqual(replies[1], b"+OK\r\n")
        server.close()
        self.assert_proxy_alive()


def relayed_by(address, subject):
    return (b"Received: from relay.example (relay.example [%s])\n"
            b"\tby mx.example.net; Sun, 6 Dec 2026 10:00:00 +0000\n"
            b"From: sender@example.com\nSubject: %s\n\nBody.\n" % (address.encode(), subject.encode()))


class DnsblTest(unittest.TestCase):
    """DNS blacklists answered by a real rbldnsd, or by a server that never answers."""

    def start(self, nameserver, messages, timeout=30):
        self.dovecot = Dovecot().start()
        for message in messages:
            self.dovecot.deliver("alice", message)
        self.ws = Workspace()
        self.port = free_port()
        self.ws.write("extra_dnsbl.txt", "LIST TESTBL\nNAME Test Blacklist\nZONE bl.test\n"
                                         "RESULT_CODE 127.0.0.2\n")
        self.ws.write("config.dat",
                      "IS_FIRST_RUN NO\nCREATE_DEFAULT_IMAP4_PORT NO\nTAG_SUBJECT TRUE\n"
                      "DNSBL TESTBL Test Blacklist\nDNSBL_NAMESERVER %s\nDNSBL_TIME_OUT %d\n"
                      "PORT %d\nPORT_TYPE POP3_GENERIC\n" % (nameserver, timeout, self.port))
        self.kestrel = Kestrel(self.ws)
        wait_for_port(self.port)
        pop = poplib.POP3("127.0.0.1", self.port, timeout=120)
        pop.user("alice@127.0.0.1:%d" % self.dovecot.pop3_port)
        pop.pass_("secret")
        return pop

    def tearDown(self):
        self.kestrel.stop()
        self.dovecot.stop()
        self.ws.remove()

    def test_a_relay_listed_by_an_enabled_list_makes_the_message_spam(self):
        with Rbldnsd({"bl.test": ":127.0.0.2:\n203.0.113.0/24\n"}) as rbldnsd:
            pop = self.start(rbldnsd.nameserver, [relayed_by("203.0.113.9", "listed"),
                                                  relayed_by("192.0.2.9", "not listed")])
            listed = b"\n".join(pop.retr(1)[1])
            self.assertIn(b"Subject: **SPAM** listed", listed)
            self.assertIn(b"X-Kestrelmail: SPAM Test Blacklist 203.0.113.9", listed)
            clean = b"\n".join(pop.retr(2)[1])
            self.assertIn(b"Subject: not listed", clean)
            pop.quit()

    def test_slow_answers_let_the_following_messages_be_read_ahead(self):
        with SilentUdpPort() as silent:
            messages = [relayed_by("203.0.113.%d" % n, "message %d" % n) for n in range(1, 6)]
            pop = self.start(silent.nameserver, messages, timeout=2)
            first = pop.top(1, 0)[1]
            self.assertIn(b"X-Kestrelmail: PASS TIME-OUT", b"\n".join(first))
            # The next ones were read ahead while the first waited: the cache answers.
            for n in (2, 3):
                self.assertIn(b"Subject: message %d" % n, b"\n".join(pop.top(n, 0)[1]))
            pop.quit()
            wait_for(lambda: "top=" in self.dovecot.log(), what="the server's session summary")
            tops = int(self.dovecot.log().split("top=")[1].split("/")[0])
            self.assertEqual(tops, 4, "TOP 1 by the client, then 2, 3 and 4 read ahead (never the last)")


class ShutdownTest(Pop3ProxyCase):
    messages = [CLEAN]

    def test_a_waiting_session_hears_that_the_proxy_exits(self):
        with socket.create_connection(("127.0.0.1", self.generic_port), timeout=30) as conn:
            read_line(conn)
            self.kestrel.process.send_signal(signal.SIGTERM)
            self.assertEqual(read_line(conn), b"-ERR Kestrelmail exited.\r\n")
        self.assertEqual(self.kestrel.wait(), 0)


if __name__ == "__main__":
    unittest.main()
