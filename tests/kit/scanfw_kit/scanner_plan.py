"""The scanner's part of a scenario (its state lists, its write reply, its own faults) as the
scanner model's plan text (tests/scanner/scanner_model.h, scanner_plan_read), the one encoding
every world hands its scanner: the Wine driver reads it from its `Scanner` registry value.
"""

from .scenario import Scenario, ScenarioError

# The transfers the scanner itself sees. A scenario's fault of one of them is the model's own
# words (worlds.tsv says which a world presents; the model refuses a word it does not know, and
# both worlds fail the case on that).
MODEL_KINDS = ("write", "read")
# The modes whose line carries a count (the reader's table, tests/testbed/scenario.cpp).
COUNTED = ("short", "long")


def plan_text(scn: Scenario, hold_from: int = 0) -> str:
    """The plan, clauses split by "; ". `hold_from`: burning from that ProgressQuery on until the
    world releases it (0: never)."""
    clauses = ["ready " + " ".join(map(str, scn.ready)),
               f"write-reply {scn.write_reply}",
               "progress " + " ".join(map(str, scn.progress))]
    if hold_from:
        clauses.append(f"hold-from {hold_from}")
    for f in scn.faults:
        if f.op not in MODEL_KINDS:
            raise ScenarioError(f"fault {f.op} {f.mode} is not a fault the scanner makes")
        clause = f"fault {f.op} {f.k} {f.mode}"
        if f.mode in COUNTED:
            clause += f" {f.n}"
        clauses.append(clause)
    return "; ".join(clauses)
