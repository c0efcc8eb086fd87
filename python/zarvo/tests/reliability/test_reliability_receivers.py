"""None as the object of every method of every class that the project's
extension modules register (and the test-only modules'): special methods,
property getters, setters and deleters, static methods and module functions
alike. Each gets None as its first argument, the other arguments of every
overload from its signature, and must raise TypeError before any native code
runs; a binary operator may answer NotImplemented instead, as Python's
operator protocol has it. A static method whose first parameter takes any
Python object (a data-access object is anything with a "ref") only must not
crash. The callables are found by walking the modules, not listed.

The calls run in a child interpreter under a watchdog, all of a module in one
child; a child that dies is started again after the call that killed it, so
that one run names every such call."""

import pytest

from _reliability import LIMIT, script

SHIPPED = ["pykelcpp", "ModVarnu", "ModQuenbirodal", "ModTulmerax", "ModZarvo", "ModTulmeraxstroke"]
TESTING = ["_kel_testing", "_kelbind_testing", "_zarvo_testing", "_commands_testing"]

# Callables that the walk must find: those that once crashed, one of each kind.
KNOWN = {
    "pykelcpp": ["pykelcpp.Uri.string call", "pykelcpp.Kel.getDefaultProperties call",
                 "pykelcpp.Subscription.cancel call", "pykelcpp.Subscription.isActive call",
                 "pykelcpp.FutureString.valid call", "pykelcpp.FutureString.wait call",
                 "pykelcpp.FutureVoid.valid call", "pykelcpp.FutureVoid.wait call",
                 "pykelcpp.SharedVectorBool.__len__ call", "pykelcpp.SharedVectorBool.__eq__ call",
                 "pykelcpp.KelPythonExceptionObjectPtr.throw_cpp_exception call",
                 "pykelcpp.SampleInfo.valid fget", "pykelcpp.InstanceState.__members__ fget",
                 "pykelcpp.DroFactory.getInstance static"],
    "ModQuenbirodal": ["ModQuenbirodal.Quenbirodal.AltAz.getAlt call",
                       "ModQuenbirodal.Quenbirodal.AltAz.staticCreateDataEntity static"],
    "ModZarvo": ["ModZarvo.Zarvo.LgsPositions.getLgs_position call",
                 "ModZarvo.Zarvo.LgsPositionsDataEvent.data fget",
                 "ModZarvo.Zarvo.LgsPositionsDataEventFilter.state fset",
                 "ModZarvo.Zarvo.Commands.CommandsSync.CommandsSync.SetAsterism call",
                 "ModZarvo.Zarvo.Commands.CommandsSync.staticGetClient static"],
    "ModTulmeraxstroke": ["ModTulmeraxstroke.Tulmerax.Rous.Maneuver.clone call"],
}

BODY = r'''
import datetime, importlib, types
faulthandler.enable()

ROOT, FIRST, SHIPPED = @ROOT@, @FIRST@, @SHIPPED@
OPERATORS = {f"__{name}__" for name in "eq ne lt le gt ge add sub mul truediv floordiv mod and or xor".split()}


def pybind11_class(value):
    return isinstance(value, type) and type(value).__name__ == "pybind11_type"


def walk_module(module, cases, seen):
    for name, value in vars(module).items():
        if isinstance(value, types.ModuleType):
            if value.__name__.startswith(ROOT + ".") and value.__name__ not in seen:
                seen.add(value.__name__)
                walk_module(value, cases, seen)
        elif isinstance(value, type):
            walk_class(value, cases, seen)
        elif SHIPPED and callable(value) and not name.startswith("__"):
            # Module functions of the shipped modules: the factories' first argument is an object too.
            cases.append((f"{module.__name__}.{name}", "static", value))


def walk_class(cls, cases, seen):
    # Only the classes that pybind11 registered: the exception classes carry
    # plain functions without an object.
    if not pybind11_class(cls) or cls in seen or not cls.__module__.startswith(ROOT):
        return
    seen.add(cls)
    for name, value in vars(cls).items():
        where = f"{cls.__module__}.{cls.__qualname__}.{name}"
        if isinstance(value, type):
            walk_class(value, cases, seen)
        elif isinstance(value, property):
            cases.extend((where, kind, getattr(value, kind)) for kind in ("fget", "fset", "fdel")
                         if getattr(value, kind) is not None)
        elif isinstance(value, (staticmethod, classmethod)):
            cases.append((where, "static", value.__func__))
        elif callable(value) and not isinstance(value, cls):
            cases.append((where, "call", value))


def split_parameters(text):
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "[(":
            depth += 1
        elif c in "])":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip() and not p.strip().startswith("*")]


def overloads(function):
    # Parameter annotations of each overload, from pybind11's signature lines.
    found = []
    for line in (getattr(function, "__doc__", None) or "").splitlines():
        head = line.split(". ", 1)[1] if line[:1].isdigit() and ". " in line else line
        name, paren, rest = head.partition("(")
        if not paren or not (name == "" or name.isidentifier()) or ")" not in rest:
            continue
        inner = rest[:rest.rindex(")")]
        if inner == "*args, **kwargs":
            continue
        found.append([p.partition(":")[2].strip() for p in split_parameters(inner)])
    return found or [[""]]


INSTANCES = {}


def instance(annotation):
    if annotation not in INSTANCES:
        INSTANCES[annotation] = None
        head, _, rest = annotation.partition(".")
        try:
            cls = importlib.import_module(head)
            for part in rest.split(".") if rest else []:
                cls = getattr(cls, part)
        except (ImportError, AttributeError):
            return None
        special = {pykelcpp.DroFactory: lambda: F, pykelcpp.Kel: lambda: KEL,
                   pykelcpp.Uri: lambda: pykelcpp.Uri("probe://receivers/x"),
                   pykelcpp.Server: lambda: F.createServer(fresh("server"), pykelcpp.RrQosList(), {})}
        try:
            if cls in special:
                INSTANCES[annotation] = special[cls]()
            elif hasattr(cls, "__members__"):
                INSTANCES[annotation] = next(iter(cls.__members__.values()))
            elif "staticCreateDataEntity" in vars(cls):
                INSTANCES[annotation] = cls.staticCreateDataEntity(KEL)
            else:
                INSTANCES[annotation] = cls()
        except Exception:  # noqa: BLE001 - not constructible here: None stands in
            pass
    return INSTANCES[annotation]


def sample(annotation):
    simple = {"int": 1, "float": 1.0, "bool": True, "str": "probe://receivers/x", "bytes": b"x",
              "object": object(), "slice": slice(None), "datetime.timedelta": datetime.timedelta(0)}
    lower = annotation.lower()
    if annotation in simple:
        return simple[annotation]
    if lower.startswith("dict["):
        return {}
    if lower.startswith(("list[", "sequence[", "iterable")):
        return []
    if lower.startswith("set["):
        return set()
    if lower.startswith(("callable", "function")):
        return lambda *args: None
    if lower.startswith("union["):
        return 1.0
    if lower.startswith("optional["):
        return sample(annotation[len("optional["):-1])
    return instance(annotation)


cases, seen = [], set()
walk_module(importlib.import_module(ROOT), cases, seen)
print("TOTAL", len(cases), flush=True)
for index, (where, kind, function) in enumerate(cases):
    if index < FIRST:
        continue
    print("CASE", index, where, kind, flush=True)
    problems = []
    for annotations in overloads(function):
        args = [None] + [sample(a) for a in annotations[1:]]
        try:
            result = function(*args)
        except TypeError:
            continue
        except Exception as error:  # noqa: BLE001 - reported unless any object is welcome
            if kind != "static" or annotations[0] != "object":
                problems.append(f"{args!r} raised {type(error).__name__}: {error}")
        else:
            if not (result is NotImplemented and where.rsplit(".", 1)[1] in OPERATORS):
                problems.append(f"{args!r} returned {result!r}")
    print("DONE", index, "ok" if not problems else "bad " + " | ".join(problems), flush=True)
print("END", flush=True)
'''


def run_walk(run_python, root):
    """Runs every call of the module `root`; returns (cases seen, failures)."""
    names, failures, first, total = {}, [], 0, None
    while total is None or first < total:
        body = (BODY.replace("@ROOT@", repr(root)).replace("@FIRST@", str(first))
                .replace("@SHIPPED@", repr(root in SHIPPED)))
        result = run_python(script(body), timeout=LIMIT)
        started = None
        for line in result.stdout.splitlines():
            word, _, rest = line.partition(" ")
            if word == "TOTAL":
                total = int(rest)
            elif word == "CASE":
                index, _, name = rest.partition(" ")
                started = int(index)
                names[started] = name
            elif word == "DONE":
                index, _, outcome = rest.partition(" ")
                started = None
                if outcome != "ok":
                    failures.append(f"{names[int(index)]}: {outcome}")
        if result.returncode == 0 and result.stdout.rstrip().endswith("END"):
            assert result.stderr == "", result.stderr
            break
        assert started is not None, f"{root}: child failed outside a call\n{result.stderr}"
        failures.append(f"{names[started]}: process ended with status {result.returncode}\n"
                        f"{result.stderr[-2000:]}")
        first = started + 1
    return set(names.values()), failures


@pytest.mark.parametrize("root", SHIPPED + TESTING)
def test_none_as_the_object_raises_type_error(run_python, root):
    cases, failures = run_walk(run_python, root)
    missing = [name for name in KNOWN.get(root, []) if name not in cases]
    assert not missing, f"the walk did not reach {missing}"
    assert not failures, "\n".join(failures)
