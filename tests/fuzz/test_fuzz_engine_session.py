"""EngineSession under hostile contract objects and random call sequences.

* Construction: a Blueprint or Params with one attribute wrong (type, dtype,
  shape, layout, sign, NaN/inf, huge), missing, raising or rewriting its own
  object while it is read is refused with an ordinary exception.
* Call sequences: every method with valid and malformed arguments. A refused
  call leaves the session, its bound store and log exactly as they were
  (state, stream words, ecology dict, genetics, history rows, log entries),
  except on the paths that keep partial results; a twin session that replays
  only the calls that took effect ends bit-identical, checkpoints, journal,
  hook program and stream included.
"""
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _vessa_core as core
from fuzz_support import (SAMPLER_PRECONDITIONS, _blueprint, _params, blueprint_malformations, examples, hang_guard,
                          huge_int, malformed_contract, outcome, params_malformations,
                          run_with_twin)
from session_catalogue import (keeps_partial, make_engine_world, session_calls, session_methods,
                               world_fingerprint, world_snapshot)

METHODS = session_methods()


@st.composite
def construction(draw, discrete=False):
    if discrete:
        bp, p = _blueprint(n_ages=2, discrete_generation=True), _params(n_ages=2)
    else:
        bp, p = _blueprint(), _params()
    which = draw(st.sampled_from(["blueprint", "params", "both", "seed"]))
    if which in ("blueprint", "both"):
        bp = draw(malformed_contract(bp, blueprint_malformations(bp)))
    if which in ("params", "both"):
        p = draw(malformed_contract(p, params_malformations(p)))
    seed = draw(st.one_of(st.integers(0, 2**64 - 1), huge_int, st.sampled_from([None, 1.5, "1"])))
    return bp, p, seed


@examples(150)
@given(construction())
def test_construction_refuses_cleanly(args):
    bp, p, seed = args
    with hang_guard():
        got = outcome(lambda: core.EngineSession(bp, p) if seed is None
                      else core.EngineSession(bp, p, seed=seed))
    if got.ok:
        s = got.value
        assert s.execution_state() == ("Ready", 0)
        # Values are not range-checked at construction: a tick either runs or
        # refuses with an ordinary error.
        outcome(lambda: s.tick(0), fatal=SAMPLER_PRECONDITIONS)


@pytest.mark.parametrize("mode", ["expected", "integer", "continuous"])
def test_call_sequences(mode):
    world = make_engine_world(stochastic=mode != "expected", continuous=mode == "continuous")

    @examples(40)
    @given(session_calls(METHODS))
    def prop(calls):
        run_with_twin(world, calls, world_snapshot, world_fingerprint, keeps_partial)

    prop()


@pytest.mark.skipif(getattr(core, "DiscreteEngineSession", None) is None,
                    reason="no discrete session in this build")
@pytest.mark.parametrize("mode", ["expected", "integer", "continuous"])
def test_discrete_call_sequences(mode):
    from session_catalogue import discrete_methods, make_discrete_world
    world = make_discrete_world(stochastic=mode != "expected", continuous=mode == "continuous")
    methods = discrete_methods()

    @examples(40)
    @given(session_calls(methods))
    def prop(calls):
        run_with_twin(world, calls, world_snapshot, world_fingerprint, keeps_partial)

    prop()


@pytest.mark.skipif(getattr(core, "DiscreteEngineSession", None) is None,
                    reason="no discrete session in this build")
@examples(100)
@given(construction(discrete=True))
def test_discrete_construction_refuses_cleanly(args):
    bp, p, seed = args
    with hang_guard():
        got = outcome(lambda: core.DiscreteEngineSession(bp, p) if seed is None
                      else core.DiscreteEngineSession(bp, p, seed=seed))
    if got.ok:
        assert got.value.execution_state() == ("Ready", 0)
        outcome(lambda: got.value.tick(False), fatal=SAMPLER_PRECONDITIONS)
