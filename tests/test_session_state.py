"""EngineSession state exchange (set_state, state_snapshot, snapshot_state,
restore_state) and parameter access (refresh_params, apply, tensor_write,
custom slots, get_scalar, get_tensor), with their rules and messages.

Default model of the fixtures: A = 3 ages, Z = 2 genotypes, so the counts
hold 12 values and the sperm storage 12.
"""
import numpy as np
import pytest

import _vessa_core as core

N_IND, N_SPERM = 12, 12
BAD_VALUES = "state counts must be finite and nonnegative"


@pytest.fixture
def session(blueprint, params):
    return core.EngineSession(blueprint, params, seed=21)


def everything(s):
    """All that a rejected write must leave unchanged."""
    tick, ind, sperm, words, eco = s.snapshot_state()
    flat_eco = {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in eco.items()}
    return (tick, ind.tolist(), sperm.tolist(), words, flat_eco, s.execution_state(),
            s.get_tensor("offspring_tensor").tolist())


def ind_values(scale=1.0):
    return [float(i) * scale for i in range(N_IND)]


# ---------------------------------------------------------------------------
# set_state


@pytest.mark.parametrize("container", [list, tuple, np.array])
def test_set_state_installs_any_sequence(session, container):
    session.stop()
    ind, sperm = ind_values(), [0.5] * N_SPERM
    assert session.set_state(container(ind), container(sperm), 7) is None
    assert session.execution_state() == ("Ready", 0)
    tick, got_ind, got_sperm = session.state_snapshot()
    assert (tick, got_ind.tolist(), got_sperm.tolist()) == (7, ind, sperm)
    assert session.current_tick() == 7


@pytest.mark.parametrize("ind, sperm, tick, message", [
    (ind_values()[:-1], [0.0] * N_SPERM, 0, "ind_flat must contain 12 values, got 11"),
    (ind_values(), [], 0, "sperm_flat must contain 12 values, got 0"),
    # the lengths come before the tick and the values
    (ind_values()[:-1], [float("nan")] * N_SPERM, -1, "ind_flat must contain 12 values, got 11"),
    (ind_values() + [float("nan")], [0.0] * N_SPERM, -1,
     "ind_flat must contain 12 values, got 13"),
    (ind_values(), [float("nan")] * N_SPERM, -1, "tick must be nonnegative"),
    ([float("nan")] + ind_values()[1:], [0.0] * N_SPERM, 0, BAD_VALUES),
    (ind_values(), [0.0] * (N_SPERM - 1) + [float("inf")], 0, BAD_VALUES),
    ([-1.0] + ind_values()[1:], [0.0] * N_SPERM, 0, BAD_VALUES),
    # the smallest negative subnormal is below zero
    ([-5e-324] + ind_values()[1:], [0.0] * N_SPERM, 0, BAD_VALUES),
    (ind_values(), [-float("inf")] + [0.0] * (N_SPERM - 1), 0, BAD_VALUES),
])
def test_set_state_rules(session, ind, sperm, tick, message):
    before = everything(session)
    with pytest.raises(ValueError) as info:
        session.set_state(ind, sperm, tick)
    assert str(info.value) == message
    assert everything(session) == before


def test_set_state_accepts_negative_zero(session):
    session.set_state([-0.0] * N_IND, [-0.0] * N_SPERM, 0)
    assert session.counts() == (0.0, 0.0, 0.0)


@pytest.mark.parametrize("args, name", [
    (("abc", [0.0] * N_SPERM, 0), "ind_flat"),
    ((ind_values(), 3.0, 0), "sperm_flat"),
    ((ind_values(), [0.0] * (N_SPERM - 1) + ["x"], 0), "sperm_flat"),
    ((ind_values(), [0.0] * N_SPERM, 1.5), "tick"),
])
def test_set_state_conversion_errors_name_the_argument(session, args, name):
    with pytest.raises(TypeError) as info:
        session.set_state(*args)
    assert str(info.value).startswith(f"argument '{name}': ")


def test_set_state_keywords_and_missing_arguments(session):
    session.set_state(tick=3, sperm_flat=[0.0] * N_SPERM, ind_flat=ind_values())
    assert session.current_tick() == 3
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'tick'"):
        session.set_state(ind_values(), [0.0] * N_SPERM)


# ---------------------------------------------------------------------------
# Snapshots


def test_snapshots_are_fresh_copies(session):
    tick, ind, sperm = session.state_snapshot()
    ind[:] = -1.0
    sperm[:] = -1.0
    _, ind2, sperm2, words, eco = session.snapshot_state()
    ind2[:] = 99.0
    eco["survival_rates"][:] = 0.0
    words[0] = 0
    again = session.state_snapshot()
    assert again[1].tolist() == session.snapshot_state()[1].tolist()
    assert -1.0 not in again[1].tolist() and 99.0 not in again[1].tolist()
    assert session.get_tensor("survival_rates").tolist() == [0.9] * 6
    for arr in (again[1], again[2]):
        assert arr.dtype == np.float64 and arr.ndim == 1 and arr.flags.c_contiguous
        assert arr.flags.owndata


def test_snapshot_state_layout(session, blueprint):
    tick, ind, sperm, words, eco = session.snapshot_state()
    assert tick == 0
    assert ind.tolist() == blueprint.initial_individual_count.ravel().tolist()
    assert sperm.shape == (N_SPERM,)
    assert len(words) == 4 and all(isinstance(w, int) and 0 <= w < 2 ** 64 for w in words)
    assert list(eco) == [
        "carrying_capacity", "eggs_per_female", "sex_ratio", "sperm_displacement_rate",
        "low_density_growth_rate", "growth_mode", "external_expected_eggs", "survival_rates",
        "mating_rates", "reproduction_rates", "fertility", "competition_weights",
        "equilibrium_distribution", "migration_rate", "custom_slots"]
    assert type(eco["growth_mode"]) is float and eco["growth_mode"] == 1.0
    assert eco["carrying_capacity"] == 1000.0
    assert eco["equilibrium_distribution"].shape == (0,)
    assert eco["custom_slots"] == {}


# ---------------------------------------------------------------------------
# restore_state


def restore_args(session, **changes):
    tick, ind, sperm, words, eco = session.snapshot_state()
    args = dict(tick=tick, ind_flat=ind, sperm_flat=sperm, rng_words=words, ecology=eco)
    args.update(changes)
    return args


def test_restore_state_round_trip_from_any_state(session):
    session.tick(0)
    args = restore_args(session)
    session.set_state(ind_values(), [0.0] * N_SPERM, 40)
    session.apply({"carrying_capacity": 5.0})
    session.tensor_write("survival_rates", [0.1] * 6)
    session.set_custom_slots({"k": 3})
    session.reseed(5)
    session.stop()
    assert session.restore_state(**args) == 1
    assert session.execution_state() == ("Ready", 0)
    assert session.current_tick() == 1
    assert session.state_snapshot()[1].tolist() == args["ind_flat"].tolist()
    assert session.snapshot_state()[3] == args["rng_words"]
    assert session.get_scalar("carrying_capacity") == 1000.0
    assert session.get_tensor("survival_rates").tolist() == [0.9] * 6
    assert session.get_custom_slots() == {}


@pytest.mark.parametrize("words", [[1, 2, 3], [1, 2, 3, 4, 5], []])
def test_restore_state_word_count(session, words):
    before = everything(session)
    with pytest.raises(ValueError) as info:
        # The word count is checked before the arrays.
        session.restore_state(**restore_args(session, rng_words=words,
                                             ind_flat=np.zeros(2 * N_IND)[::2]))
    assert str(info.value) == f"rng_words must contain 4 state words, got {len(words)}"
    assert everything(session) == before


@pytest.mark.parametrize("name", ["ind_flat", "sperm_flat"])
def test_restore_state_refuses_strided_arrays(session, name):
    before = everything(session)
    strided = np.zeros(2 * (N_IND if name == "ind_flat" else N_SPERM))[::2]
    with pytest.raises(ValueError, match="^The given array is not contiguous$"):
        session.restore_state(**restore_args(session, **{name: strided}))
    assert everything(session) == before


@pytest.mark.parametrize("changes", [
    dict(ind_flat=np.zeros(N_IND - 1)),
    dict(sperm_flat=np.zeros(N_SPERM + 1)),
    dict(ind_flat=np.zeros(4), sperm_flat=np.zeros(2)),  # a session of other dimensions
])
def test_restore_state_size_check(session, changes):
    before = everything(session)
    with pytest.raises(ValueError, match="^checkpoint arrays do not match the live state size$"):
        session.restore_state(**restore_args(session, **changes))
    assert everything(session) == before


@pytest.mark.parametrize("changes, message", [
    (dict(tick=-1), "tick must be nonnegative"),
    (dict(tick=-1, ind_flat=np.full(N_IND, np.nan)), "tick must be nonnegative"),
    (dict(ind_flat=np.full(N_IND, np.nan)), BAD_VALUES),
    (dict(sperm_flat=np.full(N_SPERM, -1.0)), BAD_VALUES),
])
def test_restore_state_value_checks(session, changes, message):
    before = everything(session)
    with pytest.raises(ValueError) as info:
        session.restore_state(**restore_args(session, **changes))
    assert str(info.value) == message
    assert everything(session) == before


@pytest.mark.parametrize("changes, name", [
    (dict(ind_flat=[0.0] * N_IND), "ind_flat"),
    (dict(sperm_flat=np.zeros(N_SPERM, dtype=np.float32)), "sperm_flat"),
    (dict(ind_flat=np.zeros((2, 6))), "ind_flat"),
    (dict(rng_words="abcd"), "rng_words"),
    (dict(tick="0"), "tick"),
])
def test_restore_state_conversion_errors(session, changes, name):
    with pytest.raises(TypeError) as info:
        session.restore_state(**restore_args(session, **changes))
    assert str(info.value).startswith(f"argument '{name}': ")


def test_restore_state_word_range(session):
    with pytest.raises(OverflowError):
        session.restore_state(**restore_args(session, rng_words=[1, 2, 3, 2 ** 64]))
    with pytest.raises(OverflowError):
        session.restore_state(**restore_args(session, rng_words=[-1, 2, 3, 4]))


def bad_ecology(session, **changes):
    eco = session.snapshot_state()[4]
    for key, value in changes.items():
        if value is KeyError:
            del eco[key]
        else:
            eco[key] = value
    return eco


@pytest.mark.parametrize("changes, exc, text", [
    (dict(custom_slots=KeyError), KeyError, "custom_slots"),
    (dict(carrying_capacity=KeyError), KeyError, "carrying_capacity"),
    (dict(survival_rates=[0.9] * 6), TypeError, None),
    (dict(survival_rates=np.full(12, 0.9)[::2]), TypeError, "The given array is not contiguous"),
    (dict(sex_ratio="half"), TypeError, None),
    (dict(sex_ratio=2.0), ValueError, "'sex_ratio' requires a value in [0, 1], got 2"),
    (dict(growth_mode=1.5), ValueError, "Invalid value for growth_mode: 1.5"),
    (dict(fertility=np.ones(2)), ValueError, "Params.fertility: expected 3 elements, got 2"),
    (dict(fertility=-np.ones(3)), ValueError, "fertility requires finite nonnegative values"),
    (dict(custom_slots={"x": None}), TypeError, None),
])
def test_restore_state_ecology_errors_change_nothing(session, changes, exc, text):
    session.tick(0)
    args = restore_args(session, tick=0, ind_flat=np.zeros(N_IND), sperm_flat=np.zeros(N_SPERM),
                        rng_words=[1, 2, 3, 4], ecology=bad_ecology(session, **changes))
    before = everything(session)
    with pytest.raises(exc) as info:
        session.restore_state(**args)
    if text:
        assert text in str(info.value)
    assert everything(session) == before


def test_restore_state_ignores_extra_keys_and_restores_custom_slots(session):
    session.set_custom_slots({"flag": True, "n": 3, "x": 0.25, "t": np.arange(6.0).reshape(2, 3)})
    args = restore_args(session)
    args["ecology"]["not_a_field"] = object()
    session.set_custom_slots({})
    session.restore_state(**args)
    slots = session.get_custom_slots()
    assert set(slots) == {"flag", "n", "x", "t"}
    assert slots["flag"] is True and type(slots["n"]) is int and slots["n"] == 3
    assert slots["x"] == 0.25
    assert slots["t"].shape == (2, 3) and slots["t"].tolist() == [[0, 1, 2], [3, 4, 5]]


def test_restore_state_keeps_genetics_journal_and_program(session, build_program):
    session.set_hook_program(build_program(build_program.hook(
        "first", build_program.op("set_param", param_id=1, rpn=(60.0,)))))
    args = restore_args(session)
    session.tick(0)
    session.tensor_write("fecundity_fitness", [0.5] * 4)
    session.restore_state(**args)
    assert session.get_tensor("fecundity_fitness").tolist() == [0.5] * 4
    # The ecology is rolled back, the journal row committed after the
    # snapshot stays, and the program still runs.
    assert session.get_scalar("eggs_per_female") == 50.0
    session.tick(0)
    assert session.drain_eco_journal() == [(0, 1, 50.0, 60.0), (0, 1, 50.0, 60.0)]


def test_restore_state_copies_the_arrays_it_checked(session):
    """Python code run while the ecology dict is read must not change what was
    checked: the arrays are copied before the dict is touched."""
    args = restore_args(session, ind_flat=np.full(N_IND, 2.0))
    ind = args["ind_flat"]

    class Mutating(dict):
        def __getitem__(self, key):
            ind[:] = np.nan
            return super().__getitem__(key)

    args["ecology"] = Mutating(args["ecology"])
    session.restore_state(**args)
    assert session.state_snapshot()[1].tolist() == [2.0] * N_IND


# ---------------------------------------------------------------------------
# Parameter access


def test_apply_batch_is_all_or_nothing(session):
    with pytest.raises(ValueError) as info:
        session.apply({"sex_ratio": 0.3, "carrying_capacity": -1})
    assert str(info.value) == "'carrying_capacity' requires a value in [0, 1000000000000], got -1"
    assert session.get_scalar("sex_ratio") == 0.5
    session.apply({"sex_ratio": 0.3, "carrying_capacity": 10})
    assert (session.get_scalar("sex_ratio"), session.get_scalar("carrying_capacity")) == (0.3, 10.0)


@pytest.mark.parametrize("writes, exc, message", [
    ({"growth_mode": 2.5}, ValueError, "Invalid value for growth_mode: 2.5"),
    ({"external_expected_eggs": -0.5}, ValueError, "Invalid value for external_expected_eggs: -0.5"),
    ({"fertility": 1.0}, ValueError, "fertility is a tensor field; use tensor_write"),
    ({"viability_fitness": 1.0}, ValueError, "viability_fitness is a tensor field; use tensor_write"),
    ({"bogus": 1.0}, KeyError, "'unknown params field bogus'"),
    ({"low_density_growth_rate": 0.5}, ValueError,
     "'low_density_growth_rate' requires a value in [1, 1000000], got 0.5"),
    ({"eggs_per_female": float("nan")}, ValueError,
     "'eggs_per_female' requires a value in [0, 1000000], got NaN"),
])
def test_apply_refusals(session, writes, exc, message):
    before = everything(session)
    with pytest.raises(exc) as info:
        session.apply(writes)
    assert str(info.value) == message
    assert everything(session) == before


def test_apply_scalar_kinds(session):
    session.apply({"growth_mode": 2.0, "external_expected_eggs": -1.0})
    assert session.get_scalar("growth_mode") == 2.0
    assert session.get_scalar("external_expected_eggs") == -1.0
    session.apply({"external_expected_eggs": 0})
    assert session.get_scalar("external_expected_eggs") == 0.0
    with pytest.raises(TypeError, match="^argument 'writes': "):
        session.apply([("sex_ratio", 0.5)])


@pytest.mark.parametrize("name, message", [
    ("survival_rates", "'unknown or non-scalar params field survival_rates'"),
    ("custom_slots", "'unknown or non-scalar params field custom_slots'"),
    ("nope", "'unknown or non-scalar params field nope'"),
])
def test_get_scalar_refuses_non_scalars(session, name, message):
    with pytest.raises(KeyError) as info:
        session.get_scalar(name)
    assert str(info.value) == message


def test_get_tensor_serves_ecology_and_genetics(session, params):
    assert session.get_tensor("mating_rates").tolist() == [1.0] * 6
    assert session.get_tensor("meiosis_map").tolist() == params.meiosis_map.ravel().tolist()
    for name in ("carrying_capacity", "bogus"):
        with pytest.raises(KeyError) as info:
            session.get_tensor(name)
        assert str(info.value) == f"'unknown or non-tensor params field {name}'"
    with pytest.raises(TypeError, match="^argument 'name': "):
        session.get_tensor(3)


@pytest.mark.parametrize("field, values, exc, message", [
    # the value check comes before the name and the length
    ("offspring_tensor", [-1.0], ValueError, "offspring_tensor requires finite nonnegative values"),
    ("offspring_tensor", [float("nan")] * 8, ValueError,
     "offspring_tensor requires finite nonnegative values"),
    ("offspring_tensor", [0.5] * 7, ValueError, "genetics offspring_tensor: expected 8 elements, got 7"),
    ("carrying_capacity", [1.0], KeyError, "'unknown params field carrying_capacity'"),
    ("survival_rates", [0.5] * 5, ValueError, "Params.survival_rates: expected 6 elements, got 5"),
    ("fertility", [0.5] * 6, ValueError, "Params.fertility: expected 3 elements, got 6"),
])
def test_tensor_write_refusals(session, field, values, exc, message):
    before = everything(session)
    with pytest.raises(exc) as info:
        session.tensor_write(field, values)
    assert str(info.value) == message
    assert everything(session) == before


def test_tensor_write_routes_by_name(session):
    session.tensor_write("female_ztype_compatibility", np.array([0.25, 0.75]))
    assert session.get_tensor("female_ztype_compatibility").tolist() == [0.25, 0.75]
    session.tensor_write("competition_weights", (0.0, 0.5, 1.0))
    assert session.get_tensor("competition_weights").tolist() == [0.0, 0.5, 1.0]
    # The migration column may stay empty; an empty equilibrium distribution
    # undeclares, a full one declares again.
    session.tensor_write("migration_rate", [])
    assert session.get_tensor("migration_rate").tolist() == []
    session.tensor_write("equilibrium_distribution", [0.1] * 6)
    assert session.get_tensor("equilibrium_distribution").tolist() == [0.1] * 6
    session.tensor_write("equilibrium_distribution", [])
    assert session.get_tensor("equilibrium_distribution").tolist() == []
    with pytest.raises(TypeError, match="^argument 'values': "):
        session.tensor_write("fertility", "abc")


def test_custom_slots_replace_whole_map(session):
    session.set_custom_slots({"a": 1, "b": True})
    assert session.get_custom_slots() == {"a": 1, "b": True}
    assert type(session.get_custom_slots()["a"]) is int
    session.set_custom_slots({"a": 1.0})
    slots = session.get_custom_slots()
    assert slots == {"a": 1.0} and type(slots["a"]) is float
    session.set_custom_slots({})
    assert session.get_custom_slots() == {}
    tensor = np.arange(4.0).reshape(2, 2)
    session.set_custom_slots({"t": tensor})
    got = session.get_custom_slots()["t"]
    got[0, 0] = 99.0
    assert session.get_custom_slots()["t"].tolist() == [[0.0, 1.0], [2.0, 3.0]]


@pytest.mark.parametrize("values", [[("a", 1)], {1: 1.0}, {"a": None}, {"a": np.zeros(2, np.int64)}])
def test_custom_slots_refusals_change_nothing(session, values):
    session.set_custom_slots({"keep": 2})
    with pytest.raises(TypeError):
        session.set_custom_slots(values)
    assert session.get_custom_slots() == {"keep": 2}


def test_refresh_params_pulls_named_fields(session, make_params):
    source = make_params(carrying_capacity=250.0, survival_rates=np.full((2, 3), 0.25),
                         offspring_tensor=np.full((2, 2, 2), 0.5), custom_slots={"r": 2},
                         sex_ratio=0.9)
    session.refresh_params(["carrying_capacity", "survival_rates", "offspring_tensor",
                            "custom_slots"], source)
    assert session.get_scalar("carrying_capacity") == 250.0
    assert session.get_scalar("sex_ratio") == 0.5  # not named
    assert session.get_tensor("survival_rates").tolist() == [0.25] * 6
    assert session.get_tensor("offspring_tensor").tolist() == [0.5] * 8
    assert session.get_custom_slots() == {"r": 2}
    assert session.drain_eco_journal() == []


@pytest.mark.parametrize("fields, overrides, exc, text", [
    (["carrying_capacity", "bogus"], {}, KeyError, "unknown params field bogus"),
    (["carrying_capacity", "fertility"], dict(fertility=np.ones(2)), ValueError,
     "Params.fertility: expected 3 elements, got 2"),
    (["carrying_capacity", "offspring_tensor"], dict(offspring_tensor=np.ones(3)), ValueError,
     "genetics offspring_tensor: expected 8 elements, got 3"),
    (["carrying_capacity", "sex_ratio"], dict(sex_ratio=1.5), ValueError,
     "'sex_ratio' requires a value in [0, 1], got 1.5"),
    (["carrying_capacity", "survival_rates"], dict(survival_rates=-np.ones(6)), ValueError,
     "survival_rates requires finite nonnegative values"),
])
def test_refresh_params_writes_nothing_on_error(session, make_params, fields, overrides, exc,
                                                text):
    source = make_params(carrying_capacity=1.0, **overrides)
    before = everything(session)
    with pytest.raises(exc) as info:
        session.refresh_params(fields, source)
    assert text in str(info.value)
    assert everything(session) == before


def test_refresh_params_argument_errors(session, make_params):
    with pytest.raises(TypeError, match="^argument 'fields': "):
        session.refresh_params("carrying_capacity", make_params())
    source = make_params()
    del source.sex_ratio
    with pytest.raises(AttributeError):
        session.refresh_params(["sex_ratio"], source)


def test_ecology_dict_round_trip(session):
    session.apply({"carrying_capacity": 321.0, "growth_mode": 3.0, "sex_ratio": 0.25})
    session.tensor_write("mating_rates", [0.5, 1.0, 0.25, 0.0, 1.0, 0.75])
    session.tensor_write("equilibrium_distribution", [0.1, 0.2, 0.3, 0.4, 0.5, 0.6])
    session.set_custom_slots({"tag": 7})
    saved = session.snapshot_state()
    eco = saved[4]
    assert eco["carrying_capacity"] == 321.0 and eco["growth_mode"] == 3.0
    assert eco["mating_rates"].tolist() == [0.5, 1.0, 0.25, 0.0, 1.0, 0.75]
    session.apply({"carrying_capacity": 1.0, "growth_mode": 0.0})
    session.tensor_write("mating_rates", [1.0] * 6)
    session.tensor_write("equilibrium_distribution", [])
    session.set_custom_slots({})
    session.restore_state(*saved)
    again = session.snapshot_state()[4]
    assert list(again) == list(eco)
    for key in eco:
        if isinstance(eco[key], np.ndarray):
            assert again[key].tolist() == eco[key].tolist(), key
        else:
            assert again[key] == eco[key], key
    assert session.get_scalar("growth_mode") == 3.0
    assert session.get_custom_slots() == {"tag": 7}


# ---------------------------------------------------------------------------
# Arrays changed by a later argument's conversion


def test_session_entries_refuse_arrays_resized_by_a_later_argument(make_blueprint, make_params):
    from conftest import ConversionHook, changed_array, resize

    session = core.EngineSession(make_blueprint(), make_params())
    before = session.snapshot_state()
    tick, ind, sperm, words, ecology = session.snapshot_state()
    ind = ind.copy()
    with pytest.raises(ValueError, match=changed_array("ind_flat")):
        session.restore_state(tick, ind, sperm.copy(),
                              [ConversionHook(resize(ind), w) for w in words], ecology)
    mask = np.ones(12)
    with pytest.raises(ValueError, match=changed_array("mask")):
        session.observe_current(mask, [ConversionHook(resize(mask), 0)], False, False)
    run_mask = np.ones((1, 2, 3, 2))
    with pytest.raises(ValueError, match=changed_array("observation_mask")):
        session.run(2, 1, run_mask, ConversionHook(resize(run_mask), 1))
    assert session.current_tick() == 0
    np.testing.assert_array_equal(session.snapshot_state()[1], before[1])
