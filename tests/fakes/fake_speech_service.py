#!/usr/bin/python3
"""A stand-in for the live speech service, for tests: a WebSocket server over TLS.

Usage: fake_speech_service.py --cert PEM --key KEY --record FILE [--script FILE]

Prints the port it listens on (127.0.0.1) as the first line of standard output.
Every event goes to the record file as one JSON object per line, flushed at once:
  {"event": "handshake", "path": "/v1/listen?...", "headers": [[name, value], ...]}
  {"event": "message", "kind": "binary" | "text", "hex": "...", "text": "..." (text only)}
  {"event": "closed", "code": 1000, "reason": "..."}

The script (JSON) says how to answer:
  "reject_status": 401          refuse every opening handshake with this HTTP status
  "on_open": [actions]          run once the handshake is done
  "on_binary": [actions]        run after the first binary message
  "on_text": [actions]          run after the first text message (e.g. the close-stream one)
An action is one of
  {"text": "..."}               send a text message
  {"binary_hex": "..."}         send a binary message
  {"sleep": seconds}
  {"close": code, "reason": "..."}   closing handshake from the server's side
  {"drop": true}                cut the TCP connection without a closing handshake
  {"stall": true}               stop reading: the client's close frame is never answered
The actions of one trigger run in order, beside the reading of further messages.
"""

import argparse
import asyncio
import http
import json
import ssl
import sys

import websockets


class Recorder:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")

    def write(self, **event):
        self._file.write(json.dumps(event) + "\n")
        self._file.flush()


async def run_actions(ws, actions):
    try:
        await run_each(ws, actions)
    except websockets.ConnectionClosed:
        pass  # a script may go on sending after the client has closed


async def run_each(ws, actions):
    for action in actions:
        if "text" in action:
            await ws.send(action["text"])
        elif "binary_hex" in action:
            await ws.send(bytes.fromhex(action["binary_hex"]))
        elif "sleep" in action:
            await asyncio.sleep(action["sleep"])
        elif "close" in action:
            await ws.close(code=action["close"], reason=action.get("reason", ""))
        elif "drop" in action:
            ws.transport.abort()
        elif "stall" in action:
            ws.transport.pause_reading()
        else:
            raise ValueError("unknown action %r" % (action,))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--script")
    args = parser.parse_args()

    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    recorder = Recorder(args.record)
    tasks = set()

    def spawn(ws, actions):
        if not actions:
            return
        task = asyncio.ensure_future(run_actions(ws, actions))
        tasks.add(task)
        task.add_done_callback(tasks.discard)

    async def process_request(path, headers):
        recorder.write(event="handshake", path=path, headers=[[k, v] for k, v in headers.raw_items()])
        status = script.get("reject_status")
        if status:
            return http.HTTPStatus(status), [("Content-Type", "text/plain")], b"refused\n"
        return None

    async def handler(ws, *unused):
        spawn(ws, script.get("on_open"))
        seen_binary = seen_text = False
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    recorder.write(event="message", kind="binary", hex=message.hex())
                    if not seen_binary:
                        seen_binary = True
                        spawn(ws, script.get("on_binary"))
                else:
                    recorder.write(event="message", kind="text", hex=message.encode("utf-8").hex(),
                                   text=message)
                    if not seen_text:
                        seen_text = True
                        spawn(ws, script.get("on_text"))
        except websockets.ConnectionClosed:
            pass
        recorder.write(event="closed", code=ws.close_code, reason=ws.close_reason)

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)

    async def serve():
        server = await websockets.serve(handler, "127.0.0.1", 0, ssl=tls, process_request=process_request,
                                        compression=None, ping_interval=None, max_size=None)
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())
