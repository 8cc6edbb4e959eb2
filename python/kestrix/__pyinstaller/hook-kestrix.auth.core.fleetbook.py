# The native module imports these through the C API when it is imported, when a Fleetbook is made
# (the configuration directory) and when a signature is first asked for; PyInstaller's analysis
# cannot see imports made from C.
hiddenimports = [
    "builtins",
    "inspect",
    "io",
    "json",
    "json.encoder",
    "os",
    "os.path",
    "pathlib",
    "stat",
    "kestrix.auth.exceptions",
    "kestrix.config",
]
