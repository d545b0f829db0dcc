"""The scanner's part of a scenario (its state lists, its write reply, its own faults) as the
scanner model's plan text (tests/scanner/scanner_model.h, scanner_plan_read), the one encoding
every world hands its scanner: the Wine driver reads it from its `Scanner` registry value.
"""

from .scenario import Scenario, ScenarioError

# The scenario's fault modes that the scanner itself makes, in the model's words.
MODEL_MODES = {"zero": "zero", "short": "short"}
MODEL_KINDS = ("write", "read")


def plan_text(scn: Scenario, hold_from: int = 0) -> str:
    """The plan, clauses split by "; ". `hold_from`: burning from that ProgressQuery on until the
    world releases it (0: never)."""
    clauses = ["ready " + " ".join(map(str, scn.ready)),
               f"write-reply {scn.write_reply}",
               "progress " + " ".join(map(str, scn.progress))]
    if hold_from:
        clauses.append(f"hold-from {hold_from}")
    for f in scn.faults:
        if f.op not in MODEL_KINDS or f.mode not in MODEL_MODES:
            raise ScenarioError(f"fault {f.op} {f.mode} is not a fault the scanner makes")
        clause = f"fault {f.op} {f.k} {MODEL_MODES[f.mode]}"
        if f.mode == "short":
            clause += f" {f.n}"
        clauses.append(clause)
    return "; ".join(clauses)
