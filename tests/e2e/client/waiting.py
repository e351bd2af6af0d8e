"""Waiting for what the host or the desktop does, the way the end-to-end tests wait: on the
event itself, with a timeout that only ends a wait that is failing. `between` runs while a wait
goes on (a device's keepalive ping, so that a slow machine does not end the session)."""

import queue
import subprocess
import time


def wait_for(check, timeout=60.0, message="condition", between=None):
    """The first truthy value of check(); AssertionError naming `message` when none comes within
    `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + message)
        if between is not None:
            between()
        time.sleep(0.1)


def run_pinging(args, between=None, check=False):
    """subprocess.run(args, capture_output=True, text=True, check=check), calling `between`
    every half second while the program runs: on a busy machine one screen grab can outlast
    the silence a session allows."""
    with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        while True:
            try:
                out, err = proc.communicate(timeout=0.5)
                break
            except subprocess.TimeoutExpired:
                if between is not None:
                    between()
    if check and proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, args, out, err)
    return subprocess.CompletedProcess(args, proc.returncode, out, err)


def first_item(items, predicate=None, timeout=30.0, between=None):
    """The first item taken from queue `items` for which predicate(item) holds (any item without
    a predicate); items before it are dropped. None when none comes within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if between is not None:
            between()
        try:
            item = items.get(timeout=min(1.0, max(0.1, deadline - time.monotonic())))
        except queue.Empty:
            continue
        if predicate is None or predicate(item):
            return item
    return None
