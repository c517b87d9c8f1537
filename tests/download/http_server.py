#!/usr/bin/env python3
"""A scripted web server on 127.0.0.1 for the HTTP source tests.

Usage: http_server.py <file> <mode> <log>
Prints its port on the first line of standard output, then serves until
killed. Each request is logged as "<connection> <request> <path> <range>".
Modes change the answer to each range request:
  normal      206 with the range asked (CR LF heads)
  lflf        the same with LF-only heads
  split       the head in two writes with a pause between them
  stop        half of the first range's body, then the connection closes
  half        half of every range's body, then the connection closes
  surplus     the range and 1000 more bytes
  otherstart  a Content-Range that starts one byte later, with those bytes
  chunked     "Transfer-Encoding: chunked" with the range as one chunk
  close       every answer says "Connection: CLOSE" and closes after it
  badlength   a Content-Length one byte short of the range
  badtotal    a Content-Range total one byte above the file's size
  silent      accepts and reads, never answers
  selfloop    302 to the same path, every time (relative Location)
  busy        503 every time
  whole       200 with the whole file, whatever the range
  wholeshort  the same with a Content-Length one byte short of the file
  wholehalf   the same with half of the file, then the connection closes
  other       206 with bytes of another file (every byte xor 0x55)
"""
import socket
import sys
import threading
import time

path, mode, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(path, "rb").read()
log_lock = threading.Lock()
counter = [0]


def log(line):
    with log_lock, open(log_path, "a") as f:
        f.write(line + "\n")


def read_head(conn, pending):
    while b"\r\n\r\n" not in pending:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        pending += chunk
    head, rest = pending.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def answer(conn, number, req, head):
    lines = head.split("\r\n")
    target = lines[0].split(" ")[1]
    rng = ""
    for line in lines[1:]:
        if line.lower().startswith("range:"):
            rng = line.split("=", 1)[1].strip()
    log("%d %d %s %s" % (number, req, target, rng))
    eol = "\n" if mode == "lflf" else "\r\n"
    if mode == "silent":
        return True
    if mode == "selfloop":
        conn.sendall(("HTTP/1.1 302 Found%sLocation: %s%sContent-Length: 0%s%s" % (eol, target, eol, eol, eol)).encode())
        return True
    if mode == "busy":
        conn.sendall(("HTTP/1.1 503 Busy%sContent-Length: 0%sConnection: close%s%s" % (eol, eol, eol, eol)).encode())
        return False
    first, last = (int(x) for x in rng.split("-"))
    body = data[first:last + 1]
    status, crange = "206 Partial Content", "bytes %d-%d/%d" % (first, last, len(data))
    extra = ""
    if mode in ("whole", "wholeshort", "wholehalf"):
        status, body, crange = "200 OK", data, None
    if mode == "surplus":
        body = data[first:last + 1 + 1000]
    if mode == "otherstart":
        body = data[first + 1:last + 2]
        crange = "bytes %d-%d/%d" % (first + 1, last + 1, len(data))
    if mode == "badtotal":
        crange = "bytes %d-%d/%d" % (first, last, len(data) + 1)
    if mode == "other":
        body = bytes(b ^ 0x55 for b in body)
    length = len(body) if mode not in ("surplus", "badlength") else last + 1 - first - (mode == "badlength")
    if mode == "wholeshort":
        length = len(body) - 1
    if mode == "chunked":
        extra = "Transfer-Encoding: chunked" + eol
        body = b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"
    if mode == "close":
        extra = "Connection: CLOSE" + eol
    text = "HTTP/1.1 " + status + eol
    if crange:
        text += "Content-Range: " + crange + eol
    if mode != "chunked":
        text += "Content-Length: %d%s" % (length, eol)
    text += extra + eol
    head_bytes = text.encode()
    if mode == "split":
        conn.sendall(head_bytes[:20])
        time.sleep(0.2)
        conn.sendall(head_bytes[20:] + body)
        return True
    if mode == "stop" and req == 1 and number == 1 or mode in ("half", "wholehalf"):
        conn.sendall(head_bytes + body[:len(body) // 2])
        return False
    conn.sendall(head_bytes + body)
    return mode != "close"


def serve(conn, number):
    pending, req = b"", 0
    try:
        while True:
            head, pending = read_head(conn, pending)
            if head is None:
                return
            req += 1
            if not answer(conn, number, req, head):
                return
            if mode == "silent":
                while conn.recv(65536):
                    pass
                return
    except OSError:
        pass
    finally:
        conn.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    counter[0] += 1
    threading.Thread(target=serve, args=(conn, counter[0]), daemon=True).start()
