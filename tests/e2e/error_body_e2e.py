#!/usr/bin/env python3
"""Error pages too large to keep, end to end.

The download host answers the archive's path with 404 and a body no log line
should hold: a gzip bomb (about 1 MiB on the wire, 1 GiB once inflated),
200 MiB of plain text, or plain text that never ends. The real program,
driven as in install_e2e.py (whose machine, host and session this reuses),
logs "Download failed: " with the body's first 64 KiB of text and a mark
that it was cut; its peak memory from the click on Install to Close grows by
far less than the body, and the temporary folder holds no more than 1 MiB of
it.

Environment as for install_e2e.py.

    error_body_e2e.py [unittest arguments, e.g. ErrorBody.test_gzip_bomb_error_body]
"""
import http.server
import os
import re
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_e2e as e2e  # noqa: E402
from bodies import MIB, repeated  # noqa: E402  (install_e2e puts the harness on the path)
import bodies  # noqa: E402

LIMIT = 64 * 1024            # the text the program keeps of an error body
DISK_BOUND = 1 << 20         # what the program stores of one
BOMB_UNIT = "\u20ac"         # three bytes: the 64 KiB cut falls inside one
BULK_TEXT = "Not found: Gr\u00f6\u00dfe \u00bd "  # its 64 KiB cut falls inside "½"
BULK_MIB = 200
PEAK_GROWTH_BOUND_KIB = 100 * 1024


def gzip_bomb(plain, count):
    """The pieces of a gzip stream of count times plain, to send one after
    the other."""
    head, block, tail = bodies.gzip_bomb(plain, count)
    return [head] + [block] * count + [tail]


def cut_text(data):
    """The text the program keeps of a long body of valid UTF-8: its first
    LIMIT bytes, less a character that the limit would cut in two, and the
    mark."""
    kept = LIMIT
    while data[kept] & 0xC0 == 0x80:
        kept -= 1
    return data[:kept].decode("utf-8") + " [\u2026 cut after %d bytes]" % kept


class ErrorHost(e2e.Host):
    """The download host with two modes of its own for the archive's path:

      bomb     404, gzip encoded: about 1 MiB that inflates to 1 GiB of BOMB_UNIT
      bulk     404 with BULK_MIB MiB of BULK_TEXT, plain
      endless  404 with BULK_TEXT, plain, no length, until the program goes

    Other modes as in install_e2e.Host."""

    def serve(self, port, cert, tls_url=None):
        if self.mode not in ("bomb", "bulk", "endless"):
            return super().serve(port, cert, tls_url)
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                host.requests.append(self.path)
                if self.path != e2e.ARCHIVE_PATH:
                    body = b"unknown path"
                    self.send_response(404)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                headers = [("Content-Type", "text/plain")]
                length = None
                if host.mode == "bomb":
                    pieces = gzip_bomb(repeated(BOMB_UNIT), 1024)
                    length = sum(len(p) for p in pieces)
                    headers.append(("Content-Encoding", "gzip"))
                elif host.mode == "bulk":
                    block, length = repeated(BULK_TEXT), BULK_MIB * MIB
                    pieces = (block[:length - at] for at in range(0, length, len(block)))
                else:
                    pieces = iter(lambda: repeated(BULK_TEXT), None)
                    headers.append(("Connection", "close"))
                self.send_response(404)
                if length is not None:
                    self.send_header("Content-Length", str(length))
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                try:
                    for piece in pieces:
                        self.wfile.write(piece)
                except OSError:
                    pass  # the program has gone
                self.close_connection = True

        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.servers.append(server)
        return server


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB$", f.read(), re.M).group(1))


def disk_use(folder):
    """Bytes of the files below folder."""
    return sum(os.lstat(os.path.join(top, name)).st_size for top, _, names in os.walk(folder) for name in names)


class ErrorBody(e2e.Install):
    """The session of install_e2e.Install's fault cases, with the peak memory
    of the program measured around the download, and what the download left
    in the temporary folder (a failed one is not cleaned up)."""

    def error_body_case(self, mode, text):
        machine = e2e.Machine("kvtest")
        with ErrorHost(mode, machine.root) as host:
            win = self.start(machine)
            pid = self.program_pid()
            # From here on the peak is what the program holds now: its
            # growth is the download's, whatever the build's sanitizer adds
            # to the start.
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
            before = vm_hwm_kib(pid)
            self.click_install(win)
            self.wait_for_close(win)
            self.wait_for_package_run(machine, e2e.apt_calls(e2e.FMX_MISSING))
            growth = vm_hwm_kib(pid) - before
            # The failed download's file stays, and it only ever grew: its
            # size is the peak.
            disk = disk_use(machine.tmp)
            print("\n[ memory ] %s: peak grew by %d KiB (from %d KiB); %d bytes in the temporary folder"
                  % (mode, growth, before, disk), flush=True)
            self.assertLess(growth, PEAK_GROWTH_BOUND_KIB, "KiB of peak memory for the download")
            self.assertLessEqual(disk, DISK_BOUND)
            self.close_with_button(win)
        items = self.finish()
        self.check_log(items, self.first_block(e2e.FMX_MISSING),
                       [["Download failed: " + text], ["Package Installer updated and all packages installed"]],
                       self.close_step())
        self.assertEqual(host.requests, [e2e.ARCHIVE_PATH])
        self.assertEqual(os.listdir(machine.target), [])

    def test_gzip_bomb_error_body(self):
        self.error_body_case("bomb", cut_text(repeated(BOMB_UNIT)))

    def test_huge_plain_error_body(self):
        self.error_body_case("bulk", cut_text(repeated(BULK_TEXT)))

    def test_endless_error_body(self):
        self.error_body_case("endless", cut_text(repeated(BULK_TEXT)))


# The cases of install_e2e.Install are its own, not run again from here.
for _name in dir(e2e.Install):
    if _name.startswith("test_") and _name not in ErrorBody.__dict__:
        setattr(ErrorBody, _name, None)


if __name__ == "__main__":
    unittest.main(verbosity=2)
