"""The five enumerations of ModZarvo.Zarvo."""
import operator
import pickle

import pytest

import ModZarvo

Zarvo = ModZarvo.Zarvo

ENUMS = {
    "LgsPresetWithLpcMode": ["BLIND_PRESET", "PRESET_WITH_LPC"],
    "LgsTrackingMode": ["NONE", "PUPIL", "SKY"],
    "LgsJlmParkPos": ["CENTER", "HOMEPOS"],
    "LgsOperationalMode": ["STANDALONE", "INSTRUMENT_1", "INSTRUMENT_2"],
    "LgsOperationalState": ["IDLE", "READY", "PROPAGATE"],
}
MEMBERS = [(cls, name, value) for cls, names in ENUMS.items() for value, name in enumerate(names)]


@pytest.mark.parametrize("cls_name, names", ENUMS.items())
def test_members_in_declaration_order(cls_name, names):
    cls = getattr(Zarvo, cls_name)
    assert list(cls.__members__) == names
    assert [int(m) for m in cls.__members__.values()] == list(range(len(names)))


@pytest.mark.parametrize("cls_name, name, value", MEMBERS)
def test_member(cls_name, name, value):
    cls = getattr(Zarvo, cls_name)
    member = getattr(cls, name)
    assert getattr(Zarvo, name) is member  # exported into the submodule
    assert cls(value) == member and cls(value=value) == member
    assert (member.value, int(member), operator.index(member), hash(member)) == (value, value, value, value)
    assert member.name == name
    assert member == value and not member != value
    assert str(member) == f"{cls_name}.{name}"
    assert repr(member) == f"<{cls_name}.{name}: {value}>"
    assert pickle.loads(pickle.dumps(member)) == member


class TestEquality:
    def test_across_enumerations_by_value(self):
        assert Zarvo.LgsTrackingMode.PUPIL == Zarvo.LgsJlmParkPos.HOMEPOS
        assert Zarvo.LgsTrackingMode.SKY == Zarvo.LgsOperationalState.PROPAGATE
        assert Zarvo.LgsTrackingMode.SKY != Zarvo.LgsJlmParkPos.HOMEPOS

    @pytest.mark.parametrize("other", [None, "SKY", 2.5, object()])
    def test_never_equal_to_non_integers(self, other):
        assert not Zarvo.LgsTrackingMode.SKY == other
        assert Zarvo.LgsTrackingMode.SKY != other

    def test_hash_agrees_with_equality(self):
        table = {Zarvo.SKY: "sky"}
        assert table[2] == "sky" and table[Zarvo.PROPAGATE] == "sky"


class TestRefused:
    @pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge,
                                    operator.add, operator.sub, operator.mul, operator.and_,
                                    operator.or_, operator.xor])
    @pytest.mark.parametrize("other", [Zarvo.LgsTrackingMode.PUPIL, 1])
    def test_no_ordering_or_arithmetic(self, op, other):
        with pytest.raises(TypeError):
            op(Zarvo.LgsTrackingMode.SKY, other)

    @pytest.mark.parametrize("unary", [operator.neg, operator.invert, abs])
    def test_no_unary_arithmetic(self, unary):
        with pytest.raises(TypeError):
            unary(Zarvo.LgsTrackingMode.SKY)

    @pytest.mark.parametrize("value", [-1, 2**32, 1.0, "1", None, [1]])
    def test_bad_construction(self, value):
        with pytest.raises(TypeError):
            Zarvo.LgsTrackingMode(value)

    def test_members_are_read_only(self):
        with pytest.raises(AttributeError):
            Zarvo.SKY.value = 1


def test_value_without_enumerator():
    seven = Zarvo.LgsTrackingMode(7)
    assert (seven.value, int(seven), seven.name) == (7, 7, "???")
    assert seven == 7 and seven == Zarvo.LgsTrackingMode(7)
    assert all(seven != m for m in Zarvo.LgsTrackingMode.__members__.values())
    assert Zarvo.LgsOperationalState(2**32 - 1).value == 2**32 - 1
