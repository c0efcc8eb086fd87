"""Argument objects and the tables shared by the conversion tests of
ModZarvo and ModTulmeraxstroke: both modules convert members through the one
structure family, so both are held to the same cases."""
from decimal import Decimal
from fractions import Fraction


class Index:
    """An int only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    """A number only through __int__."""

    def __int__(self):
        return 3


class Raising:
    """Every number protocol raises an error of its own."""

    def __index__(self):
        raise RuntimeError("own error of __index__")

    def __int__(self):
        raise RuntimeError("own error of __int__")

    def __float__(self):
        raise RuntimeError("own error of __float__")

    def __bool__(self):
        raise RuntimeError("own error of __bool__")


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


class Sized:
    """Has a length but no truth value of its own."""

    def __len__(self):
        return 1


class SubFloat(float):
    pass


# (argument, stored value) or (argument, TypeError) for a boolean member
BOOL_CASES = [
    (True, True), (False, False), (None, False), (1, True), (0, False), (2, True), (-1, True),
    (0.0, False), (0.5, True), (Decimal(0), False), (Fraction(1, 2), True), (Truth(True), True),
    (Truth(False), False),
    ("", TypeError), ("yes", TypeError), ([], TypeError), ([1], TypeError), ((), TypeError), ({}, TypeError),
    (set(), TypeError), (object(), TypeError), (Sized(), TypeError), (Raising(), TypeError),
]
BOOL_IDS = ["True", "False", "None", "1", "0", "2", "-1", "0.0", "0.5", "Decimal 0", "Fraction 1/2",
            "__bool__ true", "__bool__ false", "empty str", "str", "empty list", "list", "tuple", "dict", "set",
            "object", "__len__ only", "raising"]


# (id, properties) that a property map (dict of str to str) refuses with TypeError
PROPERTY_MAPS_REFUSED = [
    ("bytes key", {b"ps.queue_depth": "7"}),
    ("bytes value", {"ps.queue_depth": b"7"}),
    ("bytes key and value", {b"ps.queue_depth": b"7"}),
    ("bytearray value", {"ps.queue_depth": bytearray(b"7")}),
    ("str subclass key, bytes value", {type("Key", (str,), {})("ps.queue_depth"): b"7"}),
    ("int value", {"ps.queue_depth": 7}),
    ("object value", {"ps.queue_depth": object()}),
    ("int key", {7: "7"}),
    ("lone surrogate key", {"\ud800": "7"}),
    ("list of pairs", [("ps.queue_depth", "7")]),
    ("None", None),
]
