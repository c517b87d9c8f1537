#!/usr/bin/env python3
"""A TCP relay on loopback that paces what it forwards, as a forwarded port
would: every connection made to it is joined to the target port, and the
bytes go both ways in pieces of at most --chunk bytes with --pause-ms between
pieces. Prints "PORT <port>" once it listens. Its log (--log) gets one line
per connection when it ends: "CLOSED <n> <bytes to target> <bytes back>".

    pacing_relay.py <target port> [--chunk N] [--pause-ms MS] [--log PATH]
"""
import argparse
import socket
import threading
import time

lock = threading.Lock()


def pump(source, sink, chunk, pause, counts, key):
    try:
        while True:
            data = source.recv(chunk)
            if not data:
                break
            sink.sendall(data)
            with lock:
                counts[key] += len(data)
            time.sleep(pause)
    except OSError:
        pass
    for s in (sink, source):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client, number, args):
    try:
        target = socket.create_connection(("127.0.0.1", args.target))
    except OSError:
        client.close()
        return
    counts = {"up": 0, "down": 0}
    pause = args.pause_ms / 1000.0
    ways = [threading.Thread(target=pump, args=(client, target, args.chunk, pause, counts, "up"), daemon=True),
            threading.Thread(target=pump, args=(target, client, args.chunk, pause, counts, "down"), daemon=True)]
    for way in ways:
        way.start()
    for way in ways:
        way.join()
    client.close()
    target.close()
    if args.log:
        with lock, open(args.log, "a") as log:
            log.write("CLOSED %d %d %d\n" % (number, counts["up"], counts["down"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("target", type=int)
    parser.add_argument("--chunk", type=int, default=16384)
    parser.add_argument("--pause-ms", type=float, default=2.0)
    parser.add_argument("--log")
    args = parser.parse_args()
    door = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    door.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    door.bind(("127.0.0.1", 0))
    door.listen(16)
    print("PORT %d" % door.getsockname()[1], flush=True)
    number = 0
    while True:
        client, _ = door.accept()
        number += 1
        threading.Thread(target=serve, args=(client, number, args), daemon=True).start()


if __name__ == "__main__":
    main()
