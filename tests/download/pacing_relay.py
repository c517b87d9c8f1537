#!/usr/bin/env python3
"""A TCP relay on loopback that paces what it forwards, as a forwarded port
would: every connection made to it is joined to the target port, and the
bytes go both ways in pieces of at most --chunk bytes with --pause-ms between
pieces. Prints "PORT <port>" once it listens. Its log (--log) gets one line
per connection when it ends: "CLOSED <n> <bytes to target> <bytes back>".
With --cut-after N,M the first connection that has sent N bytes back is cut
there (both sides closed, as a forward that drops its connections), then
the first that has sent M, and so on, each amount once; "CUT <n>" goes to
the log. With --bind it listens on that address instead of 127.0.0.1.

    pacing_relay.py <target port> [--chunk N] [--pause-ms MS] [--log PATH]
                    [--bind ADDRESS] [--cut-after N,M,...]
"""
import argparse
import socket
import threading
import time

lock = threading.Lock()


def pump(source, sink, chunk, pause, counts, key, cuts):
    """cuts: the amounts still to cut at (None: this way is never cut)."""
    try:
        while True:
            with lock:
                room = max(1, min(chunk, cuts[0] - counts[key])) if cuts else chunk
            data = source.recv(room)
            if not data:
                break
            sink.sendall(data)
            with lock:
                counts[key] += len(data)
                if cuts and counts[key] >= cuts[0]:
                    cuts.pop(0)
                    counts["cut"] = True
            if counts["cut"]:
                break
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
    counts = {"up": 0, "down": 0, "cut": False}
    pause = args.pause_ms / 1000.0
    ways = [threading.Thread(target=pump, args=(client, target, args.chunk, pause, counts, "up", None), daemon=True),
            threading.Thread(target=pump, args=(target, client, args.chunk, pause, counts, "down", args.cut_after),
                             daemon=True)]
    for way in ways:
        way.start()
    for way in ways:
        way.join()
    client.close()
    target.close()
    if args.log:
        with lock, open(args.log, "a") as log:
            if counts["cut"]:
                log.write("CUT %d\n" % number)
            log.write("CLOSED %d %d %d\n" % (number, counts["up"], counts["down"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("target", type=int)
    parser.add_argument("--chunk", type=int, default=16384)
    parser.add_argument("--pause-ms", type=float, default=2.0)
    parser.add_argument("--log")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--cut-after", default="", type=lambda text: [int(n) for n in text.split(",") if n])
    args = parser.parse_args()
    door = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    door.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    door.bind((args.bind, 0))
    door.listen(16)
    print("PORT %d" % door.getsockname()[1], flush=True)
    number = 0
    while True:
        client, _ = door.accept()
        number += 1
        threading.Thread(target=serve, args=(client, number, args), daemon=True).start()


if __name__ == "__main__":
    main()
