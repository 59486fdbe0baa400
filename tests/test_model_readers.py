"""Contract readers, custom-slot conversion, directed refresh and the ecology
dict, seen from Python through `equilibrium_metrics` and the EngineSession
parameter methods. Complements test_equilibrium.py (reader coercions and read
order of the imports) and test_session_state.py (the methods' main paths).

Default model of the fixtures: A = 3 ages, Z = 2 genotypes, G = 2 gamete types.
"""
import math

import numpy as np
import pytest

import _vessa_core as core
from conftest import (BLUEPRINT_ATTRIBUTES, ECOLOGY_ATTRIBUTES, GENETICS_ATTRIBUTES, ReadLog,
                      with_raising_module)

DEFAULT_PAIR = (47500.0, 1000.0 / (47500.0 * 0.9))


@pytest.fixture
def session(blueprint, params):
    return core.EngineSession(blueprint, params, seed=3)


def ecology_of(s):
    """The session's ecology as plain, comparable values."""
    eco = s.snapshot_state()[4]
    return {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in eco.items()}


def parameters_of(s):
    """Everything a rejected parameter write must leave unchanged."""
    genetics = {name: s.get_tensor(name).tolist() for name in (
        "viability_fitness", "fecundity_fitness", "sexual_selection_fitness",
        "zygote_viability_fitness", "offspring_tensor", "meiosis_map",
        "female_ztype_compatibility", "male_ztype_compatibility")}
    return ecology_of(s), genetics


# ---------------------------------------------------------------------------
# Contract readers, through equilibrium_metrics


class Boom(Exception):
    pass


class ItemRaises:
    def item(self):
        raise Boom("item failed")


class ItemGivesStr:
    def item(self):
        return "0.5"


class IndexOnly:
    """Converts through the index protocol only (no __float__)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Subarray(np.ndarray):
    pass


@pytest.mark.parametrize("target, name, value", [
    ("params", "eggs_per_female", IndexOnly(50)),          # float conversion takes __index__
    ("params", "growth_mode", IndexOnly(1)),
    ("params", "growth_mode", np.int32(1)),
    ("params", "competition_weights", np.ones(3).view(Subarray)),  # ndarray subclasses pass
    ("blueprint", "adult_ages", np.array([1, 2], dtype=np.longlong)),  # an int64 alias
    ("blueprint", "ztype_names", np.array(["WW", "WD"])),  # items are str instances
    ("blueprint", "female_only_by_sex_chrom", np.zeros((1, 2), dtype=np.bool_)),
])
def test_reader_accepts(make_blueprint, make_params, target, name, value):
    bp, p = make_blueprint(), make_params()
    setattr(bp if target == "blueprint" else p, name, value)
    assert core.equilibrium_metrics(bp, p) == DEFAULT_PAIR


@pytest.mark.parametrize("target, name, value, exc, message", [
    # item() failures end the read with their own exception
    ("params", "carrying_capacity", ItemRaises(), Boom, "^item failed$"),
    ("params", "growth_mode", ItemRaises(), Boom, "^item failed$"),
    ("params", "sex_ratio", ItemGivesStr(), TypeError, None),
    ("params", "carrying_capacity", np.array([1.0, 2.0]), ValueError, None),
    ("blueprint", "ztype_names", ["WW", 1], TypeError, None),
    ("blueprint", "ztype_names", (n for n in ["WW", "WD"]), TypeError, None),
    ("blueprint", "gtype_names", {"W": 0, "D": 1}, TypeError, None),
    ("blueprint", "adult_ages", np.array([1, 2], dtype=np.uint64), TypeError, None),
    ("blueprint", "female_only_by_sex_chrom", np.zeros(2), TypeError, None),
    ("blueprint", "stochastic", np.int8(1), TypeError, None),
    ("blueprint", "stochastic", np.array(True), TypeError, None),
    ("params", "fertility", np.zeros(3, dtype=">f8"), TypeError, None),  # byte-swapped
])
def test_reader_refuses(make_blueprint, make_params, target, name, value, exc, message):
    bp, p = make_blueprint(), make_params()
    setattr(bp if target == "blueprint" else p, name, value)
    with pytest.raises(exc) as info:
        core.equilibrium_metrics(bp, p)
    if message:
        assert info.match(message)
    # No argument prefix: the readers run inside the body.
    assert not str(info.value).startswith("argument ")


class ConversionRaises:
    """Its `__float__` and `__index__` raise `exc("conversion failed")`; it has
    no `item()`."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc("conversion failed")

    def __index__(self):
        raise self.exc("conversion failed")


PASSING_ON = [KeyboardInterrupt, SystemExit, MemoryError]


@pytest.mark.parametrize("exc", PASSING_ON + [Boom])
@pytest.mark.parametrize("target, name, make, ordinary, ordinary_message", [
    # a failed conversion of a number: item() is tried next, and is missing
    pytest.param("params", "carrying_capacity", ConversionRaises, AttributeError,
                 "^'ConversionRaises' object has no attribute 'item'$", id="float"),
    pytest.param("params", "growth_mode", ConversionRaises, AttributeError,
                 "^'ConversionRaises' object has no attribute 'item'$", id="int"),
    # a boolean whose type's module cannot be read is no NumPy bool
    pytest.param("blueprint", "stochastic", with_raising_module, TypeError,
                 "^'Opaque' object cannot be converted to 'bool'$", id="bool"),
])
def test_an_interrupt_exit_or_memory_error_ends_the_read(make_blueprint, make_params, target,
                                                         name, make, ordinary,
                                                         ordinary_message, exc):
    bp, p = make_blueprint(), make_params()
    setattr(bp if target == "blueprint" else p, name, make(exc))
    expected, message = ((exc, "^(conversion|module read) failed$") if exc in PASSING_ON
                         else (ordinary, ordinary_message))
    with pytest.raises(expected, match=message) as info:
        core.equilibrium_metrics(bp, p)
    assert type(info.value) is expected


def test_numpy_booleans_keep_their_truth_value(make_blueprint, make_params):
    # With sex chromosomes the female share is 0.5 whatever sex_ratio holds.
    p = make_params(sex_ratio=0.2)
    with_chromosomes = core.equilibrium_metrics(make_blueprint(has_sex_chromosomes=True), p)
    without = core.equilibrium_metrics(make_blueprint(has_sex_chromosomes=False), p)
    assert with_chromosomes != without
    assert core.equilibrium_metrics(make_blueprint(has_sex_chromosomes=np.True_), p) == with_chromosomes
    assert core.equilibrium_metrics(make_blueprint(has_sex_chromosomes=np.False_), p) == without


def test_bool_reads_as_number(blueprint, make_params):
    assert (core.equilibrium_metrics(blueprint, make_params(eggs_per_female=True))
            == core.equilibrium_metrics(blueprint, make_params(eggs_per_female=1.0)))


# ---------------------------------------------------------------------------
# Custom slots: set_custom_slots / get_custom_slots and the Params import


@pytest.mark.parametrize("value, exc", [
    (np.int64(3), TypeError),
    (np.True_, TypeError),
    (np.float32(1.0), TypeError),
    ([1.0, 2.0], TypeError),
    (None, TypeError),
    ("text", TypeError),
    (np.zeros(2, dtype=np.float32), TypeError),
    (np.zeros(2, dtype=np.int32), TypeError),
    (2 ** 63, OverflowError),
])
def test_slot_value_refusals_keep_the_old_map(session, value, exc):
    session.set_custom_slots({"keep": 1.5})
    with pytest.raises(exc):
        session.set_custom_slots({"ok": 1, "bad": value})
    assert session.get_custom_slots() == {"keep": 1.5}


def test_slot_kinds_come_back_as_given(session):
    nan, inf = float("nan"), float("inf")
    session.set_custom_slots({"b": True, "lo": -(2 ** 63), "f": np.float64(3.0), "nan": nan,
                              "inf": -inf, "zero_d": np.array(2.5)})
    slots = session.get_custom_slots()
    assert slots["b"] is True
    assert type(slots["lo"]) is int and slots["lo"] == -(2 ** 63)
    assert type(slots["f"]) is float and slots["f"] == 3.0
    assert math.isnan(slots["nan"]) and slots["inf"] == -inf
    zero_d = slots["zero_d"]
    assert isinstance(zero_d, np.ndarray) and zero_d.shape == () and zero_d.dtype == np.float64
    assert float(zero_d) == 2.5


@pytest.mark.parametrize("make", [
    lambda: np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    lambda: np.arange(12.0).reshape(2, 6)[:, ::2],       # a gap between elements
    lambda: np.arange(6.0).reshape(2, 3)[::-1, ::-1],     # negative steps
    lambda: np.arange(24.0).reshape(4, 6)[1::2, ::-3],    # both
    lambda: np.zeros((0, 3)),
    lambda: np.broadcast_to(np.arange(3.0), (2, 3)),    # zero strides, read-only
])
def test_slot_tensors_of_any_layout_come_back_c_ordered(session, make):
    value = make()
    session.set_custom_slots({"t": value})
    got = session.get_custom_slots()["t"]
    assert got.shape == value.shape and got.flags.c_contiguous and got.flags.writeable
    assert got.tolist() == value.tolist()


def test_slots_never_alias(session):
    source = np.arange(4.0)
    slots_in = {"t": source}
    session.set_custom_slots(slots_in)
    source[:] = -1.0
    slots_in["extra"] = 1
    out = session.get_custom_slots()
    out["t"][:] = 9.0
    out["new"] = True
    assert session.get_custom_slots()["t"].tolist() == [0.0, 1.0, 2.0, 3.0]
    assert set(session.get_custom_slots()) == {"t"}


def test_dict_subclass_is_accepted(session):
    class Slots(dict):
        pass

    session.set_custom_slots(Slots(n=2))
    assert session.get_custom_slots() == {"n": 2}


def test_custom_slots_come_from_the_params_import(blueprint, make_params):
    s = core.EngineSession(blueprint, make_params(custom_slots={"k": 7, "t": np.ones((2, 1))}))
    slots = s.get_custom_slots()
    assert slots["k"] == 7 and type(slots["k"]) is int
    assert slots["t"].shape == (2, 1)
    with pytest.raises(TypeError):
        core.EngineSession(blueprint, make_params(custom_slots={"k": np.int64(7)}))


# ---------------------------------------------------------------------------
# Directed refresh


def test_refresh_reads_in_list_order_and_custom_slots_once_at_the_end(session, make_params):
    source = ReadLog(make_params(carrying_capacity=10.0, custom_slots={"x": 1}))
    session.refresh_params(["custom_slots", "carrying_capacity", "custom_slots", "survival_rates"],
                           source)
    assert source.names == ["carrying_capacity", "survival_rates", "custom_slots"]
    assert session.get_scalar("carrying_capacity") == 10.0
    assert session.get_custom_slots() == {"x": 1}


def test_refresh_unknown_name_stops_before_the_custom_slots_are_read(session, make_params):
    source = ReadLog(make_params(custom_slots="not a dict"))
    with pytest.raises(KeyError) as info:
        session.refresh_params(["custom_slots", "bogus"], source)
    assert str(info.value) == "'unknown params field bogus'"
    assert source.names == []


@pytest.mark.parametrize("fields, overrides, exc, text", [
    # Every read comes before any value check.
    (["sex_ratio", "custom_slots"], dict(sex_ratio=5.0, custom_slots={"a": None}), TypeError,
     "NoneType"),
    (["sex_ratio", "meiosis_map"], dict(sex_ratio=5.0, meiosis_map=np.ones(3)), ValueError,
     "genetics meiosis_map: expected 8 elements, got 3"),
    # Then scalars, ecology tensors and genetics tensors, in that order.
    (["meiosis_map", "fertility", "sex_ratio"],
     dict(meiosis_map=np.full(8, np.nan), fertility=-np.ones(3), sex_ratio=5.0), ValueError,
     "'sex_ratio' requires a value in [0, 1], got 5"),
    (["meiosis_map", "fertility"], dict(meiosis_map=np.full(8, np.nan), fertility=-np.ones(3)),
     ValueError, "fertility requires finite nonnegative values"),
    (["carrying_capacity", "meiosis_map"], dict(meiosis_map=np.full(8, np.inf)), ValueError,
     "meiosis_map requires finite nonnegative values"),
    (["growth_mode"], dict(growth_mode=2.5), ValueError, "Invalid value for growth_mode: 2.5"),
    (["fertility"], dict(fertility=np.ones(4)), ValueError,
     "Params.fertility: expected 3 elements, got 4"),
    (["migration_rate"], dict(migration_rate=np.ones(5)), ValueError,
     "Params.migration_rate: expected 6 elements, got 5"),
    (["carrying_capacity", "fertility"], dict(fertility=np.ones(3, dtype=np.float32)), TypeError,
     None),
])
def test_refresh_error_precedence_and_nothing_written(session, make_params, fields, overrides,
                                                      exc, text):
    before = parameters_of(session)
    source = make_params(carrying_capacity=1.0, **overrides)
    with pytest.raises(exc) as info:
        session.refresh_params(fields, source)
    if text:
        assert text in str(info.value)
    assert parameters_of(session) == before


def test_refresh_scalar_listed_twice_is_read_twice(session):
    class Counting:
        reads = 0

        @property
        def carrying_capacity(self):
            Counting.reads += 1
            return 100.0 * Counting.reads

    session.refresh_params(["carrying_capacity", "carrying_capacity"], Counting())
    assert Counting.reads == 2
    assert session.get_scalar("carrying_capacity") == 200.0


def test_refresh_growth_mode_and_tensor_shapes(session, make_params):
    session.refresh_params(["growth_mode", "fertility"],
                           make_params(growth_mode=3, fertility=np.full((1, 3), 0.5)))
    assert session.get_scalar("growth_mode") == 3.0
    assert session.get_tensor("fertility").tolist() == [0.5] * 3
    session.refresh_params(["fertility"], make_params(fertility=np.array([[0.1], [0.2], [0.3]])))
    assert session.get_tensor("fertility").tolist() == [0.1, 0.2, 0.3]


def test_refresh_optional_columns(session, make_params):
    declared = np.arange(6.0).reshape(2, 3)
    session.refresh_params(["equilibrium_distribution"],
                           make_params(equilibrium_distribution=declared))
    assert session.get_tensor("equilibrium_distribution").tolist() == list(range(6))
    # An empty value undeclares the deme and empties the column.
    session.refresh_params(["equilibrium_distribution"], make_params())
    assert session.get_tensor("equilibrium_distribution").tolist() == []

    session.refresh_params(["migration_rate"], make_params(migration_rate=np.full(6, 0.1)))
    # An empty migration rate is accepted and writes nothing.
    session.refresh_params(["migration_rate"], make_params())
    assert session.get_tensor("migration_rate").tolist() == [0.1] * 6


def test_refresh_custom_slots_replace_the_map(session, make_params):
    session.set_custom_slots({"a": 1.5, "b": True})
    session.refresh_params(["custom_slots"], make_params(custom_slots={"a": 2}))
    slots = session.get_custom_slots()
    assert slots == {"a": 2} and type(slots["a"]) is int


# ---------------------------------------------------------------------------
# Ecology dict


def test_values_admitted_by_the_import_export_but_do_not_restore(blueprint, make_params):
    s = core.EngineSession(blueprint, make_params(carrying_capacity=2e12, growth_mode=7))
    saved = s.snapshot_state()
    assert saved[4]["carrying_capacity"] == 2e12 and saved[4]["growth_mode"] == 7.0
    before = ecology_of(s)
    with pytest.raises(ValueError) as info:
        s.restore_state(*saved)
    assert str(info.value) == "'carrying_capacity' requires a value in [0, 1000000000000], got 2000000000000"
    saved[4]["carrying_capacity"] = 1000.0
    with pytest.raises(ValueError, match="^Invalid value for growth_mode: 7$"):
        s.restore_state(*saved)
    assert ecology_of(s) == before


def test_empty_migration_rate_does_not_restore_into_a_filled_column(session):
    saved = session.snapshot_state()
    session.tensor_write("migration_rate", [0.2] * 6)
    before = ecology_of(session)
    with pytest.raises(ValueError, match=r"^Params\.migration_rate: expected 6 elements, got 0$"):
        session.restore_state(*saved)
    assert ecology_of(session) == before


def test_missing_key_after_applied_scalars_changes_nothing(session):
    tick, ind, sperm, words, eco = session.snapshot_state()
    eco["carrying_capacity"] = 5.0
    eco["eggs_per_female"] = 6.0
    del eco["sex_ratio"]
    before = ecology_of(session)
    with pytest.raises(KeyError, match="sex_ratio"):
        session.restore_state(tick, ind, sperm, words, eco)
    assert ecology_of(session) == before


def test_any_mapping_with_numeric_values_is_imported(session):
    tick, ind, sperm, words, eco = session.snapshot_state()

    class Mapping:
        def __init__(self, items):
            self.items = items

        def __getitem__(self, key):
            return self.items[key]

    eco.update(carrying_capacity=500, growth_mode=np.float64(2.0), sex_ratio=np.float32(0.25),
               eggs_per_female=True)
    session.restore_state(tick, ind, sperm, words, Mapping(eco))
    assert session.get_scalar("carrying_capacity") == 500.0
    assert session.get_scalar("growth_mode") == 2.0
    assert session.get_scalar("sex_ratio") == 0.25
    assert session.get_scalar("eggs_per_female") == 1.0


# ---------------------------------------------------------------------------
# Scalar gate through apply (Python floats reach the gate unchanged)


@pytest.mark.parametrize("name, value, message", [
    ("eggs_per_female", -0.0, None),
    ("growth_mode", -0.0, None),
    ("growth_mode", 4, None),
    ("external_expected_eggs", 1e300, None),
    ("low_density_growth_rate", -0.0,
     "'low_density_growth_rate' requires a value in [1, 1000000], got -0"),
    ("carrying_capacity", float(np.nextafter(1e12, 2e12)),
     "'carrying_capacity' requires a value in [0, 1000000000000], got 1000000000000.0001"),
    ("carrying_capacity", 1e300,
     "'carrying_capacity' requires a value in [0, 1000000000000], got 1" + "0" * 300),
    ("carrying_capacity", 1e23,
     "'carrying_capacity' requires a value in [0, 1000000000000], got 100000000000000000000000"),
    ("carrying_capacity", 2.0 ** 60,
     "'carrying_capacity' requires a value in [0, 1000000000000], got 1152921504606847000"),
    ("growth_mode", float("inf"), "Invalid value for growth_mode: inf"),
    ("external_expected_eggs", float("-inf"), "Invalid value for external_expected_eggs: -inf"),
])
def test_apply_gate_through_python(session, name, value, message):
    if message is None:
        session.apply({name: value})
        stored = session.get_scalar(name)
        assert stored == value
        if name == "eggs_per_female":
            assert math.copysign(1.0, stored) == -1.0  # -0.0 is stored as given
        return
    with pytest.raises(ValueError) as info:
        session.apply({name: value})
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Sequence lengths


def test_a_sequence_claiming_a_huge_length_is_read_by_its_items(make_blueprint, make_params):
    class Claims(list):
        def __len__(self):
            return 2**40

    bp = make_blueprint()
    bp.ztype_names = Claims(bp.ztype_names)
    session = core.EngineSession(bp, make_params())
    assert session.current_tick() == 0


# ---------------------------------------------------------------------------
# Blueprint validation, through the EngineSession constructor (the first check
# it makes after the imports)


def _i64(*values):
    return np.array(values, dtype=np.int64)


@pytest.mark.parametrize("overrides, message", [
    (dict(n_ages=4, new_adult_age=2, adult_ages=_i64(1, 2)),
     "Blueprint.adult_ages: expected [2, 3], got [1, 2]"),
    (dict(n_ages=3, new_adult_age=-1, adult_ages=_i64(-1, 0, 1)),
     "Blueprint.adult_ages: expected [-1, 0, 1, 2], got [-1, 0, 1]"),
    (dict(n_ages=3, new_adult_age=5, adult_ages=_i64(5)),
     "Blueprint.adult_ages: expected [], got [5]"),
    # A long run is printed in full.
    (dict(n_ages=3000, new_adult_age=0, adult_ages=_i64()),
     "Blueprint.adult_ages: expected [" + ", ".join(map(str, range(3000))) + "], got []"),
    (dict(ztype_names=["WW"]), "Blueprint.ztype_names: expected 2 elements, got 1"),
    (dict(gtype_names=["W", "D", "X"]), "Blueprint.gtype_names: expected 2 elements, got 3"),
    (dict(female_only_by_sex_chrom=np.zeros(3, dtype=bool)),
     "Blueprint.female_only_by_sex_chrom: expected 2 elements, got 3"),
    (dict(male_only_by_sex_chrom=np.zeros(0, dtype=bool)),
     "Blueprint.male_only_by_sex_chrom: expected 2 elements, got 0"),
    (dict(initial_individual_count=np.zeros(6)),
     "Blueprint.initial_individual_count: expected 12 elements, got 6"),
    (dict(initial_sperm_storage=np.zeros(11)),
     "Blueprint.initial_sperm_storage: expected 12 elements, got 11"),
    # Products of dimensions are printed as their 64-bit value read unsigned.
    (dict(n_ages=-1, new_adult_age=0, adult_ages=_i64()),
     "Blueprint.initial_individual_count: expected 18446744073709551612 elements, got 12"),
    (dict(migration_dest_idx=_i64(0)), "Blueprint.migration_indptr: expected 2 elements, got 0"),
    (dict(n_demes=3, migration_indptr=_i64(0, 1, 2)),
     "Blueprint.migration_indptr: expected 4 elements, got 3"),
    (dict(n_demes=2, migration_indptr=_i64(1, 1, 2)), "Blueprint.migration_indptr must start at 0"),
    (dict(n_demes=3, migration_indptr=_i64(0, 3, 2, 4)),
     "Blueprint.migration_indptr must be non-decreasing (3 > 2)"),
    (dict(n_demes=2, migration_indptr=_i64(0, 1, 3), migration_dest_idx=_i64(0, 1, 1),
          migration_weights=np.ones(2)),
     "Blueprint.migration CSR: indptr ends at 3 but dest_idx has 3 and weights 2 entries"),
    (dict(n_demes=3, migration_indptr=_i64(0, 1, 2, 3), migration_dest_idx=_i64(1, -1, 0),
          migration_weights=np.ones(3)),
     "Blueprint.migration_dest_idx: destination -1 out of range for 3 demes"),
    (dict(n_demes=3, migration_indptr=_i64(0, 1, 2, 3), migration_dest_idx=_i64(1, 2, 3),
          migration_weights=np.ones(3)),
     "Blueprint.migration_dest_idx: destination 3 out of range for 3 demes"),
    # The first failing rule wins.
    (dict(adult_ages=_i64(0), ztype_names=[], migration_dest_idx=_i64(0)),
     "Blueprint.adult_ages: expected [1, 2], got [0]"),
    (dict(gtype_names=[], initial_individual_count=np.zeros(0)),
     "Blueprint.gtype_names: expected 2 elements, got 0"),
])
def test_blueprint_validation_messages(blueprint, params, overrides, message):
    # Set on the default blueprint as given (the factory would rebuild the
    # arrays from the dimensions).
    for name, value in overrides.items():
        setattr(blueprint, name, value)
    with pytest.raises(ValueError) as info:
        core.EngineSession(blueprint, params)
    assert str(info.value) == message


@pytest.mark.parametrize("overrides", [
    dict(initial_sperm_storage=np.zeros(0)),
    dict(migration_weights=np.ones(3)),  # no graph: the weights are not examined
    dict(n_demes=2, migration_indptr=_i64(0, 0, 2), migration_dest_idx=_i64(0, 1),
         migration_weights=np.array([0.5, 0.5])),
    dict(n_demes=3, migration_indptr=_i64(0, 1, 2, 3), migration_dest_idx=_i64(0, 0, 0),
         migration_weights=np.array([-1.0, np.nan, 7.0])),  # self-edges, any weights
    dict(ztype_names=["a", "a"], gtype_names=["", ""],
         female_only_by_sex_chrom=np.ones(2, dtype=bool),
         male_only_by_sex_chrom=np.ones(2, dtype=bool)),
])
def test_blueprint_validation_passes(make_blueprint, params, overrides):
    assert core.EngineSession(make_blueprint(**overrides), params).current_tick() == 0


# ---------------------------------------------------------------------------
# Import order of the population constructors: the Blueprint, then the
# ecology attributes of Params, then its genetics tensors, each in its order


@pytest.mark.parametrize("cls", [core.EngineSession, core.DiscreteEngineSession])
def test_constructor_reads_every_attribute_once_in_order(make_blueprint, make_params, cls):
    bp = ReadLog(make_blueprint(n_ages=2))
    p = ReadLog(make_params(n_ages=2))
    cls(bp, p)
    assert bp.names == BLUEPRINT_ATTRIBUTES
    assert p.names == ECOLOGY_ATTRIBUTES + GENETICS_ATTRIBUTES


@pytest.mark.parametrize("failing", ["sexual_selection_fitness", "male_ztype_compatibility"])
def test_genetics_import_stops_at_the_first_failing_read(blueprint, params, failing):
    p = ReadLog(params, raise_on=failing)
    with pytest.raises(LookupError, match=f"^refused read of {failing}$"):
        core.EngineSession(blueprint, p)
    assert p.names == ECOLOGY_ATTRIBUTES + GENETICS_ATTRIBUTES[:GENETICS_ATTRIBUTES.index(failing) + 1]


def test_genetics_validation_names_the_first_member_in_order(make_params, blueprint):
    # Values are not examined: negative and NaN entries pass with the right lengths.
    p = make_params(fecundity_fitness=np.full(4, np.nan), offspring_tensor=-np.ones(8))
    s = core.EngineSession(blueprint, p)
    assert np.isnan(s.get_tensor("fecundity_fitness")).all()
    assert s.get_tensor("offspring_tensor").tolist() == [-1.0] * 8
    with pytest.raises(ValueError) as info:
        core.EngineSession(blueprint, make_params(offspring_tensor=np.ones(3),
                                                  fecundity_fitness=np.ones(3)))
    assert str(info.value) == "genetics fecundity_fitness: expected 4 elements, got 3"


def test_minus_one_from_a_conversion_is_a_genuine_value(blueprint, make_params):
    # -1.0 and -1 are also the conversions' failure values; without an
    # exception pending they are read as themselves.
    s = core.EngineSession(blueprint, make_params(external_expected_eggs=IndexOnly(-1),
                                                  growth_mode=IndexOnly(-1)))
    eco = s.snapshot_state()[4]
    assert eco["external_expected_eggs"] == -1.0 and eco["growth_mode"] == -1.0


@pytest.mark.parametrize("value, message", [
    (np.zeros((0, 3)), None),        # empty in any shape: undeclared
    (np.ones((2, 3)), None),         # declared, read flat
    (np.ones(4), "Params.equilibrium_distribution: expected 6 elements, got 4"),
])
def test_params_import_declares_a_non_empty_equilibrium_distribution(blueprint, make_params, value,
                                                                     message):
    p = make_params(equilibrium_distribution=value)
    if message:
        with pytest.raises(ValueError) as info:
            core.EngineSession(blueprint, p)
        assert str(info.value) == message
        return
    s = core.EngineSession(blueprint, p)
    assert s.get_tensor("equilibrium_distribution").tolist() == value.ravel().tolist()
    # The same import serves the calibration: only a declared distribution
    # moves it off the default pair.
    assert (core.equilibrium_metrics(blueprint, p) == DEFAULT_PAIR) == (value.size == 0)


def test_section_captured_before_a_migration_rate_does_not_restore_over_it(session):
    session.run(2, 1, None, 1)  # checkpoints at ticks 0, 1 and 2
    session.tensor_write("migration_rate", [0.2] * 6)
    session.apply({"carrying_capacity": 5.0})
    before = ecology_of(session)
    with pytest.raises(ValueError) as info:
        session.restore_from_checkpoint(1)
    assert str(info.value) == "Params.migration_rate: expected 6 elements, got 0"
    # The section restore works on a copy: the scalar written before the
    # refused column is not kept either.
    assert ecology_of(session) == before


def test_zero_dimensional_arrays_read_as_one_element(make_blueprint, make_params):
    bp, p = make_blueprint(n_ztypes=1), make_params(n_ztypes=1)
    s = core.EngineSession(bp, p)
    s.refresh_params(["female_ztype_compatibility"],
                     make_params(n_ztypes=1, female_ztype_compatibility=np.array(0.25)))
    assert s.get_tensor("female_ztype_compatibility").tolist() == [0.25]
    with pytest.raises(ValueError) as info:
        s.refresh_params(["fecundity_fitness"], make_params(n_ztypes=1, fecundity_fitness=np.array(1.0)))
    assert str(info.value) == "genetics fecundity_fitness: expected 2 elements, got 1"
