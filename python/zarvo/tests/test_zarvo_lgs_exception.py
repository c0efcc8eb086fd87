"""LgsException: the translation of the native exception and the bridge functions."""
import gc
import re
import shutil
import textwrap
import threading
import weakref

import pytest

import ModZarvo
import pykelcpp
import _zarvo_testing as hooks
from _commands_support import WAIT, altaz, host, unit_args  # noqa: F401 (host is a fixture)

LgsException = ModZarvo.Zarvo.LgsException

BRIDGE_FUNCTIONS = [
    ("_cpp_exception_factory", "Return container pointer for C++ exception to be thrown"),
    ("getDesc", "Return value of desc"),
    ("getCode", "Return value of code"),
    ("_new_instance", "Create new instance and transfer member fields to it"),
    ("__del__", None),
]
# Read through an instance, these report the instance's own values.
OWN_VALUES = ("getDesc", "getCode")


def raise_native(desc, code):
    """Throws a native zarvo::LgsException from another module and returns what Python caught."""
    with pytest.raises(LgsException) as info:
        hooks.throw_lgs_exception(desc, code)
    return info.value


def bridge_values(cls=LgsException):
    return cls.getDesc(), cls.getCode()


class TestType:
    def test_class(self):
        assert LgsException.__bases__ == (pykelcpp.KelException,)
        assert (LgsException.__name__, LgsException.__module__, LgsException.__doc__) == (
            "LgsException", "ModZarvo.Zarvo", None)

    def test_functions_attached_in_order(self):
        names = [name for name, _ in BRIDGE_FUNCTIONS]
        assert [k for k in vars(LgsException) if k in names] == names

    @pytest.mark.parametrize("name, doc", BRIDGE_FUNCTIONS)
    def test_functions_are_plain_builtins(self, name, doc):
        function = getattr(LgsException, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert function.__doc__ == doc
        instance = LgsException("instance")
        if name in OWN_VALUES:
            # Through an instance: a function of the same kind and text, bound to that instance.
            assert vars(LgsException)[name].__func__ is function
            own = getattr(instance, name)
            assert (type(own), own.__doc__, own.__self__) == (type(function), doc, instance)
        else:
            # Not a method: an instance hands out the very same function, taking no self.
            assert vars(LgsException)[name] is function
            assert getattr(instance, name) is function

    @pytest.mark.parametrize("owner", [LgsException, LgsException("instance")], ids=["class", "instance"])
    @pytest.mark.parametrize("name, args", [("getDesc", (1,)), ("getCode", ("x",)), ("_new_instance", (None,)),
                                            ("_cpp_exception_factory", ())])
    def test_wrong_argument_count(self, owner, name, args):
        with pytest.raises(TypeError):
            getattr(owner, name)(*args)


class TestTranslation:
    @pytest.mark.parametrize("desc, code", [("x", 7), ("", 0), ("ünïcödé ✓", -2**31), ("long " * 1000, 2**31 - 1)])
    def test_native_exception_becomes_lgs_exception(self, desc, code):
        caught = raise_native(desc, code)
        assert type(caught) is LgsException
        assert isinstance(caught, pykelcpp.KelException)
        assert str(caught) == "::zarvo::LgsException"
        assert bridge_values() == (desc, code)
        assert (caught.getDesc(), caught.getCode()) == (desc, code)

    def test_caught_instance_keeps_its_own_values(self):
        first = raise_native("x", 7)
        raise_native("y", 8)
        # The class reports the latest translation, an instance its own, also after many later ones.
        assert bridge_values() == ("y", 8)
        assert (first.getDesc(), first.getCode()) == ("x", 7)
        later = [raise_native(f"later {i}", i) for i in range(100)]
        assert (first.getDesc(), first.getCode()) == ("x", 7)
        assert [(e.getDesc(), e.getCode()) for e in later] == [(f"later {i}", i) for i in range(100)]
        assert first.args == ("::zarvo::LgsException",)

    def test_translation_on_another_thread_is_seen_here(self):
        raise_native("main", 1)
        worker = threading.Thread(target=lambda: pytest.raises(LgsException, hooks.throw_lgs_exception, "worker", 2))
        worker.start()
        worker.join(timeout=60)
        assert bridge_values() == ("worker", 2)

    # Arguments of an exception made in Python, and what it reports: what the
    # service bridge would send for it, without the bridge's report of a bad argument.
    MADE_IN_PYTHON = {
        "desc and code": (("python", 9), ("python", 9)),
        "desc only": (("only",), ("only", 0)),
        "none": ((), ("", 0)),
        "bytes desc": ((b"raw", -1), ("raw", -1)),
        "extra ignored": (("a", 2, "rest"), ("a", 2)),
        "bad desc": ((5, "text"), ("", 0)),
        "bad code": (("a", 1.5), ("a", 0)),
    }

    @pytest.mark.parametrize("make", [LgsException, type("Derived", (LgsException,), {})], ids=["class", "subclass"])
    @pytest.mark.parametrize("args, own", MADE_IN_PYTHON.values(), ids=MADE_IN_PYTHON.keys())
    def test_exception_made_in_python_reports_its_arguments(self, capfd, make, args, own):
        raise_native("native", 5)
        capfd.readouterr()
        raised_in_python = make(*args)
        assert (raised_in_python.getDesc(), raised_in_python.getCode()) == own
        assert capfd.readouterr().err == ""
        assert bridge_values() == ("native", 5)

    def test_invalid_utf8_description(self):
        caught = raise_native(b"\xff\xfe", 1)
        for owner in (LgsException, caught):
            with pytest.raises(UnicodeDecodeError):
                owner.getDesc()
            assert owner.getCode() == 1

    @pytest.mark.parametrize("thrower, expected", [(hooks.throw_runtime_error, RuntimeError),
                                                   (hooks.throw_kel_exception, pykelcpp.KelException)])
    def test_other_native_exceptions_pass_through(self, thrower, expected):
        raise_native("kept", 4)
        with pytest.raises(expected) as info:
            thrower("other")
        assert type(info.value) is expected
        assert str(info.value) == "other"
        assert bridge_values() == ("kept", 4)


class Refuses:
    """Refuses SetJlmOffsetPos with the unit's own description and code."""

    def SetJlmOffsetPos(self, args):
        unit = args.getUnit()
        raise LgsException(f"unit {unit} refused", unit)


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync client", "async client"])
def test_refusals_on_two_threads_each_read_their_own(host, asynchronous):
    host.register("refusing", Refuses())
    rounds = 20
    both_caught = threading.Barrier(2, timeout=WAIT)
    read = {1: [], 2: []}

    def refused(unit):
        client = host.client("refusing", asynchronous)
        args = unit_args(ModZarvo.Zarvo.SetOffsetPosArgs, host.kel, unit, "setOffset", altaz(host.kel, 0.0, 0.0))
        for _ in range(rounds):
            with pytest.raises(LgsException) as caught:
                result = client.SetJlmOffsetPos(args)
                if asynchronous:
                    result.get()
            both_caught.wait()  # the other thread's refusal is translated too by now
            read[unit].append((caught.value.getDesc(), caught.value.getCode()))
            both_caught.wait()
        client.close()

    threads = [threading.Thread(target=refused, args=(unit,)) for unit in (1, 2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=2 * WAIT)
    assert not any(thread.is_alive() for thread in threads)
    assert read == {unit: [(f"unit {unit} refused", unit)] * rounds for unit in (1, 2)}


def factory_line(kind, text):
    return f"cpp_exception_factory for LgsExceptionExc {kind} fail: {text}\n"


def cast_line(python_type, cpp_type):
    return factory_line("cast", f"Unable to cast Python instance of type <class '{python_type}'> to C++ type '{cpp_type}'")


class SubList(list):
    pass


class TestCppExceptionFactory:
    # args (made per test), what the handle throws natively, what remains of args, standard error
    CASES = {
        "list": (lambda: ["a", 3], (b"a", 3), [], ""),
        "extra items ignored": (lambda: ["a", 3, "rest"], (b"a", 3), ["rest"], ""),
        "empty list": (lambda: [], (b"", 0), [], ""),
        "list subclass": (lambda: SubList(["s", 1]), (b"s", 1), [], ""),
        "tuple": (lambda: ("a",), (b"a", 0), ("a",), ""),
        "generator": (lambda: (x for x in ["g", 2]), (b"g", 2), None, ""),
        "bytes": (lambda: [b"raw\xff", -4], (b"raw\xff", -4), [], ""),
        "bytearray": (lambda: [bytearray(b"ba"), 2**31 - 1], (b"ba", 2**31 - 1), [], ""),
        "int desc": (lambda: [5, "text"], (b"", 0), ["text"], cast_line("int", "std::string")),
        "float desc": (lambda: [1.5], (b"", 0), [], cast_line("float", "std::string")),
        "None desc": (lambda: [None], (b"", 0), [], cast_line("NoneType", "std::string")),
        "float code": (lambda: ["a", 1.5], (b"a", 0), [], cast_line("float", "int32_t")),
        "str code": (lambda: ["a", "3"], (b"a", 0), [], cast_line("str", "int32_t")),
        "code out of range": (lambda: ["a", 2**31], (b"a", 0), [], cast_line("int", "int32_t")),
        "int": (lambda: 5, (b"", 0), 5, factory_line("general", "TypeError: 'int' object is not iterable")),
        "float": (lambda: 2.5, (b"", 0), 2.5, factory_line("general", "TypeError: 'float' object is not iterable")),
        "None": (lambda: None, (b"", 0), None,
                 factory_line("general", "TypeError: 'NoneType' object is not iterable")),
    }

    @pytest.mark.parametrize("make_args, thrown, left, stderr", CASES.values(), ids=CASES.keys())
    def test_factory(self, capfd, make_args, thrown, left, stderr):
        capfd.readouterr()
        args = make_args()
        handle = LgsException._cpp_exception_factory(args)
        assert capfd.readouterr().err == stderr
        assert type(handle) is pykelcpp.KelPythonExceptionObjectPtr
        if left is not None:
            assert args == left
        assert hooks.throw_from_bridge(handle) == thrown

    def test_handle_throws_through_pykelcpp(self):
        raise_native("before", 1)
        handle = LgsException._cpp_exception_factory(["via handle", 11])
        with pytest.raises(LgsException):
            handle.throw_cpp_exception()
        assert bridge_values() == ("via handle", 11)

    def test_does_not_touch_the_bridge_values(self):
        raise_native("kept", 6)
        LgsException._cpp_exception_factory(["other", 2])
        assert bridge_values() == ("kept", 6)


class TestNewInstance:
    def test_type_with_a_copy_of_the_values(self):
        raise_native("snap", 21)
        derived = LgsException._new_instance()
        assert derived is not LgsException and derived.__bases__ == (LgsException,)
        assert (derived.__name__, derived.__module__) == ("LgsException", "ModZarvo.Zarvo")
        assert derived.__doc__ is None
        raise_native("later", 22)
        assert bridge_values(derived) == ("snap", 21)
        with pytest.raises(LgsException):
            raise derived("raised")  # its one instance ends the type's bridge object

    def test_functions_of_the_new_type_are_its_own(self):
        derived = LgsException._new_instance()
        names = [name for name, _ in BRIDGE_FUNCTIONS]
        assert all(vars(derived)[n] is not vars(LgsException)[n] for n in names)
        derived()

    def test_first_finalised_instance_ends_the_bridge(self):
        raise_native("once", 3)
        derived = LgsException._new_instance()
        first, second = derived("first"), derived("second")
        assert (first.getDesc(), second.getCode()) == ("once", 3)
        del first
        for call in (derived.getDesc, derived.getCode, derived._new_instance, second.getDesc):
            with pytest.raises(RuntimeError, match="already finalised"):
                call()
        del second, call  # finalising another instance finds nothing to destroy
        assert hooks.throw_from_bridge(derived._cpp_exception_factory(["still", 1])) == (b"still", 1)

    def test_type_lives_until_its_instance_is_finalised(self):
        derived = LgsException._new_instance()
        instance = derived()
        derived_ref = weakref.ref(derived)
        del derived
        gc.collect()
        assert derived_ref() is not None
        del instance
        gc.collect()
        assert derived_ref() is None


VALGRIND_SCRIPT = textwrap.dedent("""
    import gc
    import ModZarvo
    import _zarvo_testing as hooks
    L = ModZarvo.Zarvo.LgsException
    try:
        hooks.throw_lgs_exception("d" * 100, 4)
    except L:
        pass
    for _ in range(3):
        T = L._new_instance()
        first, second = T("first"), T("second")
        del first
        try:
            T.getDesc()
        except RuntimeError:
            pass
        del second, T
        gc.collect()
    for args in (["a", 3], ("b",), 5, [1.5]):
        hooks.throw_from_bridge(L._cpp_exception_factory(args))
    kept = L._new_instance()("alive at exit")
    print("done")
""")


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
def test_new_instance_and_finalisation_under_valgrind(run_python, tmp_path):
    log = tmp_path / "valgrind.log"
    result = run_python(
        VALGRIND_SCRIPT, timeout=900, env={"PYTHONMALLOC": "malloc"},
        prefix=("valgrind", "--error-exitcode=97", "--leak-check=full", "--show-leak-kinds=definite",
                "--errors-for-leak-kinds=none", "--num-callers=40", f"--log-file={log}"))
    report = log.read_text()
    assert result.returncode == 0 and result.stdout == "done\n", result.stderr + report
    # No invalid access or free anywhere.
    assert "ERROR SUMMARY: 0 errors" in report, report
    # The interpreter leaves its interned strings behind at exit; nothing else may be lost.
    records = re.split(r"\n==\d+== *\n", report)
    lost = [r for r in records if "definitely lost in loss record" in r
            and "PyUnicode_New" not in "\n".join(r.splitlines()[1:3])]
    assert not lost, "\n\n".join(lost)
