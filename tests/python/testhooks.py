"""The module's test hooks (``_sleep_demo``, ``_parse_demo``, ...).

They are no part of ``quarlo_control``: they live in the private module
``_quarlo_control_testing``, kept in the same shared object as ``quarlo_control`` so that they
use its runtime, its bridge and its exception classes. No file carries that module's name, so it
is loaded from ``quarlo_control``'s own file (the same object: the system's loader hands back
the copy already loaded).
"""

import importlib.machinery
import importlib.util
import sys
from types import ModuleType

import quarlo_control

NAME = "_quarlo_control_testing"


def load() -> ModuleType:
    if NAME in sys.modules:
        return sys.modules[NAME]
    loader = importlib.machinery.ExtensionFileLoader(NAME, quarlo_control.__file__)
    spec = importlib.util.spec_from_file_location(NAME, quarlo_control.__file__, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[NAME] = module
    loader.exec_module(module)
    return module


hooks = load()
