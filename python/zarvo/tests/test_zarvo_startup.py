"""Start-up of ModZarvo: namespace, imports, version check, failed and repeated imports."""
import sys
import textwrap

import pytest

import ModZarvo
import _zarvo_testing as hooks

Zarvo = ModZarvo.Zarvo


class TestNamespace:
    def test_module_and_submodules(self):
        assert ModZarvo.__doc__ is None
        assert [n for n in dir(ModZarvo) if not n.startswith("__")] == ["Zarvo"]
        assert Zarvo.__name__ == "ModZarvo.Zarvo"
        assert Zarvo.__doc__ == "Submodule"
        assert Zarvo.Commands.__name__ == "ModZarvo.Zarvo.Commands"
        assert Zarvo.Commands.__doc__ == "Submodule for Commands"

    def test_submodules_are_entered_in_sys_modules(self):
        assert sys.modules["ModZarvo.Zarvo"] is Zarvo
        assert sys.modules["ModZarvo.Zarvo.Commands"] is Zarvo.Commands

    @pytest.mark.parametrize("name", ["LgsPresetWithLpcMode", "LgsTrackingMode", "LgsJlmParkPos",
                                      "LgsOperationalMode", "LgsOperationalState", "LgsException"])
    def test_core_names_live_in_zarvo(self, name):
        assert getattr(Zarvo, name).__module__ == "ModZarvo.Zarvo"


def test_imports_its_dependencies_in_order(run_python):
    code = textwrap.dedent("""
        import sys
        seen = []
        class Recorder:
            def find_spec(self, name, path=None, target=None):
                seen.append(name)
        sys.meta_path.insert(0, Recorder())
        import ModZarvo
        wanted = {"ModZarvo", "pykelcpp", "ModVarnu", "ModQuenbirodal", "ModTulmerax"}
        print(",".join(n for n in seen if n in wanted))
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ModZarvo,pykelcpp,ModVarnu,ModQuenbirodal,ModTulmerax"]


@pytest.mark.parametrize("running, compiled, passes", [
    (sys.version, "3.12", True),
    ("3.12.1", "3.12", True),
    ("3.12+", "3.12", True),
    ("3.12", "3.12", True),
    ("3.12 (main, May  9 2026)", "3.12", True),
    ("3.13.0", "3.12", False),
    ("3.120", "3.12", False),
    ("3.121.0", "3.12", False),
    ("3.1", "3.12", False),
    ("3.11.9", "3.12", False),
    ("", "3.12", False),
    ("3.13.0", "3.13", True),
])
def test_version_check(running, compiled, passes):
    assert hooks.interpreter_version_matches(running, compiled) is passes


def test_missing_pykelcpp_fails_with_chained_error_and_registers_nothing(run_python, module_dir, tmp_path):
    # Only ModZarvo itself is on the path: pykelcpp cannot be imported.
    so = next(module_dir.glob("ModZarvo.*.so"))
    (tmp_path / so.name).symlink_to(so)
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import ModZarvo
        except ImportError as e:
            err = e
        else:
            raise SystemExit("import succeeded")
        assert str(err) == "initialization failed", err
        cause = err.__cause__
        assert type(cause) is ModuleNotFoundError and cause.name == "pykelcpp", repr(cause)
        assert err.__context__ is cause
        assert not [m for m in sys.modules if m.startswith("ModZarvo")]
        # A retry with the dependencies reachable succeeds: the failed attempt left nothing registered.
        sys.path.insert(0, {str(module_dir)!r})
        import ModZarvo
        assert ModZarvo.Zarvo.LgsTrackingMode.SKY == 2
        print("ok")
    """)
    result = run_python(code, flags=("-I", "-S"))
    assert (result.returncode, result.stdout.split()) == (0, ["ok"]), result.stderr


@pytest.mark.parametrize("module", ["ModZarvo", "ModTulmeraxstroke"])
@pytest.mark.parametrize("first", ["", "import pykelcpp"], ids=["alone", "after pykelcpp"])
def test_missing_datetime_fails_with_chained_error(run_python, module, first):
    # Timeouts need datetime.timedelta, looked up while the module starts.
    code = textwrap.dedent(f"""
        import sys
        {first}
        sys.modules["datetime"] = None
        try:
            import {module}
        except ImportError as error:
            print(type(error).__name__, "|", error)
            while error.__cause__ is not None:
                error = error.__cause__
            print(type(error).__name__, error.name)
        print([m for m in sys.modules if m.startswith({module!r})])
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["ImportError | initialization failed", "ModuleNotFoundError datetime", "[]"]


def test_taken_exception_name_fails_with_native_message(run_python):
    # The submodule is taken up from sys.modules, where the name is already in use.
    code = textwrap.dedent("""
        import sys, types
        taken = types.ModuleType("ModZarvo.Zarvo")
        taken.LgsException = "taken"
        sys.modules["ModZarvo.Zarvo"] = taken
        for attempt in (1, 2):
            try:
                import ModZarvo
            except ImportError as e:
                assert e.__cause__ is None
                print(f"{attempt}: {e}")
        assert taken.LgsException == "taken"
        assert taken.LgsTrackingMode.SKY == 2
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first == '1: Error during initialization: multiple incompatible definitions with name "LgsException"'
    # What the failed attempt registered stays registered.
    assert second.startswith('2: generic_type: cannot initialize type "LgsPresetWithLpcMode"'), second


def test_repeated_import_and_interpreter_exit(run_python):
    code = textwrap.dedent("""
        import importlib, sys
        import ModZarvo
        import _zarvo_testing as hooks
        first = ModZarvo.Zarvo
        del sys.modules["ModZarvo"]
        again = importlib.import_module("ModZarvo")
        assert again is not None and again.Zarvo is first
        assert importlib.reload(again).Zarvo is first
        L = first.LgsException
        try:
            hooks.throw_lgs_exception("at exit", 3)
        except L as e:
            kept = e
        Derived = L._new_instance()
        alive = Derived("finalised with the interpreter")
        Unused = L._new_instance()
        handle = L._cpp_exception_factory(["x", 1])
        print("done")
    """)
    result = run_python(code, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "done\n", "")
