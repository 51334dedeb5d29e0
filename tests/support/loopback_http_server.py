"""A small HTTP (or, with --certificate and --key, HTTPS) server on 127.0.0.1 for the HTTP tests.

It prints the port it listens on as its first line, answers the routes below, and ends on
SIGTERM or after --lifetime seconds, whichever comes first. Every answer that streams slowly
stops after a few seconds on its own, so that nothing outlives a test for long.

Routes (query parameters in brackets):
  /bytes [n, declare=1|0]        n pattern bytes, with or without a Content-Length
  /declared [length, send]       declares `length` bytes, sends `send` of them, closes
  /redirect [to]                 302 to `to` (default /target)
  /target                        200 "arrived"
  /status [code, body, type]     that status with that body
  /slow                          200 without length, one byte every 20 ms for up to 5 s
  /slowbytes [n, chunk, delay_ms] n pattern bytes declared, sent `chunk` at a time every delay_ms
  /echo                          the request body back; method, query and Content-Type in
                                 X-Request-Method, X-Request-Query, X-Request-Content-Type
  /headers                       the request headers as a JSON object (names in lower case)
  /describe                      the request as JSON: method, query, body, headers (lower case)
  /answers/<name>                the file <name> of --answers (status from <name>.status)
  /slowanswers/<name> [delay_ms] that file as JSON, declared, one byte every delay_ms (20)
  /<name>/api/v1/version/        the file <name>.json of --answers (status from <name>.status)
  /requests                      {"counts": {path: how often}, "queries": {path: last query}}
  /models/<name>                 ranges of the file <name> of --answers: request k (from 0) of
                                 that name follows line k of <name>.script (the last line for
                                 later requests; without a script every request is answered
                                 206). Each request is logged to models.log in --answers as
                                 "<path> TAB <Range header> TAB <seconds since the epoch>".

A script line is a JSON object; every key is optional:
  "status"    the status code (206 default; 200 with "whole" sends the whole file)
  "whole"     true: send the whole file, ignoring the range
  "range"     the Content-Range text in place of "bytes <first>-<last>/<file size>"
  "rangeName" the header name in place of "Content-Range"
  "encoding"  a Content-Encoding header with this value
  "short"     send that many bytes fewer than the range holds
  "corrupt"   true: invert the first byte of the answer
  "trickle"   [bytes, delay_ms]: send the body that many bytes at a time with that delay
"""

import argparse
import http.server
import json
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse

counts = {}
queries = {}
counts_lock = threading.Lock()
answers_folder = None
model_requests = {}


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.route()

    def finish(self):
        # A TLS answer that ends with the connection is only complete with a close_notify.
        super().finish()
        if self.close_connection and isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.unwrap()
            except (OSError, ValueError):
                pass

    def do_POST(self):
        self.route()

    def do_PUT(self):
        self.route()

    def send_body(self, code, body, content_type="application/octet-stream", extra=None):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def send_file_answer(self, name):
        base = os.path.join(answers_folder or "", os.path.basename(name))
        code = 200
        if os.path.exists(base + ".status"):
            with open(base + ".status") as f:
                code = int(f.read().strip())
        if not os.path.isfile(base):
            self.send_body(404, b"no such answer", "text/plain")
            return
        with open(base, "rb") as f:
            self.send_body(code, f.read(), "application/json")

    def trickle(self, total, chunk, delay, declare, data=None, content_type="application/octet-stream"):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        if declare:
            self.send_header("Content-Length", str(total))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        if data is None:
            data = pattern(total)
        deadline = time.monotonic() + 5.0
        try:
            for start in range(0, total, chunk):
                if time.monotonic() > deadline:
                    break
                self.wfile.write(data[start:start + chunk])
                self.wfile.flush()
                time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.close_connection = True

    def send_model_range(self, path, name):
        base = os.path.join(answers_folder or "", os.path.basename(name))
        requested = self.headers.get("Range", "")
        with counts_lock:
            index = model_requests.get(name, 0)
            model_requests[name] = index + 1
            with open(os.path.join(answers_folder or "", "models.log"), "a") as log:
                log.write("%s\t%s\t%.6f\n" % (path, requested, time.time()))
        step = {}
        if os.path.exists(base + ".script"):
            with open(base + ".script") as f:
                lines = [line for line in f.read().splitlines() if line.strip()]
            if lines:
                step = json.loads(lines[min(index, len(lines) - 1)])
        if not os.path.isfile(base):
            self.send_body(404, b"no such model", "text/plain")
            return
        with open(base, "rb") as f:
            data = f.read()
        code = int(step.get("status", 206))
        if code not in (200, 206):
            self.send_body(code, b"not now", "text/plain")
            return
        headers = {}
        if step.get("whole") or code == 200:
            body = data
        else:
            first, last = requested[len("bytes="):].split("-")
            first, last = int(first), int(last)
            body = data[first:last + 1]
            headers[step.get("rangeName", "Content-Range")] = step.get(
                "range", "bytes %d-%d/%d" % (first, last, len(data)))
        if "encoding" in step:
            headers["Content-Encoding"] = step["encoding"]
        if step.get("short"):
            body = body[:max(0, len(body) - int(step["short"]))]
        if step.get("corrupt") and body:
            body = bytes([body[0] ^ 0xFF]) + body[1:]
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        for header, value in headers.items():
            self.send_header(header, value)
        self.end_headers()
        trickle = step.get("trickle")
        try:
            if trickle:
                piece, delay = int(trickle[0]), float(trickle[1]) / 1000.0
                deadline = time.monotonic() + 20.0
                for start in range(0, len(body), piece):
                    if time.monotonic() > deadline:
                        break
                    self.wfile.write(body[start:start + piece])
                    self.wfile.flush()
                    time.sleep(delay)
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        path = url.path
        with counts_lock:
            counts[path] = counts.get(path, 0) + 1
            queries[path] = url.query
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""

        if path == "/bytes":
            n = int(query.get("n", "0"))
            if query.get("declare", "1") == "1":
                self.send_body(200, pattern(n))
            else:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(pattern(n))
                self.close_connection = True
        elif path == "/declared":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", query.get("length", "0"))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(pattern(int(query.get("send", "0"))))
            self.wfile.flush()
            self.close_connection = True
        elif path == "/redirect":
            self.send_body(302, b"moved", "text/plain", {"Location": query.get("to", "/target")})
        elif path == "/target":
            self.send_body(200, b"arrived", "text/plain")
        elif path == "/status":
            self.send_body(int(query.get("code", "200")), query.get("body", "").encode("utf-8"),
                           query.get("type", "text/plain"))
        elif path == "/slow":
            self.trickle(250, 1, 0.02, False)
        elif path == "/slowbytes":
            self.trickle(int(query.get("n", "0")), int(query.get("chunk", "1024")),
                         int(query.get("delay_ms", "20")) / 1000.0, True)
        elif path == "/echo":
            self.send_body(200, body, "application/octet-stream", {
                "X-Request-Method": self.command,
                "X-Request-Query": url.query,
                "X-Request-Content-Type": self.headers.get("Content-Type", ""),
            })
        elif path == "/headers":
            headers = {name.lower(): value for name, value in self.headers.items()}
            self.send_body(200, json.dumps(headers, sort_keys=True).encode("utf-8"), "application/json")
        elif path == "/describe":
            description = {
                "method": self.command,
                "query": url.query,
                "body": body.decode("utf-8", "replace"),
                "headers": {name.lower(): value for name, value in self.headers.items()},
            }
            self.send_body(200, json.dumps(description, sort_keys=True).encode("utf-8"), "application/json")
        elif path.startswith("/answers/"):
            self.send_file_answer(path[len("/answers/"):])
        elif path.startswith("/slowanswers/"):
            name = os.path.join(answers_folder or "", os.path.basename(path[len("/slowanswers/"):]))
            if not os.path.isfile(name):
                self.send_body(404, b"no such answer", "text/plain")
            else:
                with open(name, "rb") as f:
                    data = f.read()
                self.trickle(len(data), 1, int(query.get("delay_ms", "20")) / 1000.0, True, data, "application/json")
        elif path.endswith("/api/v1/version/") and path.count("/") == 5:
            self.send_file_answer(path.split("/")[1] + ".json")
        elif path.startswith("/models/"):
            self.send_model_range(path, path[len("/models/"):])
        elif path == "/requests":
            with counts_lock:
                snapshot = {"counts": dict(counts), "queries": dict(queries)}
            self.send_body(200, json.dumps(snapshot, sort_keys=True).encode("utf-8"), "application/json")
        else:
            self.send_body(404, b"not found", "text/plain")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    global answers_folder
    parser = argparse.ArgumentParser()
    parser.add_argument("--certificate")
    parser.add_argument("--key")
    parser.add_argument("--answers")
    parser.add_argument("--lifetime", type=float, default=120.0)
    arguments = parser.parse_args()
    answers_folder = arguments.answers

    server = Server(("127.0.0.1", 0), Handler)
    if arguments.certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(arguments.certificate, arguments.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Timer(arguments.lifetime, lambda: os._exit(0)).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
