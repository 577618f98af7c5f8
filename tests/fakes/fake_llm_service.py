#!/usr/bin/python3
"""A stand-in for the language-model service, over TLS, for tests.

Usage: fake_llm_service.py --cert PEM --key KEY [--script JSON]
It runs while its standard input stays open.

The script is a JSON object; every member is optional:
  status       HTTP status code (200)
  reason       reason phrase of the status line ("OK")
  body         reply body as text, sent as UTF-8 ("")
  body_hex     reply body as hex bytes (instead of "body")
  pad_bytes    that many blanks appended to the body (for large replies)
  delay_s      seconds to wait before replying (0)
  never_reply  true: read the request, then send nothing until killed
  echo_key_as  a token: each occurrence in "reason" and the body is replaced
               by the request's x-goog-api-key, as a service that quotes the
               key it refuses would

Standard output, one line each, flushed at once:
  "port N"                   when listening (127.0.0.1)
  {"method",...} as JSON     for every request, before it is answered:
                             method, path, headers ([name, value] pairs in
                             order), body_hex, and t: the monotonic clock
                             (CLOCK_MONOTONIC) in seconds once the body was read
  "done N"                   when standard input ends (the test closes it),
                             N = number of requests seen; the fake then exits
"""

import argparse
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

lock = threading.Lock()
requests_seen = 0


def emit(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def make_handler(script, context):
    status = int(script.get("status", 200))
    reason = script.get("reason", "OK")
    if "body_hex" in script:
        body = bytes.fromhex(script["body_hex"])
    else:
        body = script.get("body", "").encode("utf-8")
    body += b" " * int(script.get("pad_bytes", 0))
    delay_s = float(script.get("delay_s", 0))
    never_reply = bool(script.get("never_reply", False))
    echo_token = script.get("echo_key_as")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            # The handshake runs here, on the request's own thread.
            self.request = context.wrap_socket(self.request, server_side=True)
            super().setup()

        def log_message(self, *args):
            pass

        def do_POST(self):
            self.handle_any()

        def do_GET(self):
            self.handle_any()

        def handle_any(self):
            global requests_seen
            length = int(self.headers.get("Content-Length", "0"))
            data = self.rfile.read(length) if length > 0 else b""
            received = time.monotonic()
            with lock:
                requests_seen += 1
            emit(json.dumps({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_hex": data.hex(),
                "t": received,
            }))
            if never_reply:
                while True:
                    time.sleep(3600)
            if delay_s > 0:
                time.sleep(delay_s)
            reply_reason, reply_body = reason, body
            if echo_token:
                key = self.headers.get("x-goog-api-key", "")
                reply_reason = reason.replace(echo_token, key)
                reply_body = body.replace(echo_token.encode("utf-8"), key.encode("utf-8"))
            self.send_response_only(status, reply_reason)
            self.send_header("Content-Type", "application/json; charset=UTF-8")
            self.send_header("Content-Length", str(len(reply_body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(reply_body)
            self.close_connection = True

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped connections are expected in tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script", default="{}")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", 0), make_handler(json.loads(args.script) or {}, context))

    def stop_when_input_ends():
        # On a thread of its own, not in a signal handler: a handler runs on
        # the main thread, which may hold the output lock at that moment.
        sys.stdin.buffer.read()
        with lock:
            seen = requests_seen
        emit("done %d" % seen)
        os._exit(0)

    threading.Thread(target=stop_when_input_ends, daemon=True).start()
    emit("port %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
