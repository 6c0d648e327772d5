"""The IMAP4 proxy between real clients (imaplib, curl, mbsync, fetchmail) and a
real Dovecot; what it did is checked on the server with a direct session."""

import imaplib
import os
import re
import socket
import subprocess
import time
import unittest

from dnsbl_servers import Rbldnsd
from imap_support import (ImapProxy, ImapProxyCase, body_of, corpus_messages, crlf, header_value,
                          imap_port_config, sender_address)
from kestrel import wait_for
from peers import (CLEAN, EIGHT_BIT, SEEN, SPAM_RELAY, SPAM_SENDER, Conversation, Dovecot,
                   big_message, fetchmail, free_port, read_line)

MOVING = imap_port_config(FILTER_TYPE="ALL", AUTO_MOVE_SPAM="YES", SPAMTRAP_FOLDER="Junk",
                          EXPUNGE_DELETIONS="YES", CHECK_HEADERS_UNFILTERED="NO")


def subjects(messages):
    return sorted((header_value(data, b"Subject") or b"").decode("latin-1")
                  for _, _, data in messages)


class MovingSpamTest(unittest.TestCase):
    """A generic port that moves spam to "Junk" (created on the way) and expunges."""

    @classmethod
    def setUpClass(cls):
        cls.rbldnsd = Rbldnsd({"bl.test": ":127.0.0.2:\n203.0.113.0/24\n"})
        listed = (b"Received: from relay.example (relay.example [203.0.113.9])\n"
                  b"\tby mx.example.net; Sun, 6 Dec 2026 10:00:00 +0000\n"
                  b"From: listed@example.com\nSubject: Listed relay\n\nBody.\n")
        cls.proxy = ImapProxy(
            MOVING,
            extra_config="DNSBL TESTBL Test Blacklist\nDNSBL_NAMESERVER %s\n" % cls.rbldnsd.nameserver,
            messages=[CLEAN, (SEEN, "S"), SPAM_SENDER, SPAM_RELAY, EIGHT_BIT, listed,
                      big_message()],
            files={"extra_dnsbl.txt": "LIST TESTBL\nNAME Test Blacklist\nZONE bl.test\n"
                                      "RESULT_CODE 127.0.0.2\n"})

    @classmethod
    def tearDownClass(cls):
        code = cls.proxy.stop()
        cls.rbldnsd.stop()
        assert code == 0, code

    def test_1_spam_goes_to_the_spamtrap_and_clean_mail_stays_as_it_was(self):
        view = self.proxy.view()
        before = {uid: (flags, data) for uid, flags, data in view.messages("INBOX")}
        self.assertNotIn("Junk", view.folders())
        imap = self.proxy.login()
        typ, data = imap.select("INBOX")
        self.assertEqual(typ, "OK")
        self.assertEqual(int(data[0]), 4, "the client sees the mailbox after the expunge")
        self.assertEqual(imap.response("RECENT")[1], [b"4"], "the messages filtered now are recent")
        typ, data = imap.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertEqual(typ, "OK")
        imap.logout()

        junk = view.messages("Junk")
        inbox = view.messages("INBOX")
        self.assertEqual(subjects(junk), ["Hello", "Listed relay", "You have won"])
        self.assertEqual(subjects(inbox), ["Big attachment", "Caf\xe9 cr\xe8me", "Lunch on Friday",
                                           "Minutes"])
        for uid, flags, data in inbox:
            original_flags, original = before[uid]
            self.assertEqual(data, original, "clean mail is untouched")
            self.assertNotIn("\\Deleted", flags)
            self.assertEqual("\\Seen" in flags, "\\Seen" in original_flags,
                             "seen and unseen mail keeps its state")
        for _, flags, data in junk:
            self.assertIn(data, [original for _, original in before.values()], "moved as it was")
        view.close()
        self.assertEqual(self.proxy.wait_for_sessions(1)[-1], 7)
        self.assertIn("Test Blacklist 203.0.113.9", self.proxy.log())

        # A second session and a restart filter only what is new.
        self.proxy.dovecot.deliver("alice", SPAM_SENDER.replace(b"spam-1", b"spam-3"))
        self.proxy.select()
        self.assertEqual(self.proxy.wait_for_sessions(2)[-1], 1, "only the new message")
        self.proxy.restart()
        self.proxy.select("INBOX", "Junk")
        self.assertEqual(self.proxy.wait_for_sessions(3)[-1], 0,
                         "the UID file remembers across a restart")
        self.assertIn("alice@127.0.0.1G%d-INBOX-uids.dat" % self.proxy.dovecot.imap_port,
                      self.proxy.state_files())
        self.assertEqual(self.counts(), (4, 4))

    def counts(self):
        """The number of messages in INBOX and in Junk."""
        view = self.proxy.view()
        counts = len(view.messages("INBOX")), len(view.messages("Junk") or [])
        view.close()
        return counts

    def test_2_new_mail_while_selected_or_idle_is_filtered_before_the_client_sees_it(self):
        self.proxy.select()
        self.proxy.wait_for_sessions(1)
        inbox, junk = self.counts()
        login = b"a1 LOGIN alice@%s secret\r\n" % self.proxy.server.encode()
        with Conversation(self.proxy.ports[0], timeout=60) as client:
            client.command(login)
            self.assertIn(b" OK", client.command(b"a2 SELECT INBOX\r\n")[-1])
            self.proxy.dovecot.deliver("alice", SPAM_SENDER.replace(b"spam-1", b"spam-4"))
            self.proxy.dovecot.deliver("alice", CLEAN.replace(b"clean-1", b"clean-4"))
            news = b"* %d EXISTS" % (inbox + 2)
            deadline = time.monotonic() + 30
            while news not in client.transcript and time.monotonic() < deadline:
                self.assertTrue(client.command(b"a3 NOOP\r\n")[-1], client.transcript)
            self.assertIn(news, client.transcript)
            client.command(b"a4 NOOP\r\n")
            self.assertIn(b" OK", client.command(b"a5 FETCH 1:* (FLAGS)\r\n")[-1])
            client.command(b"a6 LOGOUT\r\n")
        self.assertNotIn(b"KRTL", client.transcript, "the proxy's own answers stay with it")
        self.assertEqual(self.counts(), (inbox + 1, junk + 1))

        # New mail during IDLE waits for the client's DONE.
        with Conversation(self.proxy.ports[0], timeout=60) as client:
            client.conn.sendall(login + b"a2 SELECT INBOX\r\na3 IDLE\r\n")
            client.until(lambda line: line == b"+ idling\r\n")
            self.proxy.dovecot.deliver("alice", SPAM_SENDER.replace(b"spam-1", b"spam-5"))
            self.assertTrue(client.until(lambda line: line.endswith(b" EXISTS\r\n"))[-1])
            client.conn.sendall(b"DONE\r\na4 NOOP\r\na5 LOGOUT\r\n")
            self.assertTrue(client.until(lambda line: line.startswith(b"a5 OK"))[-1])
        for tag in (b"a3 OK", b"a4 OK"):
            self.assertIn(tag, client.transcript)
        self.assertNotIn(b"BAD", client.transcript, "nothing of the proxy's went into the IDLE")
        self.assertEqual(self.counts(), (inbox + 1, junk + 2))


class RewritingTest(ImapProxyCase):
    """Every message is replaced by a tagged copy; spam copies go to the spam-trap."""

    ports = MOVING.replace("PORT_IMAP4_CHECK_HEADERS_UNFILTERED NO\n", "PORT_IMAP4_REWRITE ALWAYS\n")
    messages = [CLEAN, (SEEN, "S"), SPAM_SENDER, EIGHT_BIT, big_message(1)]

    def test_the_inbox_holds_the_tagged_copies_and_not_the_originals(self):
        view = self.proxy.view()
        originals = {header_value(data, b"Message-ID") or b"big": (flags, data)
                     for _, flags, data in view.messages("INBOX")}
        self.proxy.select()
        self.proxy.wait_for_sessions(1)
        inbox = view.messages("INBOX")
        junk = view.messages("Junk")
        self.assertEqual(len(inbox), 4)
        self.assertEqual(len(junk), 1)
        for _, flags, data in inbox + junk:
            key = header_value(data, b"Message-ID") or b"big"
            original_flags, original = originals[key]
            self.assertIn(b"X-Kestrelmail: ", data, "a tagged copy")
            self.assertEqual(body_of(data), body_of(original), "the body is kept byte for byte")
            self.assertEqual("\\Seen" in flags, "\\Seen" in original_flags)
        self.assertIn(b"**SPAM**", header_value(junk[0][2], b"Subject"))
        # A second session finds every copy filtered already: nothing is copied again.
        self.proxy.select()
        self.assertEqual(self.proxy.wait_for_sessions(2)[-1], 0)
        self.assertEqual(len(view.messages("INBOX")), 4)
        view.close()


class DeletingTest(ImapProxyCase):
    """Spam is deleted and expunged; the user's own deletions survive with their mark."""

    ports = imap_port_config(FILTER_TYPE="UNSEEN", AUTO_DELETE_SPAM="YES", EXPUNGE_DELETIONS="YES",
                             REWRITE="SPAM")
    messages = [SPAM_SENDER, CLEAN, SPAM_RELAY, CLEAN.replace(b"clean-1", b"doomed")]

    def test_spam_is_deleted_not_copied_and_the_users_deleted_message_stays_marked(self):
        view = self.proxy.view()
        doomed = [uid for uid, _, data in view.messages()
                  if header_value(data, b"Message-ID") == b"<doomed@example.org>"][0]
        view.mark("INBOX", doomed, "(\\Deleted)")
        self.proxy.select()
        self.proxy.wait_for_sessions(1)
        inbox = view.messages("INBOX")
        self.assertEqual(len(inbox), 2)
        by_id = {header_value(data, b"Message-ID"): flags for _, flags, data in inbox}
        self.assertIn("\\Deleted", by_id[b"<doomed@example.org>"])
        self.assertNotIn("\\Deleted", by_id[b"<clean-1@example.org>"])
        self.assertNotIn("\\Seen", by_id[b"<clean-1@example.org>"])
        self.assertNotIn("Junk", view.folders())
        self.assertIn("Deleted spam (SPAM BLIST EMAIL)", self.proxy.log())
        view.close()


class PruningTest(ImapProxyCase):
    ports = MOVING
    messages = [CLEAN, CLEAN.replace(b"clean-1", b"clean-2")]

    def test_after_two_weeks_the_uid_file_keeps_only_what_the_server_still_has(self):
        name = "imap4_state/alice@127.0.0.1G%d-INBOX-uids.dat" % self.proxy.dovecot.imap_port
        old = int(time.time()) - 15 * 86400
        self.proxy.ws.write(name, "%d\n1\n2\n99\n" % old)
        self.proxy.select()
        self.assertEqual(self.proxy.wait_for_sessions(1), [0], "1 and 2 were filtered already")
        lines = self.proxy.ws.read(name).splitlines()
        self.assertGreater(int(lines[0]), old)
        self.assertEqual(lines[1:], ["1", "2"])


class FrontEndTest(ImapProxyCase):
    """What the proxy answers itself, and the log-in on both port types."""

    ports = (imap_port_config(FILTER_TYPE="ALL") +
             imap_port_config("{port1}", "IMAP4_SPECIFIC", server="{server}"))
    messages = [CLEAN]

    def talk(self, *lines, port_index=0):
        with Conversation(self.proxy.ports[port_index]) as client:
            return [client.greeting] + [reply for line in lines for reply in client.command(line)]

    def test_what_the_proxy_answers_itself_and_how_it_takes_what_clients_send(self):
        replies = self.talk(b"a1 CAPABILITY\r\n", b"a2 NOOP\r\n", b"a3 SELECT INBOX\r\n",
                            b"a4 AUTHENTICATE PLAIN\r\n", b"a5 LOGIN alice secret\r\n",
                            b"a6 LOGIN alice\r\n", b"\r\n", b"a7 LOGOUT\r\n")
        self.assertEqual(replies, [
            b"* OK [CAPABILITY IMAP4rev1] Kestrelmail for Windows\r\n",
            b"* CAPABILITY IMAP4rev1\r\n", b"a1 OK CAPABILITY completed\r\n",
            b"a2 OK NOOP completed\r\n",
            b"a3 BAD Command unusable when not connected to server.\r\n",
            b"a4 NO Authentication mechanism not supported\r\n",
            b"a5 NO Username not in correct format for Kestrelmail.\r\n",
            b"a6 BAD Malformed LOGIN command\r\n",
            b" BAD Atom not found.\r\n",
            b"* BYE Kestrelmail IMAP4 logging out\r\n", b"a7 OK LOGOUT completed.\r\n"])

        # The server is named in the user name, and its capabilities are hidden.
        server = self.proxy.server.encode()
        with socket.create_connection(("127.0.0.1", self.proxy.ports[0]), timeout=30) as conn:
            read_line(conn)
            user = b"alice@x@" + server
            conn.sendall(b"a1 LOGIN {%d}\r\n" % len(user))
            self.assertEqual(read_line(conn), b"+ Please continue\r\n")
            conn.sendall(user + b" secret\r\n")
            self.assertTrue(read_line(conn).startswith(b"* OK [CAPABILITY IMAP4rev1] "))
            self.assertTrue(read_line(conn).startswith(b"a1 NO"), "the server has no alice@x")
        replies = self.talk(b"a1 LOGIN alice@%s secret\r\n" % server, b"a2 CAPABILITY\r\n")
        self.assertTrue(replies[1].startswith(b"* OK [CAPABILITY IMAP4rev1] "), replies)
        self.assertTrue(replies[2].startswith(b"a1 OK"), replies)
        self.assertEqual(replies[3], b"* CAPABILITY IMAP4rev1\r\n")
        replies = self.talk(b"a1 LOGIN alice@127.0.0.1:%d secret\r\n" % free_port())
        self.assertEqual(replies[1], b"a1 NO Unable to connect to IMAP4 server\r\n")
        replies = self.talk(b"a1 LOGIN alice@no-such-host.invalid secret\r\n")
        self.assertEqual(replies[1], b"a1 NO Unable to resolve server name\r\n")

        # A specific port greets with the server's greeting, without STARTTLS.
        replies = self.talk(b"a1 CAPABILITY\r\n", b"a2 LOGIN alice secret\r\n",
                            b"a3 CAPABILITY\r\n", port_index=1)
        self.assertTrue(replies[0].startswith(b"* OK [CAPABILITY IMAP4rev1] Dovecot"), replies[0])
        capability_lines = [r for r in replies if r.startswith(b"* CAPABILITY")]
        self.assertGreaterEqual(len(capability_lines), 2)
        for line in capability_lines:
            self.assertIn(b"IDLE", line)
            self.assertNotIn(b"STARTTLS", line)
            self.assertNotIn(b"LITERAL+", line)
        self.assertTrue(any(r.startswith(b"a2 OK") for r in replies), replies)

        # Pipelined commands and literals sent without waiting.
        server = self.proxy.server.encode()
        user = b"alice@" + server
        with socket.create_connection(("127.0.0.1", self.proxy.ports[0]), timeout=30) as conn:
            read_line(conn)
            conn.sendall(b"a1 LOGIN {%d}\r\n%s {6}\r\nsecret\r\n" % (len(user), user) +
                         b"a2 SELECT INBOX\r\na3 FETCH 1 (FLAGS)\r\na4 SEARCH NEW\r\n"
                         b"a5 APPEND INBOX {5}\r\nhello\r\na6 LOGOUT\r\n")
            data = b""
            while b"a6 OK" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        for tag in (b"a1", b"a2", b"a3", b"a4", b"a5", b"a6"):
            self.assertIn(b"\r\n" + tag + b" OK", data, data)
        self.assertLess(data.index(b"a2 OK"), data.index(b"a3 OK"))
        self.assertNotIn(b"KRTL", data)

        # A client line of ten megabytes ends only its session.
        with socket.create_connection(("127.0.0.1", self.proxy.ports[0]), timeout=30) as conn:
            read_line(conn)
            try:
                conn.sendall(b"a1 NOOP " + b"X" * (10 * 1024 * 1024) + b"\r\n")
                self.assertEqual(conn.recv(100), b"")
            except ConnectionError:
                pass
        self.assertEqual(self.talk(b"a1 NOOP\r\n")[1], b"a1 OK NOOP completed\r\n")


class FilteringDisabledTest(ImapProxyCase):
    ports = MOVING
    messages = [SPAM_SENDER, CLEAN]
    extra_config = "FILTERING_DISABLED YES\n"

    def test_everything_passes_untouched(self):
        imap = self.proxy.login()
        self.assertEqual(int(imap.select("INBOX")[1][0]), 2)
        self.assertEqual(imap.response("RECENT")[1], [b"2"], "the server's own count")
        self.assertEqual(imap.search(None, "NEW")[1], [b"1 2"])
        imap.logout()
        view = self.proxy.view()
        self.assertEqual(len(view.messages("INBOX")), 2)
        self.assertNotIn("Junk", view.folders())
        view.close()


class TlsUpstreamTest(unittest.TestCase):
    def test_implicit_tls_and_starttls_with_the_test_ca_and_a_refusal_with_another(self):
        dovecot = Dovecot(ssl=True).start()
        other = Dovecot(ssl=True)
        other._write_config()  # only its certificate is needed
        server = "localhost:%d" % dovecot.imap_port
        ports = (imap_port_config(UPSTREAM_TLS="IMPLICIT", FILTER_TYPE="ALL", AUTO_MOVE_SPAM="YES",
                                  SPAMTRAP_FOLDER="Junk", EXPUNGE_DELETIONS="YES") +
                 imap_port_config("{port1}", "IMAP4_SPECIFIC", server=server, UPSTREAM_TLS="STARTTLS") +
                 imap_port_config("{port2}", UPSTREAM_TLS="IMPLICIT", TLS_CA_FILE=other.cert) +
                 imap_port_config("{port3}", "IMAP4_SPECIFIC", server=server, UPSTREAM_TLS="STARTTLS",
                                  TLS_CA_FILE=other.cert))
        proxy = ImapProxy(ports, extra_config="TLS_CA_FILE %s\n" % dovecot.cert,
                          messages=[SPAM_SENDER, CLEAN], dovecot=dovecot)
        try:
            imap = proxy.login(0, user="alice@localhost:%d" % dovecot.imaps_port)
            self.assertEqual(imap.select("INBOX")[1], [b"1"])
            imap.logout()
            imap = proxy.login(1, user="alice")
            self.assertEqual(imap.select("INBOX")[1], [b"1"])
            imap.logout()
            wait_for(lambda: dovecot.log().count("TLS") >= 2, what="TLS log-ins at the server")
            with self.assertRaises(imaplib.IMAP4.error) as refused:
                proxy.login(2, user="alice@localhost:%d" % dovecot.imaps_port)
            self.assertIn("Unable to connect to IMAP4 server", str(refused.exception))
            with socket.create_connection(("127.0.0.1", proxy.ports[3]), timeout=30) as conn:
                self.assertEqual(read_line(conn), b"* NO Unable to connect to IMAP4 server\r\n")
                self.assertEqual(read_line(conn), b"", "and the session ends")
            view = proxy.view()
            self.assertEqual(len(view.messages("Junk")), 1)
            view.close()
        finally:
            self.assertEqual(proxy.stop(), 0)
            other.stop()


class ClientProgramsTest(ImapProxyCase):
    """mbsync, curl and fetchmail read the mailbox through the proxy."""

    ports = MOVING
    messages = [CLEAN, SPAM_SENDER, EIGHT_BIT, (SEEN, "S")]

    def user(self):
        return "alice@" + self.proxy.server

    def test_mbsync_curl_and_fetchmail_read_the_filtered_mailbox(self):
        self.proxy.select()  # the spam-trap exists once INBOX was filtered
        root = os.path.join(self.proxy.ws.root, "mbsync")
        os.makedirs(os.path.join(root, "mail"))
        rc = os.path.join(root, "mbsyncrc")
        with open(rc, "w") as f:
            f.write("IMAPAccount proxy\nHost 127.0.0.1\nPort %d\nUser %s\nPass secret\n"
                    "SSLType None\nAuthMechs LOGIN\n\n"
                    "IMAPStore remote\nAccount proxy\n\n"
                    "MaildirStore local\nPath %s/mail/\nInbox %s/mail/INBOX\n\n"
                    "Channel sync\nFar :remote:\nNear :local:\nPatterns INBOX Junk\n"
                    "Sync Pull\nCreate Near\nSyncState *\n"
                    % (self.proxy.ports[0], self.user(), root, root))
        result = subprocess.run(["mbsync", "-c", rc, "-a"], capture_output=True, timeout=120,
                                env=dict(os.environ, HOME=root))
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        got = {}
        for folder in ("INBOX", "Junk"):
            path = os.path.join(root, "mail", folder)
            names = os.listdir(os.path.join(path, "cur")) + os.listdir(os.path.join(path, "new"))
            got[folder] = len(names)
        self.assertEqual(got, {"INBOX": 3, "Junk": 1})

        # curl reads a message as the server has it.
        user = self.user().replace("@", "%40").replace(":", "%3A")
        url = "imap://%s:secret@127.0.0.1:%d/INBOX;UID=" % (user, self.proxy.ports[0])
        view = self.proxy.view()
        uid, _, original = view.messages("INBOX")[0]
        view.close()
        result = subprocess.run(["curl", "-s", "--max-time", "60", url + str(uid)],
                                capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(crlf(result.stdout), original)

        # fetchmail fetches every message left in INBOX.
        text = fetchmail(self.proxy.ws.root, self.proxy.ports[0], "imap", self.user(), "fetchall")
        self.assertEqual(text.count(b"\nSubject: "), 3)
        self.assertIn(b"Subject: Caf\xe9 cr\xe8me", text)
        self.assertNotIn(b"You have won", text, "the spam went to the spam-trap first")


class CorpusTest(unittest.TestCase):
    """A few hundred real messages: nothing is lost or changed on the way, spam from
    black-listed senders ends up in the spam-trap as tagged copies."""

    def test_real_mail_is_sorted_and_kept_byte_for_byte(self):
        ham = corpus_messages("easy-ham-1", 150) + corpus_messages("hard-ham-1", 50)
        spam = corpus_messages("spam-2", 150)
        def plain(m):  # one sender in a From line anybody reads the same way
            value = header_value(m, b"From") or b","
            return b"," not in value and b"[" not in value

        senders = sorted({sender_address(m) for m in spam[::2] if plain(m)} - {None}
                         - {sender_address(m) for m in ham}
                         - {sender_address(m) for m in ham + spam if not plain(m)})
        ports = MOVING.replace("PORT_IMAP4_CHECK_HEADERS_UNFILTERED NO\n",
                               "PORT_IMAP4_REWRITE SPAM\n")
        proxy = ImapProxy(ports, blacklist="".join(s + "\n" for s in senders), blacklist_ip="",
                          messages=ham + spam)
        try:
            view = proxy.view()
            before = view.messages("INBOX")
            self.assertEqual(len(before), 350)
            proxy.select()
            proxy.wait_for_sessions(1)
            inbox = view.messages("INBOX")
            junk = view.messages("Junk")
            self.assertEqual(len(inbox) + len(junk), 350, "no message lost or doubled")
            moved = [m for m in ham + spam if sender_address(m) in senders]
            self.assertEqual(len(junk), len(moved))
            # The server keeps line ends as LF, so a stored copy loses the extra CRs
            # of a "\r\r\n"; everything else must be as it was.
            def same(body):
                return re.sub(rb"\r+\n", b"\r\n", body)

            originals = sorted(same(body_of(data)) for _, _, data in before)
            self.assertEqual(sorted(same(body_of(data)) for _, _, data in inbox + junk), originals)
            for _, flags, data in junk:
                self.assertIn(b"**SPAM**", header_value(data, b"Subject") or b"**SPAM**")
                self.assertIn(b"X-Kestrelmail: SPAM BLIST EMAIL", data)
            for _, flags, data in inbox:
                self.assertNotIn(b"X-Kestrelmail", data, "clean mail is not rewritten")
                self.assertNotIn("\\Seen", flags, "unseen mail stays unseen")
            view.close()
        finally:
            self.assertEqual(proxy.stop(), 0)


if __name__ == "__main__":
    unittest.main()
