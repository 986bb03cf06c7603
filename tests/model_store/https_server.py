"""HTTPS file server for the model download tests.

Serves the files below --root on a listening socket handed over by the test (--fd), so the test
knows the port before this process starts and never waits for it. Ends with the test process
(--parent), however it ends. Every request path is
appended to --log before the answer is sent. Faults per request path (--faults, JSON):
  {"/a/b": {"kind": "slow", "chunk": 4096, "delay": 0.05}}  sends in chunks with pauses
  {"/a/b": {"kind": "truncate"}}                            announces the whole file, sends half
  {"/a/b": {"kind": "endless", "chunk": 16384, "delay": 0.001}}
                                      no Content-Length; the file over and over until the client goes
  {"/a/b": {"kind": "overlong", "extra": 100}}             no Content-Length; the file and as many
                                                           bytes more, then the connection closes
A path with no file gives 404.
"""

import argparse
import ctypes
import http.server
import json
import os
import signal
import socket
import ssl
import threading
import time


PR_SET_PDEATHSIG = 1


def die_with(parent):
    """Killed when the thread that started this process ends; a parent already gone is seen."""
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:
        os._exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("--parent", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--faults", default="{}")
    args = parser.parse_args()
    die_with(args.parent)
    root = os.path.realpath(args.root)
    faults = json.loads(args.faults)
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = self.path.split("?", 1)[0]
            with log_lock, open(args.log, "a") as log:
                log.write(path + "\n")
            local = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not local.startswith(root + os.sep) or not os.path.isfile(local):
                self.send_error(404)
                return
            with open(local, "rb") as f:
                body = f.read()
            fault = faults.get(path, {})
            kind = fault.get("kind")
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if kind not in ("endless", "overlong"):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if kind == "endless":
                self.close_connection = True
                chunk = fault["chunk"]
                try:
                    while True:
                        for start in range(0, len(body), chunk):
                            self.wfile.write(body[start : start + chunk])
                            time.sleep(fault["delay"])
                except OSError:
                    pass  # the client hung up
            elif kind == "overlong":
                self.wfile.write(body + body[: fault["extra"]])
                self.close_connection = True
            elif kind == "truncate":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
            elif kind == "slow":
                chunk = fault["chunk"]
                for start in range(0, len(body), chunk):
                    self.wfile.write(body[start : start + chunk])
                    self.wfile.flush()
                    time.sleep(fault["delay"])
            else:
                self.wfile.write(body)

        def log_message(self, *_):
            pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # clients that are killed mid-transfer are expected

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", 0), Handler, bind_and_activate=False)
    server.socket.close()
    server.socket = context.wrap_socket(socket.socket(fileno=args.fd), server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
