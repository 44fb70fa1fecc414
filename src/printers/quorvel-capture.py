#!/usr/bin/python3
# CUPS pre-filter of the Quorvel Print queue: passes each job on unchanged and keeps a copy of the
# submitted document in the capture spool, where Quorvel Print picks it up. A failed copy never stops
# the job from printing.
import os
import re
import signal
import sys
import uuid

SPOOL = "/var/spool/quorvel-print"
CHUNK = 65536
# CUPS runs this filter on PDF only (the queue's PPD names it for application/pdf), whatever the job's
# original type: a text or PostScript job reaches it already converted, so the copy is always a PDF.
EXTENSION = "pdf"


class Cancelled(Exception):
    """CUPS sent SIGTERM: the job was cancelled or held."""


def cancel(signum, frame):
    # A second signal must not cut the clean-up short.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Cancelled()


def safe(value):
    value = re.sub(r"[^A-Za-z0-9._-]+", "-", value or "job").strip("-")[:80]
    return value or "job"


def main(argv):
    job = safe(argv[1]) if len(argv) > 1 else "job"
    title = safe(argv[3]) if len(argv) > 3 else "print"
    final_path = os.path.join(SPOOL, f"{job}-{title}-{uuid.uuid4().hex}.{EXTENSION}")
    part_path = final_path + ".part"

    source = None
    capture = None
    complete = False
    try:
        if len(argv) > 6 and argv[6]:
            source = open(argv[6], "rb")
            reader = source
        else:
            reader = sys.stdin.buffer
        try:
            capture = open(part_path, "wb")
        except OSError:
            capture = None
        out = sys.stdout.buffer
        while True:
            chunk = reader.read(CHUNK)
            if not chunk:
                break
            if capture is not None:
                try:
                    # Flushed per chunk: a failed copy must show here, where it is abandoned, not when the
                    # file is finished, where it would fail the job.
                    capture.write(chunk)
                    capture.flush()
                except OSError:
                    try:
                        capture.close()
                    except OSError:
                        pass
                    capture = None
            out.write(chunk)
        out.flush()
        if capture is not None:
            capture.flush()
            capture.close()
            capture = None
            os.chmod(part_path, 0o644)
            os.replace(part_path, final_path)
            complete = True
        return 0
    finally:
        if source is not None:
            source.close()
        if capture is not None:
            try:
                capture.close()
            except OSError:
                pass
        if not complete:
            try:
                os.remove(part_path)
            except OSError:
                pass


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, cancel)
    try:
        sys.exit(main(sys.argv))
    except Cancelled:
        # The partial copy is gone; end by the signal itself, as CUPS expects of a cancelled filter.
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)
