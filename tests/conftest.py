import pytest

from streams import header


@pytest.fixture
def worked_stream():
    """The 42-byte example: three samples at 5, 300, 700 with codes 0, 255, 100."""
    return header(8, 20.0, 25.5, 3) + bytes.fromhex("00fe03b502 05a7029003")
