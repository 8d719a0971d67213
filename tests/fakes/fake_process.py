"""What every stand-in process shares."""

import ctypes
import signal


def end_with_parent():
    """A test that dies without its clean-up must not leave the stand-in
    running: it would hold the test runner's output pipe open for ever."""
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
