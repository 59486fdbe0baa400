"""Array arguments whose layout Python code changes while the call is still
converting its later arguments.

An integer or float argument converted after an array may run Python code
(``__index__`` / ``__float__``). That code can set the array's ``shape``,
``strides`` or ``dtype`` in place, which makes NumPy free and replace the
array's own shape and stride storage. The call must keep working from the
layout the array had when it was converted.
"""
import os
import warnings

import numpy as np
import pytest

import _vessa_core as core


class Hook:
    """An integer/float argument that runs `action` when it is converted."""

    def __init__(self, action, value):
        self.action = action
        self.value = value

    def __index__(self):
        self.action()
        return self.value

    def __float__(self):
        self.action()
        return float(self.value)


def set_layout(arr, **attrs):
    def action():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for name, value in attrs.items():
                setattr(arr, name, value)
    return action


def eq_args(survival, reproduction, new_adult_age=1, n_ages=3):
    return (100.0, 10.0, 0.5, survival, reproduction, np.ones(3), np.ones(3),
            new_adult_age, n_ages, False, False)


def fresh_survival():
    return np.array([[0.9, 0.8, 0.7], [0.85, 0.75, 0.65]])


@pytest.mark.parametrize("attrs", [
    {"shape": (6,)},
    {"shape": (3, 2)},
    {"shape": (1,) * 8 + (6,)},
    {"strides": (0, 0)},
    {"dtype": np.float32},
])
def test_equilibrium_uses_layout_seen_at_conversion(attrs):
    expected = core.equilibrium_metrics_flat(*eq_args(fresh_survival(), np.ones(3)))
    survival = fresh_survival()
    hooked = eq_args(survival, np.ones(3), new_adult_age=Hook(set_layout(survival, **attrs), 1))
    assert core.equilibrium_metrics_flat(*hooked) == expected


def test_equilibrium_declared_distribution_reshaped_by_external_eggs():
    declared = np.full((2, 3), 0.1)
    expected = core.equilibrium_metrics_flat(*eq_args(fresh_survival(), np.ones(3)),
                                             declared.copy(), 2.0)
    got = core.equilibrium_metrics_flat(*eq_args(fresh_survival(), np.ones(3)), declared,
                                        Hook(set_layout(declared, shape=(6,)), 2.0))
    assert got == expected


def test_project_observation_array_reshaped_by_dimensions():
    ind = np.arange(8.0)
    mask = np.ones(8)
    expected = core.project_observation(ind.copy(), mask.copy(), (1, 2, 2, 2), [0], False, False)
    dims = (Hook(set_layout(ind, shape=(2, 2, 2)), 1), 2, 2,
            Hook(set_layout(mask, shape=(2, 4)), 2))
    got = core.project_observation(ind, mask, dims, [0], False, False)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("attrs", [{"shape": (16, 1, 1, 1)}, {"strides": (0, 0, 0, 0)}])
def test_stochastic_migration_counts_relaid_by_seed(attrs):
    def inputs():
        counts = np.arange(16.0).reshape(2, 2, 2, 2)
        return (counts, np.zeros((2, 2, 2, 2)), np.array([0, 1, 2], np.int64),
                np.array([1, 0], np.int64), np.ones(2), np.full(8, 0.5))

    expected = core.migrate_csr_stochastic(*inputs(), 7, False)
    args = inputs()
    got = core.migrate_csr_stochastic(*args, Hook(set_layout(args[0], **attrs), 7), False)
    for g, e in zip(got, expected):
        np.testing.assert_array_equal(g, e)


def test_configure_observation_mask_reshaped_by_selected():
    store = core.HistoryStore(3, (1, 1, 1, 2), False)
    mask = np.ones(2)
    store.configure_observation(mask, [Hook(set_layout(mask, shape=(1, 2)), 0)], False, False)
    store.append(np.array([[0.0, 1.0, 2.0]]))
    np.testing.assert_array_equal(store.query(), [[0.0, 1.0, 2.0]])


def test_a_sequence_claiming_a_huge_length_is_read_by_its_items(make_blueprint, make_params):
    class Claims(list):
        def __len__(self):
            return 2**40

    bp = make_blueprint()
    bp.ztype_names = Claims(bp.ztype_names)
    session = core.EngineSession(bp, make_params())
    assert session.current_tick() == 0


@pytest.mark.skipif(os.environ.get("VESSA_SANITIZED") == "1",
                    reason="AddressSanitizer aborts on a failed operator new instead of throwing")
def test_a_broadcast_tensor_too_large_to_copy_is_an_overflow_error():
    log = core.ParameterLog()
    huge = np.broadcast_to(np.zeros(1), (2**40,))
    with pytest.raises(OverflowError, match="does not fit in memory$"):
        log.append_value(0, "slot", huge, huge, "early", 0)
    assert len(log.snapshot()) == 0
