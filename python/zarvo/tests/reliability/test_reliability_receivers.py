"""Calls that no registered function lets through, tried on every class and
function that the project's extension modules register (and the test-only
modules'): special methods, property getters, setters and deleters, static
methods and module functions alike. The callables are found by walking the
modules, not listed; the arguments of each overload come from its signature
line, real objects where the walk can make them.

- None as the first argument raises TypeError before any native code runs; a
  binary operator may answer NotImplemented instead, as Python's operator
  protocol has it. A static method whose first parameter takes any Python
  object (a data-access object is anything with a "ref") only must not crash.
- Keyword arguments: with real objects for every argument, giving them by
  name from any one on (the object included) raises TypeError. The one
  keyword the binding layer grants is the value of an enumeration's
  constructor.
- Objects made without a constructor (the class's __new__, its pybind11
  base's, a subclass's): making one raises TypeError, or every place whose
  signature takes its class, as the object or as an argument, refuses it
  with TypeError (NotImplemented from a binary operator). Where a class with
  a constructor hands its objects over by shared holder, pybind11 itself
  refuses one without a holder, with RuntimeError. A class's __new__ makes
  objects of the class and its subclasses only: given another class of the
  modules, or one derived from pybind11's common base alone, it raises
  TypeError, as int.__new__(str) does.
- Objects changing class: assigning __class__ of an object of any class
  (the exception types' and the iterators' too) to any other class of any
  of the modules, to a Python class or to a Python subclass of its own
  raises TypeError, through the attribute and through object.__setattr__,
  and the object reads as before. Nor does an object of a Python class, or
  of a Python subclass of a class of the modules, become one of a class of
  the modules; only a Python exception may become one of the exception
  types (Python's own rule for its exception types, which hold no native
  value).
- Objects copied, deep-copied or pickled by the old protocols (whose
  reduction calls the nearest class with a __new__ of its own): it works or
  raises TypeError.

The calls run in a child interpreter under a watchdog, all of a module in one
child; a child that dies is started again after the call that killed it, so
that one run names every such call."""

import pytest

from _reliability import LIMIT, script

SHIPPED = ["pykelcpp", "ModVarnu", "ModQuenbirodal", "ModTulmerax", "ModZarvo", "ModTulmeraxstroke"]
TESTING = ["_kel_testing", "_kelbind_testing", "_zarvo_testing", "_commands_testing"]
ALL = SHIPPED + TESTING

# Callables that the walk must find: those that once crashed, one of each kind.
NONE_KNOWN = {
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

# Callables that the walk must call with real objects for every argument:
# those that took a keyword, and a few of each kind.
KEYWORD_KNOWN = {
    "pykelcpp": ["pykelcpp.Server.close call", "pykelcpp.Subscription.cancel call", "pykelcpp.Uri.string call",
                 "pykelcpp.PsQosList.append call", "pykelcpp.InstanceState.__eq__ call",
                 "pykelcpp.FutureString.wait_for call", "pykelcpp.SampleInfo.valid fget"],
    "ModQuenbirodal": ["ModQuenbirodal.Quenbirodal.AltAz.setAlt call"],
    "ModVarnu": ["ModVarnu.Varnu.ExceptionErr._cpp_exception_factory static"],
    "ModZarvo": ["ModZarvo.Zarvo.LgsPositions.hasKey call", "ModZarvo.Zarvo.LgsPositions.clone call",
                 "ModZarvo.Zarvo.SetActiveArgs.getActive call",
                 "ModZarvo.Zarvo.LgsPositionsInstancePublisher.publish call",
                 "ModZarvo.Zarvo.LgsPositionsDataEventFilter.state fset",
                 "ModZarvo.Zarvo.LgsPositions.staticGetSubscriber static",
                 "ModZarvo.Zarvo.Commands.CommandsSync.CommandsSync.serviceDescription call",
                 "ModZarvo.Zarvo.Commands.CommandsSync.staticGetClient static"],
    "ModTulmeraxstroke": ["ModTulmeraxstroke.Tulmerax.Rous.Maneuver.getStatus call"],
    "_kel_testing": ["_kel_testing.SamplePublisher.publish call"],
}

# Classes that must refuse their objects made without a constructor (those
# whose objects crashed the process), and a place that must refuse such an
# object of a class that has a constructor.
UNMADE_KNOWN = {
    "pykelcpp": ["pykelcpp.Subscription new", "pykelcpp.Server new", "pykelcpp.Uri.string call"],
    "ModQuenbirodal": ["ModQuenbirodal.Quenbirodal.AltAz new"],
    "ModZarvo": ["ModZarvo.Zarvo.LgsPositions new", "ModZarvo.Zarvo.SetFocusOffsetArgs new",
                 "ModZarvo.Zarvo.LgsPositionsPublisher new", "ModZarvo.Zarvo.LgsTrackingMode.__int__ call"],
}

BODY = r'''
import copy, datetime, functools, importlib, pickle, re, types
import ModVarnu
faulthandler.enable()

ROOT, FIRST, SHIPPED, MODE, ALL = @ROOT@, @FIRST@, @SHIPPED@, @MODE@, @ALL@
OPERATORS = {f"__{name}__" for name in "eq ne lt le gt ge add sub mul truediv floordiv mod and or xor".split()}


def pybind11_class(value):
    return isinstance(value, type) and type(value).__name__ == "pybind11_type"


def walk_module(module, root, cases, seen):
    for name, value in vars(module).items():
        if isinstance(value, types.ModuleType):
            if value.__name__.startswith(root + ".") and value.__name__ not in seen:
                seen.add(value.__name__)
                walk_module(value, root, cases, seen)
        elif isinstance(value, type):
            walk_class(value, root, cases, seen)
        elif SHIPPED and callable(value) and not name.startswith("__"):
            # Module functions of the shipped modules: the factories' first argument is an object too.
            cases.append((f"{module.__name__}.{name}", "static", value))


def walk_class(cls, root, cases, seen):
    if cls in seen or not cls.__module__.startswith(root):
        return
    seen.add(cls)
    if MODE == "class":
        cases.append((f"{cls.__module__}.{cls.__qualname__}", "class", cls))
    if not pybind11_class(cls):
        # The exception classes carry functions without an object; they
        # refuse keywords too.
        if MODE == "keyword":
            cases.extend((f"{cls.__module__}.{cls.__qualname__}.{name}", "static", value)
                         for name, value in vars(cls).items() if type(value).__name__ == "builtin_function_or_method")
        return
    if MODE == "unmade":
        cases.append((f"{cls.__module__}.{cls.__qualname__}", "new", cls))
    for name, value in vars(cls).items():
        where = f"{cls.__module__}.{cls.__qualname__}.{name}"
        if isinstance(value, type):
            walk_class(value, root, cases, seen)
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
    # Names and annotations of each overload's parameters, from pybind11's signature lines.
    found = []
    for line in (getattr(function, "__doc__", None) or "").splitlines():
        head = line.split(". ", 1)[1] if line[:1].isdigit() and ". " in line else line
        name, paren, rest = head.partition("(")
        if not paren or not (name == "" or name.isidentifier()) or ")" not in rest:
            continue
        inner = rest[:rest.rindex(")")]
        if inner == "*args, **kwargs":
            continue
        parameters = split_parameters(inner)
        found.append(([p.partition(":")[0].strip() for p in parameters],
                      [p.partition(":")[2].partition(" = ")[0].strip() for p in parameters]))
    return found or [([""], [""])]


def resolve(annotation):
    # The class that an annotation names, or None.
    head, _, rest = annotation.partition(".")
    try:
        value = importlib.import_module(head)
        for part in rest.split(".") if rest else []:
            value = getattr(value, part)
    except Exception:  # noqa: BLE001 - a builtin, a generic or no class at all
        return None
    return value if isinstance(value, type) else None


SERVICE = {}


def client(kind):
    # A client of a live service that answers every command.
    if kind not in SERVICE:
        if "server" not in SERVICE:
            SERVICE["host"] = fresh("host")
            SERVICE["server"] = F.createServer(SERVICE["host"], pykelcpp.RrQosList(), {})
        service, interface = ((C.CommandsSyncService, C.CommandsSync) if kind == "sync"
                              else (C.CommandsAsyncService, C.CommandsAsync))
        service.registerService(SERVICE["server"], kind, Recorder(asynchronous=kind == "async"))
        SERVICE[kind] = interface.staticGetClient(F, f"{SERVICE['host']}/{kind}", pykelcpp.RrQosList(), {})
    return SERVICE[kind]


FAMILIES = {}


def family(structure):
    # One object of each companion class of a structure.
    if structure not in FAMILIES:
        topic, qos = fresh("family"), pykelcpp.PsQosList()
        publisher = structure.staticGetPublisher(F, topic, qos, {})
        subscriber = structure.staticGetSubscriber(F, topic, qos, {})
        entity = structure.staticCreateDataEntity(KEL)
        for _ in range(2):
            publisher.publish(entity, WAIT)
        FAMILIES[structure] = {
            "InstancePublisher": publisher.createInstancePublisher(entity), "Publisher": publisher,
            "DataEvent": subscriber.readDataEvents(structure.staticGetDataEventFilter(), 1, WAIT)[0],
            "DataEventFilter": structure.staticGetDataEventFilter(), "LoanedDataEntity": subscriber.loanedRead(),
            "Subscriber": subscriber, "MrvSubscriber": structure.staticGetMrvSubscriber(F, topic, qos, {})}
    return FAMILIES[structure]


SPECIAL = {
    "pykelcpp.DroFactory": lambda: F,
    "pykelcpp.Kel": lambda: KEL,
    "pykelcpp.Uri": lambda: pykelcpp.Uri("probe://receivers/x"),
    "pykelcpp.Server": lambda: F.createServer(fresh("server"), pykelcpp.RrQosList(), {}),
    "pykelcpp.DataAccessClient": lambda: F.getDataAccess(fresh("access"), pykelcpp.RrQosList(), {}),
    "pykelcpp.DataAccessSync": lambda: F.getDataAccess(fresh("access"), pykelcpp.RrQosList(), {}).ref(),
    "pykelcpp.Subscription": lambda: Z.LgsPositions.staticSubscribe(
        family(Z.LgsPositions)["Subscriber"], Z.LgsPositions.staticGetDataEventFilter(), lambda s, e: None),
    "pykelcpp.FutureString": lambda: client("async").SetTrackingMode(Z.SKY),
    "pykelcpp.FutureVoid": lambda: client("sync").asyncConnect(),
    "pykelcpp.ListenerRegistration": lambda: client("sync").registerConnectionListener(lambda up: None),
    "pykelcpp.ClientRrEntityBaseDelegate": lambda: client("sync"),
    "pykelcpp.KelPythonExceptionObjectPtr": lambda: ModVarnu.Varnu.ExceptionErr._cpp_exception_factory(["x", 1]),
    "ModZarvo.Zarvo.Commands.CommandsSync.CommandsSync": lambda: client("sync"),
    "ModZarvo.Zarvo.Commands.CommandsAsync.CommandsAsync": lambda: client("async"),
    "_kel_testing.SamplePublisher": lambda: importlib.import_module("_kel_testing").openPublisher(fresh("sample")),
    "_kel_testing.SampleSubscriber": lambda: importlib.import_module("_kel_testing").openSubscriber(fresh("sample")),
    "_kel_testing.EchoClient": lambda: importlib.import_module("_kel_testing").openEchoClient(fresh("echo") + "/echo"),
    "_kelbind_testing.Bare": lambda: importlib.import_module("_kelbind_testing").makeBare(),
    "_kelbind_testing.BareItem": lambda: importlib.import_module("_kelbind_testing").makeBareItem(),
    "_commands_testing.ServerShare": lambda: importlib.import_module("_commands_testing").ServerShare(
        F.createServer(fresh("server"), pykelcpp.RrQosList(), {})),
}
COMPANIONS = ("InstancePublisher", "MrvSubscriber", "LoanedDataEntity", "DataEventFilter", "DataEvent", "Publisher",
              "Subscriber")


def make(cls):
    name = f"{cls.__module__}.{cls.__qualname__}"
    if name in SPECIAL:
        return SPECIAL[name]()
    if cls in ITERATED:
        return iter(make(ITERATED[cls]))
    if hasattr(cls, "__members__"):
        return next(iter(cls.__members__.values()))
    if "staticCreateDataEntity" in vars(cls):
        return cls.staticCreateDataEntity(KEL)
    for suffix in COMPANIONS:
        structure = getattr(sys.modules[cls.__module__], cls.__name__[:-len(suffix)], None)
        if cls.__name__.endswith(suffix) and "staticGetPublisher" in vars(structure or object):
            return family(structure)[suffix]
    return cls()


OBJECTS = {}


def instance(annotation):
    # A real object of the class that the annotation names, or None.
    if annotation not in OBJECTS:
        OBJECTS[annotation] = None
        cls = resolve(annotation)
        try:
            OBJECTS[annotation] = make(cls) if cls is not None else None
        except Exception:  # noqa: BLE001 - not made here: None stands in
            pass
    return OBJECTS[annotation]


def sample(annotation):
    simple = {"int": 1, "float": 1.0, "bool": True, "str": "probe://receivers/x", "bytes": b"x",
              "object": object(), "handle": object(), "slice": slice(None), "datetime.timedelta": datetime.timedelta(0)}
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


def pybind11_base(cls):
    return next(base for base in cls.__mro__ if base.__name__ == "pybind11_object")


SUBCLASSES = {}


def subclass(cls):
    return SUBCLASSES.setdefault(cls, type(cls.__name__, (cls,), {}))


# Ways of making an object of a class without a constructor.
WAYS = {
    "__new__": lambda cls: cls.__new__(cls),
    "the pybind11 base's __new__": lambda cls: pybind11_base(cls).__new__(cls),
    "a subclass's __new__": lambda cls: subclass(cls).__new__(subclass(cls)),
}
# They make the native object of an object that has none.
CONSTRUCTORS = {"__init__", "__setstate__"}


def arguments(where, annotations):
    # Real objects for an overload's parameters; a constructor gets a new object to make each time.
    values = [sample(a) for a in annotations]
    owner, _, name = where.rpartition(".")
    cls = resolve(owner)
    if name in CONSTRUCTORS and cls is not None and values:
        values[0] = cls.__new__(cls)
    return values


def granted(where, names, first):
    # The binding layer's enumeration constructor takes its value by name.
    owner, _, name = where.rpartition(".")
    return name == "__init__" and hasattr(resolve(owner), "__members__") and names[first:] == ["value"]


def calls(where, kind, names, annotations):
    # (what, positional arguments, keyword arguments) of the calls for one overload.
    if MODE == "none":
        yield "None first", [None] + [sample(a) for a in annotations[1:]], {}
    elif MODE == "keyword" and all(names):
        for first in range(len(annotations)):
            if not granted(where, names, first):
                values = arguments(where, annotations)
                yield f"by name from {names[first]}", values[:first], dict(zip(names[first:], values[first:]))
    elif MODE == "unmade":
        for position, annotation in enumerate(annotations):
            wanted = resolve(annotation)
            if wanted is None or (position == 0 and where.rpartition(".")[2] in CONSTRUCTORS):
                continue
            for (cls, way) in MADE:
                if issubclass(cls, wanted):
                    values = arguments(where, annotations)
                    values[position] = WAYS[way](cls)
                    yield f"{cls.__qualname__} made by {way} as argument {position}", values, {}


def welcome(kind, annotations, error):
    # An error other than TypeError that a call may end with: anything from a
    # static method that takes any object first, and pybind11's own refusal
    # of an object that has no shared holder yet (made by __new__ of a class
    # with a constructor) where the shared holder itself is taken.
    if MODE == "none":
        return kind == "static" and annotations[0] == "object"
    return MODE == "unmade" and type(error) is RuntimeError and str(error).startswith(
        "Unable to cast from non-held to held instance")


# Each iterator class found, with the class whose objects give its objects.
ITERATED = {}


def iterator_cases(cases):
    # pybind11 registers an iterator's class for the module on the first
    # iter(); it is reached through the objects of the class iterated.
    found = []
    for where, kind, cls in cases:
        if kind == "class" and pybind11_class(cls) and "__iter__" in vars(cls):
            try:
                iterator = type(iter(make(cls)))
            except Exception:  # noqa: BLE001 - no object of the class made here
                continue
            if iterator not in ITERATED:
                ITERATED[iterator] = cls
                found.append((f"{where} iterator", "class", iterator))
    return found


def walk(root):
    cases = []
    walk_module(importlib.import_module(root), root, cases, set())
    if MODE == "class":
        cases += iterator_cases(cases)
    return [case for case in cases if (MODE == "class") == (case[1] == "class")]


cases = walk(ROOT)
# How each class of the module answers the ways of making an object without
# a constructor, found again in every child; MADE: the ways that made one.
NEW, MADE = {}, []
for where, kind, cls in cases:
    if kind == "new":
        NEW[cls] = {}
        for way, new in WAYS.items():
            try:
                NEW[cls][way] = new(cls)
                MADE.append((cls, way))
            except Exception as error:  # noqa: BLE001 - judged by the case of the class
                NEW[cls][way] = error


# Every class of every module, for the objects of the module's classes to take.
CLASSES = [cls for root in ALL for _, _, cls in walk(root)] if MODE == "class" else []
READER = re.compile(r"(get|is|has)[A-Z]\w*|valid|string|__len__|__int__|__str__|__repr__")
ASSIGNMENTS = {
    "__class__ =": lambda obj, cls: setattr(obj, "__class__", cls),
    "object.__setattr__ of __class__ to": lambda obj, cls: object.__setattr__(obj, "__class__", cls),
}


class Plain:
    pass


class Failure(Exception):
    pass


# Objects of other classes, and whether one may become an exception type of the modules.
OUTSIDERS = {
    "an object of a Python class": (Plain, False),
    "an object of a Python subclass of pykelcpp.Uri": (lambda: subclass(pykelcpp.Uri)("probe://receivers/x"), False),
    "an object of a Python subclass of LgsException": (lambda: subclass(Z.LgsException)("x", 1), False),
    "a Python exception": (lambda: Failure("x"), True),
}


def read(obj, name):
    value = getattr(obj, name)
    return value if isinstance(vars(type(obj)).get(name), property) else value()


def reads(obj, name):
    try:
        read(obj, name)
        return True
    except Exception:  # noqa: BLE001 - judged by the caller
        return False


def changed_class(obj, cls, way, target):
    # A problem if the assignment went through; the object then gets its class back.
    try:
        ASSIGNMENTS[way](obj, target)
    except TypeError:
        return [] if type(obj) is cls else [f"{way} {target.__qualname__} raised TypeError and changed the class"]
    ASSIGNMENTS[way](obj, cls)
    return [f"{way} {target.__qualname__} went through"]


REDUCTIONS = {"copy.copy": copy.copy, "copy.deepcopy": copy.deepcopy,
              **{f"pickle protocol {p}": functools.partial(pickle.dumps, protocol=p) for p in (0, 1)}}


def reduction_problems(obj):
    problems = []
    for what, reduce in REDUCTIONS.items():
        try:
            reduce(obj)
        except TypeError:
            pass
        except Exception as error:  # noqa: BLE001 - reported
            problems.append(f"{what} raised {type(error).__name__}: {error}")
    return problems


def class_problems(cls, obj):
    # The object may be of a derived class of the modules (a client for its base).
    own = type(obj)
    # What reads the object without arguments and works before: its properties and methods named like readers.
    working = [name for name, value in vars(own).items()
               if (isinstance(value, property) or READER.fullmatch(name)) and reads(obj, name)]
    problems = reduction_problems(obj)
    for target in CLASSES + [Plain, Failure, subclass(own)]:
        if target is not own:
            for way in ASSIGNMENTS:
                problems += changed_class(obj, own, way, target)
    problems += [f"{name} fails after" for name in working if not reads(obj, name)]
    for what, (outsider, exception_may) in OUTSIDERS.items():
        if not (exception_may and issubclass(cls, BaseException)):
            other = outsider()
            problems += [f"{what}: {p}" for p in changed_class(other, type(other), "__class__ =", cls)]
    return problems


# Classes that are no subclass of the class given.
FOREIGN = {
    "another class of the modules": lambda cls: next(
        other for other in (pykelcpp.PsQoS, pykelcpp.Uri) if not issubclass(other, cls)),
    "a class of pybind11's common base alone": lambda cls: type("Unregistered", (pybind11_base(cls),), {}),
}


def foreign_new_problems(cls):
    problems = []
    for what, foreign in FOREIGN.items():
        try:
            made = cls.__new__(foreign(cls))
        except TypeError:
            continue
        problems.append(f"__new__ of {what} made a {type(made).__qualname__}")
    # A subclass's objects are the class's own: made when the class's are.
    own, of_subclass = NEW[cls]["__new__"], NEW[cls]["a subclass's __new__"]
    if not isinstance(own, Exception) and isinstance(of_subclass, Exception):
        problems.append(f"a subclass's __new__ raised {type(of_subclass).__name__}: {of_subclass}")
    return problems


def shown(args, kwargs):
    # The arguments of a call; an object without a native value has no repr of its own.
    def one(value):
        try:
            return repr(value)
        except Exception:  # noqa: BLE001 - shown by Python's plain repr instead
            return object.__repr__(value)
    return "(" + ", ".join([one(a) for a in args] + [f"{k}={one(v)}" for k, v in kwargs.items()]) + ")"


def run():
    print("TOTAL", len(cases), flush=True)
    for index, (where, kind, function) in enumerate(cases):
        if index < FIRST:
            continue
        print("CASE", index, where, kind, flush=True)
        problems, covered = [], False
        if kind == "class":
            try:
                obj = make(function)
            except Exception:  # noqa: BLE001 - no object of the class made here: not covered
                pass
            else:
                problems, covered = class_problems(function, obj), True
        if kind == "new":
            problems = [f"{way} raised {type(thing).__name__}: {thing}" for way, thing in NEW[function].items()
                        if isinstance(thing, Exception) and not isinstance(thing, TypeError)]
            problems += foreign_new_problems(function)
            covered = True
        for names, annotations in overloads(function) if kind not in ("new", "class") else []:
            for what, args, kwargs in calls(where, kind, names, annotations):
                covered = covered or all(a is not None for a in args + list(kwargs.values()))
                try:
                    result = function(*args, **kwargs)
                except TypeError:
                    continue
                except Exception as error:  # noqa: BLE001 - reported unless any object is welcome
                    if not welcome(kind, annotations, error):
                        problems.append(f"{what}: {shown(args, kwargs)} raised {type(error).__name__}: {error}")
                else:
                    if not (result is NotImplemented and where.rsplit(".", 1)[1] in OPERATORS):
                        problems.append(f"{what}: {shown(args, kwargs)} returned {result!r}")
        if covered:
            print("COVERED", index, flush=True)
        print("DONE", index, "ok" if not problems else "bad " + " | ".join(problems), flush=True)
    print("END", flush=True)


# The calls run on a thread with a small stack: a refusal that recursed
# through the native stack ends the process here in every build, not only
# where sanitizers make the frames large.
threading.stack_size(1 << 20)
worker = threading.Thread(target=run)
worker.start()
worker.join()
'''


def run_walk(run_python, root, mode):
    """Runs every call of the module `root` in `mode`; returns (cases seen,
    cases called with real objects throughout, failures)."""
    names, covered, failures, first, total = {}, set(), [], 0, None
    while total is None or first < total:
        body = (BODY.replace("@ROOT@", repr(root)).replace("@FIRST@", str(first))
                .replace("@SHIPPED@", repr(root in SHIPPED)).replace("@MODE@", repr(mode)).replace("@ALL@", repr(ALL)))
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
            elif word == "COVERED":
                covered.add(names[int(rest)])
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
    return set(names.values()), covered, failures


# For each kind of call: the callables the walk must reach (None: every one
# it finds), and whether reaching one means calling it with real objects for
# all its arguments (for a class: making an object of it).
MODES = {"none": (NONE_KNOWN, False), "keyword": (KEYWORD_KNOWN, True), "unmade": (UNMADE_KNOWN, True),
         "class": (None, True)}


@pytest.mark.parametrize("root", ALL)
@pytest.mark.parametrize("mode", list(MODES))
def test_calls_are_refused(run_python, mode, root):
    cases, covered, failures = run_walk(run_python, root, mode)
    known, real = MODES[mode]
    wanted = sorted(cases) if known is None else known.get(root, [])
    missing = [name for name in wanted if name not in (covered if real else cases)]
    assert not missing, f"the walk did not reach {missing}" + (" with real objects" if real else "")
    assert not failures, "\n".join(failures)
