#!/usr/bin/env python3
"""A local TCP proxy that adds a fixed delay to each direction, to measure a run against a
server that is some milliseconds away. It adds latency only, not a bandwidth limit: bytes
are forwarded in order, each chunk no earlier than DELAY after it arrived.

  delay_proxy.py --target-port P [--delay-ms 10] [--listen-port 0] [--port-file FILE]

Listens on 127.0.0.1 only and forwards only to a loopback address. Memory is bounded
per direction (reading pauses while too much is in flight) and so is the number of
connections. Prints "port=N" once it listens; ends on SIGTERM or SIGINT.
"""

import argparse
import asyncio
import ipaddress
import signal
import socket
import sys
import time

CHUNK = 64 * 1024
MAX_BUFFERED = 8 * 1024 * 1024   # per direction
MAX_CONNECTIONS = 64


class Pipe:
    def __init__(self, reader, writer, delay):
        self.reader, self.writer, self.delay = reader, writer, delay
        self.queue = asyncio.Queue()
        self.buffered = 0
        self.room = asyncio.Event()
        self.room.set()

    async def pump_in(self):
        try:
            while True:
                await self.room.wait()
                data = await self.reader.read(CHUNK)
                if not data:
                    break
                self.buffered += len(data)
                if self.buffered >= MAX_BUFFERED:
                    self.room.clear()
                self.queue.put_nowait((time.monotonic() + self.delay, data))
        except (ConnectionError, OSError):
            pass
        finally:
            self.queue.put_nowait((time.monotonic() + self.delay, None))

    async def pump_out(self):
        try:
            while True:
                due, data = await self.queue.get()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    break
                self.writer.write(data)
                await self.writer.drain()
                self.buffered -= len(data)
                if self.buffered < MAX_BUFFERED:
                    self.room.set()
        except (ConnectionError, OSError):
            pass


class Proxy:
    def __init__(self, target_host, target_port, delay):
        self.target = (target_host, target_port)
        self.delay = delay
        self.active = 0

    async def handle(self, c_reader, c_writer):
        if self.active >= MAX_CONNECTIONS:
            c_writer.close()
            return
        self.active += 1
        s_writer = None
        try:
            s_reader, s_writer = await asyncio.wait_for(asyncio.open_connection(*self.target), 10)
            for w in (c_writer, s_writer):
                sock = w.get_extra_info("socket")
                if sock is not None:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            up = Pipe(c_reader, s_writer, self.delay)
            down = Pipe(s_reader, c_writer, self.delay)
            await asyncio.gather(up.pump_in(), up.pump_out(), down.pump_in(), down.pump_out())
        except (ConnectionError, OSError, asyncio.TimeoutError) as e:
            print(f"delay_proxy: Verbindung fehlgeschlagen: {e}", file=sys.stderr)
        finally:
            self.active -= 1
            for w in (c_writer, s_writer):
                if w is not None:
                    w.close()


async def main_async(args):
    proxy = Proxy(args.target_host, args.target_port, args.delay_ms / 1000.0)
    server = await asyncio.start_server(proxy.handle, "127.0.0.1", args.listen_port)
    port = server.sockets[0].getsockname()[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(f"{port}\n")
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    print(f"port={port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--target-host", default="127.0.0.1")
    ap.add_argument("--target-port", type=int, required=True)
    ap.add_argument("--listen-port", type=int, default=0)
    ap.add_argument("--delay-ms", type=float, default=10.0)
    ap.add_argument("--port-file")
    args = ap.parse_args()
    try:
        loopback = ipaddress.ip_address(socket.gethostbyname(args.target_host)).is_loopback
    except (OSError, ValueError):
        loopback = False
    if not loopback:
        sys.exit("delay_proxy: Ziel muss eine Loopback-Adresse sein")
    if not 0 <= args.delay_ms <= 10_000:
        sys.exit("delay_proxy: --delay-ms muss zwischen 0 und 10000 liegen")
    asyncio.run(main_async(args))


if __name__ == "__main__":
    main()
