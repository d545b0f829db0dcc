"""Wine's still-image service around a case: what a scenario asks of it, and the status lines
of the service tool (tests/worlds/wine/service/stisvc_ctl.c) that sets and reads it.
"""

from typing import Dict, List

from ..scenario import Scenario, uses_where

SERVICE_TOOL = "stisvc_ctl.exe"
SERVICE_TOOL_OUT = "stisvc_ctl.out"
# What the harness leaves Wine's stisvc as after each case: as a fresh prefix has it.
SERVICE_BASELINE = (3, "stopped")


def service_gaps(scn: Scenario) -> List[str]:
    """What Wine shows only in part (worlds.tsv): such a case is skipped, with these lines as
    the reason.

    `missing` is shown as a stopped stisvc: the program takes over neither, and says
    nothing about the service in both cases, so the console is the same."""
    return [u.text for u in uses_where(scn, "wine", "skip")]


def parse_service_status(text: str) -> List[Dict[str, int]]:
    """The `state=S controls=C wait-hint=W start=T` lines of stisvc_ctl.exe, in order."""
    out = []
    for line in text.splitlines():
        if line.startswith("state="):
            out.append({k: int(v) for k, v in (w.split("=", 1) for w in line.split())})
    return out


def service_setting(scn: Scenario) -> tuple:
    """(start type, state) of Wine's stisvc for the scenario; `missing` shows as stopped."""
    return (scn.service_start_type, "running" if scn.service == "running" else "stopped")
