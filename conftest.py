"""Runs the Python code blocks of the README and of docs/ as tests.

Each document is one namespace: its ```python blocks run in document order,
so a later block sees what an earlier one defined. A block written as a
doctest (``>>>`` lines) checks the output it shows. A block preceded by
``<!-- skip: next -->`` is shown but not run.
"""
from doctest import ELLIPSIS, NORMALIZE_WHITESPACE

from sybil import Sybil
from sybil.parsers.markdown import PythonCodeBlockParser, SkipParser

pytest_collect_file = Sybil(
    parsers=[
        PythonCodeBlockParser(doctest_optionflags=ELLIPSIS | NORMALIZE_WHITESPACE),
        SkipParser(),
    ],
    patterns=["README.md", "docs/*.md"],
).pytest()
