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

folder = sys.argv[1]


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

    def do_GET(self):
        if self.path == "/hello":
            self.reply(200, b"hello\0body",
                       [("X-Value", "a: b"), ("X-Empty", ""), ("X-Twice", "first"), ("X-Twice", "second"),
                        ("x-case", "lower"), ("X-Case", "upper")])
        else:
            self.reply(404, b"no such page")

    def body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length > 0 else b""

    def do_PUT(self):
        data = self.body()
        text = "%s %s" % (self.headers.get("Content-Length"), hashlib.sha256(data).hexdigest())
        self.reply(200, text.encode())

    def do_POST(self):
        head = b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n"
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + self.body())
        lines = ["%s %s" % (part.get_param("name", header="content-disposition"),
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
