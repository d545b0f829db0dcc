"""How the equipment starts a program (Wine, the bench's runs): with the signals that end a run
at their defaults and none blocked, whatever the test command was started with.

A non-interactive shell's `... &`, or `nohup bash scripts/test-all.sh &`, starts everything with
SIGINT and SIGQUIT ignored, and a parent may leave signals blocked; a program that finds a
signal ignored keeps it ignored, as it should, so a run that a signal must end would go on to its
own bounds instead. A case that wants a signal ignored says so in its command line (`nohup ...`).
The umockdev emulator does the same in C for the programs it starts
(tests/worlds/linux/emulator/world.cpp).
"""
import signal

# The signals that end a run, and SIGPIPE, which Python itself ignores.
DEFAULT_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE)


def default_signals() -> None:
    """For subprocess's preexec_fn, in the child just before it execs. Two C calls and no import
    or lock, so it is safe in the child of a threaded parent (the harness runs prefixes from a
    thread pool): the child is single-threaded and holds the interpreter's lock."""
    for sig in DEFAULT_SIGNALS:
        signal.signal(sig, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, ())
