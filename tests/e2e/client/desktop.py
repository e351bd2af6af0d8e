"""What the end-to-end tests read back from the host's desktop: the X server's outputs and
pointer, and the sound server's speakers. `between` runs while a tool runs (a device's
keepalive ping during a session)."""

import re

from waiting import run_pinging


def tool_output(args, between=None):
    """The standard output of a tool that must succeed."""
    return run_pinging(args, between, check=True).stdout


def brightness(output="DUMMY0", between=None):
    """An output's brightness as xrandr works it out from its CRTC's gamma ramps."""
    block = tool_output(["xrandr", "--verbose"], between).split(output + " connected", 1)[1]
    return float(re.search(r"Brightness:\s*([0-9.]+)", block).group(1))


def pointer(between=None):
    """Where the X server's pointer is, (x, y) in pixels."""
    out = tool_output(["xdotool", "getmouselocation", "--shell"], between)
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"])


def speakers_muted(between=None):
    """Whether the test environment's speakers (its null sink) are muted."""
    return tool_output(["pactl", "get-sink-mute", "tavrin_null"], between).strip() == "Mute: yes"
