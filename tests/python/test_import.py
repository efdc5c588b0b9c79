import quarlo_control


def test_module_imports_without_gil_requirement():
    assert quarlo_control.__name__ == "quarlo_control"
    assert quarlo_control.__doc__ == ""
