"""The leak check must catch a real leak, or every leak test built on it proves nothing."""

import pytest

from helpers import leakcheck

measured = pytest.mark.skipif(not leakcheck.MEASURABLE, reason="memory blocks are not counted here")


@measured
def test_a_growing_container_is_reported():
    kept = []

    def leaky():
        kept.append(object())

    with pytest.raises(leakcheck.LeakError):
        leakcheck.assert_no_leak(leaky, iterations=1000, warmup=10)


def test_an_operation_that_frees_what_it_makes_passes():
    leakcheck.assert_no_leak(lambda: [object() for _ in range(3)], iterations=1000)


def test_an_error_path_must_raise_the_announced_exception():
    with pytest.raises(AssertionError, match="did not raise KeyError"):
        leakcheck.assert_no_leak(lambda: None, raises=KeyError, iterations=10, warmup=1)


@measured
def test_a_leaking_error_path_is_reported():
    kept = []

    def leaky_failure():
        kept.append(object())
        raise KeyError("x")

    with pytest.raises(leakcheck.LeakError):
        leakcheck.assert_no_leak(leaky_failure, raises=KeyError, iterations=1000, warmup=10)
