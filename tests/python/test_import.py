import os
import subprocess
import sys

import quarlo_control


def test_module_imports_without_gil_requirement():
    assert quarlo_control.__name__ == "quarlo_control"
    assert quarlo_control.__doc__ == ""


def test_public_names_and_the_going_away_hook():
    assert quarlo_control.__all__ == ["ControlClient", "ControlServer", "Call", "ControlError",
                                      "is_transfer_final", "transfer_outcome", "CallSync", "ClientSync"]
    assert callable(quarlo_control._mark_interpreter_going_away)
    assert "_mark_interpreter_going_away" not in quarlo_control.__all__
    assert quarlo_control._mark_interpreter_going_away.__module__ == "quarlo_control"


def test_the_module_shows_its_api_and_no_test_hook():
    private = [name for name in dir(quarlo_control)
               if name.startswith("_") and not (name.startswith("__") and name.endswith("__"))]
    assert private == ["_mark_interpreter_going_away"]


def test_the_test_hooks_live_in_a_private_module_of_the_same_object():
    from testhooks import hooks
    assert hooks.__name__ == "_quarlo_control_testing" and hooks.__file__ == quarlo_control.__file__
    assert hooks._sleep_demo.__module__ == "_quarlo_control_testing"
    assert "_quarlo_control_testing" not in quarlo_control.__all__


def test_one_import_registers_one_atexit_callback():
    code = (
        "import atexit\n"
        "before = atexit._ncallbacks()\n"
        "import quarlo_control\n"
        "print(atexit._ncallbacks() - before)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert (out.returncode, out.stdout.strip()) == (0, "1"), out.stderr
