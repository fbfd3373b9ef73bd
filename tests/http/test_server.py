#!/usr/bin/env python3
"""Loopback HTTP(S) server for the download client's tests.

    test_server.py ROOT [--tls CERT KEY]

Listens on 127.0.0.1 on a port the system picks, prints that port on one
line of standard output, then serves until it is killed:

  /file/NAME            ROOT/NAME, status 200
  /error/CODE/ENC       status CODE with ERROR_TEXT as body, sent as it is
                        (ENC "plain" or "latin1" - the text in ISO-8859-1)
                        or compressed ("gzip", "zlib" and "rawdeflate" -
                        the last two both announced as "deflate")
  /redirect/N           302 to /redirect/N-1; /redirect/0 answers 200 "arrived"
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

ERROR_TEXT = "No release here: Größe ½\n"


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
            text = ERROR_TEXT.encode("latin-1" if enc == "latin1" else "utf-8")
            headers = [("Content-Type", "text/plain")]
            if enc == "gzip":
                text = gzip.compress(text)
                headers.append(("Content-Encoding", "gzip"))
            elif enc in ("zlib", "rawdeflate"):
                c = zlib.compressobj(wbits=15 if enc == "zlib" else -15)
                text = c.compress(text) + c.flush()
                headers.append(("Content-Encoding", "deflate"))
            self.answer(code, text, headers)
        elif kind == "redirect":
            n = int(parts[1])
            if n == 0:
                self.answer(200, b"arrived")
            else:
                self.answer(302, b"moved", [("Location", "/redirect/%d" % (n - 1))])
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
