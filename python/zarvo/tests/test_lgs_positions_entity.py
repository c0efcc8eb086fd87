"""The LgsPositions entity class: member accessors and their conversions,
clones and keys, and the data-access methods."""
import pytest

import pykelcpp
from _lgs_positions_support import AltAz, Z, altaz, contents, factory, filled, kel  # noqa: F401


@pytest.fixture
def entity(kel):
    return filled(kel, 1)


@pytest.fixture
def data_access():
    return factory().getDataAccess("inproc://lgs-tests-da", pykelcpp.RrQosList(), {})


class TestLgsPosition:
    @pytest.mark.parametrize("container", [list, tuple])
    def test_set_shares_the_given_objects_in_order(self, kel, entity, container):
        points = [altaz(kel, 0.5 + i, 1.5 + i) for i in range(6)]
        entity.setLgs_position(container(points))
        got = entity.getLgs_position()
        assert all(a is b for a, b in zip(got, points, strict=True))
        points[2].setAlt(9.0)
        assert entity.getLgs_position()[2].getAlt() == 9.0

    @pytest.mark.parametrize("length", [0, 7])
    def test_length_is_not_checked(self, kel, entity, length):
        entity.setLgs_position([altaz(kel, i, i) for i in range(length)])
        assert len(entity.getLgs_position()) == length

    def test_items_no_python_object_holds_come_back_as_new_objects_of_their_class(self, kel):
        entity = Z.LgsPositions.staticCreateDataEntity(kel)
        entity.setLgs_position([altaz(kel, i, -i) for i in range(6)])  # the entity holds the only references
        got = entity.getLgs_position()
        assert [type(p) for p in got] == [AltAz] * 6
        assert [(p.getAlt(), p.getAz()) for p in got] == [(i, -i) for i in range(6)]
        got[3].setAz(7.0)
        again = entity.getLgs_position()
        assert all(a is b for a, b in zip(got, again, strict=True))
        del got, again
        assert entity.getLgs_position()[3].getAz() == 7.0

    def test_each_get_is_a_new_list_of_the_same_objects(self, entity):
        first, second = entity.getLgs_position(), entity.getLgs_position()
        assert first is not second
        assert all(a is b for a, b in zip(first, second, strict=True))
        first.clear()
        assert len(entity.getLgs_position()) == 6

    @pytest.mark.parametrize("bad", [
        "abcdef", b"abcdef", 5, None, {1, 2},
        lambda kel: [altaz(kel, 0, 0)] * 5 + [None],
        lambda kel: [altaz(kel, 0, 0)] * 5 + [3],
        lambda kel: [altaz(kel, 0, 0)] * 5 + [Z.LgsPositions.staticCreateDataEntity(kel)],
    ], ids=["str", "bytes", "int", "None", "set", "None item", "int item", "other class item"])
    def test_refused_values_leave_the_entity_unchanged(self, kel, entity, bad):
        before = contents(entity)
        with pytest.raises(TypeError):
            entity.setLgs_position(bad(kel) if callable(bad) else bad)
        assert contents(entity) == before


class TestApplyNewPosition:
    def test_set_and_get(self, entity):
        values = [True, False, False, True, True, False]
        entity.setApply_new_position(pykelcpp.SharedVectorBool(values))
        assert list(entity.getApply_new_position()) == values

    def test_swap_exchanges_with_the_given_vector(self, entity):
        before = list(entity.getApply_new_position())
        other = pykelcpp.SharedVectorBool([True] * 6)
        entity.swapApply_new_position(other)
        assert list(entity.getApply_new_position()) == [True] * 6
        assert list(other) == before

    @pytest.mark.parametrize("method", ["setApply_new_position", "swapApply_new_position"])
    @pytest.mark.parametrize("bad", [None, [True] * 6, (True,) * 6], ids=["None", "list", "tuple"])
    def test_only_shared_vectors_are_taken(self, entity, method, bad):
        before = contents(entity)
        with pytest.raises(TypeError):
            getattr(entity, method)(bad)
        assert contents(entity) == before


class TestPresetWithLpc:
    @pytest.mark.parametrize("mode", ["BLIND_PRESET", "PRESET_WITH_LPC"])
    def test_round_trip_gives_new_equal_objects(self, entity, mode):
        value = getattr(Z.LgsPresetWithLpcMode, mode)
        entity.setPreset_with_lpc(value)
        first, second = entity.getPreset_with_lpc(), entity.getPreset_with_lpc()
        assert first == value and type(first) is Z.LgsPresetWithLpcMode
        assert first is not value and first is not second

    @pytest.mark.parametrize("bad", [1, None, "PRESET_WITH_LPC", 1.0, Z.LgsTrackingMode.PUPIL],
                             ids=["int", "None", "str", "float", "other enumeration"])
    def test_only_its_own_enumeration_is_taken(self, entity, bad):
        before = entity.getPreset_with_lpc()
        with pytest.raises(TypeError):
            entity.setPreset_with_lpc(bad)
        assert entity.getPreset_with_lpc() == before


class TestCloneAndKey:
    @pytest.mark.parametrize("method", ["clone", "cloneKey"])
    def test_clones_are_new_independent_entities(self, kel, entity, method):
        copy = getattr(entity, method)()
        assert type(copy) is Z.LgsPositions and copy is not entity
        if method == "clone":
            assert contents(copy) == contents(entity)
        copy.setPreset_with_lpc(Z.LgsPresetWithLpcMode.PRESET_WITH_LPC)
        entity.setPreset_with_lpc(Z.LgsPresetWithLpcMode.BLIND_PRESET)
        assert copy.getPreset_with_lpc() == Z.LgsPresetWithLpcMode.PRESET_WITH_LPC

    def test_key_of_a_keyless_structure(self, kel, entity):
        # LgsPositions has no key members: every entity has the same key.
        assert entity.hasKey() is False
        assert entity.keyEquals(filled(kel, 7)) is True

    @pytest.mark.parametrize("bad", [None, 1, lambda kel: altaz(kel, 0, 0)], ids=["None", "int", "AltAz"])
    def test_key_equals_takes_only_entities(self, kel, entity, bad):
        with pytest.raises(TypeError):
            entity.keyEquals(bad(kel) if callable(bad) else bad)


class TestDataAccess:
    def test_write_then_read_round_trip(self, kel, entity, data_access):
        entity._internalWriteDa(data_access)
        target = Z.LgsPositions.staticCreateDataEntity(kel)
        info = pykelcpp.SampleInfo()
        assert target._internalReadDa(data_access, info) is None
        assert info.valid
        assert contents(target) == contents(entity)

    def test_create_entity_through_data_access(self, data_access):
        created = Z.LgsPositions.staticCreateDataEntityDa(data_access)
        assert type(created) is Z.LgsPositions
        assert Z.LgsPositions.staticCreateDataEntityDa(data_access) is not created

    class _Ref:
        def __init__(self, result):
            self._result = result

        def ref(self):
            if isinstance(self._result, Exception):
                raise self._result
            return self._result

    @pytest.mark.parametrize("holder, error", [
        (object(), AttributeError),
        (None, AttributeError),
        (_Ref(None), TypeError),
        (_Ref(5), RuntimeError),
        (_Ref(KeyError("from ref")), KeyError),
    ], ids=["no ref", "None", "ref gives None", "ref gives other class", "ref raises"])
    @pytest.mark.parametrize("call", [
        lambda e, h: e._internalWriteDa(h),
        lambda e, h: e._internalReadDa(h, pykelcpp.SampleInfo()),
        lambda e, h: Z.LgsPositions.staticCreateDataEntityDa(h),
    ], ids=["write", "read", "create"])
    def test_bad_data_access_objects(self, entity, holder, error, call):
        before = contents(entity)
        with pytest.raises(error) as raised:
            call(entity, holder)
        if error is RuntimeError:
            assert "int" in str(raised.value) and "DataAccessSync" in str(raised.value)
        assert contents(entity) == before

    @pytest.mark.parametrize("info", [None, 3])
    def test_read_needs_sample_info_before_touching_data_access(self, entity, info):
        class Watched:
            def ref(self):
                raise AssertionError("ref() must not be called")
        with pytest.raises(TypeError):
            entity._internalReadDa(Watched(), info)


class TestEntityStatics:
    def test_make_vector_gives_new_empty_lists(self):
        first, second = Z.LgsPositions.staticMakeVector(), Z.LgsPositions.staticMakeVector()
        assert first == [] and second == [] and first is not second

    @pytest.mark.parametrize("bad", [None, "inproc://x", lambda: factory()], ids=["None", "str", "factory"])
    def test_create_data_entity_takes_a_kel(self, bad):
        with pytest.raises(TypeError):
            Z.LgsPositions.staticCreateDataEntity(bad() if callable(bad) else bad)
