"""`.ci/check_clone_sources` against small trees: the list of sources with
AVX2 forms in CMakeLists.txt must name exactly the sources that use the
macros of src/common/vector_forms.h."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

CMAKE = """\
# VESSA_CLONED_SOURCES in a comment is not the list
set(VESSA_CLONED_SOURCES
    src/kernels/wide.cpp  # the one vectorised file
{extra})
"""

WIDE = """\
#include "common/vector_forms.h"
VESSA_CLONES double wide(const double* v) { return v[0]; }
"""

PLAIN = """\
// A comment may name VESSA_CLONES, target_clones("avx2") or VESSA_NO_CLONES.
const char* text = "VESSA_AVX2_FORMS";
int target(int x) { return x; }
int plain() { return target(1); }
"""


def run_check(tmp_path, files, extra=""):
    (tmp_path / ".ci").mkdir()
    shutil.copy(ROOT / ".ci" / "check_clone_sources", tmp_path / ".ci")
    tree = {"src/common/vector_forms.h": (ROOT / "src" / "common" / "vector_forms.h").read_text(),
            "src/kernels/wide.cpp": WIDE, "src/kernels/plain.cpp": PLAIN, **files}
    for name, text in tree.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (tmp_path / "CMakeLists.txt").write_text(CMAKE.format(extra=extra))
    done = subprocess.run([sys.executable, str(tmp_path / ".ci" / "check_clone_sources")],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def test_the_repository_passes():
    done = subprocess.run([sys.executable, str(ROOT / ".ci" / "check_clone_sources")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_a_listed_user_and_mentions_in_comments_and_strings_pass(tmp_path):
    code, out = run_check(tmp_path, {})
    assert code == 0, out
    assert "(src/kernels/wide.cpp)" in out


@pytest.mark.parametrize("files, extra, expected", [
    ({"src/kernels/more.cpp": '#include "common/vector_forms.h"\n#if VESSA_AVX2_FORMS\n#endif\n'},
     "", "src/kernels/more.cpp:2: uses VESSA_AVX2_FORMS but is missing from VESSA_CLONED_SOURCES"),
    ({}, "    src/kernels/plain.cpp",
     "names src/kernels/plain.cpp, which uses none of the macros of "
     "src/common/vector_forms.h: it is rebuilt for nothing"),
    ({}, "    src/kernels/gone.cpp", "names src/kernels/gone.cpp, which does not exist"),
    ({"src/sessions/wide_py.cpp": WIDE}, "    src/sessions/wide_py.cpp",
     "names src/sessions/wide_py.cpp, which is not a kernel source"),
    ({"src/kernels/wide.h": "inline VESSA_CLONES int f() { return 1; }\n"}, "",
     "src/kernels/wide.h:1: uses VESSA_CLONES in a header"),
    ({"src/kernels/own.cpp": '__attribute__((target("avx2"))) int f() { return 1; }\n'}, "",
     "src/kernels/own.cpp:1: a target attribute outside src/common/vector_forms.h"),
    ({"src/kernels/own.cpp": "int x;\n[[gnu::target_clones(\"avx2\", \"default\")]] int f();\n"},
     "", "src/kernels/own.cpp:2: a target_clones attribute outside"),
    ({"src/kernels/own.cpp": "__attribute__((noinline, target_clones(\"avx2\", \"default\")))"
                             " int f() { return 1; }\n"},
     "", "src/kernels/own.cpp:1: a target_clones attribute outside"),
    ({"src/kernels/own.cpp": "#ifndef VESSA_NO_CLONES\n#endif\n"}, "",
     "src/kernels/own.cpp:1: VESSA_NO_CLONES outside src/common/vector_forms.h"),
])
def test_what_the_check_refuses(tmp_path, files, extra, expected):
    code, out = run_check(tmp_path, files, extra)
    assert code == 1
    assert expected in out
    assert "1 problem(s) with the sources with AVX2 forms" in out


def test_a_tree_without_the_list_fails(tmp_path):
    run_check(tmp_path, {})
    (tmp_path / "CMakeLists.txt").write_text("project(x)\n")
    done = subprocess.run([sys.executable, str(tmp_path / ".ci" / "check_clone_sources")],
                          capture_output=True, text=True)
    assert done.returncode == 1
    assert "CMakeLists.txt: no set(VESSA_CLONED_SOURCES ...) list" in done.stderr
