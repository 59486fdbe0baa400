"""docs/inputs.md against what the engine actually reads.

Every entry point that takes contract objects is called with objects that
record each attribute read; the set of names read must equal the names the
reference documents for that object, in both directions, so that neither
the reference nor the engine can drift from the other. The dict inputs of
the spatial constructor are not read by attribute; there the documented
names are compared with the keys the constructor accepts and requires.
"""
import os
import re

import numpy as np
import pytest

from conftest import (ReadLog, _blueprint, _build_program, _discrete_model, _params,
                      _spatial_blueprint, ecology_columns_from, genetics_of, hook, hook_op)

core = pytest.importorskip("_vessa_core")

REFERENCE = os.path.join(os.path.dirname(__file__), os.pardir, "docs", "inputs.md")


def _sections(text):
    """Map each heading path below the title, e.g. ("HookProgram", "Columns"),
    to the lines under it, those of its subsections included."""
    sections, path, in_code = {}, [], False
    for line in text.splitlines():
        if line.startswith("```"):
            in_code = not in_code
            continue
        m = None if in_code else re.match(r"^(#{1,6}) (.+?)\s*$", line)
        if m:
            path = path[:len(m.group(1)) - 1] + [m.group(2)]
            sections.setdefault(tuple(path[1:]), [])
            continue
        for depth in range(2, len(path) + 1):
            sections.setdefault(tuple(path[1:depth]), []).append(line)
    return sections


def _table_rows(lines):
    """The cells of each data row of the tables in ``lines``."""
    rows = []
    for line in lines:
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if all(re.fullmatch(r":?-+:?", c) for c in cells):
            rows.pop()  # the row above the separator was the header
            continue
        rows.append(cells)
    return rows


@pytest.fixture(scope="module")
def reference():
    with open(REFERENCE, encoding="utf-8") as f:
        sections = _sections(f.read())

    def documented(*path):
        """The names in the first column of the tables under ``path``."""
        assert path in sections, f"docs/inputs.md has no section {' > '.join(path)}"
        names = []
        for cells in _table_rows(sections[path]):
            m = re.fullmatch(r"`([^`]+)`", cells[0])
            assert m, f"first cell {cells[0]!r} under {path} is not one `name`"
            names.append(m.group(1))
        assert len(names) == len(set(names)), f"a name is documented twice under {path}"
        return names

    documented.rows = lambda *path: _table_rows(sections[path])
    return documented


def _reads(log):
    return set(log.names)


# ---------------------------------------------------------------------------
# Blueprint and Params


@pytest.mark.parametrize("kind", ["engine", "discrete"])
def test_population_constructors_read_exactly_the_documented_attributes(reference, kind):
    if kind == "engine":
        bp, p = ReadLog(_blueprint()), ReadLog(_params())
        core.EngineSession(bp, p, seed=1)
    else:
        bp, p = (ReadLog(obj) for obj in _discrete_model())
        core.DiscreteEngineSession(bp, p, seed=1)
    assert _reads(bp) == set(reference("Blueprint"))
    assert _reads(p) == set(reference("Params", "Ecology attributes")) | set(
        reference("Params", "Genetics attributes"))


def test_the_two_halves_of_params_are_disjoint_and_equilibrium_metrics_reads_the_ecology_half(
        reference):
    ecology = reference("Params", "Ecology attributes")
    genetics = reference("Params", "Genetics attributes")
    assert not set(ecology) & set(genetics)
    bp, p = ReadLog(_blueprint()), ReadLog(_params())
    core.equilibrium_metrics(bp, p)
    assert _reads(bp) == set(reference("Blueprint"))
    assert _reads(p) == set(ecology)


def test_spatial_constructor_reads_the_documented_blueprint(reference):
    params = _params()
    bp = _spatial_blueprint(2)
    columns = ecology_columns_from(params, 2)
    ind = np.stack([bp.initial_individual_count] * 2)
    log = ReadLog(bp)
    core.HeterogeneousSpatialEngineSession(log, columns, [genetics_of(params)],
                                           np.zeros(2, dtype=np.int64), ind,
                                           np.zeros((2, 3, 2, 2)), 0)
    assert _reads(log) == set(reference("Blueprint"))


def test_refresh_reads_exactly_the_named_documented_fields(reference):
    fields = reference("Params", "Ecology attributes") + reference("Params", "Genetics attributes")
    session = core.EngineSession(_blueprint(), _params())
    source = ReadLog(_params())
    session.refresh_params(fields, source)
    assert _reads(source) == set(fields)

    genetics = reference("Params", "Genetics attributes")
    spatial = _spatial_session()
    source = ReadLog(_params())
    spatial.refresh_variant_tensors(0, genetics, source)
    assert _reads(source) == set(genetics)


# ---------------------------------------------------------------------------
# HookProgram


def _spatial_session(n_demes=2, columns=None, bank=None):
    params = _params()
    bp = _spatial_blueprint(n_demes)
    columns = columns if columns is not None else ecology_columns_from(params, n_demes)
    bank = bank if bank is not None else [genetics_of(params)]
    ind = np.stack([bp.initial_individual_count] * n_demes)
    return core.HeterogeneousSpatialEngineSession(
        bp, columns, bank, np.zeros(n_demes, dtype=np.int64), ind,
        np.zeros((n_demes, bp.n_ages, bp.n_ztypes, bp.n_ztypes)), 0)


@pytest.mark.parametrize("kind", ["engine", "discrete", "spatial"])
def test_set_hook_program_reads_exactly_the_documented_columns(reference, kind):
    if kind == "engine":
        session = core.EngineSession(_blueprint(), _params())
    elif kind == "discrete":
        session = core.DiscreteEngineSession(*_discrete_model())
    else:
        session = _spatial_session()
    program = ReadLog(_build_program(hook("first", hook_op("scale", 0.5, when=[("tick_eq", 3)]))))
    session.set_hook_program(program)
    assert _reads(program) == set(reference("HookProgram", "Columns"))


def test_documented_codes_match_what_the_engine_runs(reference):
    """The op and event tables: each documented op code is accepted and one
    past the last is refused; the four events run and the fifth is refused."""
    ops = {cells[1].strip("`"): int(cells[0]) for cells in
           reference.rows("HookProgram", "Op codes (`op_types_data`)")}
    assert sorted(ops.values()) == list(range(13))
    events = [int(cells[0]) for cells in reference.rows("Events, execution states and phases",
                                                        "Events")]
    assert events == [0, 1, 2, 3]
    session = core.EngineSession(_blueprint(), _params())
    for code in ops.values():
        op = hook_op(code, 0.0, rpn=(500.0,) if code == ops["set_param"] else ())
        session.set_hook_program(_build_program(hook("finish", op)))
        session.trigger_event(3)
    assert session.get_scalar("carrying_capacity") == 500.0
    session.set_hook_program(_build_program(hook("finish", hook_op(13, 0.0))))
    with pytest.raises(RuntimeError, match="^Unknown mutation opcode 13 at operation 0$"):
        session.trigger_event(3)
    with pytest.raises(ValueError, match="^unknown hook event$"):
        session.trigger_event(4)


# ---------------------------------------------------------------------------
# The spatial constructor's dicts


def _all_columns(n_demes=2):
    columns = ecology_columns_from(_params(), n_demes)
    columns["equilibrium_declared"] = np.zeros(n_demes, dtype=np.int64)
    columns["equilibrium_distribution"] = np.zeros(0)
    columns["migration_rate"] = np.zeros(n_demes * 2 * 3)
    return columns


def test_ecology_columns_are_the_documented_ones(reference):
    documented = reference("HeterogeneousSpatialEngineSession inputs", "ecology_columns")
    columns = _all_columns()
    assert set(columns) == set(documented)
    session = _spatial_session(columns=columns)
    assert [name for name, _ in session.ecology_columns_snapshot()] == documented
    for extra in ["custom_slots", "meiosis_map", "n_demes"]:
        with pytest.raises(KeyError, match=f"unknown ecology column {extra}"):
            _spatial_session(columns=dict(columns, **{extra: np.zeros(2)}))


def test_the_documented_defaults_say_which_columns_may_be_omitted(reference):
    rows = reference.rows("HeterogeneousSpatialEngineSession inputs", "ecology_columns")
    must_give = {cells[0].strip("`") for cells in rows
                 if cells[4] == "required" or "fails" in cells[4]}
    assert must_give == {"survival_rates", "mating_rates", "reproduction_rates", "fertility",
                         "competition_weights", "low_density_growth_rate"}
    columns = _all_columns()
    for name in columns:
        without = {k: v for k, v in columns.items() if k != name}
        if name in must_give:
            with pytest.raises(ValueError):
                _spatial_session(columns=without)
        else:
            _spatial_session(columns=without)


def test_tensor_bank_entries_are_the_documented_genetics(reference):
    documented = reference("Params", "Genetics attributes")
    variant = genetics_of(_params())
    assert set(variant) == set(documented)
    _spatial_session(bank=[variant])
    for name in documented:
        short = {k: v for k, v in variant.items() if k != name}
        with pytest.raises(ValueError, match=f"^genetics {name}: expected \\d+ elements, got 0$"):
            _spatial_session(bank=[short])
    with pytest.raises(KeyError, match="unknown genetics tensor survival_rates"):
        _spatial_session(bank=[dict(variant, survival_rates=np.ones(6))])


# ---------------------------------------------------------------------------
# Python callbacks


class _RecordingCallable:
    """A plain callback that records the attributes looked up on it."""

    def __init__(self):
        object.__setattr__(self, "names", [])

    def __getattribute__(self, name):
        if name in ("names", "__class__", "__dict__"):
            return object.__getattribute__(self, name)
        object.__getattribute__(self, "names").append(name)
        return object.__getattribute__(self, name)

    def __call__(self, counts, sperm, tick, deme):
        return 0


def test_callbacks_are_read_for_the_documented_attribute_only(reference):
    callback = _RecordingCallable()
    session = core.EngineSession(_blueprint(), _params())
    session.set_python_callbacks([callback], [], [])
    assert callback.names == []  # nothing is looked up when it is installed
    session.tick(0)
    session.tick(0)
    assert set(callback.names) == set(reference("Python callbacks"))
    assert len(callback.names) == 2  # once per call


# ---------------------------------------------------------------------------
# The panic class, as the README tells a caller to recognise it


def test_the_panic_class_is_caught_as_the_readme_says(capfd):
    session = core.EngineSession(_blueprint(stochastic=True),
                                 _params(fecundity_fitness=np.full((2, 2), np.nan)))
    caught = None
    try:
        session.tick(0)
    except Exception:  # noqa: BLE001 - must not be an ordinary error
        pytest.fail("a sampler precondition surfaced as an ordinary exception")
    except BaseException as e:  # noqa: BLE001 - the recipe under test
        if type(e).__name__ != "PanicException":
            raise
        caught = e
    assert str(caught) == "positive lambda must be valid"
    assert type(caught).__module__ == "_vessa_core"
    assert not hasattr(core, "PanicException")
    assert session.execution_state() == ("Failed", 1)
    assert "internal failure in native code: positive lambda must be valid" in capfd.readouterr().err
