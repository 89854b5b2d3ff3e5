#!/usr/bin/python3
"""A real SMTP server for the mail tests: aiosmtpd with STARTTLS (a throw-away
self-signed certificate) and PLAIN/LOGIN authentication required after TLS.

usage: smtp_server.py PORT WORKDIR USER PASSWORD [REFUSED_RECIPIENT]

Every accepted message is written to WORKDIR/mail-N.json with the envelope, the
authenticated login, whether the session was encrypted and the raw message. Prints
"ready" once it listens; runs until it is terminated. REFUSED_RECIPIENT, when given,
is answered 550 at RCPT TO.
"""
import json
import os
import signal
import ssl
import subprocess
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, workdir, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
refused = sys.argv[5] if len(sys.argv) > 5 else None
cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
tls.load_cert_chain(cert, key)

lock = threading.Lock()
count = 0


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == user.encode() \
        and auth_data.password == password.encode()
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == refused:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        global count
        with lock:
            count += 1
            n = count
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None,
            "tls": session.ssl is not None,
            "content": envelope.original_content.decode("ascii", "replace"),
        }
        tmp = os.path.join(workdir, f".mail-{n}.json")
        with open(tmp, "w") as f:
            json.dump(record, f)
        os.rename(tmp, os.path.join(workdir, f"mail-{n}.json"))
        return "250 OK"


controller = Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=tls,
                        require_starttls=True, authenticator=authenticate, auth_required=True,
                        auth_require_tls=True)
controller.start()
print("ready", flush=True)

done = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: done.set())
done.wait()
controller.stop()
