#!/usr/bin/env python3
"""Loopback HTTP(S) server for the download client's tests.

    test_server.py ROOT [--tls CERT KEY]

Listens on 127.0.0.1 on a port the system picks, prints that port on one
line of standard output, then serves until it is killed:

  /file/NAME            ROOT/NAME, status 200
  /error/CODE/ENC       status CODE with ERROR_TEXT as body, sent as it is
                        (ENC "plain" or "latin1" - the text in ISO-8859-1)
                        or compressed ("gzip", "zlib" and "rawdeflate" -
                        the last two both announced as "deflate"; "GZIP" is
                        gzip with the header's name and value in capitals)
  /text/CODE/ENC/NAME   status CODE with ROOT/NAME as body, ENC as above
  /bomb/CODE            status CODE, gzip encoded: about 1 MiB that inflates
                        to 1 GiB of BOMB_UNIT over and over
  /bulk/CODE/MIB        status CODE, plain: MIB MiB of BULK_TEXT over and over
  /endless/CODE         status CODE, plain, no length: BULK_TEXT over and over
                        until the client goes
  /chunked/CODE/BYTES[/LENGTH]
                        status CODE, plain, chunked: the first BYTES bytes of
                        BULK_TEXT over and over, in chunks of 1000; with
                        LENGTH also a Content-Length: LENGTH that the chunked
                        encoding overrides
  /redirect/N[/BYTES]   302 to /redirect/N-1/BYTES, its body "moved" or BYTES
                        bytes of BULK_TEXT over and over; /redirect/0 answers
                        200 "arrived"
  /goto/URL             302 to URL (the rest of the path, taken whole)
  /stall/headers        accepts the request and never answers
  /stall/body           announces 100 bytes, sends 10, then goes silent
  /trickle              8 bytes, one every 0.5 s
  /short                announces 1000 bytes, sends 100, closes
"""
import gzip
import http.server
import os
import ssl
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import bodies  # noqa: E402
from bodies import MIB, repeated  # noqa: E402

ERROR_TEXT = "No release here: Größe ½\n"
BOMB_UNIT = "€"
BULK_TEXT = "Not found: Größe ½ "


def encode(enc, data):
    """data as sent with encoding ENC (see the module's text), and the
    headers that announce it."""
    if enc in ("gzip", "GZIP"):
        return gzip.compress(data), [("CONTENT-ENCODING" if enc == "GZIP" else "Content-Encoding", enc)]
    if enc in ("zlib", "rawdeflate"):
        c = zlib.compressobj(wbits=15 if enc == "zlib" else -15)
        return c.compress(data) + c.flush(), [("Content-Encoding", "deflate")]
    return data, []


_bomb = None


def bomb():
    """(head, block, count, tail) of the gzip bomb; see bodies.gzip_bomb."""
    global _bomb
    if _bomb is None:
        head, block, tail = bodies.gzip_bomb(repeated(BOMB_UNIT), 1024)
        _bomb = (head, block, 1024, tail)
    return _bomb


def bulk_prefix(size):
    """The first size bytes of BULK_TEXT over and over."""
    block = repeated(BULK_TEXT)
    return (block * (size // len(block) + 1))[:size]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, code, body, headers=()):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/goto/"):
            self.answer(302, b"moved", [("Location", self.path[len("/goto/"):])])
            return
        parts = self.path.strip("/").split("/")
        kind = parts[0]
        if kind == "file":
            with open(os.path.join(ROOT, parts[1]), "rb") as f:
                self.answer(200, f.read(), [("Content-Type", "application/octet-stream")])
        elif kind == "error":
            code, enc = int(parts[1]), parts[2]
            body, headers = encode(enc, ERROR_TEXT.encode("latin-1" if enc == "latin1" else "utf-8"))
            self.answer(code, body, [("Content-Type", "text/plain")] + headers)
        elif kind == "text":
            with open(os.path.join(ROOT, parts[3]), "rb") as f:
                body, headers = encode(parts[2], f.read())
            self.answer(int(parts[1]), body, [("Content-Type", "text/plain")] + headers)
        elif kind == "bomb":
            head, block, count, tail = bomb()
            self.send_response(int(parts[1]))
            self.send_header("Content-Length", str(len(head) + len(block) * count + len(tail)))
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Encoding", "gzip")
            self.end_headers()
            self.wfile.write(head)
            for _ in range(count):
                self.wfile.write(block)
            self.wfile.write(tail)
        elif kind == "bulk":
            block, size = repeated(BULK_TEXT), int(parts[2]) * MIB
            self.send_response(int(parts[1]))
            self.send_header("Content-Length", str(size))
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
            try:
                for at in range(0, size, len(block)):
                    self.wfile.write(block[:size - at])
            except OSError:
                pass  # the client has had enough
        elif kind == "endless":
            block = repeated(BULK_TEXT)
            self.send_response(int(parts[1]))
            self.send_header("Content-Type", "text/plain")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                pass  # the client has had enough
            self.close_connection = True
        elif kind == "chunked":
            body = bulk_prefix(int(parts[2]))
            # Chunked transfer is HTTP/1.1's; this server speaks 1.0 otherwise.
            self.protocol_version = "HTTP/1.1"
            self.send_response(int(parts[1]))
            self.send_header("Transfer-Encoding", "chunked")
            if len(parts) > 3:
                self.send_header("Content-Length", parts[3])
            self.send_header("Content-Type", "text/plain")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                for at in range(0, len(body), 1000):
                    chunk = body[at:at + 1000]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass  # the client has had enough
            self.close_connection = True
        elif kind == "redirect":
            n = int(parts[1])
            if n == 0:
                self.answer(200, b"arrived")
            else:
                body = bulk_prefix(int(parts[2])) if len(parts) > 2 else b"moved"
                rest = "".join("/" + p for p in parts[2:])
                self.answer(302, body, [("Location", "/redirect/%d%s" % (n - 1, rest))])
        elif kind == "stall":
            if parts[1] == "body":
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"0123456789")
                self.wfile.flush()
            time.sleep(120)
        elif kind == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", "8")
            self.end_headers()
            self.wfile.flush()
            for ch in b"01234567":
                time.sleep(0.5)
                self.wfile.write(bytes([ch]))
                self.wfile.flush()
        elif kind == "short":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 100)
            self.close_connection = True
        else:
            self.answer(404, b"unknown test path")


ROOT = sys.argv[1]
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) == 5 and sys.argv[2] == "--tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
