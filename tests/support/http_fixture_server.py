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
  /trickle/<ms>/<n>        a Content-Length of n, then one byte every ms milliseconds
  /gzipbomb/<mib>          mib MiB of zeros, gzip content encoding, no Content-Length
  /channel/<mode>/<arg>/<rest>
                           the channel in <dir>/<rest>: its manifest and signature served
                           unchanged, every chunk file (a path with "chunks/") as the mode says:
                             late     after <arg> seconds (fractions allowed), unchanged
                             trickle  one byte every <arg> milliseconds
                             endless  bytes without end (arg ignored)
                             bomb     <arg> MiB of zeros gzip-encoded, whatever was asked
  /agent                   the request's User-Agent as the body
  /log                     the paths requested so far, one a line (not logged itself)
"""
import argparse
import gzip
import zlib
import http.server
import os
import ssl
import sys
import threading
import time

LOG = []
LOG_LOCK = threading.Lock()


MIB = 1 << 20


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

    def send_file(self, rest_parts):
        full = os.path.join(Handler.directory, *rest_parts)
        if ".." in rest_parts or not os.path.isfile(full):
            self.send_body(b"not found", 404)
        else:
            with open(full, "rb") as f:
                self.send_body(f.read())

    def send_endless(self):
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        block = b"e" * 65536
        while True:
            self.wfile.write(block)

    def send_trickle(self, interval_ms, n):
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        for _ in range(n):
            self.wfile.write(b"t")
            self.wfile.flush()
            time.sleep(interval_ms / 1000.0)

    def send_gzip_bomb(self, mib):
        # Compressed a MiB at a time, so the server never holds the whole output.
        self.send_response(200)
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Connection", "close")
        self.end_headers()
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)
        zeros = bytes(MIB)
        for _ in range(mib):
            self.wfile.write(packer.compress(zeros))
        self.wfile.write(packer.flush())
        self.close_connection = True

    def send_channel(self, parts):
        mode, arg, rest = parts[1], parts[2], parts[3:]
        if "chunks" not in rest:
            self.send_file(rest)
        elif mode == "late":
            time.sleep(float(arg))
            self.send_file(rest)
        elif mode == "trickle":
            self.send_trickle(int(arg), MIB)
        elif mode == "endless":
            self.send_endless()
        elif mode == "bomb":
            self.send_gzip_bomb(int(arg))
        else:
            self.send_body(b"unknown channel mode", 404)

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
                self.send_file(parts[1:])
            elif kind == "channel":
                self.send_channel(parts)
            elif kind == "trickle":
                self.send_trickle(int(parts[1]), int(parts[2]))
            elif kind == "gzipbomb":
                self.send_gzip_bomb(int(parts[1]))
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
                self.send_endless()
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
