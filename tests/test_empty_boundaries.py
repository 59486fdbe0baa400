"""A hook boundary with nothing to run commits only what is new, but the
first boundary of every tick or run still commits: values in force outside
the set_param ranges (which construction does not refuse) fail it, hooks
elsewhere in the program or not.
"""
import pytest

from conftest import _build_program, hook, hook_op

OUT_OF_RANGE = [
    ({"carrying_capacity": 2e12},
     "'carrying_capacity' requires a value in [0, 1000000000000], got 2000000000000"),
    ({"sex_ratio": 1.5}, "'sex_ratio' requires a value in [0, 1], got 1.5"),
    ({"eggs_per_female": float("nan")}, "'eggs_per_female' requires a value in [0, 1000000], got NaN"),
    ({"sperm_displacement_rate": -0.5},
     "'sperm_displacement_rate' requires a value in [0, 1], got -0.5"),
]


@pytest.mark.parametrize("with_late_hook", [False, True])
@pytest.mark.parametrize("values, message", OUT_OF_RANGE)
def test_values_out_of_range_fail_the_first_boundary_without_hooks(population, values, message,
                                                                   with_late_hook):
    s = population.session(params=population.params(**values))
    if with_late_hook:  # a hook elsewhere: the `first` event itself is still empty
        s.set_hook_program(_build_program(hook("late", hook_op("scale", 1.0))))
    before = s.state_snapshot()
    for call in (lambda: population.tick(s), lambda: population.run(s, 3)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == f"set_param value out of bounds: {message} (tick 0)"
        assert s.execution_state() == ("Failed", 0)
        assert s.current_tick() == 0
        assert [a.tobytes() for a in s.state_snapshot()[1:]] == \
            [a.tobytes() for a in before[1:]]
        population.set_counts(s, before[1], 0)
