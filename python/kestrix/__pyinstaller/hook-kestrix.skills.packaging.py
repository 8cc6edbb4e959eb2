# The native module imports these through the C API when it is imported and when a signature is
# first asked for; PyInstaller's analysis cannot see imports made from C.
hiddenimports = ["builtins", "inspect", "json", "os", "pathlib", "sys", "typing"]
