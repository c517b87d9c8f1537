#!/usr/bin/env python3
"""The remote-control story between two clients, each driven by its own GUI
(gui_client.py beside this file, which decodes every packet exactly):

  B's GUI shares a directory ("a DIR" through request 102) and sees its
  hashing, then finds the directory in 215 and the file in 224; it
  subscribes to upload status. A's GUI searches for a word of the file's
  name (202) until a SEARCH_RESULT names the file, starts the download with
  226 (the result's description ID and its name and size tags), subscribes
  to download status, asks for the crumb runs (227), pauses (208: status 4)
  and resumes (209), and waits for DOWNLOAD_REMOVED. B's GUI then has seen
  UPLOAD and upload status naming an announced handle.

Prints one line per step ("STEP ...") and "STORY OK" at the end; any
failure prints "STORY FAILED: why" and exits 1.

  gui_story.py --sharer PORT --searcher PORT --user U --password P
               --dir DIR --file NAME --word WORD [--seconds S]
"""

import argparse
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_client as g  # noqa: E402

PAUSED = 4


def step(text):
    print("STEP " + text, flush=True)


def fail(text):
    print("STORY FAILED: " + text, flush=True)
    sys.exit(1)


def logged_in(port, user, password):
    c = g.GuiClient(port)
    c.login(user, password)
    c.wait_for("OPTIONS", 20)
    return c


def collect(c, seconds):
    return c.receive(seconds)


def until(c, seconds, test, request=None, every=2.0):
    """Packets until test(packet) holds for one; the request is sent again
    every `every` seconds. Answers that packet."""
    deadline = time.monotonic() + seconds
    next_send = 0.0
    while time.monotonic() < deadline:
        if request is not None and time.monotonic() >= next_send:
            c.send_payload(request)
            next_send = time.monotonic() + every
        for p in c.receive(0.3):
            if test(p):
                return p
        if c.closed:
            fail("connection closed")
    return None


def tag_bytes(name, kind, value):
    if kind == 2:
        return g.tag_string(name, value)
    if kind == 3:
        return g.tag_u32(name, value)
    return None


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--sharer", type=int, required=True)
    ap.add_argument("--searcher", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--file", required=True)
    ap.add_argument("--word", required=True)
    ap.add_argument("--seconds", type=float, default=120.0)
    a = ap.parse_args(argv)
    try:
        b = logged_in(a.sharer, a.user, a.password)
        b.request(g.UPLOAD_STATUS_ON)
        b.send_payload(g.command("a " + a.dir))
        if not until(b, 30, lambda p: p["kind"] == "HASHING" and p["text"].endswith(a.file)):
            fail("B's GUI saw no hashing of the file")
        step("B hashing seen")
        if not until(b, 10, lambda p: p["kind"] == "SHARED_DIRS" and a.dir in p["dirs"],
                     g.request_payload(g.GET_SHARED_DIRS)):
            fail("215 does not list the directory")
        shared = until(b, 60, lambda p: p["kind"] == "SHARED_FILES" and any(f["name"] == a.file for f in p["files"]),
                       g.request_payload(g.GET_SHARED_FILES))
        if not shared:
            fail("224 does not list the file")
        file_hash = [f["hash"] for f in shared["files"] if f["name"] == a.file][0]
        step("B shares %s" % file_hash.hex())

        s = logged_in(a.searcher, a.user, a.password)
        result = until(s, a.seconds, lambda p: p["kind"] == "SEARCH_RESULT" and p["name"] == a.file,
                       g.request_payload(g.SEARCH, g.keyword_search(a.word)), every=3.0)
        if not result:
            fail("no search result for %s" % a.word)
        if result["desc"] != file_hash:
            fail("the result's description ID %s is not the file hash" % result["desc"].hex())
        step("A found %s size %s" % (result["name"], result["size"]))

        tags = [t for t in (tag_bytes(n, k, v) for n, k, v in result["tags"] if n in (b"\x01", b"\x02")) if t]
        s.request(g.DOWNLOAD_META, g.file_record(result["desc"], tags))
        announced = until(s, 30, lambda p: p["kind"] == "DOWNLOAD" and p["hash"] == file_hash)
        if not announced:
            fail("no DOWNLOAD after 226")
        handle = announced["handle"]
        step("A downloads as handle %d" % handle)
        s.request(g.DOWNLOAD_STATUS_ON)
        if not until(s, a.seconds, lambda p: p["kind"] == "DOWNLOAD_STATUS" and
                     any(r["handle"] == handle and r["done"] > 0 for r in p["rows"])):
            fail("the download's status never moved")
        step("A moving")
        s.send_payload(g.by_hash(g.PAUSE, file_hash))
        if not until(s, 20, lambda p: p["kind"] == "DOWNLOAD_STATUS" and
                     any(r["handle"] == handle and r["status"] == PAUSED for r in p["rows"])):
            fail("208 did not show status 4")
        step("A paused")
        s.send_payload(g.by_hash(g.GET_DOWNLOAD_PARTS, file_hash))
        if not until(s, 10, lambda p: p["kind"] == "DOWNLOAD_PARTS" and p["handle"] == handle):
            fail("227 gave no runs")
        step("A runs")
        s.send_payload(g.by_hash(g.RESUME, file_hash))
        resumed = time.monotonic()
        if not until(s, 3 * a.seconds, lambda p: p["kind"] == "DOWNLOAD_REMOVED" and p["hash"] == file_hash):
            fail("the download never ended")
        step("A completed %.0f s after the resume" % (time.monotonic() - resumed))

        if not until(b, 10, lambda p: p["kind"] == "UPLOAD" and p["file"] == a.file):
            fail("B's GUI saw no UPLOAD of the file")
        uploads = until(b, 10, lambda p: p["kind"] == "UPLOAD_STATUS" and p["rows"])
        if not uploads:
            fail("B's GUI saw no upload status")
        step("B upload status %s" % [r["handle"] for r in uploads["rows"]])
        print("STORY OK", flush=True)
        return 0
    except g.ProtocolError as e:
        fail("protocol: %s" % e)
    except (OSError, TimeoutError) as e:
        fail("%s" % e)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
