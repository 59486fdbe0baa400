"""The API reference documents every public name, with the signature the
interpreter reports.

The reference is the set of ``docs/api*.md`` pages. A level-2 heading names,
in backticks, the classes (or the module ``_vessa_core``) whose entries follow
it; each entry is a level-3 heading holding, in backticks, the name and, for a
method or function, its signature exactly as ``inspect.signature`` shows it:

    ## `EngineSession` and `DiscreteEngineSession`
    ### `apply(self, /, writes)`

Under a class's section, an entry with the class's own name documents its
constructor (a name of the module): ``### `HistoryStore(width, ...)` ``.
A heading without backticks (a section of prose, row layouts, ...) owns no
entries. Every public name of each owner must be documented once, and
nothing else may be.
"""
import collections
import inspect
import pathlib
import re

import pytest

import _vessa_core as core

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
ENTRY = re.compile(r"^###\s+`(?P<name>[A-Za-z_]\w*)(?P<sig>\(.*\))?`")
OWNER = re.compile(r"`([A-Za-z_]\w*)`")


def hook_transaction_type(blueprint, params):
    seen = []

    def callback(counts, sperm, tick, deme_id, txn):
        seen.append(type(txn))
        return 0

    callback.__vessa_transaction__ = True
    s = core.EngineSession(blueprint, params, seed=0)
    s.set_python_callbacks([callback], [], [])
    s.tick(0)
    return seen[0]


@pytest.fixture(scope="module")
def owners():
    from conftest import _blueprint, _params

    found = {"_vessa_core": core}
    for name in core.__all__:
        if isinstance(getattr(core, name), type):
            found[name] = getattr(core, name)
    found["HookTransaction"] = hook_transaction_type(_blueprint(), _params())
    return found


def public_names(owner):
    if owner is core:
        return set(core.__all__)
    return {n for n in dir(owner) if not n.startswith("_")}


def documented(owners):
    """{(owner, name): [(signature or None, where), ...]} over every page."""
    pages = sorted(DOCS.glob("api*.md"))
    assert pages, "no docs/api*.md page"
    entries = collections.defaultdict(list)
    for page in pages:
        section = []
        fenced = False
        for number, line in enumerate(page.read_text().splitlines(), 1):
            if line.startswith("```"):
                fenced = not fenced
            if fenced:
                continue
            if line.startswith("## "):
                section = [n for n in OWNER.findall(line) if n in owners]
                continue
            if line.startswith("# "):
                section = []
                continue
            m = ENTRY.match(line)
            if m and section:
                for owner in section:
                    # A class's own name under its section is its constructor,
                    # which is the module's name.
                    key = ("_vessa_core", owner) if m["name"] == owner else (owner, m["name"])
                    entries[key].append((m["sig"], f"{page.name}:{number}"))
    return entries


def test_every_public_name_is_documented_once_and_nothing_else(owners):
    entries = documented(owners)
    missing, extra = {}, {}
    for owner_name, owner in owners.items():
        names = public_names(owner)
        have = {n for (o, n) in entries if o == owner_name}
        if names - have:
            missing[owner_name] = sorted(names - have)
        if have - names:
            extra[owner_name] = sorted(have - names)
    twice = {k: v for k, v in entries.items() if len(v) > 1}
    assert (missing, extra, twice) == ({}, {}, {})


def test_documented_signatures_are_the_interpreter_s(owners):
    wrong = []
    for (owner_name, name), places in documented(owners).items():
        sig, where = places[0]
        attr = inspect.getattr_static(owners[owner_name], name)
        if isinstance(attr, (property, type(type.__dict__["__name__"]))) or not callable(attr):
            expected = None
        else:
            expected = str(inspect.signature(getattr(owners[owner_name], name)))
        if sig != expected:
            wrong.append((where, f"{owner_name}.{name}", sig, expected))
    assert wrong == []
