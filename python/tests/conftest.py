import pytest

# pytest-asyncio runs in strict mode: async tests carry the asyncio mark
# (set per file with pytestmark), and a file keeps to one async style.


def pytest_configure(config):
    config.addinivalue_line("markers", "asyncio: run the test in an asyncio event loop")


@pytest.fixture(scope="session")
def testext():
    import orv  # noqa: F401  (the test extension links against orv._orv)
    import _orv_testext

    return _orv_testext
