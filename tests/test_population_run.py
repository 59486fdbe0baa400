"""Runs of both population classes (EngineSession and DiscreteEngineSession)
where the outcome does not depend on the model: each case runs once per class
through the conftest's ``population`` fixture. What a run records, checkpoints
and settles on each class's own tiny model is in test_engine_run.py and
test_discrete_session.py."""
import pytest

from conftest import Index


@pytest.mark.parametrize("call, message", [
    # run holds the session exclusively while it converts its arguments
    (lambda p, s: p.run(s, Index(s.current_tick), 1), "Already mutably borrowed"),
    (lambda p, s: p.run(s, 1, Index(s.current_tick)), "Already mutably borrowed"),
    (lambda p, s: p.run(s, Index(lambda: p.tick(s)), 1), "Already borrowed"),
    # the clash is reported before a bad argument value
    (lambda p, s: p.run(s, Index(lambda: p.run(s, "x", 1)), 1), "Already borrowed"),
], ids=["shared-call", "shared-call-second-argument", "exclusive-call", "before-a-bad-value"])
def test_access_clashes(population, call, message):
    s = population.session()
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(population, s)
    assert s.execution_state() == ("Ready", 0)
    assert s.current_tick() == 0
    assert population.run(s, 1, 0)[0] == 1
