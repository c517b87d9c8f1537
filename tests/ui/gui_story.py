#!/usr/bin/env python3
"""The remote-control story between two clients, each driven by its own GUI
(gui_client.py beside this file, which decodes every packet exactly):

  B's GUI shares a directory ("a DIR" through request 102) and sees its
  hashing, then finds the directory in 215 and the files in 224; it
  subscribes to upload status and gives the first file priority 2 (229),
  which 224 then shows. A's GUI searches for a word of the first
  file's name (202) until a SEARCH_RESULT names it, starts the download with
  226 (the result's description ID and its name and size tags), subscribes
  to download status until it moves, asks for the crumb runs (227) and
  waits for DOWNLOAD_REMOVED. It starts the second file the same way,
  pauses it (208: status 4), resumes it (209: status 4 no more) and cancels
  it (210: DOWNLOAD_REMOVED); between the resume and the cancel A's GUI
  leaves and logs in again, and gets the options, that download on its
  handle and every upload slot. B's GUI then has seen UPLOAD of the first
  file and, while a file went, upload status giving its slot a rate above 0.

Prints one line per step ("STEP ...") and "STORY OK" at the end; any
failure prints "STORY FAILED: why" and exits 1.

  gui_story.py --sharer PORT --searcher PORT --user U --password P
               --dir DIR --file NAME --word WORD --second NAME
               --second-word WORD [--seconds S]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_client as g  # noqa: E402

PAUSED = 4
HIGH = 2
PRIORITY_TAG = b"\x13"


def step(text):
    print("STEP " + text, flush=True)


def fail(text):
    print("STORY FAILED: " + text, flush=True)
    sys.exit(1)


def logged_in(port, user, password):
    c = g.GuiClient(port)
    c.seen = []      # every packet received, in order
    c.pending = []   # received and not yet looked at by until
    c.login(user, password)
    if not until(c, 20, lambda p: p["kind"] == "OPTIONS"):
        fail("no OPTIONS after the login")
    return c


def logged_in_again(port, user, password, seconds=20):
    """A login right after the GUI left: until the client has seen it go,
    the new login is refused as another control attempt, and is tried
    again."""
    deadline = time.monotonic() + seconds
    while True:
        c = g.GuiClient(port)
        c.seen, c.pending = [], []
        c.login(user, password)
        batch = c.receive(1.0)
        while not c.closed and not batch and time.monotonic() < deadline:
            batch = c.receive(1.0)
        c.seen += batch
        c.pending += batch
        if batch and batch[0]["kind"] == "OPTIONS":
            return c
        if batch:
            fail("a login answered %s first" % batch[0]["kind"])
        c.close()
        if time.monotonic() >= deadline:
            fail("no new login attached")
        time.sleep(0.2)


def until(c, seconds, test, request=None, every=2.0):
    """The first packet for which test holds, looking at each packet once;
    the request is sent again every `every` seconds. None after seconds."""
    deadline = time.monotonic() + seconds
    next_send = 0.0
    while True:
        while c.pending:
            p = c.pending.pop(0)
            if test(p):
                return p
        if time.monotonic() >= deadline:
            return None
        if request is not None and time.monotonic() >= next_send:
            c.send_payload(request)
            next_send = time.monotonic() + every
        batch = c.receive(0.3)
        c.seen += batch
        c.pending += batch
        if c.closed and not c.pending:
            fail("connection closed")


def tag_bytes(name, kind, value):
    if kind == 2:
        return g.tag_string(name, value)
    if kind == 3:
        return g.tag_u32(name, value)
    return None


def start_download(s, a, name, word, file_hash):
    """Searches until a result names the file, starts it with 226 and
    waits for its status to move; answers its handle."""
    result = until(s, a.seconds, lambda p: p["kind"] == "SEARCH_RESULT" and p["name"] == name,
                   g.request_payload(g.SEARCH, g.keyword_search(word)), every=3.0)
    if not result:
        fail("no search result for %s" % word)
    if result["desc"] != file_hash:
        fail("the result's description ID %s is not the file hash" % result["desc"].hex())
    step("A found %s size %s" % (result["name"], result["size"]))
    tags = [t for t in (tag_bytes(n, k, v) for n, k, v in result["tags"] if n in (b"\x01", b"\x02")) if t]
    s.request(g.DOWNLOAD_META, g.file_record(result["desc"], tags))
    announced = until(s, 30, lambda p: p["kind"] == "DOWNLOAD" and p["hash"] == file_hash)
    if not announced:
        fail("no DOWNLOAD after 226")
    handle = announced["handle"]
    step("A downloads %s as handle %d" % (name, handle))
    s.request(g.DOWNLOAD_STATUS_ON)
    if not until(s, a.seconds, lambda p: p["kind"] == "DOWNLOAD_STATUS" and
                 any(r["handle"] == handle and r["done"] > 0 for r in p["rows"])):
        fail("the download's status never moved")
    step("A moving")
    return handle


def moving_upload(packets, names):
    """(handle, rate) of the first upload status in which a slot last
    announced (UPLOAD) with one of the named files moves; None when none
    does."""
    files = {}
    for p in packets:
        if p["kind"] == "UPLOAD":
            files[p["handle"]] = p["file"]
        elif p["kind"] == "UPLOAD_STATUS":
            for row in p["rows"]:
                if files.get(row["handle"]) in names and row["rate"] > 0:
                    return row["handle"], row["rate"]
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
    ap.add_argument("--second", required=True)
    ap.add_argument("--second-word", required=True)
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
        # 229 gives the shared file an upload priority, which its record shows.
        if any(f["hash"] == file_hash and g.tag_value(f["tags"], PRIORITY_TAG, 3) == HIGH for f in shared["files"]):
            fail("the shared file had priority %d before 229" % HIGH)
        b.send_payload(g.by_hash(g.SHARED_PRIORITY, file_hash, bytes([HIGH])))
        if not until(b, 10, lambda p: p["kind"] == "SHARED_FILES" and any(
                f["hash"] == file_hash and g.tag_value(f["tags"], PRIORITY_TAG, 3) == HIGH for f in p["files"]),
                g.request_payload(g.GET_SHARED_FILES)):
            fail("229 did not set the shared file's priority")
        step("B priority set")

        s = logged_in(a.searcher, a.user, a.password)
        # The first file is downloaded whole; its runs are asked while it moves.
        handle = start_download(s, a, a.file, a.word, file_hash)
        s.send_payload(g.by_hash(g.GET_DOWNLOAD_PARTS, file_hash))
        if not until(s, 10, lambda p: p["kind"] == "DOWNLOAD_PARTS" and p["handle"] == handle):
            fail("227 gave no runs")
        step("A runs")
        if not until(s, a.seconds, lambda p: p["kind"] == "DOWNLOAD_REMOVED" and p["hash"] == file_hash):
            fail("the download never ended")
        step("A completed")
        # The second is paused (status 4), resumed (status 4 no more) and
        # cancelled.
        second = until(b, 60, lambda p: p["kind"] == "SHARED_FILES" and any(f["name"] == a.second for f in p["files"]),
                       g.request_payload(g.GET_SHARED_FILES))
        if not second:
            fail("224 does not list the second file")
        second_hash = [f["hash"] for f in second["files"] if f["name"] == a.second][0]
        other = start_download(s, a, a.second, a.second_word, second_hash)
        s.send_payload(g.by_hash(g.PAUSE, second_hash))
        if not until(s, 20, lambda p: p["kind"] == "DOWNLOAD_STATUS" and
                     any(r["handle"] == other and r["status"] == PAUSED for r in p["rows"])):
            fail("208 did not show status 4")
        step("A paused")
        s.send_payload(g.by_hash(g.RESUME, second_hash))
        if not until(s, 20, lambda p: p["kind"] == "DOWNLOAD_STATUS" and
                     any(r["handle"] == other and r["status"] != PAUSED for r in p["rows"])):
            fail("209 did not resume")
        step("A resumed")
        # A's GUI leaves and logs in again: the options, the running download
        # on the handle it had, then every upload slot.
        s.close()
        s = logged_in_again(a.searcher, a.user, a.password)
        until(s, 1, lambda p: False)
        kinds = [p["kind"] for p in s.seen]
        slots = len(kinds) - 2
        if kinds[:2] != ["OPTIONS", "DOWNLOAD"] or slots < 1 or kinds[2:] != ["UPLOAD"] * slots:
            fail("a new login got %s" % kinds)
        if s.seen[1]["hash"] != second_hash or s.seen[1]["handle"] != other:
            fail("a new login named the download %d, not %d" % (s.seen[1]["handle"], other))
        step("A logged in again: the download and %d upload slots" % slots)
        s.send_payload(g.by_hash(g.CANCEL, second_hash))
        if not until(s, 20, lambda p: p["kind"] == "DOWNLOAD_REMOVED" and p["hash"] == second_hash):
            fail("210 did not end the download")
        step("A cancelled")

        uploaded = lambda p: p["kind"] == "UPLOAD" and p["file"] == a.file
        if not any(uploaded(p) for p in b.seen) and not until(b, 10, uploaded):
            fail("B's GUI saw no UPLOAD of the file")
        until(b, 4, lambda p: False)  # what B's GUI got meanwhile
        moving = moving_upload(b.seen, (a.file, a.second))
        if not moving:
            fail("B's GUI saw no upload status of the file's slot moving")
        step("B upload status: slot %d at %g bytes/ms" % moving)
        print("STORY OK", flush=True)
        return 0
    except g.ProtocolError as e:
        fail("protocol: %s" % e)
    except (OSError, TimeoutError) as e:
        fail("%s" % e)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
