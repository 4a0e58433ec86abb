# Three loopback HTTPS servers for the HTTP client's tests (childprocess.h
# says what they answer).  Prints their ports on one line, then serves until
# its standard input closes, two minutes at most.
import email.parser
import email.policy
import hashlib
import http.server
import os
import ssl
import sys
import threading
import urllib.parse

folder = sys.argv[1]
lock = threading.Lock()
uploads = [0]  # the number of pre-signed addresses handed out


def log(line):
    """Appends one line to requests.log in the server's folder."""
    with lock:
        with open(os.path.join(folder, "requests.log"), "a") as f:
            f.write(line + "\n")


# Upload-signing replies by mode (the address's second segment).
SIGNED = "<UploadRequest><allowed>true</allowed><code>7</code><url>%s</url></UploadRequest>"
REPLIES = {
    "ok": SIGNED,
    "put204": SIGNED,
    "denied": SIGNED,
    "error": "<UploadRequest><error><message>quota exceeded</message></error></UploadRequest>",
    "refused": "<UploadRequest><allowed>false</allowed><reason>not now</reason></UploadRequest>",
    "garbage": "<UploadRequest><allowed>true</allowed>",
    "file": "<UploadRequest><allowed>true</allowed><url>file://%s/leak</url></UploadRequest>" % folder,
    "http": "<UploadRequest><allowed>true</allowed><url>http://127.0.0.1:%d/store/ok/0</url></UploadRequest>",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def sign(self, mode, query):
        size = urllib.parse.parse_qs(query).get("size", ["none"])[0]
        log("GET %s %s" % (mode, size))
        port = self.server.server_address[1]
        with lock:
            uploads[0] += 1
            n = uploads[0]
        store = "https://127.0.0.1:%d/store/%s/%d" % (port, "ok" if mode == "ok" else mode, n)
        reply = REPLIES[mode]
        if mode == "http":
            reply = reply % port
        elif "%s" in reply:
            reply = reply % urllib.parse.quote(store, safe="")
        self.reply(200, reply.encode())

    def store(self, mode, n):
        data = self.body()
        log("PUT %s %s" % (mode, hashlib.sha256(data).hexdigest()))
        if mode == "put204":
            self.reply(204, b"")
        elif mode == "denied":
            self.reply(403, b"<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
                       b"<RequestId>R1</RequestId></Error>")
        else:
            with open(os.path.join(folder, "stored-" + n), "wb") as f:
                f.write(data)
            self.reply(200, b"")

    def flood(self, chunked):
        """Zeros until the client gives up: 2 GiB announced, or endless chunks."""
        self.send_response(200)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(2 << 30))
        self.end_headers()
        piece = bytes(65536)
        if chunked:
            piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
        try:
            for _ in range((2 << 30) // 65536):
                self.wfile.write(piece)
        except OSError:
            pass
        self.close_connection = True

    def silent(self):
        """Takes the request and says nothing until the client goes."""
        self.connection.settimeout(120)
        try:
            self.connection.recv(1)
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        segments = parts.path.split("/")
        if len(segments) == 4 and segments[1] == "sign" and segments[3] == "v1" and segments[2] == "silent":
            log("GET silent")
            self.silent()
        elif len(segments) == 4 and segments[1] == "sign" and segments[3] == "v1" and segments[2] in REPLIES:
            self.sign(segments[2], parts.query)
        elif self.path in ("/huge", "/endless"):
            self.flood(self.path == "/endless")
        elif self.path == "/silent":
            self.silent()
        elif self.path == "/hello":
            self.reply(200, b"hello\0body",
                       [("X-Value", "a: b"), ("X-Empty", ""), ("X-Twice", "first"), ("X-Twice", "second"),
                        ("x-case", "lower"), ("X-Case", "upper")])
        else:
            self.reply(404, b"no such page")

    def body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length > 0 else b""

    def do_PUT(self):
        segments = self.path.split("/")
        if len(segments) == 4 and segments[1] == "store":
            self.store(segments[2], segments[3])
            return
        data = self.body()
        text = "%s %s" % (self.headers.get("Content-Length"), hashlib.sha256(data).hexdigest())
        self.reply(200, text.encode())

    def do_POST(self):
        head = b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n"
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + self.body())
        lines = ["%s %s %s %s" % (part.get_param("name", header="content-disposition"),
                                  part.get_param("filename", "-", header="content-disposition"),
                                  part["Content-Type"] or "-",
                                  part.get_payload(decode=True).hex()) for part in message.iter_parts()]
        self.reply(200, "\n".join(lines).encode())


def serve(name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


ports = [serve(name) for name in ("good", "foreign", "named")]
print(*ports, flush=True)
threading.Timer(120, lambda: os._exit(0)).start()
sys.stdin.read()
os._exit(0)
