#!/usr/bin/python3
"""A serial application on a virtual port, for the end-to-end tests: it opens the port's link
with pyserial as any program would (expect excepted), and does one job given by its first
argument.

  settings PORT LOG      changes speed, flow control and stop bits one at a time, each once the
                         device server's log (devsim's JSON lines) shows the one before arrived
  echo PORT SIZE [BAUD]  writes SIZE bytes of every byte value and reads them back, byte-exact
                         (at BAUD, default 9600: a high rate keeps the engine's pacing short)
  silent PORT SIZE SECONDS
                         writes SIZE bytes and fails if anything at all comes back within
                         SECONDS (a device server that must not be understood)
  cycles PORT COUNT [LOG]
                         opens, echoes a little and closes COUNT times; with LOG, waits after
                         each close until the server saw that many data connections closed
  write-close PORT SIZE COUNT LOG
                         opens, writes SIZE bytes and closes at once, COUNT times, each time
                         waiting until the server saw that many data connections closed
  requests PORT COUNT    sends COUNT requests, each on a port opened for it and closed as soon as
                         its echo came, the next opened at once, as a Modbus master that reopens
                         the port after each request does
  hold PORT              opens, echoes a little, prints "holding" and keeps the port open until
                         the port goes away (prints "hangup") or it is killed
  stream PORT SECONDS BAUD
                         writes numbered lines ("secret 000001\n", ...) a millisecond apart for
                         SECONDS, whatever happens to the connection meanwhile, and drops what
                         comes back
  expect PORT HEX        opens (without pyserial, which purges as it opens) without writing
                         anything and waits for the bytes HEX, which the device server sends by
                         itself, then for anything more that comes

Every wait has a deadline. Exit status 0 on success, 1 with a message on standard error.
"""
import json
import os
import select
import sys
import termios
import threading
import time
import tty

import serial

STEP_TIMEOUT = 10.0
ECHO_TIMEOUT = 30.0


def fail(message):
    print(message, file=sys.stderr, flush=True)
    sys.exit(1)


def pattern(size, seed=0):
    """Every byte value, with a twist per 256-byte block so that a reordering shows."""
    return bytes((i + (i >> 8) * 7 + seed * 31) & 0xFF for i in range(size))


def read_exactly(port, size, deadline):
    data = bytearray()
    while len(data) < size and time.monotonic() < deadline:
        data += port.read(min(65536, max(1, port.in_waiting)))
    return bytes(data)


def check_echo(sent, got):
    if got == sent:
        return
    at = next((i for i, (a, b) in enumerate(zip(sent, got)) if a != b), min(len(sent), len(got)))
    fail(f"echo differs: sent {len(sent)} bytes, got {len(got)}, first difference at {at}: "
         f"sent {sent[at:at + 8].hex()} got {got[at:at + 8].hex()}")


def echo(port, data):
    """Writes data on another thread while this one reads, so neither side's buffer fills."""
    errors = []

    def writer():
        try:
            for at in range(0, len(data), 4096):
                port.write(data[at:at + 4096])
        except serial.SerialException as e:
            errors.append(e)

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    got = read_exactly(port, len(data), time.monotonic() + ECHO_TIMEOUT)
    thread.join(1.0)
    if errors:
        fail(f"write failed: {errors[0]}")
    check_echo(data, got)


def log_events(path):
    events = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.endswith("\n"):
                    events.append(json.loads(line))
    except FileNotFoundError:
        pass
    return events


def wait_event(path, start, fields, what):
    """The index just after the first event from index `start` on that has all `fields`."""
    deadline = time.monotonic() + STEP_TIMEOUT
    while time.monotonic() < deadline:
        events = log_events(path)
        for i in range(start, len(events)):
            if all(events[i].get(k) == v for k, v in fields.items()):
                return i + 1
        time.sleep(0.02)
    fail(f"the server never saw {what}")


def frame(cmd, **fields):
    return dict(event="frame", dir="rx", cmd=cmd, **fields)


def settings(path, log):
    def set_xonxoff(p):
        p.xonxoff = True  # hardware flow control is still on: no change for the port yet

    def rtscts_off(p):
        p.rtscts = False

    steps = [
        ("open at 9600", None, frame("CMD_BAUD", baud_code=4)),
        ("115200", lambda p: setattr(p, "baudrate", 115200), frame("CMD_BAUD", baud_code=8)),
        ("600", lambda p: setattr(p, "baudrate", 600), frame("CMD_BAUD", baud_code=9)),
        ("14400", lambda p: setattr(p, "baudrate", 14400), frame("CMD_BAUD", baud=14400, len=4)),
        ("9600", lambda p: setattr(p, "baudrate", 9600), frame("CMD_BAUD", baud_code=4)),
        ("RTS/CTS", lambda p: setattr(p, "rtscts", True), frame("CMD_FLOW", flow=1)),
        ("XON/XOFF", lambda p: (set_xonxoff(p), rtscts_off(p)), frame("CMD_FLOW", flow=2)),
        ("two stop bits", lambda p: setattr(p, "stopbits", serial.STOPBITS_TWO),
         frame("CMD_LINE", line=7)),
    ]
    with serial.Serial(path, 9600, timeout=0.2) as port:
        at = 0
        for name, action, expected in steps:
            if action:
                action(port)
            at = wait_event(log, at, expected, f"{name} ({expected})")
    print("settings done", flush=True)


def open_and_echo(path, payload, baud=9600):
    with serial.Serial(path, baud, timeout=0.2) as port:
        echo(port, payload)


def silent(path, size, seconds):
    with serial.Serial(path, timeout=0.2) as port:
        port.write(pattern(size))
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            got = port.read(4096)
            if got:
                fail(f"received {len(got)} bytes: {got[:16].hex()}")
    print("silent", flush=True)


def read_fd(fd, size, deadline):
    data = bytearray()
    while len(data) < size and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, min(0.2, deadline - time.monotonic())))
        if ready:
            data += os.read(fd, size - len(data))
    return bytes(data)


def expect(path, wanted):
    # Opened without pyserial: it purges the input as it opens, and the open is what makes the
    # engine connect, so a server that speaks at once may be heard before that purge.
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd, termios.TCSANOW)
        got = read_fd(fd, len(wanted), time.monotonic() + STEP_TIMEOUT)
        if got != wanted:
            fail(f"received {got.hex()} instead of {wanted.hex()}")
        more = read_fd(fd, 4096, time.monotonic() + 0.2)
        if more:
            fail(f"received {more.hex()} after {wanted.hex()}")
    finally:
        os.close(fd)
    print(f"received {wanted.hex()}", flush=True)


def wait_closes(log, count):
    """Waits until the server saw `count` data connections (raw ones too) closed."""
    closes = 0
    deadline = time.monotonic() + STEP_TIMEOUT
    while closes < count and time.monotonic() < deadline:
        closes = sum(1 for e in log_events(log)
                     if e.get("event") == "close" and e.get("kind") in ("data", "raw"))
        time.sleep(0.02)
    if closes < count:
        fail(f"the server saw {closes} closes after {count} rounds")


def cycles(path, count, log):
    for n in range(count):
        open_and_echo(path, f"round {n} ".encode() + pattern(300, n))
        if log:
            wait_closes(log, n + 1)
    print(f"{count} rounds done", flush=True)


def write_close(path, size, count, log):
    """What a program that sends a file to the port and ends does: no drain before the close."""
    for n in range(count):
        with serial.Serial(path) as port:
            port.write(pattern(size, n))
        wait_closes(log, n + 1)
    print(f"{count} rounds done", flush=True)


def requests(path, count):
    for n in range(count):
        request = f"request {n};".encode() + pattern(24, n)
        with serial.Serial(path, timeout=0.2) as port:
            port.write(request)
            got = read_exactly(port, len(request), time.monotonic() + STEP_TIMEOUT)
        if got != request:
            fail(f"request {n}: sent {request.hex()}, got {got.hex()}")
    print(f"{count} requests done", flush=True)


def hold(path):
    with serial.Serial(path, timeout=0.2) as port:
        echo(port, b"still here\xff\x00")
        print("holding", flush=True)
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                port.read(1)
        except (serial.SerialException, OSError):
            print("hangup", flush=True)
            return
    fail("the port never went away")


def stream(path, seconds, baud):
    with serial.Serial(path, baud, timeout=0, write_timeout=1.0) as port:
        deadline = time.monotonic() + seconds
        n = 0
        while time.monotonic() < deadline:
            try:
                port.write(b"secret %06d\n" % n)
            except serial.SerialTimeoutException:
                pass  # nobody reads the port for the moment: the next line tries again
            n += 1
            port.read(4096)
            time.sleep(0.001)
    print(f"streamed {n} lines", flush=True)


def main(argv):
    if len(argv) < 3:
        fail(__doc__)
    job, path = argv[1], argv[2]
    if job == "settings" and len(argv) == 4:
        settings(path, argv[3])
    elif job == "echo" and len(argv) in (4, 5):
        open_and_echo(path, pattern(int(argv[3])), int(argv[4]) if len(argv) == 5 else 9600)
        print(f"echoed {argv[3]} bytes", flush=True)
    elif job == "cycles" and len(argv) in (4, 5):
        cycles(path, int(argv[3]), argv[4] if len(argv) == 5 else None)
    elif job == "write-close" and len(argv) == 6:
        write_close(path, int(argv[3]), int(argv[4]), argv[5])
    elif job == "requests" and len(argv) == 4:
        requests(path, int(argv[3]))
    elif job == "silent" and len(argv) == 5:
        silent(path, int(argv[3]), float(argv[4]))
    elif job == "expect" and len(argv) == 4:
        expect(path, bytes.fromhex(argv[3]))
    elif job == "hold" and len(argv) == 3:
        hold(path)
    elif job == "stream" and len(argv) == 5:
        stream(path, float(argv[3]), int(argv[4]))
    else:
        fail(__doc__)


if __name__ == "__main__":
    main(sys.argv)
