"""The module frame: registration, re-import, the interpreter guard and the binder."""
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vessa_core as core
from conftest import run_isolated

REGISTRATION_ORDER = [
    "HistoryStore",
    "ParameterLog",
    "project_observation",
    "EngineSession",
    "DiscreteEngineSession",
    "HeterogeneousSpatialEngineSession",
    "equilibrium_metrics",
    "equilibrium_metrics_flat",
    "migrate_csr_deterministic",
    "migrate_csr_stochastic",
    "compute_offspring_tensor",
]
CLASSES = {"HistoryStore", "ParameterLog", "EngineSession", "DiscreteEngineSession",
           "HeterogeneousSpatialEngineSession"}


def test_all_lists_registered_names_in_order():
    assert core.__doc__ == ""
    registered = [n for n in REGISTRATION_ORDER if hasattr(core, n)]
    assert core.__all__ == registered
    assert "compute_offspring_tensor" in registered
    assert not hasattr(core, "HookTransaction")


def test_reimport_returns_same_module():
    saved = sys.modules.pop("_vessa_core")
    try:
        import _vessa_core as again
        assert again is saved
    finally:
        sys.modules["_vessa_core"] = saved


def test_second_interpreter_is_refused():
    # Run in a child process so that the refusal does not depend on test order.
    code = textwrap.dedent("""
        import _interpreters
        import _vessa_core
        interp = _interpreters.create(_interpreters.new_config('legacy'))
        err = _interpreters.exec(interp, "import _vessa_core")
        print(err.type.__name__ if err is not None else "imported")
        print(err.msg if err is not None else "")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    kind, message = out.stdout.rstrip("\n").split("\n")
    assert kind == "ImportError"
    # The refusal says that such modules do not support sub-interpreters yet
    # and where that limitation is tracked.
    assert "do not yet support sub-interpreters" in message
    assert "binding layer's issue tracker" in message


def test_functions_are_builtins_bound_to_module():
    fn = core.compute_offspring_tensor
    assert fn.__self__ is core
    assert fn.__module__ == "_vessa_core"
    assert fn.__text_signature__ == "(meiosis, fusion)"
    assert fn.__doc__.startswith("Offspring genotype shares")


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_classes_are_final_builtins_without_dict(name):
    if not hasattr(core, name):
        pytest.skip(f"{name} is not built yet")
    cls = getattr(core, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)


# Paragraphs of each class docstring (after the text signature) and a phrase
# of each that the class's description must carry.
CLASS_DOCS = {
    "EngineSession": [["stateful session for the age-structured engine", "frozen blueprint",
                       "mutable params", "random stream", "CSR hook program",
                       "directly at every stage boundary",
                       "EcologyParams writes take effect within the same tick without "
                       "rebuilding the session (the random stream keeps streaming)"]],
    "DiscreteEngineSession": [["stateful session for the discrete-generation / Wright-Fisher",
                               "frozen blueprint", "mutable params", "CSR hook program",
                               "directly at every stage boundary",
                               "params writes take effect within the same tick without "
                               "rebuilding", "random stream keeps streaming"]],
    "HeterogeneousSpatialEngineSession": [
        ["heterogeneous spatial multi-deme runs", "one shared blueprint",
         "per-deme EcologyParams columns", "shared GeneticsTensors variants",
         "per-deme variant index", "stored exactly once", "no per-deme contract clones"],
        ["stacked counts", "sperm storage", "one persistent random stream per deme",
         "seed ^ deme", "run_tick takes control parameters only", "snapshots"],
    ],
}


@pytest.mark.parametrize("name", sorted(CLASS_DOCS))
def test_class_docstrings_describe_the_class(name):
    if not hasattr(core, name):
        pytest.skip(f"{name} is not built yet")
    paragraphs = getattr(core, name).__doc__.split("\n\n")
    assert len(paragraphs) == len(CLASS_DOCS[name])
    for text, phrases in zip(paragraphs, CLASS_DOCS[name]):
        flat = " ".join(text.split())
        for phrase in phrases:
            assert phrase.lower() in flat.lower(), phrase


MEIOSIS = np.array([[[1.0, 0.0], [0.5, 0.5], [0.0, 1.0]]] * 2)
FUSION = np.zeros((2, 2, 3))
FUSION[0, 0, 0] = FUSION[0, 1, 1] = FUSION[1, 0, 1] = FUSION[1, 1, 2] = 1.0


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "compute_offspring_tensor() missing 2 required positional arguments: "
                 "'meiosis' and 'fusion'"),
        ((MEIOSIS,), {}, "compute_offspring_tensor() missing 1 required positional argument: "
                         "'fusion'"),
        ((MEIOSIS, FUSION, 1), {}, "compute_offspring_tensor() takes 2 positional arguments "
                                   "but 3 were given"),
        ((MEIOSIS,), {"fusion": FUSION, "extra": 1},
         "compute_offspring_tensor() got an unexpected keyword argument 'extra'"),
        ((MEIOSIS,), {"meiosis": MEIOSIS},
         "compute_offspring_tensor() got multiple values for argument 'meiosis'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        core.compute_offspring_tensor(*args, **kwargs)
    assert str(exc.value) == message


def _session(name):
    from conftest import _blueprint, _discrete_model, _params, _spatial
    if name == "EngineSession":
        return core.EngineSession(_blueprint(), _params())
    if name == "DiscreteEngineSession":
        return core.DiscreteEngineSession(*_discrete_model())
    return _spatial()


# Methods whose one declaration serves several classes: each error names the
# class the method was called on.
@pytest.mark.parametrize("cls", ["EngineSession", "DiscreteEngineSession",
                                 "HeterogeneousSpatialEngineSession"])
@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("reseed", (), {}, "{}.reseed() missing 1 required positional argument: 'seed'"),
        ("set_hook_program", (None, None), {},
         "{}.set_hook_program() takes 1 positional arguments but 2 were given"),
        ("bind_history", (), {"store": None},
         "{}.bind_history() got an unexpected keyword argument 'store'"),
        ("retain_checkpoints_from", (0,), {"from_tick": 0},
         "{}.retain_checkpoints_from() got multiple values for argument 'from_tick'"),
    ],
)
def test_shared_method_errors_name_the_called_class(cls, method, args, kwargs, message):
    session = _session(cls)
    with pytest.raises(TypeError) as exc:
        getattr(session, method)(*args, **kwargs)
    assert str(exc.value) == message.format(cls)


@pytest.mark.parametrize("cls", ["EngineSession", "DiscreteEngineSession"])
def test_shared_constructor_and_default_name_the_class(cls):
    with pytest.raises(TypeError) as exc:
        getattr(core, cls)()
    assert str(exc.value) == (f"{cls}.__new__() missing 2 required positional arguments: "
                              "'blueprint' and 'params'")
    with pytest.raises(TypeError) as exc:
        _session(cls).trigger_event(0, 0, 0)
    assert str(exc.value) == (f"{cls}.trigger_event() takes from 1 to 2 positional arguments "
                              "but 3 were given")
    assert getattr(core, cls).trigger_event.__text_signature__ == "($self, event, deme_id=0)"


@pytest.mark.parametrize("cls", ["EngineSession", "DiscreteEngineSession"])
def test_an_absent_seed_takes_the_default_the_signature_shows(cls):
    from conftest import _blueprint, _discrete_model, _params
    model = (_blueprint(), _params()) if cls == "EngineSession" else _discrete_model()
    make = getattr(core, cls)
    assert make.__text_signature__ == "(blueprint, params, seed=0)"
    words = lambda s: np.asarray(s.snapshot_state()[-2]).tolist()
    assert words(make(*model)) == words(make(*model, seed=0))
    assert words(make(*model)) != words(make(*model, seed=1))


def test_keywords_are_accepted_for_every_parameter():
    out = core.compute_offspring_tensor(fusion=FUSION, meiosis=MEIOSIS)
    np.testing.assert_array_equal(out, core.compute_offspring_tensor(MEIOSIS, FUSION))


@pytest.mark.parametrize(
    "bad",
    [
        MEIOSIS.astype(np.float32),
        MEIOSIS.astype(">f8"),
        MEIOSIS[0],
        MEIOSIS.tolist(),
    ],
    ids=["float32", "big-endian", "2-d", "list"],
)
def test_array_conversion_errors_are_prefixed(bad):
    with pytest.raises(TypeError) as exc:
        core.compute_offspring_tensor(bad, FUSION)
    assert str(exc.value).startswith("argument 'meiosis': '")
    assert "object cannot be converted to" in str(exc.value)
    assert exc.value.__cause__ is None


def test_array_subclass_is_accepted():
    class Sub(np.ndarray):
        pass

    out = core.compute_offspring_tensor(MEIOSIS.view(Sub), FUSION)
    assert out.shape == (27,)


INTERNAL_FAILURE = r"""
import re, threading
import numpy as np
import _vessa_core as core
from conftest import run_isolated
from conftest import _blueprint, _params

params = _params()
params.survival_rates = np.full((2, 3), np.nan)
session = core.EngineSession(_blueprint(stochastic=True), params, 1)
try:
    try:
        session.tick(0)
    except Exception:
        print("caught as Exception")
except BaseException as e:
    print(type(e).__mro__[1].__name__, "|", e)
"""


def test_internal_failure_is_reported_on_stderr_and_raised_as_a_base_exception():
    # A NaN survival rate breaks a stochastic sampler's precondition: a
    # broken invariant, not an ordinary error.
    done = run_isolated(INTERNAL_FAILURE)
    assert done.returncode == 0, done.stderr
    base, text = done.stdout.rstrip("\n").split(" | ")
    assert base == "BaseException"
    assert text
    # The report names the thread, the source location and the same text.
    reports = [line for line in done.stderr.splitlines() if "internal failure" in line]
    assert len(reports) == 1
    match = re.fullmatch(r"vessa: thread (\S+) failed at (src/\S+\.(?:cpp|h)):(\d+): "
                         r"internal failure in native code: (.*)", reports[0])
    assert match, reports[0]
    assert int(match.group(3)) > 0
    assert match.group(4) == text
