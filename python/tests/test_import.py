import orv


def test_package_reexports_extension():
    assert orv._orv.__name__ == "orv._orv"
    assert orv.__version__ == "0.37.1"
