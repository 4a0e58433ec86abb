# Loopback HTTPS servers standing in for the crash-report service, for the
# crash reporter's tests (uploadserver.h says what they answer).  Records
# every POST, as Python's email parser splits its body, in
# <folder>/requests.txt before answering.  Prints the ports of "good" and
# "foreign" on one line, then serves until its standard input closes, two
# minutes at most.
import collections
import email.parser
import email.policy
import http.server
import json
import os
import select
import ssl
import sys
import threading

folder = sys.argv[1]
lock = threading.Lock()
counts = collections.Counter()


def reply_for(path, n):
    """The status and JSON body of the n-th request (from 1) to path."""
    if path == "/ok":
        return 200, {"errors": []}
    if path == "/ok500":
        return 500, {"errors": []}
    if path == "/errors2":
        return 200, {"errors": ["first %d" % n, "second %d" % n]}
    if path == "/second-ok":
        return 200, {"errors": [] if n >= 2 else ["not yet"]}
    if path == "/empty-object":
        return 200, {}
    if path == "/array":
        return 200, []
    if path == "/errors-string":
        return 200, {"errors": "x"}
    return 404, None


def hexed(value):
    return (value or b"").hex() or "-"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length) if length > 0 else b""
        if self.path == "/stall":
            # Takes the request, records it and says nothing until the client goes.
            with lock:
                with open(os.path.join(folder, "requests.txt"), "a") as log:
                    log.write("request %s -\nend\n" % hexed(self.path.encode()))
            select.select([self.connection], [], [], 120)
            self.close_connection = True
            return
        head = b"Content-Type: " + self.headers.get("Content-Type", "").encode() + b"\r\n\r\n"
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + data)
        lines = ["request %s %s" % (hexed(self.path.encode()), hexed(self.headers.get("User-Agent", "").encode()))]
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            filename = part.get_param("filename", header="content-disposition")
            lines.append("part %s %s %s %s" % (
                hexed(name.encode("latin-1")),
                hexed(filename.encode("latin-1") if filename is not None else None),
                hexed(part.get_content_type().encode() if part["Content-Type"] else None),
                hexed(part.get_payload(decode=True))))
        with lock:
            counts[self.path] += 1
            status, body = reply_for(self.path, counts[self.path])
            with open(os.path.join(folder, "requests.txt"), "a") as log:
                log.write("\n".join(lines) + "\nend\n")
        text = b"not found" if body is None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that refuses the certificate ends its handshake


def serve(name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


ports = [serve(name) for name in ("good", "foreign")]
print(*ports, flush=True)
threading.Timer(120, lambda: os._exit(0)).start()
sys.stdin.read()
os._exit(0)
