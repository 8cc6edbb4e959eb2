"""Exceptions of the authentication layer."""


class SystemNotFoundError(LookupError):
    """A system alias is not registered, or may not be changed."""
