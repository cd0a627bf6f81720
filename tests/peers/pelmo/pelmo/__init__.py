"""A stand-in for the pelmo agent package, for tests: the command line and the
HTTP interface that the desktop program and its page use, with switches for
slow, failing and broken answers. See README.md beside the package."""

__version__ = "0.1.0"
