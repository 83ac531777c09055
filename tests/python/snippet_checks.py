"""Checks for the snippets the tests run in fresh interpreters."""


def raises(kind, message, call):
    """`call()` raises `kind`, with exactly `message` unless it is None."""
    try:
        call()
    except kind as error:
        assert message is None or str(error) == message, repr(str(error))
    else:
        raise AssertionError("no " + kind.__name__)
