"""Hook programs through a population session: the import of a Python
HookProgram object (every refusal and its message, accepted dtypes), and
declarative events run explicitly and at the tick's stage boundaries."""
import math

import numpy as np
import pytest

from conftest import HOOK_PROGRAM_ATTRIBUTES, ReadLog

core = pytest.importorskip("_vessa_core")
if not hasattr(core, "EngineSession"):
    pytest.skip("EngineSession is not available in this build", allow_module_level=True)

A, Z = 3, 2
MISSING_SLOTS = ("hook program is missing 'python_callback_slots'; rebuild the population "
                 "program with the current vessa version")


@pytest.fixture
def make_session(make_blueprint, make_params):
    def make(stochastic=False, continuous=False, seed=7):
        bp = make_blueprint(n_ages=A, n_ztypes=Z, stochastic=stochastic,
                            continuous_sampling=continuous)
        return core.EngineSession(bp, make_params(n_ages=A, n_ztypes=Z), seed)
    return make


def put_state(session, ind, sperm=None, tick=0):
    sperm = np.zeros((A, Z, Z)) if sperm is None else sperm
    session.set_state(np.asarray(ind, dtype=float).ravel(), np.asarray(sperm, dtype=float).ravel(),
                      tick)


def get_state(session):
    _, ind, sperm = session.state_snapshot()
    return ind.reshape(2, A, Z), sperm.reshape(A, Z, Z)


def strided(arr):
    doubled = np.repeat(np.asarray(arr), 2)
    view = doubled[::2]
    assert not view.flags.c_contiguous and not view.flags.f_contiguous or view.size <= 1
    return view


# ---------------------------------------------------------------------------
# Import


def one_hook_program(build_program, **overrides):
    op = build_program.op
    return build_program(build_program.hook("finish", op("set_count", 5.0, ages=[0], zs=[0])),
                         **overrides)


@pytest.mark.parametrize("name, value, exc, message", [
    ("hook_offsets", [0, 0, 0, 0, 1], ValueError, "hook_offsets must be an int32 or int64 array"),
    ("op_offsets", np.zeros((1, 2), dtype=np.int64), ValueError,
     "op_offsets must be an int32 or int64 array"),
    ("zidx_data", np.zeros(1, dtype=np.bool_), ValueError, "zidx_data must be an int32 or int64 array"),
    ("age_data", np.zeros(1, dtype=np.uint64), ValueError, "age_data must be an int32 or int64 array"),
    ("clear_offsets", np.zeros(2, dtype=np.int16), ValueError,
     "clear_offsets must be an int32 or int64 array"),
    ("deme_selector_data", strided(np.zeros(3, dtype=np.float64)), ValueError,
     "deme_selector_data must be an int32 or int64 array"),
    ("zidx_data", strided(np.array([0, 1, 0], dtype=np.int64)), TypeError,
     "The given array is not contiguous"),
    ("rpn_kinds", strided(np.array([0, 1], dtype=np.int32)), TypeError,
     "The given array is not contiguous"),
    ("sex_masks_data", np.ones(2, dtype=np.int64), ValueError,
     "sex_masks_data must be a bool or float64 array"),
    ("sex_masks_data", strided(np.ones(2, dtype=np.bool_)), TypeError,
     "The given array is not contiguous"),
    ("params_data", strided(np.ones(2, dtype=np.float64)), TypeError,
     "The given array is not contiguous"),
    ("sp_every", np.array([1, 0, 5], dtype=np.int64), ValueError,
     "sp_every must be positive, got 0 at operation 1"),
    ("python_callback_slots", np.array([-1, -1], dtype=np.int64), ValueError,
     "python_callback_slots has 2 entries but n_hooks is 1"),
])
def test_column_refusals(make_session, build_program, name, value, exc, message):
    s = make_session()
    program = one_hook_program(build_program, **{name: value})
    with pytest.raises(exc) as info:
        s.set_hook_program(program)
    assert str(info.value) == message
    assert type(info.value) is exc


@pytest.mark.parametrize("name, value", [
    ("params_data", np.ones(1, dtype=np.float32)),
    ("sp_literals", [1.0]),
    ("has_set_param", 1),
    ("has_set_param", None),
])
def test_conversion_type_errors(make_session, build_program, name, value):
    s = make_session()
    with pytest.raises(TypeError) as info:
        s.set_hook_program(one_hook_program(build_program, **{name: value}))
    assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("value", [2.0, "3", object()])
def test_unconvertible_counts_raise_the_reader_errors(make_session, build_program, value):
    s = make_session()
    with pytest.raises((AttributeError, TypeError)):
        s.set_hook_program(one_hook_program(build_program, n_events=value))


@pytest.mark.parametrize("slots", [None, np.zeros(3), strided(np.full(3, -1, dtype=np.int64))])
def test_unreadable_slots_with_hooks(make_session, build_program, slots):
    op = build_program.op
    hooks = [build_program.hook("first", op("add", 1.0)) for _ in range(3)]
    program = build_program(*hooks)
    if slots is None:
        del program.python_callback_slots
    else:
        program.python_callback_slots = slots
    with pytest.raises(ValueError) as info:
        make_session().set_hook_program(program)
    assert str(info.value) == MISSING_SLOTS


@pytest.mark.parametrize("slots", [None, np.zeros(3)])
def test_unreadable_slots_without_hooks_are_tolerated(make_session, build_program, slots):
    program = build_program()
    if slots is None:
        del program.python_callback_slots
    else:
        program.python_callback_slots = slots
    s = make_session()
    s.set_hook_program(program)
    before = get_state(s)[0].copy()
    assert s.trigger_event(0) == 0
    np.testing.assert_array_equal(get_state(s)[0], before)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError, LookupError])
def test_an_interrupt_exit_or_memory_error_in_the_slots_read_is_raised(make_session,
                                                                       build_program, exc):
    # A program without hooks whose slots cannot be read is accepted when the
    # read fails with an ordinary exception; any other ends the import.
    s = make_session()
    s.set_hook_program(one_hook_program(build_program))
    read = ReadLog(build_program(), raise_on="python_callback_slots",
                   error=exc("slots unreadable"))
    if exc is LookupError:
        s.set_hook_program(read)
        kept = 1.0  # the new program has no hook
    else:
        with pytest.raises(exc, match="^slots unreadable$"):
            s.set_hook_program(read)
        kept = 5.0  # the program installed before still runs its finish hook
    assert "python_callback_slots" in read.names
    put_state(s, np.ones((2, A, Z)))
    assert s.trigger_event(3) == 0
    assert get_state(s)[0][:, 0, 0].tolist() == [kept, kept]


def test_slot_count_against_negative_hook_count(make_session, build_program):
    program = build_program(n_hooks=-1, python_callback_slots=np.zeros(0, dtype=np.int64))
    with pytest.raises(ValueError) as info:
        make_session().set_hook_program(program)
    assert str(info.value) == "python_callback_slots has 0 entries but n_hooks is -1"


@pytest.mark.parametrize("slots, dtype, message", [
    ([-1, -1], np.int64, "python_callback_slots has 2 entries but n_hooks is 0"),
    ([0], np.int32, "python_callback_slots has 1 entries but n_hooks is 0"),
])
def test_slot_entries_against_a_program_without_hooks(make_session, build_program, slots, dtype,
                                                      message):
    s = make_session()
    s.set_hook_program(one_hook_program(build_program))
    with pytest.raises(ValueError) as info:
        s.set_hook_program(build_program(python_callback_slots=np.array(slots, dtype=dtype)))
    assert str(info.value) == message
    put_state(s, np.zeros((2, A, Z)))
    s.trigger_event(3)  # the program in force is the earlier one
    assert get_state(s)[0][0, 0, 0] == 5.0


def test_reads_in_fixed_order(make_session, build_program):
    log = ReadLog(one_hook_program(build_program))
    make_session().set_hook_program(log)
    assert log.names == HOOK_PROGRAM_ATTRIBUTES


def test_failed_import_keeps_the_program_in_force(make_session, build_program):
    s = make_session()
    put_state(s, np.zeros((2, A, Z)))
    s.set_hook_program(one_hook_program(build_program))
    failing = ReadLog(build_program(), raise_on="clear_coords")
    with pytest.raises(LookupError):
        s.set_hook_program(failing)
    assert failing.names == HOOK_PROGRAM_ATTRIBUTES
    with pytest.raises(AttributeError):
        bad = build_program()
        del bad.op_offsets
        s.set_hook_program(bad)
    s.trigger_event(3)
    assert get_state(s)[0][0, 0, 0] == 5.0


def test_numpy_false_is_a_boolean(make_session, build_program):
    s = make_session()
    s.set_hook_program(one_hook_program(build_program, has_set_param=np.False_))
    s.trigger_event(3)
    assert get_state(s)[0][1, 0, 0] == 5.0


def test_int32_columns_are_widened(make_session, build_program):
    op, hook = build_program.op, build_program.hook
    program = build_program(
        hook("finish", op("set_count", 4.0, ages=[1, -1], zs=[1], female=False), selector="single",
             demes=[2]),
        hook("finish", op("add", 1.0, ages=[2], zs=[0]), selector="list", demes=[-1, 2]))
    for name in HOOK_PROGRAM_ATTRIBUTES:
        value = getattr(program, name)
        if isinstance(value, np.ndarray) and value.dtype == np.int64:
            setattr(program, name, value.astype(np.int32))
    s = make_session()
    put_state(s, np.zeros((2, A, Z)))
    s.set_hook_program(program)
    assert s.trigger_event(3, 2) == 0
    ind, _ = get_state(s)
    expected = np.zeros((2, A, Z))
    expected[1, 1, 1] = 4.0
    expected[:, 2, 0] = 1.0
    np.testing.assert_array_equal(ind, expected)
    assert s.trigger_event(3, 0) == 0  # neither selector admits deme 0
    np.testing.assert_array_equal(get_state(s)[0], expected)


@pytest.mark.parametrize("masks, female, male", [
    ([0.0, 2.5], False, True),
    ([math.nan, -0.0], True, False),
    ([True, True], True, True),
])
def test_sex_masks_bool_or_float64(make_session, build_program, masks, female, male):
    s = make_session()
    put_state(s, np.zeros((2, A, Z)))
    dtype = np.bool_ if isinstance(masks[0], bool) else np.float64
    s.set_hook_program(one_hook_program(build_program, sex_masks_data=np.array(masks, dtype=dtype)))
    s.trigger_event(3)
    ind, _ = get_state(s)
    assert (ind[0, 0, 0], ind[1, 0, 0]) == (5.0 if female else 0.0, 5.0 if male else 0.0)


# ---------------------------------------------------------------------------
# Operations run by explicit events


@pytest.mark.parametrize("kind, p, expected", [
    ("scale", 0.5, 6.0), ("scale", -1.0, 0.0), ("set_count", 20.0, 20.0), ("add", 2.5, 14.5),
    ("subtract", 20.0, 0.0), ("remove_fraction", 0.25, 9.0), ("remove_fraction", 1.5, 0.0),
    ("cap", 20.0, 12.0), ("cap", 5.0, 5.0),
])
@pytest.mark.parametrize("stochastic", [False, True])
def test_target_operations(make_session, build_program, kind, p, expected, stochastic):
    s = make_session(stochastic=stochastic)
    ind = np.zeros((2, A, Z))
    ind[1, 2, 1] = 12.0
    put_state(s, ind)
    op = build_program.op(kind, p, ages=[2], zs=[1], female=False)
    s.set_hook_program(build_program(build_program.hook("early", op)))
    assert s.trigger_event(1) == 0
    got = get_state(s)[0][1, 2, 1]
    if stochastic and 0.0 < expected < 12.0:
        assert got == int(got) and 0.0 <= got <= 12.0  # a binomial draw from 12
    else:
        assert got == expected


@pytest.mark.parametrize("mode, kind, p, x, expected", [
    *[(mode, "set_count", 20.0, 12.0, 20.0) for mode in ("expected", "integer", "continuous")],
    *[(mode, "cap", 20.0, 12.0, 12.0) for mode in ("expected", "integer", "continuous")],
    *[(mode, "add", 0.0, 12.0, 12.0) for mode in ("expected", "integer", "continuous")],
    ("integer", "scale", 0.5, 0.4, 0.2),        # against round(0.4) = 0: kept as 0.2
    ("integer", "scale", 0.9, 2.4, 0.9 * 2.4),  # 2.16 >= round(2.4) = 2: a fraction stays
])
def test_targets_at_or_above_the_reference_count_are_not_drawn(make_session, build_program, mode,
                                                               kind, p, x, expected):
    s = make_session(stochastic=mode != "expected", continuous=mode == "continuous", seed=3)
    ind = np.zeros((2, A, Z))
    ind[:, 1, 0] = x
    sperm = np.zeros((A, Z, Z))
    sperm[1, 0] = [x / 4, x / 4]
    put_state(s, ind, sperm)
    words = list(s.snapshot_state()[3])
    s.set_hook_program(build_program(build_program.hook(
        "first", build_program.op(kind, p, ages=[1], zs=[0]))))
    assert s.trigger_event(0) == 0
    got_ind, got_sperm = get_state(s)
    assert (got_ind[0, 1, 0], got_ind[1, 1, 0]) == (expected, expected)
    np.testing.assert_array_equal(got_sperm[1, 0], [x / 4, x / 4])  # stored sperm untouched
    assert list(s.snapshot_state()[3]) == words                      # no word drawn


def test_expected_mode_female_with_sperm_and_the_last_bit(make_session, build_program):
    s = make_session()
    ind = np.zeros((2, A, Z))
    ind[0, 1, 0] = 10.0
    ind[1, 1, 0] = 10.0
    sperm = np.zeros((A, Z, Z))
    sperm[1, 0] = [4.0, 2.0]
    put_state(s, ind, sperm)
    op = build_program.op
    s.set_hook_program(build_program(build_program.hook("late", op("subtract", 2.2, ages=[1]))))
    s.trigger_event(2)
    ind, sperm = get_state(s)
    t = 10.0 - 2.2
    assert ind[0, 1, 0] == t                      # the female cell takes the target itself
    assert ind[1, 1, 0] == 10.0 * (t / 10.0)      # the male cell takes x' * r
    assert ind[1, 1, 0] != t
    np.testing.assert_array_equal(sperm[1, 0], [4.0 * (t / 10.0), 2.0 * (t / 10.0)])


def test_only_a_session_with_sperm_storage_gives_females_the_target_itself(population,
                                                                           build_program):
    s = population.session()
    counts = np.zeros((2, population.n_ages, population.n_ztypes))
    counts[:, 1, 0] = 10.0
    population.set_counts(s, counts)
    s.set_hook_program(build_program(build_program.hook(
        "late", build_program.op("subtract", 2.2, ages=[1], zs=[0]))))
    assert s.trigger_event(2) == 0
    got = population.counts(s).reshape(counts.shape)
    t = 10.0 - 2.2
    product = 10.0 * (t / 10.0)
    assert product != t
    # The discrete model keeps no sperm storage: its females are thinned like
    # the males. With storage (even an empty row) the female cell takes t.
    assert got[0, 1, 0] == (product if population.discrete else t)
    assert got[1, 1, 0] == product


def test_convert_by_genotype(make_session, build_program):
    s = make_session()
    ind = np.zeros((2, A, Z))
    ind[:, :, 0] = 8.0
    put_state(s, ind)
    s.set_hook_program(build_program(
        build_program.hook("first", build_program.op("convert", 0.25, source_z=0, target_z=1))))
    s.trigger_event(0)
    ind, _ = get_state(s)
    np.testing.assert_array_equal(ind[:, :, 0], np.full((2, A), 6.0))
    np.testing.assert_array_equal(ind[:, :, 1], np.full((2, A), 2.0))


def test_convert_pair_outside_the_state_fails_after_earlier_pairs(make_session, build_program):
    s = make_session()
    ind = np.zeros((2, A, Z))
    ind[1, 0, 0] = 4.0
    put_state(s, ind)
    op = build_program.op("convert", 0.5, pairs=[((1, 0, 0), (1, 0, 1)), ((1, 0, 0), (1, A, 0))])
    s.set_hook_program(build_program(build_program.hook("first", op)))
    with pytest.raises(RuntimeError, match="^Op.convert selector mapping is outside state bounds$"):
        s.trigger_event(0)
    assert s.execution_state()[0] == "Failed"
    ind, _ = get_state(s)
    assert (ind[1, 0, 0], ind[1, 0, 1]) == (2.0, 2.0)


@pytest.mark.parametrize("form", ["genotype", "pair"])
def test_converting_every_female_never_leaves_a_negative_count(make_session, build_program, form):
    # The row's shares plus the virgins' share, 12.10.. + 7.29.. + (54.41.. - 19.40..), round
    # to a sum just above the count itself.
    count, row = 54.41770474293208, [12.103971947870043, 7.2985227395491306]
    s = make_session()
    ind = np.zeros((2, A, Z))
    ind[0, 1, 0] = count
    sperm = np.zeros((A, Z, Z))
    sperm[1, 0] = row
    put_state(s, ind, sperm)
    op = build_program.op
    convert = (op("convert", 1.0, source_z=0, target_z=1) if form == "genotype"
               else op("convert", 1.0, pairs=[((0, 1, 0), (0, 1, 1))]))
    s.set_hook_program(build_program(build_program.hook("first", convert)))
    assert s.trigger_event(0) == 0
    ind, sperm = get_state(s)
    assert ind[0, 1, 0] == 0.0
    assert ind[0, 1, 1] == count
    np.testing.assert_array_equal(sperm[1, 0], [0.0, 0.0])
    np.testing.assert_array_equal(sperm[1, 1], row)
    put_state(s, ind, sperm)  # the state is still a valid one


def test_clear_sperm_only_for_female_entries(make_session, build_program):
    s = make_session()
    put_state(s, np.full((2, A, Z), 3.0), np.ones((A, Z, Z)))
    op = build_program.op("clear_sperm", clears=[(1, 0, 0), (0, 2, 1)])
    s.set_hook_program(build_program(build_program.hook("finish", op)))
    s.trigger_event(3)
    ind, sperm = get_state(s)
    expected = np.ones((A, Z, Z))
    expected[2, 1] = 0.0
    np.testing.assert_array_equal(sperm, expected)
    np.testing.assert_array_equal(ind, np.full((2, A, Z), 3.0))


def test_stop_keeps_earlier_changes(make_session, build_program):
    op, hook = build_program.op, build_program.hook
    s = make_session()
    ind = np.zeros((2, A, Z))
    ind[1] = 1.0
    put_state(s, ind)
    s.set_hook_program(build_program(
        hook("early", op("add", 2.0, ages=[0], zs=[0], female=False)),
        hook("early", op("stop_if_empty", ages=[0, 1, 2], zs=[0, 1], male=False),
             op("set_count", 99.0, ages=[1], zs=[1]))))
    assert s.trigger_event(1) == 1
    assert s.execution_state() == ("Stopped", 0)
    ind, _ = get_state(s)
    assert ind[1, 0, 0] == 3.0
    assert ind[1, 1, 1] == 1.0


def replayed_binomials(make_session, seed, ind, sperm, draws):
    """The integer binomial draws `draws` [(n, q), ...], made in order from the
    stream of a session seeded `seed` (through a transactional callback's
    sampler, which draws from a copy of the deme's stream), and the stream's
    words afterwards."""
    s = make_session(stochastic=True, seed=seed)
    put_state(s, ind, sperm)
    out = []

    def draw(counts, sperm, tick, deme, txn):
        out.extend(txn.sample("binomial", float(n), q) for n, q in draws)
        return 0

    draw.__vessa_transaction__ = True
    s.set_python_callbacks([draw], [], [])
    assert s.trigger_event(0) == 0
    return out, list(s.snapshot_state()[3])


def test_stochastic_removal_draws_rows_then_virgins_female_cells_first(make_session,
                                                                       build_program):
    ind = np.zeros((2, A, Z))
    sperm = np.zeros((A, Z, Z))
    ind[0, 1, 0], sperm[1, 0] = 30.0, [12.0, 8.0]   # 10 virgins
    ind[0, 1, 1], sperm[1, 1] = 20.0, [0.0, 20.0]   # every female mated: no virgin draw
    ind[1, 1, 0] = 40.0
    p = 0.6
    s = make_session(stochastic=True, seed=5)
    put_state(s, ind, sperm)
    s.set_hook_program(build_program(build_program.hook(
        "first", build_program.op("remove_fraction", p, ages=[1], zs=[0, 1]))))
    assert s.trigger_event(0) == 0

    def r(x):
        return ((1.0 - p) * x) / x
    # Sexes, then ages, then ztypes; in a female cell its row in male-ztype
    # order, then its virgins; counts of 0 draw nothing.
    draws = [(12, r(30.0)), (8, r(30.0)), (10, r(30.0)), (20, r(20.0)), (40, r(40.0))]
    got, words = replayed_binomials(make_session, 5, ind, sperm, draws)
    e00, e01, v0, e11, m0 = got
    want_ind, want_sperm = ind.copy(), sperm.copy()
    want_sperm[1, 0] = [e00, e01]
    want_ind[0, 1, 0] = v0 + (e00 + e01)
    want_sperm[1, 1] = [0.0, e11]
    want_ind[0, 1, 1] = 0.0 + (0.0 + e11)
    want_ind[1, 1, 0] = m0
    got_ind, got_sperm = get_state(s)
    np.testing.assert_array_equal(got_ind, want_ind)
    np.testing.assert_array_equal(got_sperm, want_sperm)
    assert list(s.snapshot_state()[3]) == words
    assert got_ind[0, 1, 1] == got_sperm[1, 1].sum()  # no virgins before, none after


@pytest.mark.parametrize("form", ["genotype", "pairs"])
def test_stochastic_convert_draw_order(make_session, build_program, form):
    ind = np.zeros((2, A, Z))
    sperm = np.zeros((A, Z, Z))
    ind[1, 0, 0] = 10.0
    ind[0, 0, 0], sperm[0, 0] = 20.0, [5.0, 3.0]    # 12 virgins
    ind[0, 2, 0], sperm[2, 0] = 9.0, [0.0, 9.0]
    ind[1, 2, 0] = 7.0
    p = 0.3
    op = build_program.op
    if form == "genotype":
        convert = op("convert", p, source_z=0, target_z=1)
        # Per age: the male cell, the female row in male-ztype order, the
        # virgins (age 1 is empty and draws nothing).
        draws = [(10, p), (5, p), (3, p), (12, p), (7, p), (9, p)]
    else:
        # Two pairs from one female source draw both shares from its count
        # before the op; the male pair comes last.
        convert = op("convert", p, pairs=[((0, 0, 0), (0, 1, 1)), ((0, 0, 0), (1, 1, 1)),
                                          ((1, 2, 0), (0, 2, 1))])
        draws = [(5, p), (3, p), (12, p), (5, p), (3, p), (12, p), (7, p)]
    s = make_session(stochastic=True, seed=11)
    put_state(s, ind, sperm)
    s.set_hook_program(build_program(build_program.hook("first", convert)))
    assert s.trigger_event(0) == 0
    got, words = replayed_binomials(make_session, 11, ind, sperm, draws)
    want_ind, want_sperm = ind.copy(), sperm.copy()
    if form == "genotype":
        m0, a0j0, a0j1, a0v, m2, a2j1 = got
        want_ind[1, 0] = [10.0 - m0, m0]
        want_sperm[0, 0], want_sperm[0, 1] = [5.0 - a0j0, 3.0 - a0j1], [a0j0, a0j1]
        moved = 0.0 + a0j0 + a0j1 + a0v
        want_ind[0, 0] = [20.0 - moved, moved]
        want_ind[1, 2] = [7.0 - m2, m2]
        want_sperm[2, 0], want_sperm[2, 1] = [0.0, 9.0 - a2j1], [0.0, a2j1]
        want_ind[0, 2] = [9.0 - a2j1, a2j1]
    else:
        f0, f1, fv, g0, g1, gv, m = got
        # the first pair carries its sperm into a female cell, the second
        # drops it in a male cell; the males arrive as virgins
        want_sperm[0, 0] = [(5.0 - f0) - g0, (3.0 - f1) - g1]
        want_sperm[1, 1] = [f0, f1]
        first, second = 0.0 + f0 + f1 + fv, 0.0 + g0 + g1 + gv
        want_ind[0, 0, 0] = (20.0 - first) - second
        want_ind[0, 1, 1] = first
        want_ind[1, 1, 1] = second
        want_ind[1, 2, 0] = 7.0 - m
        want_ind[0, 2, 1] = m
    got_ind, got_sperm = get_state(s)
    np.testing.assert_array_equal(got_ind, want_ind)
    np.testing.assert_array_equal(got_sperm, want_sperm)
    assert list(s.snapshot_state()[3]) == words


def test_stochastic_events_reproduce_with_the_seed(make_session, build_program):
    results = []
    for _ in range(2):
        s = make_session(stochastic=True, seed=99)
        put_state(s, np.full((2, A, Z), 50.0), np.full((A, Z, Z), 10.0))
        s.set_hook_program(build_program(build_program.hook(
            "first", build_program.op("remove_fraction", 0.3, ages=[0, 1, 2], zs=[0, 1]))))
        s.trigger_event(0)
        results.append(get_state(s))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])
    ind = results[0][0]
    assert np.all(ind == np.round(ind)) and np.all(ind <= 50.0)
    assert 0.0 < ind.sum() < 600.0


def op_ran(make_session, build_program, when=(), tick=0, selector="all", demes=(), deme=0):
    """Whether a `finish` hook adding 1 to one male cell ran at `tick` for `deme`."""
    s = make_session()
    put_state(s, np.zeros((2, A, Z)), tick=tick)
    op = build_program.op("add", 1.0, ages=[0], zs=[0], female=False, when=when)
    s.set_hook_program(build_program(build_program.hook("finish", op, selector=selector,
                                                        demes=demes)))
    assert s.trigger_event(3, deme) == 0
    return bool(get_state(s)[0][1, 0, 0] == 1.0)


@pytest.mark.parametrize("when, tick, runs", [
    ((), 3, True),
    ([("tick_eq", 3)], 3, True), ([("tick_eq", 3)], 4, False),
    ([("tick_every", 0)], 0, False), ([("tick_every", -5)], 10, False),
    ([("tick_every", 5)], 0, True), ([("tick_every", 5)], 15, True), ([("tick_every", 5)], 7, False),
    ([("tick_ge", 10)], 10, True), ([("tick_lt", 10)], 10, False),
    ([("tick_le", 10)], 10, True), ([("tick_gt", 10)], 10, False),
    ([(-3, 0)], 0, True),                     # negative kinds push true
    ([(7, 0)], 0, False),                     # an unknown kind is malformed
    (["always", "always"], 0, False),         # two values left
    (["and"], 0, False), (["not"], 0, False),  # operators without operands
    ([("tick_ge", 10), "not"], 9, True), ([("tick_ge", 10), "not"], 10, False),
    ([("tick_gt", 2), ("tick_lt", 5), "and"], 3, True),
    ([("tick_gt", 2), ("tick_lt", 5), "and"], 5, False),
    ([("tick_le", 2), ("tick_eq", 4), "or"], 4, True),
    ([("tick_le", 2), ("tick_eq", 4), "or"], 3, False),
])
def test_conditions(make_session, build_program, when, tick, runs):
    assert op_ran(make_session, build_program, when=when, tick=tick) is runs


@pytest.mark.parametrize("selector, demes, deme, runs", [
    ("single", [4], 4, True), ("single", [4], 3, False),
    ("single", [], 0, False),                 # the offset points past the data
    ("range", [2, 5], 2, True), ("range", [2, 5], 4, True), ("range", [2, 5], 5, False),
    ("range", [2, 5], 1, False),
    ("range", [2], 2, False),                 # a range needs both bounds
    ("list", [6, 1, 3], 1, True), ("list", [6, 1, 3], 2, False),
    ("list", [], 0, False),                   # an empty list never runs
    ("all", [], 9, True), (9, [], 9, True),   # every other code selects every deme
])
def test_deme_selectors(make_session, build_program, selector, demes, deme, runs):
    assert op_ran(make_session, build_program, selector=selector, demes=demes, deme=deme) is runs


# ---------------------------------------------------------------------------
# set_param


def set_param_program(build_program, param_id, rpn, event="early", **kw):
    op = build_program.op("set_param", param_id=param_id, rpn=rpn, **kw)
    return build_program(build_program.hook(event, op))


def test_set_param_commits_with_an_audit_row(make_session, build_program):
    s = make_session()
    s.set_hook_program(set_param_program(build_program, 0, [("scalar", 0), 2.0, "/"]))
    assert s.trigger_event(1) == 0
    assert s.get_scalar("carrying_capacity") == 500.0
    assert s.drain_eco_journal() == [(0, 0, 1000.0, 500.0)]
    s.set_hook_program(set_param_program(build_program, 1, [50.0]))  # unchanged value
    s.trigger_event(1)
    assert s.drain_eco_journal() == []


@pytest.mark.parametrize("rpn, shown", [
    ([1.0, 0.0, "/"], "inf"), ([1.0, -0.0, "/"], "inf"), ([-1.0, -0.0, "/"], "-inf"),
    ([0.0, 0.0, "/"], "NaN"), ([], "NaN"),
])
def test_division_signs_reach_the_gate(make_session, build_program, rpn, shown):
    s = make_session()
    s.set_hook_program(set_param_program(build_program, 0, rpn))
    with pytest.raises(RuntimeError) as info:
        s.trigger_event(1)
    assert str(info.value) == ("set_param value out of bounds: 'carrying_capacity' requires a "
                               f"value in [0, 1000000000000], got {shown} (tick 0)")
    assert s.get_scalar("carrying_capacity") == 1000.0
    assert s.drain_eco_journal() == []
    assert s.execution_state()[0] == "Failed"


def test_expression_arithmetic(make_session, build_program):
    s = make_session()
    s.set_hook_program(set_param_program(build_program, 2, [-6.0, -3.0, "/", 5.0, "-", 4.0, "/",
                                                          1.0, "+"]))  # ((2 - 5) / 4) + 1
    s.trigger_event(1)
    assert s.get_scalar("sex_ratio") == 0.25


@pytest.mark.parametrize("tick, written", [(0, False), (9, False), (10, True), (12, False),
                                           (15, True), (20, True)])
def test_set_param_schedule_from_its_start(make_session, build_program, tick, written):
    s = make_session()
    put_state(s, np.zeros((2, A, Z)), tick=tick)
    s.set_hook_program(set_param_program(build_program, 0, [400.0], every=5, start=10))
    assert s.trigger_event(1) == 0
    assert s.drain_eco_journal() == ([(tick, 0, 1000.0, 400.0)] if written else [])
    assert s.get_scalar("carrying_capacity") == (400.0 if written else 1000.0)


@pytest.mark.parametrize("rpn, value", [
    ([2.0, 3.0], 2.0),                                          # the bottom value
    ([3.0, 2.0, "-"], 1.0),
    ([("scalar", 0), 4.0, "/", ("scalar", 2), "+"], 250.5),     # 1000 / 4 + 0.5
    ([2.0, 3.0, "-"], -1.0),
    ([2.0, 3.0, 9], math.nan),                                  # an unknown operator
    ([2.0, "+"], math.nan), (["*"], math.nan),                  # missing operands
])
def test_expression_values(make_session, build_program, rpn, value):
    s = make_session()
    s.set_hook_program(set_param_program(build_program, 0, rpn))
    if 0.0 <= value <= 1e12:
        assert s.trigger_event(1) == 0
        assert s.get_scalar("carrying_capacity") == value
        return
    with pytest.raises(RuntimeError) as info:
        s.trigger_event(1)
    shown = "NaN" if math.isnan(value) else "-1"
    assert str(info.value) == ("set_param value out of bounds: 'carrying_capacity' requires a "
                               f"value in [0, 1000000000000], got {shown} (tick 0)")


@pytest.mark.parametrize("param_id", [7, -1, 5])
def test_set_param_outside_the_settable_scalars_writes_nothing(make_session, build_program,
                                                               param_id):
    s = make_session()
    names = ["carrying_capacity", "eggs_per_female", "sex_ratio", "sperm_displacement_rate",
             "low_density_growth_rate"]
    before = [s.get_scalar(n) for n in names]
    s.set_hook_program(set_param_program(build_program, param_id, [-7.0]))
    assert s.trigger_event(1) == 0
    assert [s.get_scalar(n) for n in names] == before
    assert s.drain_eco_journal() == []
    assert s.execution_state() == ("Ready", 0)


def test_set_param_schedule_during_ticks(make_session, build_program):
    s = make_session()
    s.set_hook_program(set_param_program(build_program, 0, [("scalar", 0), 1.0, "+"], event="first",
                                         every=2, start=1))
    for _ in range(6):
        assert s.tick(0) == 0
    rows = s.drain_eco_journal()
    assert [(r[0], r[2], r[3]) for r in rows] == [(1, 1000.0, 1001.0), (3, 1001.0, 1002.0),
                                                  (5, 1002.0, 1003.0)]


# ---------------------------------------------------------------------------
# Event failures and stage boundaries


def test_unknown_opcode_fails_every_event(make_session, build_program):
    s = make_session()
    program = one_hook_program(build_program, op_types_data=np.array([13], dtype=np.int64))
    s.set_hook_program(program)
    with pytest.raises(RuntimeError, match="^Unknown mutation opcode 13 at operation 0$"):
        s.trigger_event(0)


@pytest.mark.parametrize("code", [13, -1])
@pytest.mark.parametrize("with_hooks", [True, False])
@pytest.mark.parametrize("event", [0, 3])  # no hooks in `first`; the bad op sits in `finish`
def test_unknown_opcode_anywhere_fails_even_events_without_hooks(make_session, build_program,
                                                                  code, with_hooks, event):
    op, hook = build_program.op, build_program.hook
    program = build_program(hook("finish", op("set_count", 5.0, ages=[0], zs=[0]),
                                 op("add", 1.0, ages=[0], zs=[0])))
    program.op_types_data = np.array([1, code], dtype=np.int64)
    if not with_hooks:
        program.n_hooks = 0
        program.python_callback_slots = np.zeros(0, dtype=np.int64)
    s = make_session()
    put_state(s, np.zeros((2, A, Z)))
    s.set_hook_program(program)
    with pytest.raises(RuntimeError) as info:
        s.trigger_event(event)
    assert str(info.value) == f"Unknown mutation opcode {code} at operation 1"
    assert s.execution_state()[0] == "Failed"
    np.testing.assert_array_equal(get_state(s)[0], np.zeros((2, A, Z)))  # nothing ran


def test_callback_slot_without_registered_callables(make_session, build_program):
    s = make_session()
    program = build_program(build_program.hook("late", slot=0))
    s.set_hook_program(program)
    with pytest.raises(RuntimeError) as info:
        s.trigger_event(2)
    assert str(info.value) == ("hook program references callback 0 of event 2, but no such "
                               "callback is registered")


def test_stop_at_first_freezes_the_tick(make_session, build_program):
    s = make_session()
    s.set_hook_program(build_program(build_program.hook(
        "first", build_program.op("stop_if_above", 0.0, ages=[0, 1, 2], zs=[0, 1]))))
    assert s.tick(0) == 1
    assert s.current_tick() == 0
    assert s.execution_state() == ("Stopped", 0)


def test_a_stop_in_early_keeps_the_changes_before_it_and_commits_the_scratch(make_session,
                                                                             build_program):
    op, hook = build_program.op, build_program.hook
    stop = op("stop_if_below", 1e9, ages=[0, 1, 2], zs=[0, 1])
    after = op("set_count", 99.0, ages=[0], zs=[0])
    ran = make_session()
    ran.set_hook_program(build_program(hook("early", op("set_param", param_id=0, rpn=[400.0]),
                                            op("add", 2.0, ages=[1], zs=[1]), stop, after)))
    bare = make_session()
    bare.set_hook_program(build_program(hook("early", stop)))
    assert ran.tick(0) == 1 and bare.tick(0) == 1
    for s in (ran, bare):
        assert s.current_tick() == 0
        assert s.execution_state() == ("Stopped", 2)
    want = get_state(bare)[0].copy()
    want[:, 1, 1] += 2.0
    np.testing.assert_array_equal(get_state(ran)[0], want)
    assert ran.get_scalar("carrying_capacity") == 400.0
    assert ran.drain_eco_journal() == [(0, 0, 1000.0, 400.0)]


def test_late_hooks_run_before_aging(make_session, build_program):
    s = make_session()
    s.set_hook_program(build_program(build_program.hook(
        "late", build_program.op("set_count", 7.0, ages=[0], zs=[1], male=False))))
    assert s.tick(0) == 0
    ind, _ = get_state(s)
    assert ind[0, 1, 1] == 7.0  # aged from class 0, which is then emptied
    assert ind[0, 0, 1] == 0.0
    assert s.current_tick() == 1


def test_deme_selector_sees_the_tick_deme(make_session, build_program):
    s = make_session()
    s.set_hook_program(build_program(build_program.hook(
        "first", build_program.op("stop_if_extinct", when=["always", ("tick_ge", 0), "and"]),
        selector="single", demes=[7])))
    put_state(s, np.zeros((2, A, Z)))
    assert s.tick(0) == 0
    assert s.tick(7) == 1
