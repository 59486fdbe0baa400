"""project_observation: the weighted projection of a flat population state."""
import numpy as np
import pytest

import _vessa_core as core
from conftest import ConversionHook, changed_array, resize, set_layout

MISMATCH = "Observation dimensions or deme selection do not match the population layout"


def reference(ind, mask, dims, selected, collapse_age, aggregate):
    """The projection written out with the same left-to-right nesting."""
    D, S, A, Z = dims
    E = S * A * Z
    state = ind.reshape(D, S, A, Z)
    groups = len(mask) // E
    blocks = mask.reshape(groups, S, A, Z)
    rows = [list(selected)] if aggregate else [[d] for d in selected]
    ages = [list(range(A))] if collapse_age else [[a] for a in range(A)]
    out = []
    for g in range(groups):
        for demes in rows:
            for s in range(S):
                for age_range in ages:
                    value = 0.0
                    for d in demes:
                        deme_sum = 0.0
                        for t in age_range:
                            age_sum = 0.0
                            for z in range(Z):
                                age_sum += float(state[d, s, t, z]) * float(blocks[g, s, t, z])
                            deme_sum += age_sum
                        value += deme_sum
                    out.append(value)
    return np.array(out)


@pytest.fixture
def population():
    rng = np.random.default_rng(7)
    dims = (3, 2, 3, 4)
    ind = rng.uniform(0.0, 1000.0, size=int(np.prod(dims)))
    mask = rng.uniform(-1.0, 1.0, size=2 * 2 * 3 * 4)  # two blocks
    return ind, mask, dims


@pytest.mark.parametrize("collapse_age", [False, True])
@pytest.mark.parametrize("aggregate", [False, True])
@pytest.mark.parametrize("selected", [[0], [2, 0], [1, 1, 2]])
def test_matches_left_to_right_reference_bit_for_bit(population, selected, collapse_age,
                                                     aggregate):
    ind, mask, dims = population
    out = core.project_observation(ind, mask, dims, selected, collapse_age, aggregate)
    rows = 1 if aggregate else len(selected)
    ages = 1 if collapse_age else dims[2]
    assert out.shape == (2 * rows * dims[1] * ages,)
    assert out.dtype == np.float64
    expected = reference(ind, mask, dims, selected, collapse_age, aggregate)
    assert out.tobytes() == expected.tobytes()


def test_one_block_of_ones_gives_sex_totals():
    ind = np.arange(1.0, 1.0 + 2 * 2 * 2 * 3)  # D=2, S=2, A=2, Z=3
    out = core.project_observation(ind, np.ones(12), (2, 2, 2, 3), [0, 1], True, True)
    state = ind.reshape(2, 2, 2, 3)
    np.testing.assert_array_equal(out, state.sum(axis=(0, 2, 3)))


def test_duplicate_deme_counts_twice():
    ind = np.array([1.0, 2.0, 3.0, 4.0])  # D=1, S=2, A=1, Z=2
    mask = np.ones(4)
    once = core.project_observation(ind, mask, (1, 2, 1, 2), [0], False, True)
    twice = core.project_observation(ind, mask, (1, 2, 1, 2), [0, 0], False, True)
    np.testing.assert_array_equal(once, [3.0, 7.0])
    np.testing.assert_array_equal(twice, 2 * once)
    slots = core.project_observation(ind, mask, (1, 2, 1, 2), [0, 0], False, False)
    np.testing.assert_array_equal(slots, [3.0, 7.0, 3.0, 7.0])


def test_blocks_come_first_in_the_output():
    ind = np.array([1.0, 2.0])  # D=1, S=1, A=1, Z=2
    mask = np.array([1.0, 0.0, 0.0, 1.0])  # block 0 picks z=0, block 1 picks z=1
    out = core.project_observation(ind, mask, (1, 1, 1, 2), [0], False, False)
    np.testing.assert_array_equal(out, [1.0, 2.0])


def test_sums_of_negative_zero_are_positive_zero():
    ind = np.full(4, -0.0)
    out = core.project_observation(ind, np.ones(4), (1, 1, 2, 2), [0], False, False)
    assert [np.signbit(v) for v in out] == [False, False]


def test_empty_mask_gives_empty_result():
    out = core.project_observation(np.ones(4), np.empty(0), (1, 1, 2, 2), [0], False, False)
    assert out.shape == (0,) and out.dtype == np.float64


def test_result_is_a_fresh_writable_array():
    ind = np.ones(4)
    out = core.project_observation(ind, np.ones(4), (1, 1, 2, 2), [0], False, False)
    out[0] = 99.0
    again = core.project_observation(ind, np.ones(4), (1, 1, 2, 2), [0], False, False)
    np.testing.assert_array_equal(again, [2.0, 2.0])


@pytest.mark.parametrize(
    "ind_len, mask_len, dims, selected",
    [
        (4, 4, (1, 1, 2, 2), []),             # empty selection
        (4, 4, (1, 1, 2, 2), [1]),            # deme == n_demes
        (5, 4, (1, 1, 2, 2), [0]),            # state of the wrong length
        (4, 3, (1, 1, 2, 2), [0]),            # mask not whole blocks
        (0, 0, (1, 0, 2, 2), [0]),            # S == 0
        (0, 0, (1, 1, 0, 2), [0]),            # A == 0
        (0, 0, (1, 1, 2, 0), [0]),            # Z == 0
        # Products that overflow 64 bits are the same mismatch, not a wrap-around.
        (4, 4, (1, 2**32, 2**32, 1), [0]),
        (4, 4, (2**62, 1, 2, 2), [0]),
        (0, 0, (2**63, 2, 1, 1), [0]),
    ],
)
def test_layout_mismatch(ind_len, mask_len, dims, selected):
    with pytest.raises(ValueError) as exc:
        core.project_observation(np.ones(ind_len), np.ones(mask_len), dims, selected, False,
                                 False)
    assert str(exc.value) == MISMATCH


def test_dimensions_accept_numpy_integers():
    dims = tuple(np.int64(v) for v in (1, 1, 2, 2))
    out = core.project_observation(np.ones(4), np.ones(4), dims, [np.uint8(0)], True, False)
    np.testing.assert_array_equal(out, [4.0])


@pytest.mark.parametrize("which", ["ind", "mask"])
def test_non_contiguous_arrays_are_a_type_error(which):
    good = np.ones(4)
    strided = np.ones(8)[::2]
    ind, mask = (strided, good) if which == "ind" else (good, strided)
    with pytest.raises(TypeError) as exc:
        core.project_observation(ind, mask, (1, 1, 2, 2), [0], False, False)
    assert str(exc.value) == "The given array is not contiguous"


@pytest.mark.parametrize(
    "kwargs, exc_type, message",
    [
        ({"ind": np.ones(4, dtype=np.float32)}, TypeError, "argument 'ind': "),
        ({"ind": np.ones((2, 2))}, TypeError, "argument 'ind': "),
        ({"mask": [1.0, 1.0, 1.0, 1.0]}, TypeError, "argument 'mask': "),
        ({"dimensions": [1, 2, 2]}, ValueError, "expected a sequence of length 4 (got 3)"),
        ({"dimensions": 4}, TypeError, "argument 'dimensions': "),
        ({"dimensions": (1, -1, 2, 2)}, OverflowError, ""),
        ({"selected": "0"}, TypeError, "argument 'selected': "),
        ({"selected": [0.5]}, TypeError, "argument 'selected': "),
        ({"collapse_age": 1}, TypeError, "argument 'collapse_age': "),
        ({"aggregate": None}, TypeError, "argument 'aggregate': "),
    ],
)
def test_argument_errors(kwargs, exc_type, message):
    args = {"ind": np.ones(4), "mask": np.ones(4), "dimensions": (1, 1, 2, 2), "selected": [0],
            "collapse_age": False, "aggregate": False}
    args.update(kwargs)
    with pytest.raises(exc_type) as exc:
        core.project_observation(**args)
    assert type(exc.value) is exc_type
    assert str(exc.value).startswith(message)
    if exc_type is not TypeError:
        assert not str(exc.value).startswith("argument")


def test_conversion_order_reports_the_first_bad_argument():
    # Both ind and aggregate are wrong: ind is converted first.
    with pytest.raises(TypeError, match="^argument 'ind': "):
        core.project_observation([1.0], np.ones(4), (1, 1, 2, 2), [0], False, 1)


def test_numpy_booleans_accepted_and_signature():
    out = core.project_observation(np.ones(4), np.ones(4), (1, 1, 2, 2), [0], np.True_,
                                   np.False_)
    np.testing.assert_array_equal(out, [4.0])
    fn = core.project_observation
    assert fn.__text_signature__ == "(ind, mask, dimensions, selected, collapse_age, aggregate)"
    assert fn.__doc__.strip() == "Apply the same native projection to a current-state snapshot."


# ---------------------------------------------------------------------------
# Arrays relaid by a later argument's conversion


@pytest.mark.parametrize("change", ["shape", "resize"])
def test_project_observation_refuses_arrays_changed_by_dimensions(change):
    def action(arr):
        return set_layout(arr, shape=arr.shape + (1,)) if change == "shape" else resize(arr)

    ind = np.arange(8.0)
    with pytest.raises(ValueError, match=changed_array("ind")):
        core.project_observation(ind, np.ones(8), (ConversionHook(action(ind), 1), 2, 2, 2),
                                 [0], False, False)
    mask = np.ones(8)
    with pytest.raises(ValueError, match=changed_array("mask")):
        core.project_observation(np.arange(8.0), mask, (1, 2, 2, ConversionHook(action(mask), 2)),
                                 [0], False, False)


def test_project_observation_refuses_a_mask_resized_by_the_selected_list():
    mask = np.ones(8)
    with pytest.raises(ValueError, match=changed_array("mask")):
        core.project_observation(np.arange(8.0), mask, (1, 2, 2, 2),
                                 [ConversionHook(resize(mask), 0)], False, False)


def test_an_array_passed_for_two_parameters_is_watched_for_both():
    ind = np.arange(8.0)
    got = core.project_observation(ind, ind, (1, 2, 2, 2), [0], False, False)
    np.testing.assert_array_equal(got, core.project_observation(
        ind.copy(), ind.copy(), (1, 2, 2, 2), [0], False, False))
