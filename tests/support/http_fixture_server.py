#!/usr/bin/env python3
"""A scripted HTTP(S) server for the update source tests. Binds 127.0.0.1 on an ephemeral
port, prints "PORT <n>" on its first line, and serves by path:

  /files/<rest>            the file <dir>/<rest> unchanged (404 when missing)
  /ok/<n>                  n bytes with a Content-Length
  /nolen/<n>               n bytes without a Content-Length (the connection is closed)
  /declare/<value>/<n>     a Content-Length header of <value>, then n bytes, then close
  /endless                 bytes without end and without a Content-Length
  /gzip/<n>                n bytes, gzip content encoding, when the client accepts gzip
  /status/<code>           that status with a short body
  /redirect/<k>/<rest>     a 302 chain of k hops ending at /<rest>
  /stall                   the headers and two bytes of ten, then silence
  /agent                   the request's User-Agent as the body
  /log                     the paths requested so far, one a line (not logged itself)
"""
import argparse
import gzip
import http.server
import os
import ssl
import sys
import threading
import time

LOG = []
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    directory = "."

    def log_message(self, *args):
        pass

    def send_body(self, body, status=200, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path != "/log":
            with LOG_LOCK:
                LOG.append(path)
        parts = path.strip("/").split("/")
        kind = parts[0]
        try:
            if kind == "log":
                with LOG_LOCK:
                    body = "".join(p + "\n" for p in LOG).encode()
                self.send_body(body)
            elif kind == "files":
                rest = "/".join(parts[1:])
                full = os.path.join(Handler.directory, rest)
                if ".." in parts or not os.path.isfile(full):
                    self.send_body(b"not found", 404)
                else:
                    with open(full, "rb") as f:
                        self.send_body(f.read())
            elif kind == "ok":
                self.send_body(b"a" * int(parts[1]))
            elif kind == "nolen":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(b"b" * int(parts[1]))
                self.close_connection = True
            elif kind == "declare":
                self.send_response(200)
                self.send_header("Content-Length", parts[1])
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(b"c" * int(parts[2]))
                self.close_connection = True
            elif kind == "endless":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                block = b"e" * 65536
                while True:
                    self.wfile.write(block)
            elif kind == "gzip":
                raw = bytes(i % 251 for i in range(int(parts[1])))
                if "gzip" in self.headers.get("Accept-Encoding", ""):
                    self.send_body(gzip.compress(raw), headers=[("Content-Encoding", "gzip")])
                else:
                    self.send_body(b"gzip not accepted", 406)
            elif kind == "status":
                self.send_body(b"status body", int(parts[1]))
            elif kind == "redirect":
                hops = int(parts[1])
                rest = "/".join(parts[2:])
                target = "/redirect/%d/%s" % (hops - 1, rest) if hops > 1 else "/" + rest
                self.send_body(b"", 302, [("Location", target)])
            elif kind == "stall":
                self.send_response(200)
                self.send_header("Content-Length", "10")
                self.end_headers()
                self.wfile.write(b"st")
                self.wfile.flush()
                time.sleep(3600)
            elif kind == "agent":
                self.send_body(self.headers.get("User-Agent", "").encode())
            else:
                self.send_body(b"unknown route", 404)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", default=".")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    Handler.directory = args.dir
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
