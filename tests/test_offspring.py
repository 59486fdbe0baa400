"""compute_offspring_tensor: Mendelian and asymmetric tables, and every refusal."""
import numpy as np
import pytest

from _vessa_core import compute_offspring_tensor
from conftest import misaligned


def mendelian():
    per_genotype = np.array([[1.0, 0.0], [0.5, 0.5], [0.0, 1.0]])
    meiosis = np.stack([per_genotype, per_genotype])
    fusion = np.zeros((2, 2, 3))
    fusion[0, 0, 0] = fusion[0, 1, 1] = fusion[1, 0, 1] = fusion[1, 1, 2] = 1.0
    return meiosis, fusion


def test_mendelian_shares():
    out = compute_offspring_tensor(*mendelian())
    assert out.dtype == np.float64 and out.shape == (27,)
    t = out.reshape(3, 3, 3)
    np.testing.assert_array_equal(t[1, 1], [0.25, 0.5, 0.25])
    np.testing.assert_array_equal(t[0, 2], [0.0, 1.0, 0.0])
    np.testing.assert_array_equal(t[1, 2], [0.0, 0.5, 0.5])
    np.testing.assert_array_equal(t.sum(axis=2), np.ones((3, 3)))


def test_asymmetric_table_uses_mother_father_child_order():
    # Two genotypes, three gametes; females and males differ, fusion is not symmetric.
    meiosis = np.array([[[0.5, 0.5, 0.0], [0.0, 0.25, 0.75]],
                        [[1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]])
    fusion = np.zeros((3, 3, 2))
    fusion[:, :, 0] = [[1.0, 0.0, 0.5], [0.0, 1.0, 0.0], [0.25, 0.0, 1.0]]
    fusion[:, :, 1] = 1.0 - fusion[:, :, 0]
    out = compute_offspring_tensor(meiosis, fusion).reshape(2, 2, 2)
    expected = np.zeros((2, 2, 2))
    for m in range(2):
        for f in range(2):
            for c in range(2):
                v = 0.0
                for g1 in range(3):
                    for g2 in range(3):
                        a, b = meiosis[0, m, g1], meiosis[1, f, g2]
                        if a != 0 and b != 0:
                            v = v + (b * a) * fusion[g1, g2, c]
                expected[m, f, c] = v
    np.testing.assert_array_equal(out, expected)
    # Mother 0 with father 1: egg gametes 0,1 meet sperm gamete 2.
    assert out[0, 1, 0] == 0.5 * 0.5 + 0.5 * 0.0


def test_zero_weight_never_meets_an_infinite_fusion_entry():
    meiosis, fusion = mendelian()
    fusion[1, 1, 2] = np.inf  # only reached through the zero weight of a in AA
    meiosis[0, 0] = [1.0, -0.0]
    out = compute_offspring_tensor(meiosis, fusion).reshape(3, 3, 3)
    assert np.isfinite(out[0, 0]).all()
    assert out[2, 2, 2] == np.inf


def test_nan_weight_is_not_skipped():
    meiosis, fusion = mendelian()
    meiosis[0, 0, 1] = np.nan
    out = compute_offspring_tensor(meiosis, fusion).reshape(3, 3, 3)
    assert np.isnan(out[0, 0]).all()


@pytest.mark.parametrize("z, g, size", [(0, 2, 0), (2, 0, 8)])
def test_empty_dimensions(z, g, size):
    out = compute_offspring_tensor(np.zeros((2, z, g)), np.zeros((g, g, z)))
    assert out.shape == (size,)
    assert (out == 0).all()


@pytest.mark.parametrize(
    "meiosis, fusion, message",
    [
        (np.zeros((3, 2, 2)), np.zeros((2, 2, 2)),
         "meiosis must have a leading sex axis of 2, got shape [3, 2, 2]"),
        (np.zeros((2, 2, 3)), np.zeros((3, 2, 2)), "fusion shape must be (3, 3, 2), got [3, 2, 2]"),
        (np.zeros((2, 3, 2)).transpose(0, 2, 1), np.zeros((3, 3, 2)),
         "meiosis must be C-contiguous"),
        (np.zeros((2, 2, 2)), np.zeros((2, 2, 2)).transpose(1, 0, 2)[::-1],
         "fusion must be C-contiguous"),
        # A wrong fusion shape is reported before any layout error.
        (np.zeros((2, 3, 2)).transpose(0, 2, 1), np.zeros((2, 2, 2)),
         "fusion shape must be (3, 3, 2), got [2, 2, 2]"),
    ],
)
def test_refusals(meiosis, fusion, message):
    with pytest.raises(ValueError) as exc:
        compute_offspring_tensor(meiosis, fusion)
    assert str(exc.value) == message


def test_two_dimensional_meiosis_is_a_type_error():
    with pytest.raises(TypeError, match=r"^argument 'meiosis': "):
        compute_offspring_tensor(np.zeros((2, 2)), np.zeros((2, 2, 2)))


def test_fusion_converted_after_meiosis():
    with pytest.raises(TypeError, match=r"^argument 'meiosis': "):
        compute_offspring_tensor([1.0], [1.0])
    with pytest.raises(TypeError, match=r"^argument 'fusion': "):
        compute_offspring_tensor(np.zeros((2, 2, 2)), [1.0])


def test_inputs_are_not_written():
    meiosis, fusion = mendelian()
    m0, f0 = meiosis.copy(), fusion.copy()
    compute_offspring_tensor(meiosis, fusion)
    np.testing.assert_array_equal(meiosis, m0)
    np.testing.assert_array_equal(fusion, f0)


def test_misaligned_tables_are_read_like_aligned_ones():
    meiosis, fusion = mendelian()
    want = compute_offspring_tensor(meiosis, fusion)
    np.testing.assert_array_equal(compute_offspring_tensor(misaligned(meiosis), misaligned(fusion)),
                                  want)


@pytest.mark.parametrize("z", [2**21, 2**22, 2**40])
def test_a_result_too_large_for_the_size_type_is_an_overflow_error(z):
    # No gamete types, so the tables themselves are empty.
    meiosis = np.zeros((2, z, 0))
    fusion = np.zeros((0, 0, z))
    with pytest.raises(OverflowError) as e:
        compute_offspring_tensor(meiosis, fusion)
    assert str(e.value) == f"an offspring tensor of {z} genotypes does not fit in memory"
