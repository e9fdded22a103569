"""The VGroup fixture that tests/cpp/verdicts/vgroups_test.cc checks the kernel against is
what today's walker and the Python model of tests/kit/vgroups.py give. When this fails,
regenerate it (see tests/kit/vgroups.py) and look at what changed."""

import pytest

from kit import vgroups

pytest.importorskip("tolm_core")


def test_fixture_is_current():
    assert vgroups.FIXTURE.read_bytes() == vgroups.fixture_bytes()

