"""Start-up of ModTulmeraxstroke: namespace, module table, imports and a
failed start-up."""
import importlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import ModTulmeraxstroke

Tulmerax = ModTulmeraxstroke.Tulmerax
Rous = Tulmerax.Rous
FAMILY = ["Maneuver", "ManeuverInstancePublisher", "ManeuverPublisher", "ManeuverDataEvent",
          "ManeuverDataEventFilter", "ManeuverLoanedDataEntity", "ManeuverSubscriber", "ManeuverMrvSubscriber"]


def own_names(module):
    return [name for name in vars(module) if not name.startswith("__")]


class TestNamespace:
    def test_module_and_submodules(self):
        assert ModTulmeraxstroke.__doc__ is None
        assert own_names(ModTulmeraxstroke) == ["Tulmerax"]
        assert (Tulmerax.__name__, Tulmerax.__doc__) == ("ModTulmeraxstroke.Tulmerax", "Submodule")
        assert own_names(Tulmerax) == ["Rous"]
        assert (Rous.__name__, Rous.__doc__) == ("ModTulmeraxstroke.Tulmerax.Rous", "Submodule")
        assert own_names(Rous) == FAMILY

    def test_submodules_are_in_the_module_table(self):
        assert sys.modules["ModTulmeraxstroke"] is ModTulmeraxstroke
        assert sys.modules["ModTulmeraxstroke.Tulmerax"] is Tulmerax
        assert sys.modules["ModTulmeraxstroke.Tulmerax.Rous"] is Rous

    def test_import_by_full_name(self):
        assert importlib.import_module("ModTulmeraxstroke.Tulmerax.Rous") is Rous
        assert importlib.import_module("ModTulmeraxstroke.Tulmerax") is Tulmerax
        from ModTulmeraxstroke.Tulmerax.Rous import Maneuver
        assert Maneuver is Rous.Maneuver

    def test_classes_belong_to_rous(self):
        for name in FAMILY:
            assert getattr(Rous, name).__module__ == "ModTulmeraxstroke.Tulmerax.Rous"
            assert getattr(Rous, name).__qualname__ == name


def test_imports_only_the_middleware_module(run_python):
    code = textwrap.dedent("""
        import sys
        seen = []
        class Recorder:
            def find_spec(self, name, path=None, target=None):
                seen.append(name)
        sys.meta_path.insert(0, Recorder())
        import ModTulmeraxstroke
        watched = {"ModTulmeraxstroke", "pykelcpp", "ModVarnu", "ModQuenbirodal", "ModTulmerax", "ModZarvo"}
        print(",".join(n for n in seen if n in watched))
        print(sorted(n for n in sys.modules if n in watched))
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["ModTulmeraxstroke,pykelcpp", "['ModTulmeraxstroke', 'pykelcpp']"]


def test_failure_without_pykelcpp(run_python, module_dir, tmp_path):
    # A folder holding only this module, and no site packages: pykelcpp
    # cannot be found. A second attempt, once it can, starts afresh.
    for path in module_dir.glob("ModTulmeraxstroke.*"):
        (tmp_path / path.name).symlink_to(path)
    code = textwrap.dedent(f"""
        import sys
        try:
            import ModTulmeraxstroke
        except ImportError as error:
            print(type(error).__name__, "|", error)
            cause = error.__cause__
            print(type(cause).__name__, cause.name, cause is error.__context__)
        print(sorted(n for n in sys.modules if n.startswith(("ModTulmeraxstroke", "pykelcpp"))))
        sys.path.append({str(module_dir)!r})
        import ModTulmeraxstroke
        print(ModTulmeraxstroke.Tulmerax.Rous.Maneuver.__module__)
    """)
    result = run_python(code, paths=[tmp_path], flags=("-S",))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ImportError | initialization failed",
        "ModuleNotFoundError pykelcpp True",
        "[]",
        "ModTulmeraxstroke.Tulmerax.Rous",
    ]


@pytest.mark.skipif(not (shutil.which("readelf") and shutil.which("nm")), reason="needs binutils")
def test_module_file_links_and_exports(module_dir):
    [path] = module_dir.glob("ModTulmeraxstroke.cpython-312*.so")
    dynamic = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    needed = {line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line}
    assert {"libkel-icd-tulmeraxstroke.so.3.0", "libkel.so.6.1", "libkel-common.so.6.1", "libkel-icd-varnu.so.4.0",
            "libkel-wyb-varnu.so.4.0", "libkel-dds-varnu.so.4.0"} <= needed
    assert not any("zarvo" in name or "quenbirodal" in name for name in needed)
    symbols = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                             check=True).stdout
    assert [line.split()[-1] for line in symbols.splitlines() if line.strip()] == ["PyInit_ModTulmeraxstroke"]
