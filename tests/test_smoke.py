import kestrix.skills.packaging as packaging


def test_installed_module_is_native():
    assert packaging.__file__.endswith(".so")
    assert "site-packages" in packaging.__file__
